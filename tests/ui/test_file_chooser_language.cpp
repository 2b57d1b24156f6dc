#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "support/language_window.h"
#include "support/test_home.h"
#include "ui/shell/left_menu.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

// Every text of the chooser a user reads, but the names of files and folders.
QStringList visible_texts(QFileDialog& chooser) {
    QStringList texts;
    for (QLabel* label : chooser.findChildren<QLabel*>())
        if (label->isVisible() && !label->text().isEmpty())
            texts << label->text();
    for (QPushButton* button : chooser.findChildren<QPushButton*>())
        if (button->isVisible())
            texts << button->text();
    for (QComboBox* combo : chooser.findChildren<QComboBox*>())
        if (combo->isVisible() && combo->objectName() != "lookInCombo")
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i);
    auto* tree = chooser.findChild<QTreeView*>("treeView");
    auto* model = chooser.findChild<QFileSystemModel*>();
    if (tree && model) {
        for (int column = 0; column < model->columnCount(); ++column)
            texts << model->headerData(column, Qt::Horizontal).toString();
        const QModelIndex folder = tree->rootIndex();
        for (int row = 0; row < model->rowCount(folder); ++row)
            texts << model->data(model->index(row, 2, folder)).toString();  // the type
    }
    return texts;
}

}  // namespace

class FileChooserLanguageTest : public QObject {
    Q_OBJECT
private slots:
    // The window in Russian opens the real choosers for a .torrent file and for the source of
    // a new torrent: their own texts, the filters and the kinds of the entries are Russian.
    void chooser_speaks_the_window_language() {
        const fs::path folder = fs::path(talvoro::testing::test_workdir().toStdString()) / "выбор";
        fs::create_directories(folder / "сериалы");
        std::ofstream(folder / "фильм.torrent") << "d4:infod4:name1:aee";
        QDir::setCurrent(QString::fromStdString(folder.string()));

        talvoro::testing::LanguageWindow shown("ru");
        MainWindow& window = *shown.window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        std::vector<QStringList> choosers;
        QTimer look;
        connect(&look, &QTimer::timeout, [&] {
            auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!chooser)
                return;
            auto* model = chooser->findChild<QFileSystemModel*>();
            auto* view = chooser->findChild<QTreeView*>("treeView");
            const int entries = chooser->fileMode() == QFileDialog::Directory ? 1 : 2;
            if (!model || !view || model->rowCount(view->rootIndex()) < entries)
                return;  // still reading the folder
            choosers.push_back(visible_texts(*chooser));
            chooser->reject();
        });
        look.start(50);
        auto* menu = window.findChild<LeftMenu*>();
        QVERIFY(menu);
        QTest::mouseClick(menu->button("menu_add"), Qt::LeftButton);
        // Making a torrent asks for a file of any kind first, then for a folder.
        QTest::mouseClick(menu->button("menu_create"), Qt::LeftButton);
        look.stop();

        QCOMPARE(choosers.size(), size_t(3));
        QVERIFY2(choosers[1].contains(QString::fromUtf8("Все файлы (*)")),
                 qPrintable(choosers[1].join(" | ")));
        const QStringList& texts = choosers[0];
        QVERIFY(!texts.isEmpty());
        QVERIFY2(texts.contains(QString::fromUtf8("Файлы торрентов (*.torrent)")),
                 qPrintable(texts.join(" | ")));
        QVERIFY2(texts.contains(QString::fromUtf8("Папка")), qPrintable(texts.join(" | ")));
        // No English word anywhere (BitTorrent is a name, not a word of either language).
        static const QRegularExpression english("\\b(?!BitTorrent\\b)[A-Za-z]{2,}\\b");
        for (const QString& text : choosers[0] + choosers[1] + choosers[2]) {
            QString plain = text;
            plain.remove('&').remove(QRegularExpression("\\(\\*[^)]*\\)"));  // the patterns
            QVERIFY2(!english.match(plain).hasMatch(), qPrintable(text));
        }
    }
};

TALVORO_TEST_MAIN(FileChooserLanguageTest)
#include "test_file_chooser_language.moc"
