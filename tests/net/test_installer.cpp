/*
 * These tests run download_installer against a local HTTP server and verify_installer against key
 * pairs generated on the spot. Routes are registered first, the server is started next, and then
 * each InstallerDownload is compared with what the route was set up to send. The number of entries
 * in temp_dir() is taken before and after, which shows whether a failed download removed its own
 * folder. The signature test shares one file on disk between its checks, so the order of its
 * writes matters.
 */
#include <sodium.h>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "local_server.h"
#include "net/installer_download.h"
#include "net/installer_verification.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::LocalServer;
namespace fs = std::filesystem;

namespace {

// The length sodium reports includes the closing NUL, so the string is cut back to its real text
// afterwards. A 32-byte key, for example, needs 45 characters of room and ends up as 44.
std::string base64(const unsigned char* bytes, size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Serves `size` patterned bytes with their Content-Length, streamed in pieces.
void serve_bytes(httplib::Server& server, const std::string& path, size_t size) {
    // The size is captured by value because the handler runs on the server's side after this
    // function has returned.
    server.Get(path, [size](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(size, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // The provider is called again with a higher offset until the
                                     // announced size is out, so one call may send less than it
                                     // was asked for. Values follow the absolute offset: the
                                     // second piece starts with 65536 % 253 = 9, not with 0 again.
                                     std::string piece(std::min<size_t>(length, 65536), '\0');
                                     for (size_t i = 0; i < piece.size(); ++i)
                                         piece[i] = static_cast<char>((offset + i) % 253);
                                     sink.write(piece.data(), piece.size());
                                     return true;
                                 });
    });
}

// Download folders in the data directory's temp folder.
std::ptrdiff_t download_folders() {
    // With an error code a missing temp folder gives the end iterator, and so a count of 0,
    // instead of an exception. Every entry is counted, whatever its name, so only the difference
    // between two calls means anything.
    std::error_code ec;
    return std::distance(fs::directory_iterator(temp_dir(), ec), fs::directory_iterator());
}

}  // namespace

class InstallerTest : public QObject {
    Q_OBJECT
private slots:
    // sodium_init() returns 1 when the library was already set up, so both 0 and 1 pass. It has to
    // come before the key generation and random bytes used further down.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    // QtTest calls this first and then runs file_name_from_address once for each row.
    void file_name_from_address_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        const QString fallback = "talvoro-update";
        QTest::newRow("plain") << "https://h/dl/Setup-1.2.exe"
                               << "Setup-1.2.exe";
        QTest::newRow("upper case") << "https://h/SETUP.EXE?x=1"
                                    << "SETUP.EXE";
        QTest::newRow("appimage") << "https://h/Talvoro-0.2-x86_64.AppImage"
                                  << "Talvoro-0.2-x86_64.AppImage";
        QTest::newRow("package") << "https://h/pool/talvoro_0.2_amd64.deb?mirror=1"
                                 << "talvoro_0.2_amd64.deb";
        // A name without an extension is kept; only the query is cut off.
        QTest::newRow("no extension") << "https://h/download?id=7"
                                      << "download";
        QTest::newRow("trailing slash") << "https://h/files/" << fallback;
        // %3A decodes to a colon, which on Windows would address a stream of setup.txt rather than
        // a file of its own.
        QTest::newRow("stream colon") << "https://h/setup.txt%3Ax.exe" << fallback;
        QTest::newRow("control char") << "https://h/a%0Ab.exe" << fallback;
        QTest::newRow("dot name") << "https://h/.exe" << fallback;
        // The name has 201 characters, and it is replaced as a whole rather than shortened.
        QTest::newRow("too long") << "https://h/" + QString(201, 'a') << fallback;
        // The address is decoded before the last slash is looked for: ..%2F..%2Fevil.exe becomes
        // ../../evil.exe, of which only the last part is left. Splitting first would keep the dots
        // and slashes in the name.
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
        // Later checks are relative to this count, so entries already in the folder do no harm.
        const std::ptrdiff_t folders_before = download_folders();

        const InstallerDownload small = download_installer(local.url("/small.exe"));
        QCOMPARE(small.error_key, std::string("update_file_small"));
        QVERIFY(small.file.empty());

        const InstallerDownload short_one = download_installer(local.url("/short.exe"));
        // Received and announced sizes agree here, so the refusal does not come from a difference
        // between them.
        QCOMPARE(short_one.bytes, std::uint64_t(900000));
        QCOMPARE(short_one.announced, std::uint64_t(900000));
        QCOMPARE(short_one.error_key, std::string("update_download_incomplete"));

