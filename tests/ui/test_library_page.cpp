/*
 * Feeds hand-built torrent snapshots and a fixed pass time to a LibraryPage, then reads the
 * outcome back through the model of its table. Later snapshots go to the same page, so the checks
 * also cover rows that join, leave or get a new time. The language comes from the Config the page
 * was built with, and a change there shows in the headers once apply_language() has run.
 */
#include <QHeaderView>
#include <QSignalSpy>
#include <QTableView>
#include <QtTest>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "i18n/i18n.h"
#include "support/test_core.h"
#include "support/test_home.h"
#include "ui/pages/library_page.h"

using namespace talvoro;
using talvoro::testing::make_status;

namespace {

QString cell(const LibraryPage& page, int row, int column) {
    const QAbstractItemModel* model = page.library_table()->model();
    return model->data(model->index(row, column)).toString();
}

}  // namespace

class LibraryPageTest : public QObject {
    Q_OBJECT
private slots:
    void lists_finished_torrents_in_snapshot_order() {
        Config config(default_config());
        config.set({"ui", "language"}, "en");
        config.set({"save_path"}, "/srv/downloads");
        LibraryPage page(config, Translator(config), "dark");
        const QDateTime pass(QDate(2026, 3, 7), QTime(9, 5, 59));

        page._update_library({}, true, pass);
        QCOMPARE(page.model()->rowCount(), 0);

        std::vector<TorrentStatus> snapshot = {
            make_status("Zeta", 1.0, 1536), make_status("Half", 0.5),
            make_status("Alpha", 1.0, 1048576), make_status("Seeding but short", 0.999)};
        // Progress decides what is listed: at 0.999 this torrent stays out although both its seed
        // flag and its state say it is seeding, so two of the four make rows.
        snapshot[3].is_seed = true;
        snapshot[3].state = "seeding";
        page._update_library(snapshot, true, pass);
        QCOMPARE(page.model()->rowCount(), 2);
        QCOMPARE(cell(page, 0, 0), QString("Zeta"));
        QCOMPARE(cell(page, 1, 0), QString("Alpha"));
        // The default folder for every row, whatever folder the torrent uses.
        QCOMPARE(cell(page, 0, 1), QString("/srv/downloads"));
        // Sizes are divided by 1024: 1536 / 1024 = 1.5 KB, and 1048576 / 1024 / 1024 = 1.0 MB for
        // the row below.
        QCOMPARE(cell(page, 0, 2), QString("1.5 KB"));
        QCOMPARE(cell(page, 1, 2), QString("1.0 MB"));
        // The pass ran at 09:05:59; the seconds are cut off, not rounded up to 09:06.
        QCOMPARE(cell(page, 1, 3), QString("2026-03-07 09:05"));
        const QAbstractItemModel* model = page.library_table()->model();
        QCOMPARE(model->data(model->index(0, 2), Qt::TextAlignmentRole).toInt(),
                 int(Qt::AlignCenter));
        QCOMPARE(model->data(model->index(0, 0), Qt::TextAlignmentRole).toInt(),
                 int(Qt::AlignLeft | Qt::AlignVCenter));
        QCOMPARE(model->headerData(3, Qt::Horizontal).toString(), QString("Completed"));
        QVERIFY(page.library_table()->horizontalHeader()->stretchLastSection());

        // Next pass: Half finished, Zeta removed, the time column follows the pass.
        snapshot.erase(snapshot.begin());
        // With Zeta erased, index 0 is Half.
        snapshot[0].progress = 1.0;
        page._update_library(snapshot, true, pass.addSecs(61));
        QCOMPARE(page.model()->rowCount(), 2);
        QCOMPARE(cell(page, 0, 0), QString("Half"));
        QCOMPARE(cell(page, 1, 0), QString("Alpha"));
        // 09:05:59 plus 61 seconds is 09:07:00.
        QCOMPARE(cell(page, 0, 3), QString("2026-03-07 09:07"));

        snapshot.clear();
        page._update_library(snapshot, true, pass);
        QCOMPARE(page.model()->rowCount(), 0);
    }

    void language_switch_relabels_headers() {
        Config config(default_config());
        config.set({"ui", "language"}, "en");
        LibraryPage page(config, Translator(config), "light");
        const QAbstractItemModel* model = page.library_table()->model();
        QCOMPARE(model->headerData(0, Qt::Horizontal).toString(), QString("Name"));
        config.set({"ui", "language"}, "ru");
        // The spy starts after the config change, so the single signal counted is the one from
        // apply_language().
        QSignalSpy changed(model, &QAbstractItemModel::headerDataChanged);
        page.apply_language();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(model->headerData(1, Qt::Horizontal).toString(),
                 QString::fromStdString(t("header_path", config)));
        // Rules out a translation that merely falls back to the English word.
        QVERIFY(model->headerData(1, Qt::Horizontal).toString() != QString("Path"));
    }
};

TALVORO_TEST_MAIN(LibraryPageTest)
#include "test_library_page.moc"
