#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QtTest>
#include <thread>

#include "local_server.h"
#include "net/http_client.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::LocalServer;

namespace {

// A self-signed certificate for 127.0.0.1, written as PEM files.
bool make_certificate(const std::string& cert_path, const std::string& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert)
        return false;
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Offsets are seconds from now. Starting an hour back keeps the certificate valid despite
    // small clock differences, and it ends after 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject makes the certificate self-signed. The name pointer belongs to the
    // certificate and must not be freed separately.
    X509_set_issuer_name(cert, name);
    // The first entry names the address the client connects to, which the host check compares; the
    // second marks the certificate as a CA, so it can be added as its own trust root.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The certificate is passed as both issuer and subject, as it signs itself.
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext)
            return false;
        // Position -1 appends. X509_add_ext stores a copy, so the extension made here still has to
        // be freed.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes after all fields and extensions are set, since the signature covers them.
    // X509_sign returns the signature size, or 0 on failure.
    bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
    FILE* out = std::fopen(cert_path.c_str(), "wb");
    // The chain of && keeps an earlier failure and never hands a null stream to the PEM writer.
    ok = ok && out && PEM_write_X509(out, cert);
    if (out)
        std::fclose(out);
    out = std::fopen(key_path.c_str(), "wb");
    // No cipher is given, so the key is written unencrypted and the server can load it without a
    // passphrase.
    ok = ok && out && PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (out)
        std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

