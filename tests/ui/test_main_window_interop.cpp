// The real window on the real engine: a torrent seeded by aria2c on loopback goes from
// Downloading to Seeding in the table and is reported complete once.

#include <QDir>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "core/config.h"
#include "engine/torrent_core.h"
#include "support/interop.h"
#include "support/test_home.h"
#include "ui/main_window.h"
#include "ui/torrent_table.h"

using namespace talvoro;
using talvoro::testing::wait_until;

class MainWindowInteropTest : public QObject {
    Q_OBJECT
private slots:
    void row_goes_from_downloading_to_seeding() {
        QTemporaryDir tmp;
        auto path = [&](const QString& name) { return tmp.filePath(name); };
        testing::Tracker tracker;
        QVERIFY2(tracker.launch(), qPrintable(tracker.output()));
        QVERIFY(testing::write_payload(path("seed/Payload/movie.bin"), 3 * 1024 * 1024 + 17, 7));
        QVERIFY(testing::write_payload(path("seed/Payload/notes.txt"), 4321, 8));
        const QString torrent = path("payload.torrent");
        QString out;
        QCOMPARE(
            testing::run_program(
                "transmission-create",
                {"-o", torrent, "-t", tracker.announce_url(), path("seed/Payload")}, 60000, &out),
            0);
        const QString hash = testing::info_hash_of(torrent);
        QVERIFY(tracker.allow(hash));
        testing::Aria2Peer seeder;
        QVERIFY(seeder.seed(torrent, path("seed")));
        QVERIFY2(wait_until([&] { return tracker.seeds(hash) >= 1; }, 60000),
                 qPrintable(seeder.output()));

        Json tree = default_config();
        const int port = testing::free_port();
        tree["listen_interfaces"] = "127.0.0.1:" + std::to_string(port);
        for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
            tree[key] = false;
        tree["save_path"] = path("downloads").toStdString();
        tree["global_download_limit_kb"] = 1024;  // a few seconds of downloading to watch
        tree["ui"]["language"] = "en";
        QDir().mkpath(path("downloads"));
        Config config(tree);

        MainWindow window(config, true, false, std::string(),
                          std::make_unique<TorrentCore>(config));
        window.hooks.prompt_file_association = nullptr;
        window.hooks.check_updates = nullptr;
        QStringList messages;
        window.hooks.notify = [&](const std::string& title, const std::string& message) {
            messages << QString::fromStdString(title + ": " + message);
        };
        QCOMPARE(
            window.core->add_torrent_file(torrent.toStdString(), path("downloads").toStdString()),
            hash.toStdString());

        std::set<QString> seen;
        auto state_text = [&]() -> QString {
            const int row = window.active_model->row_of(hash.toStdString());
            if (row < 0)
                return {};
            return window.active_model
                ->data(window.active_model->index(row, TorrentTableModel::State), Qt::DisplayRole)
                .toString();
        };
        const bool seeded = wait_until(
            [&] {
                const QString text = state_text();
                if (!text.isEmpty())
                    seen.insert(text);
                return text == "Seeding";
            },
            180000, 100);
        QVERIFY2(seeded, qPrintable(seeder.output()));
        QVERIFY(seen.count("Downloading"));
        QVERIFY(testing::same_file(path("seed/Payload/movie.bin"),
                                   path("downloads/Payload/movie.bin")));
        QVERIFY(wait_until([&] { return !messages.isEmpty(); }, 5000));
        QTest::qWait(2500);  // two more passes: still one message
        QCOMPARE(messages, QStringList{"Download Complete: Payload"});

        window._quit_from_tray();
    }
};

TALVORO_TEST_MAIN(MainWindowInteropTest)
#include "test_main_window_interop.moc"
