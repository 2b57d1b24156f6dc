#include <sodium.h>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/config.h"
#include "local_server.h"
#include "net/installer_download.h"
#include "net/installer_verification.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::LocalServer;
namespace fs = std::filesystem;

namespace {

std::string base64(const unsigned char* bytes, size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Serves `size` patterned bytes with their Content-Length, streamed in pieces.
void serve_bytes(httplib::Server& server, const std::string& path, size_t size) {
    server.Get(path, [size](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(size, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::string piece(std::min<size_t>(length, 65536), '\0');
                                     for (size_t i = 0; i < piece.size(); ++i)
                                         piece[i] = static_cast<char>((offset + i) % 253);
                                     sink.write(piece.data(), piece.size());
                                     return true;
                                 });
    });
}

}  // namespace

class InstallerTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(sodium_init() >= 0);
        const fs::path temp = fs::path(talvoro::testing::test_home().toStdString()) / "tmp";
        fs::create_directories(temp);
        ::setenv("TMPDIR", temp.c_str(), 1);
    }

    void file_name_from_address_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "https://h/dl/Setup-1.2.exe"
                               << "Setup-1.2.exe";
        QTest::newRow("upper case") << "https://h/SETUP.EXE?x=1"
                                    << "SETUP.EXE";
        QTest::newRow("query id") << "https://h/download?id=7"
                                  << "SemrikTorrentSetup.exe";
        QTest::newRow("trailing slash") << "https://h/files/"
                                        << "SemrikTorrentSetup.exe";
        QTest::newRow("not exe") << "https://h/setup.msi"
                                 << "SemrikTorrentSetup.exe";
        QTest::newRow("stream colon") << "https://h/setup.txt%3Ax.exe"
                                      << "SemrikTorrentSetup.exe";
        QTest::newRow("control char") << "https://h/a%0Ab.exe"
                                      << "SemrikTorrentSetup.exe";
        QTest::newRow("dot name") << "https://h/.exe"
                                  << "SemrikTorrentSetup.exe";
        QTest::newRow("encoded slash") << "https://h/..%2F..%2Fevil.exe"
                                       << "evil.exe";
    }
    void file_name_from_address() {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(QString::fromStdString(_installer_file_name(url.toStdString())), name);
    }

    void size_checks() {
        LocalServer local;
        serve_bytes(local.server, "/small.exe", 40000);
        serve_bytes(local.server, "/short.exe", 900000);
        serve_bytes(local.server, "/full.exe", 50u * 1024 * 1024);
        local.server.Get("/gone.exe",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        local.start();

        const InstallerDownload small = download_installer(local.url("/small.exe"));
        QCOMPARE(small.error_key, std::string("update_file_small"));

        const InstallerDownload short_one = download_installer(local.url("/short.exe"));
        QCOMPARE(short_one.bytes, std::uint64_t(900000));
        QCOMPARE(short_one.announced, std::uint64_t(900000));
        QCOMPARE(short_one.error_key, std::string("update_download_incomplete"));

        std::uint64_t last_progress = 0;
        int calls = 0;
        bool growing = true;
        const InstallerDownload full =
            download_installer(local.url("/full.exe"), [&](std::uint64_t received) {
                growing = growing && received > last_progress;
                last_progress = received;
                ++calls;
                return true;
            });
        QVERIFY2(full.ok(), (full.error_key + full.error).c_str());
        QCOMPARE(full.bytes, std::uint64_t(50u * 1024 * 1024));
        QCOMPARE(fs::file_size(full.file), std::uintmax_t(50u * 1024 * 1024));
        QCOMPARE(last_progress, full.bytes);
        QVERIFY(growing);
        QVERIFY(calls >= 200);  // pieces of at most 256 KiB
        QCOMPARE(full.file.filename().string(), std::string("full.exe"));
        const fs::path folder = full.file.parent_path();
        QVERIFY(folder.filename().string().rfind("semrik_update_", 0) == 0);
        QCOMPARE(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        QVERIFY(small.file.parent_path() != folder);  // a new folder every time

        const InstallerDownload gone = download_installer(local.url("/gone.exe"));
        QCOMPARE(gone.error_key, std::string("download_http_error"));
        QCOMPARE(gone.error_reason, std::string("404"));
        QVERIFY(gone.error.find("404") != std::string::npos);
        QCOMPARE(download_installer("").error_key, std::string("update_url_empty"));
        QCOMPARE(download_installer("").error, std::string("Update URL is empty."));
        const std::string dead =
            "http://127.0.0.1:" + std::to_string(talvoro::testing::dead_port()) + "/x.exe";
        QVERIFY(!download_installer(dead).error.empty());
        const InstallerDownload cancelled =
            download_installer(local.url("/full.exe"), [](std::uint64_t) { return false; });
        QCOMPARE(cancelled.error, std::string("aborted"));
    }

    void signature_decides_whether_installer_may_start() {
        unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk, sk);
        unsigned char other_pk[crypto_sign_PUBLICKEYBYTES], other_sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(other_pk, other_sk);

        std::string bytes(300000, '\0');
        randombytes_buf(bytes.data(), bytes.size());
        const fs::path file = fs::absolute("setup.exe");
        QCOMPARE(write_file_atomically(file, bytes), std::string());
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size(), sk);
        const std::string signature = base64(sig, sizeof sig);

        Config config(Json::object());
        config.set({"updates", "publisher_key"}, base64(pk, sizeof pk));
        InstallerVerification result = verify_installer(file, signature, config);
        QVERIFY2(result.verified, result.reason.c_str());
        QVERIFY(result.reason.empty());

        // Every refusal carries a reason for the log and a key for the warning box.
        auto refused = [&](const std::string& sig_text, const std::string& key_text) {
            Config c(Json::object());
            if (!key_text.empty())
                c.set({"updates", "publisher_key"}, key_text);
            const InstallerVerification r = verify_installer(file, sig_text, c);
            return !r.verified && !r.reason.empty() && r.reason_key.starts_with("update_");
        };
        QVERIFY(refused(signature, ""));              // no key configured
        QVERIFY(refused("", base64(pk, sizeof pk)));  // no signature offered
        QVERIFY(refused("!!not base64!!", base64(pk, sizeof pk)));
        QVERIFY(refused(signature, "c2hvcnQ="));  // a key of the wrong length
        QVERIFY(refused(signature, base64(other_pk, sizeof other_pk)));

        bytes[12345] ^= 0x01;
        QCOMPARE(write_file_atomically(file, bytes), std::string());
        result = verify_installer(file, signature, config);
        QVERIFY(!result.verified);
        QCOMPARE(result.reason_key, std::string("update_signature_invalid"));
        QVERIFY(result.reason.find("tampered") != std::string::npos);

        QVERIFY(refused(signature, base64(pk, sizeof pk)));
        fs::remove(file);
        QVERIFY(!verify_installer(file, signature, config).verified);
    }
};

TALVORO_TEST_MAIN(InstallerTest)
#include "test_installer.moc"