// A LocalServer lives inside one test and has its own port. When a failed check returns early from
// the slot, its destructor still stops the server and joins the thread.
class HttpClientTest : public QObject {
    Q_OBJECT
private slots:
    void get_sends_headers_and_returns_status_headers_body() {
        LocalServer local;
        local.server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            // Sends the request header back in the response, so one request checks headers in both
            // directions.
            res.set_header("X-Seen", req.get_header_value("X-Probe"));
            res.set_content("hello", "text/plain");
        });
        local.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("nope", "text/plain");
        });
        local.start();

        const HttpResponse ok = http_get({local.url("/echo"), {{"X-Probe", "abc"}}, 5000});
        QVERIFY2(ok.ok(), ok.error.c_str());
        QCOMPARE(ok.status, 200);
        QCOMPARE(ok.body, std::string("hello"));
        // Header lookup ignores case: the server set X-Seen and x-seen finds it. An absent header
        // reads as an empty string.
        QCOMPARE(ok.header("x-seen"), std::string("abc"));
        QCOMPARE(ok.header("X-Absent"), std::string());

        // An error status is an answer, not a transport failure.
        const HttpResponse missing = http_get({local.url("/missing"), {}, 5000});
        QCOMPARE(missing.status, 404);
        QVERIFY(missing.error.empty());
        // ok() needs more than an empty error: a 404 has none and is still not ok.
        QVERIFY(!missing.ok());
        QCOMPARE(missing.body, std::string("nope"));
    }

    void post_json_carries_body_and_content_type() {
        LocalServer local;
        std::string seen_type, seen_body;
        local.server.Post("/ping", [&](const httplib::Request& req, httplib::Response& res) {
            // Written on the server's thread; the test reads both strings after the response has
            // arrived, when the handler is done.
            seen_type = req.get_header_value("Content-Type");
            seen_body = req.body;
            res.status = 201;
        });
        local.start();
        const HttpResponse response = http_post_json({local.url("/ping"), {}, 5000}, R"({"a": 1})");
        QCOMPARE(response.status, 201);
        // Success is not limited to 200, as 201 counts too.
        QVERIFY(response.ok());
        QCOMPARE(seen_type, std::string("application/json"));
        QCOMPARE(seen_body, std::string(R"({"a": 1})"));
    }

    void redirects_follow_only_when_asked() {
        LocalServer local;
        local.server.Get("/old", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/new");
        });
        local.server.Get("/new", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("moved here", "text/plain");
        });
        local.start();
        // The fourth field turns on following redirects, and final_url then gives the address that
        // answered, not the one asked for.
        const HttpResponse followed = http_get({local.url("/old"), {}, 5000, true});
        QCOMPARE(followed.status, 200);
        QCOMPARE(followed.body, std::string("moved here"));
        QCOMPARE(followed.final_url, local.url("/new"));

        const HttpResponse kept = http_get({local.url("/old"), {}, 5000, false});
        // Without following, the redirect itself is the answer, and Location keeps the relative
        // path just as the server sent it.
        QCOMPARE(kept.status, 302);
        QCOMPARE(kept.header("Location"), std::string("/new"));
    }

    void failures_come_back_as_error_texts() {
        LocalServer slow;
        slow.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            res.set_content("late", "text/plain");
        });
        slow.start();
        const auto started = std::chrono::steady_clock::now();
        const HttpResponse late = http_get({slow.url("/slow"), {}, 300});
        // The handler sleeps 3000 ms and the request allows 300 ms. Returning before 2900 ms shows
        // that the client gave up by itself, with wide room for a slow machine.
        QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::milliseconds(2900));
        QCOMPARE(late.status, 0);
        QVERIFY(late.error.find("timed out") != std::string::npos);

        const int port = talvoro::testing::dead_port();
        const HttpResponse refused =
            http_get({"http://127.0.0.1:" + std::to_string(port) + "/", {}, 5000});
        QCOMPARE(refused.status, 0);
        QVERIFY(!refused.error.empty());
        QVERIFY(!refused.ok());

        // A malformed address and schemes other than http or https must end in an error. The empty
        // body also shows that the file address did not read a local file.
        for (const char* bad : {"not a url", "file:///etc/passwd", "ftp://127.0.0.1/x"}) {
            const HttpResponse response = http_get({bad, {}, 5000});
            QVERIFY2(!response.error.empty() && response.body.empty(), bad);
        }
    }

    void download_streams_bounded_pieces_and_can_abort() {
        LocalServer local;
        const std::string payload = [] {
            // 3145745 bytes: the extra 17 keep the size from being a whole number of 256 KiB
            // pieces, so a short last piece is covered.
            std::string s(3 * 1024 * 1024 + 17, '\0');
            for (size_t i = 0; i < s.size(); ++i)
                s[i] = static_cast<char>(i * 31 % 251);
            return s;
        }();
        local.server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(payload, "application/octet-stream");
        });
        local.start();

        std::string received;
        size_t largest = 0;
        const HttpResponse done =
            http_download({local.url("/file"), {}, 30000}, [&](std::string_view chunk) {
                largest = std::max(largest, chunk.size());
                received.append(chunk);
                return true;
            });
        QVERIFY2(done.ok(), done.error.c_str());
        // The data goes to the callback alone and is not collected in body as well.
        QVERIFY(done.body.empty());
        QCOMPARE(done.header("Content-Length"), std::to_string(payload.size()));
        QVERIFY(received == payload);
        // With at most 262144 bytes a piece, this payload needs 13 or more pieces, so the abort
        // below happens well before the end.
        QVERIFY(largest <= 256 * 1024);

        size_t pieces = 0;
        const HttpResponse stopped = http_download({local.url("/file"), {}, 30000},
                                                   [&](std::string_view) { return ++pieces < 2; });
        QCOMPARE(stopped.error, std::string("aborted"));
        QCOMPARE(pieces, size_t(2));
    }

    void bodies_in_memory_are_capped() {
        LocalServer local;
        // An endless body: the client must give up at its cap, not at the time-out.
        local.server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json",
                                             [](size_t, httplib::DataSink& sink) {
                                                 const std::string piece(64 * 1024, '[');
                                                 // The server asks for another piece as long as this
                                                 // returns true; once the client has hung up, the
                                                 // write fails and the handler ends.
                                                 return sink.write(piece.data(), piece.size());
                                             });
        });
        local.server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(1000, 'x'), "text/plain");
        });
        local.start();
        HttpRequest request{local.url("/endless"), {}, 20000};
        request.max_body_bytes = 1024 * 1024;
        const auto started = std::chrono::steady_clock::now();
        const HttpResponse endless = http_get(request);
        // The request may take 20 seconds, so ending within 10 shows that the size cap stopped it.
        QVERIFY(std::chrono::steady_clock::now() - started < std::chrono::seconds(10));
        QVERIFY(!endless.ok());
        QVERIFY2(endless.error.find("larger than 1048576") != std::string::npos,
                 endless.error.c_str());
        // A body over the cap is dropped whole; the part already read is not returned.
        QVERIFY(endless.body.empty());

        request.url = local.url("/small");
        // The cap is inclusive: 1000 bytes pass at a cap of 1000 and fail at 999.
        request.max_body_bytes = 1000;
        QCOMPARE(http_get(request).body, std::string(1000, 'x'));
        request.max_body_bytes = 999;
        QVERIFY(!http_get(request).ok());
    }

    void works_on_a_plain_thread() {
        LocalServer local;
        local.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("from thread", "text/plain");
        });
        local.start();
        HttpResponse response;
        // A std::thread has no running Qt event loop, so the client has to work without one
        // supplied by its caller. The join makes the response ready to read here.
        std::thread worker([&] { response = http_get({local.url("/"), {}, 5000}); });
        worker.join();
        QCOMPARE(response.body, std::string("from thread"));
    }

    void https_verifies_the_server() {
        // Checked first, so a missing TLS plugin is reported as such and not as a puzzling request
        // failure later on.
        QVERIFY2(QSslSocket::supportsSsl(), "the Qt OpenSSL TLS backend did not load");
        QVERIFY(QSslSocket::availableBackends().contains("openssl"));

        const std::string cert = (talvoro::testing::test_workdir() + "/server.pem").toStdString();
        const std::string key = (talvoro::testing::test_workdir() + "/server.key").toStdString();
        QVERIFY(make_certificate(cert, key));
        httplib::SSLServer server(cert.c_str(), key.c_str());
        // The constructor loads both PEM files and cannot return an error, so a bad certificate or
        // key shows up here.
        QVERIFY(server.is_valid());
        server.Get("/secure", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("over tls", "text/plain");
        });
        // Binding before the thread starts makes the port known when the address is built.
        const int port = server.bind_to_any_port("127.0.0.1");
        std::thread runner([&] { server.listen_after_bind(); });
        const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/secure";

        // Not trusted: refused, and the refusal is a TLS error, not a silent success.
        const HttpResponse untrusted = http_get({url, {}, 10000});
        QCOMPARE(untrusted.status, 0);
        QVERIFY(!untrusted.error.empty());

        QFile pem(QString::fromStdString(cert));
        QVERIFY(pem.open(QIODevice::ReadOnly));
        // The default configuration is shared by the whole process, so it is kept here and put
        // back right after the trusted request.
        const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = original;
        trusting.addCaCertificates(QSslCertificate::fromData(pem.readAll()));
        QSslConfiguration::setDefaultConfiguration(trusting);
        // Same address and server as before; the added CA certificate is what changed. The client
        // must therefore take up the default configuration as it stands when the request is made.
        const HttpResponse trusted = http_get({url, {}, 10000});
        QSslConfiguration::setDefaultConfiguration(original);
        server.stop();
        runner.join();
        QVERIFY2(trusted.ok(), trusted.error.c_str());
        QCOMPARE(trusted.body, std::string("over tls"));
    }
};

// The Q_OBJECT class is defined in a .cpp, so the moc output is included after it.
TALVORO_TEST_MAIN(HttpClientTest)
#include "test_http_client.moc"
