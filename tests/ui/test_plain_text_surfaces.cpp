// Outside words shown as they stand. A torrent whose name, comment, creator, file name and
// tracker hold an image tag, a magnet link named by one, a peer calling itself by one, a
// search result titled by one and an error text quoting one go through every place the
// real window shows them; no label renders them as markup and the picture they point at is
// never opened.

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QtTest>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/details/peers_model.h"
#include "client/search_results_model.h"
#include "core/config.h"
#include "engine/engine_test_config.h"
#include "engine/torrent_core.h"
#include "message_box_catcher.h"
#include "support/interop.h"
#include "support/peer_visit.h"
#include "support/test_home.h"
#include "support/window_answers.h"
#include "support/window_driver.h"
#include "ui/adding/torrent_adding.h"
#include "ui/details/details_panel.h"
#include "ui/details/details_tabs.h"
#include "ui/main_window.h"
#include "ui/pages/notifications.h"
#include "ui/pages/search_page.h"
#include "ui/shell/list_message_box.h"
#include "ui/table/active_table_view.h"
#include "ui/table/torrent_table.h"

using namespace talvoro;
using talvoro::testing::hover;
using talvoro::testing::wait_until;
using talvoro::testing::window_click;

namespace {

std::string bencoded(const std::string& text) {
    return std::to_string(text.size()) + ":" + text;
}

// A one-folder torrent whose every outside text is `name_tag` or `tag` (the name and
// file name are path parts, so their tag holds no slash).
QByteArray hostile_torrent(const std::string& tag, const std::string& name_tag,
                           const std::string& tracker) {
    const std::string info = "d5:filesld6:lengthi40000e4:pathl" + bencoded(name_tag + ".bin") +
                             "eee4:name" + bencoded(name_tag + " folder") +
                             "12:piece lengthi16384e6:pieces" + bencoded(std::string(60, 'p')) +
                             "e";
    const std::string all = "d8:announce" + bencoded(tracker) + "7:comment" + bencoded(tag) +
                            "10:created by" + bencoded(tag) + "4:info" + info + "e";
    return QByteArray::fromStdString(all);
}

// Tells whether anyone opened one file, from the kernel's own record of opens.
class OpenWatch {
public:
    explicit OpenWatch(const QString& file) {
        _fd = inotify_init1(IN_NONBLOCK);
        if (_fd >= 0)
            inotify_add_watch(_fd, QFile::encodeName(file).constData(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch() {
        if (_fd >= 0)
            ::close(_fd);
    }
    bool ready() const { return _fd >= 0; }
    bool opened() {
        char buffer[4096];
        while (::read(_fd, buffer, sizeof buffer) > 0)
            _seen = true;
        return _seen;
    }

private:
    int _fd = -1;
    bool _seen = false;
};

// Every label in the application, looked at while the test runs (modal loops included):
// the ones that would render a tag as markup.
class MarkupWatch {
public:
    MarkupWatch() {
        QObject::connect(&_timer, &QTimer::timeout, [this] { scan(); });
        _timer.start(5);
    }
    void scan() {
        for (QWidget* widget : QApplication::allWidgets()) {
            auto* label = qobject_cast<QLabel*>(widget);
            if (!label || !label->text().contains("<img") || label->textFormat() == Qt::PlainText)
                continue;
            const QString where = QString("%1 \"%2\" in %3")
                                      .arg(label->metaObject()->className(), label->objectName(),
                                           label->window()->metaObject()->className());
            if (!_rendered.contains(where))
                _rendered << where;
        }
    }
    QStringList rendered() {
        scan();
        return _rendered;
    }

private:
    QTimer _timer;
    QStringList _rendered;
};

// Messages go to the real notification page; there is no notification area or service,
// so they end in its box.
struct RealNotices : testing::AnsweringOutlets {
    using AnsweringOutlets::AnsweringOutlets;
    void notify(Notifications& notifications, const std::string& title,
                const std::string& message) override {
        notifications.set_desktop_notifier({});
        WindowOutlets::notify(notifications, title, message);
    }
};

}  // namespace

class PlainTextSurfacesTest : public QObject {
    Q_OBJECT
private slots:
    void hostile_names_show_as_they_stand_everywhere() {
        const QString probe = QDir::current().absoluteFilePath("probe.png");
        {
            QImage picture(8, 8, QImage::Format_RGB32);
            picture.fill(Qt::red);
            QVERIFY(picture.save(probe));
        }
        OpenWatch opens(probe);
        QVERIFY(opens.ready());
        MarkupWatch markup;

        const std::string tag = "<img src=\"" + probe.toStdString() + "\"><b>bold</b>";
        const std::string relative_tag = "<img src=\"probe.png\">";
        QTemporaryDir tmp;
        const QString torrent = tmp.filePath("hostile.torrent");
        {
            QFile file(torrent);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(hostile_torrent(tag, relative_tag, "http://127.0.0.1:9/" + tag));
        }
        const QString plugins = tmp.filePath("plugins");
        QVERIFY(QDir().mkpath(plugins));
        {
            QFile plugin(plugins + "/hostile.json");
            QVERIFY(plugin.open(QIODevice::WriteOnly));
            Json result = {{"title", tag + " dune"},
                           {"magnet", "magnet:?xt=urn:btih:" + std::string(40, 'c')}};
            plugin.write(QByteArray::fromStdString(
                Json({{"type", "static"}, {"name", "Hostile"}, {"sample_results", {result}}})
                    .dump()));
        }

        Json tree = testing::loopback_config(tmp.filePath("downloads"));
        tree["ui"]["language"] = "en";
        tree["search"]["plugin_dir"] = plugins.toStdString();
        Config config(tree);
        testing::Answers answers;
        answers.tray = false;
        MainWindowOptions options;
        options.outlets = std::make_unique<RealNotices>(answers);
        auto w = std::make_unique<MainWindow>(config, std::make_unique<TorrentCore>(config),
                                              std::string(), std::move(options));
        testing::MessageBoxCatcher boxes;
        w->adding().prompts.run_dialog = [](QDialog& dialog) {
            dialog.show();
            QApplication::processEvents();
            return true;  // OK in the add dialog, once it has been on screen
        };
        w->resize(1200, 700);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));

        // A magnet named by a long tag (long enough for the name's tooltip) and the file.
        const std::string magnet_hash(40, 'd');
        const std::string magnet =
            "magnet:?xt=urn:btih:" + magnet_hash + "&dn=" +
            QUrl::toPercentEncoding(QString::fromStdString(tag + std::string(300, 'n')))
                .toStdString();
        w->open_torrent_path(magnet);
        w->open_torrent_path(torrent.toStdString());
        ActiveTableView& table = *w->findChild<ActiveTableView*>("active_table");
        QVERIFY(wait_until([&] { return table.table_model().rows().size() == 2; }, 20000));

        auto* panel = w->findChild<DetailsPanel*>();
        QTabWidget* tabs = panel->tabs();
        for (int row = 0; row < 2; ++row) {
            const QModelIndex name = table.model()->index(row, TorrentTableModel::Name);
            window_click(table.viewport(), table.visualRect(name).center());
            hover(&table, name);
            QVERIFY(panel->isVisible());
            for (int tab = 0; tab < kDetailsTabCount; ++tab) {
                window_click(tabs->tabBar(), tabs->tabBar()->tabRect(tab).center());
                QTest::qWait(300);  // the tab's first refresh
            }
            window_click(tabs->tabBar(), tabs->tabBar()->tabRect(0).center());
            QPushButton* limits = nullptr;
            for (QPushButton* b : tabs->currentWidget()->findChildren<QPushButton*>())
                if (b->text().startsWith("Speed limits"))
                    limits = b;
            QVERIFY(limits);
            QTimer::singleShot(300, [] {
                if (QWidget* dialog = QApplication::activeModalWidget())
                    static_cast<QDialog*>(dialog)->reject();
            });
            window_click(limits);
        }
        // The file's row: its comment and creator, its file and its tracker.
        const int file_row =
            table.table_model().row_of(testing::info_hash_of(torrent).toStdString());
        QVERIFY(file_row >= 0);
        window_click(
            table.viewport(),
            table.visualRect(table.model()->index(file_row, TorrentTableModel::Name)).center());
        window_click(tabs->tabBar(), tabs->tabBar()->tabRect(0).center());
        auto* overview = static_cast<OverviewTab*>(tabs->currentWidget());
        QVERIFY(wait_until(
            [&] {
                panel->refresh_now();
                return overview->value_label("details_comment")->text().contains("<img");
            },
            10000));
        QVERIFY(overview->value_label("details_creator")->text().contains("<b>bold</b>"));
        QVERIFY(overview->value_label("header_name")->text().contains(relative_tag.c_str()));
        window_click(tabs->tabBar(),
                     tabs->tabBar()->tabRect(static_cast<int>(DetailsTab::trackers)).center());
        QTableView* trackers = static_cast<TrackersTab*>(tabs->currentWidget())->table();
        QVERIFY(wait_until(
            [&] {
                panel->refresh_now();
                return trackers->model()->rowCount() == 1;
            },
            10000));
        hover(trackers, trackers->model()->index(0, 0));
        hover(trackers, trackers->model()->index(0, 3));

        // A peer that calls itself by the tag.
        const int port = w->client().core().get_session_debug().listen_port.value_or(0);
        QVERIFY(port > 0);
        const testing::PeerVisit peer(port, testing::info_hash_of(torrent).toStdString(), tag);
        QVERIFY(peer.answered);
        window_click(tabs->tabBar(),
                     tabs->tabBar()->tabRect(static_cast<int>(DetailsTab::peers)).center());
        QTableView* peers = static_cast<PeersTab*>(tabs->currentWidget())->table();
        auto client = [&] { return peers->model()->index(0, PeersModel::Client); };
        QVERIFY(wait_until(
            [&] {
                panel->refresh_now();
                return client().data().toString() == QString::fromStdString(tag);
            },
            10000));
        hover(peers, client());

        // Told again, twice, about what it lists: the notice names the torrent. Without a
        // notification area the notices gather in one box, a line each with its tooltip.
        w->open_torrent_path(magnet);
        w->open_torrent_path(magnet);
        ListMessageBox* notices = nullptr;
        QVERIFY(wait_until(
            [&] {
                notices = w->findChild<ListMessageBox*>();
                return notices && notices->isVisible() && notices->list()->count() == 2;
            },
            5000));
        for (int line = 0; line < 2; ++line) {
            QVERIFY(notices->list()->item(line)->text().contains("<img"));
            hover(notices->list(), notices->list()->model()->index(line, 0));
        }
        // A path that is no torrent: the error quotes it.
        w->open_torrent_path(tag);
        QVERIFY(wait_until([&] { return !boxes.seen().empty(); }, 5000));
        QVERIFY(boxes.seen().back().text.contains("<img"));

        // A search result titled by the tag, and its tooltip.
        auto* search = w->findChild<SearchPage*>();
        QTabWidget* pages = qobject_cast<QTabWidget*>(search->parentWidget()->parentWidget());
        QVERIFY(pages);
        pages->setCurrentWidget(search);
        window_click(search->query_edit());
        QTest::keyClicks(search->query_edit(), "dune");
        QTest::keyClick(search->query_edit(), Qt::Key_Return);
        QVERIFY(wait_until([&] { return search->model()->rowCount() == 1; }, 20000));
        hover(search->results_table(), search->model()->index(0, 0));

        QVERIFY2(markup.rendered().isEmpty(), qPrintable(markup.rendered().join("; ")));
        QVERIFY2(!opens.opened(), "the picture named in a tag was read");
        w->client().shutdown();
    }
};

TALVORO_TEST_MAIN(PlainTextSurfacesTest)
#include "test_plain_text_surfaces.moc"