        std::uint64_t last_progress = 0;
        int calls = 0;
        bool growing = true;
        const InstallerDownload full =
            download_installer(local.url("/full.exe"), [&](std::uint64_t received) {
                // The comparison is strict and starts from 0, so a repeated value or a first
                // report of 0 bytes would fail the test.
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
        // 50 MiB divided by 256 KiB is 200, the fewest calls possible if no piece is larger than
        // that.
        QVERIFY(calls >= 200);  // pieces of at most 256 KiB
        QCOMPARE(full.file.filename().string(), std::string("full.exe"));
        const fs::path folder = full.file.parent_path();
        QVERIFY(folder.filename().string().rfind("semrik_update_", 0) == 0);
        QCOMPARE(folder.parent_path(), temp_dir());
        // Masking with perms::all leaves out the set-id and sticky bits; what remains must be
        // exactly access for the owner and nobody else.
        QCOMPARE(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        // An .exe gets no execute bit, unlike the AppImage in idle_timeout.
        QVERIFY((fs::status(full.file).permissions() & fs::perms::owner_exec) == fs::perms::none);

        const InstallerDownload gone = download_installer(local.url("/gone.exe"));
        QCOMPARE(gone.error_key, std::string("download_http_error"));
        QCOMPARE(gone.error_reason, std::string("404"));
        QVERIFY(gone.error.find("404") != std::string::npos);
        QCOMPARE(download_installer("").error_key, std::string("update_url_empty"));
        QCOMPARE(download_installer("").error, std::string("Update URL is empty."));
        const std::string dead =
            "http://127.0.0.1:" + std::to_string(talvoro::testing::dead_port()) + "/x.exe";
        QVERIFY(!download_installer(dead).error.empty());
        // A callback that returns false stops the transfer, although the server would have gone on
        // sending.
        const InstallerDownload cancelled =
            download_installer(local.url("/full.exe"), [](std::uint64_t) { return false; });
        QCOMPARE(cancelled.error, std::string("aborted"));
        // Every failure took its folder with it; only the complete download is left.
        QCOMPARE(download_folders(), folders_before + 1);
    }

    // The time-out counts from the last byte: a slow but steady download completes, a stalled
    // one fails and leaves nothing behind.
    void idle_timeout() {
        LocalServer local;
        // Ten pieces of 128 KiB make 1310720 bytes, more than the 900000 that size_checks sees
        // refused.
        constexpr size_t kPiece = 128 * 1024;
        constexpr size_t kPieces = 10;
        auto serve_slowly = [&](const std::string& path, std::chrono::milliseconds gap,
                                size_t stall_after) {
            // Everything is copied into the handler, since the parameters are gone by the time a
            // request comes in.
            local.server.Get(path, [=](const httplib::Request&, httplib::Response& res) {
                res.set_content_provider(
                    kPiece * kPieces, "application/octet-stream",
                    [=](size_t offset, size_t, httplib::DataSink& sink) {
                        // The division gives the number of pieces already sent. With stall_after
                        // 3, offsets 0, 131072 and 262144 are served, and at 393216 the server
                        // stays silent for 1.5 s, longer than the 600 ms the client allows.
                        if (offset / kPiece >= stall_after) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                            return false;
                        }
                        std::this_thread::sleep_for(gap);
                        const std::string piece(kPiece, 'a');
                        return sink.write(piece.data(), piece.size());
                    });
            });
        };
        // The last call has offset / kPiece = 9, so a stall_after of 10 is never reached.
        serve_slowly("/Talvoro-0.2.AppImage", std::chrono::milliseconds(150), kPieces);
        serve_slowly("/stalled.deb", std::chrono::milliseconds(0), 3);
        local.start();

        const InstallerDownload slow =
            download_installer(local.url("/Talvoro-0.2.AppImage"), {}, 600);
        QVERIFY2(slow.ok(), (slow.error_key + slow.error).c_str());  // 1.5 s in all, 0.15 s gaps
        QCOMPARE(slow.bytes, std::uint64_t(kPiece * kPieces));
        QCOMPARE(installer_kind(slow.file), InstallerKind::appimage);
        // An AppImage is started directly, so it needs the owner's execute bit.
        QVERIFY((fs::status(slow.file).permissions() & fs::perms::owner_exec) != fs::perms::none);

        // The count is taken anew because the finished slow download keeps its folder.
        const std::ptrdiff_t folders_before = download_folders();
        const InstallerDownload stalled = download_installer(local.url("/stalled.deb"), {}, 600);
        QVERIFY2(stalled.error.find("no data for 600 ms") != std::string::npos,
                 stalled.error.c_str());
        QVERIFY(stalled.file.empty());
        QCOMPARE(download_folders(), folders_before);
        // The extension is matched without regard to case.
        QCOMPARE(installer_kind("x/talvoro_0.2_amd64.DEB"), InstallerKind::debian_package);
        QCOMPARE(installer_kind("x/Setup.exe"), InstallerKind::program);
    }

    // One signature is tried with the right key, with missing or wrong inputs, and at last against
    // changed file content.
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
        // The signature is detached, so the file holds only the installer's bytes. Its length is
        // fixed, which is why no place for it is passed.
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
        // This key is well formed but belongs to the other pair.
        QVERIFY(refused(signature, base64(other_pk, sizeof other_pk)));

        // One flipped bit among 300000 bytes must be enough to void the signature.
        bytes[12345] ^= 0x01;
        QCOMPARE(write_file_atomically(file, bytes), std::string());
        result = verify_installer(file, signature, config);
        QVERIFY(!result.verified);
        QCOMPARE(result.reason_key, std::string("update_signature_invalid"));
        QVERIFY(result.reason.find("tampered") != std::string::npos);

        // The key and signature are the accepted pair from above; only the file differs.
        QVERIFY(refused(signature, base64(pk, sizeof pk)));
        fs::remove(file);
        // A file that is gone must count as not verified.
        QVERIFY(!verify_installer(file, signature, config).verified);
    }
};

TALVORO_TEST_MAIN(InstallerTest)
#include "test_installer.moc"
