/*
 * Runs one HTTP request to its end on the calling thread, with Qt objects that live only for that
 * call. The public calls all go through one function, which checks the address, starts the request
 * and waits in a local event loop until the reply finishes. Signal handlers meanwhile collect the
 * body or hand pieces to the caller, and timers end the request by aborting the reply. Flags set
 * on the way record why it ended, and the error text is chosen from them after the loop.
 */
#include "net/http_client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cctype>

namespace talvoro {

namespace {

constexpr qint64 kChunkSize = 256 * 1024;
// What an error page may put into `body` during a streaming download.
constexpr size_t kErrorBodyCap = 1024 * 1024;

// The casts matter: std::tolower is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

enum class Method { get, post };

// A post needs a non-null post_body, since it is dereferenced unchecked. A null on_chunk selects
// the buffered mode, where max_body_bytes applies; otherwise pieces go to the callback and that
// limit is not consulted.
HttpResponse perform(Method method, const HttpRequest& request, const std::string* post_body,
                     const std::function<bool(std::string_view)>* on_chunk) {
    HttpResponse response;
    response.final_url = request.url;
    // Qt's event loops need the application object; a caller that may run before it exists
    // (the usage ping) waits for it first.
    if (!QCoreApplication::instance()) {
        response.error = "network unavailable: no application object";
        return response;
    }
    const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    // Only the web: addresses come from servers and files, and must not reach local files.
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
        response.error = "invalid URL: " + request.url;
        return response;
    }

    // The manager owns the reply it creates, so the reply lives until this function returns and
    // needs no explicit deletion.
    QNetworkAccessManager manager;
    QNetworkRequest qrequest(url);
    // The chosen redirect policy refuses a step from https down to http. With redirects off, the
    // 3xx answer itself is returned to the caller.
    qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                          request.follow_redirects ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                   : QNetworkRequest::ManualRedirectPolicy);
    qrequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                          QNetworkRequest::AlwaysNetwork);
    for (const HttpHeader& header : request.headers)
        qrequest.setRawHeader(QByteArray::fromStdString(header.name),
                              QByteArray::fromStdString(header.value));

    QNetworkReply* reply = nullptr;
    if (method == Method::post) {
        // A content type among the caller's headers, already copied above, takes precedence over
        // the JSON default.
        if (qrequest.header(QNetworkRequest::ContentTypeHeader).isNull())
            qrequest.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        reply = manager.post(qrequest, QByteArray::fromStdString(*post_body));
    } else {
        reply = manager.get(qrequest);
    }
    // Bounds what Qt holds unread, so a slow on_chunk holds back the transfer instead of letting
    // the body pile up in memory.
    reply->setReadBufferSize(kChunkSize);

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool timed_out = false;
    bool aborted = false;
    bool too_large = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        reply->abort();
    });

    auto status_of = [&] {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    };
    if (on_chunk) {
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
            // Aborting can still cause signals to be delivered; this check keeps pieces from
            // reaching the callback after it has refused one or the time has run out.
            if (aborted || timed_out)
                return;
            const int status = status_of();
            while (reply->bytesAvailable() > 0) {
                const QByteArray piece = reply->read(kChunkSize);
                if (piece.isEmpty())
                    break;
                if (status >= 400) {
                    // Error pages are kept for the caller, not streamed as content.
                    if (response.body.size() < kErrorBodyCap)
                        response.body.append(
                            piece.constData(),
                            std::min<size_t>(piece.size(), kErrorBodyCap - response.body.size()));
                    continue;
                }
                if (!(*on_chunk)(std::string_view(piece.constData(), piece.size()))) {
                    aborted = true;
                    reply->abort();
                    return;
                }
            }
        });
    } else {
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
            if (too_large || timed_out)
                return;
            const QByteArray piece = reply->readAll();
            // The size is tested before appending, so the stored body never passes the limit. With
            // a limit of 100 bytes and 90 held, a piece of 10 is kept and one of 11 ends the
            // request.
            if (response.body.size() + piece.size() > request.max_body_bytes) {
                too_large = true;
                reply->abort();
                return;
            }
            response.body.append(piece.constData(), piece.size());
        });
    }
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (request.idle_timeout) {
        // The overload without arguments restarts the timer with the interval given to start()
        // below, so headers or body progress each grant a full new wait. Without idle_timeout
        // nothing restarts it, and the same interval covers the whole request.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &timer,
                         qOverload<>(&QTimer::start));
        QObject::connect(reply, &QNetworkReply::downloadProgress, &timer,
                         qOverload<>(&QTimer::start));
    }
    QTimer cancel_check;
    // The flag belongs to the caller and must outlive this call. It is polled because an atomic
    // has no signal that could wake the event loop.
    if (request.cancelled) {
        QObject::connect(&cancel_check, &QTimer::timeout, &loop, [&] {
            if (*request.cancelled && !aborted) {
                aborted = true;
                reply->abort();
            }
        });
        cancel_check.start(50);
    }
    // A zero or negative timeout becomes 1 ms, so it means an almost immediate time-out, not an
    // unlimited wait.
    timer.start(std::max(1, request.timeout_ms));
    // A reply that has already finished would never trigger quit again, and the loop would wait
    // forever. User input is held back so that a call on the window's thread cannot be re-entered
    // by a click or key press.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    timer.stop();
    cancel_check.stop();

    response.status = status_of();
    response.final_url = reply->url().toString().toStdString();
    for (const auto& pair : reply->rawHeaderPairs())
        response.headers.push_back({pair.first.toStdString(), pair.second.toStdString()});

    // Picks up bytes that came after the last readyRead and applies the same limit to the total.
    if (!on_chunk && !too_large) {
        const QByteArray rest = reply->readAll();
        too_large = response.body.size() + rest.size() > request.max_body_bytes;
        if (!too_large)
            response.body.append(rest.constData(), rest.size());
    }
    // The order matters: our own aborts also leave an error in the reply, so the flags are tested
    // before Qt's text is used. A complete 404 answer gets no error text here, because Qt reports
    // such statuses as errors too; callers must look at the status or ok().
    if (too_large) {
        response.body.clear();
        response.error =
            "response larger than " + std::to_string(request.max_body_bytes) + " bytes";
    } else if (aborted) {
        response.error = "aborted";
    } else if (timed_out) {
        response.error = request.idle_timeout
                             ? "no data for " + std::to_string(request.timeout_ms) + " ms"
                             : "timed out after " + std::to_string(request.timeout_ms) + " ms";
    } else if (response.status == 0) {
        response.error = reply->errorString().toStdString();
        if (response.error.empty())
            response.error = "no HTTP response";
    } else if (reply->error() != QNetworkReply::NoError && response.status < 400) {
        // An answer arrived but the transfer broke off (connection reset mid-body).
        response.error = reply->errorString().toStdString();
    }

    // Runs after the error text was chosen, so a refusal here has to set "aborted" itself. The
    // callback may therefore still be called once the event loop has ended, but always before this
    // function returns.
    if (on_chunk && !aborted && !timed_out) {
        // Whatever arrived after the last readyRead.
        const int status = response.status;
        while (reply->bytesAvailable() > 0) {
            const QByteArray piece = reply->read(kChunkSize);
            if (piece.isEmpty())
                break;
            if (status >= 400) {
                if (response.body.size() < kErrorBodyCap)
                    response.body.append(piece.constData(), piece.size());
            } else if (!(*on_chunk)(std::string_view(piece.constData(), piece.size()))) {
                response.error = "aborted";
                break;
            }
        }
    }
    return response;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    // When a header occurs more than once, the first one in the reply's order is returned.
    for (const HttpHeader& h : headers)
        if (iequals(h.name, name))
            return h.value;
    return {};
}

HttpResponse http_get(const HttpRequest& request) {
    return perform(Method::get, request, nullptr, nullptr);
}

HttpResponse http_post_json(const HttpRequest& request, const std::string& json_body) {
    return perform(Method::post, request, &json_body, nullptr);
}

HttpResponse http_download(const HttpRequest& request,
                           const std::function<bool(std::string_view chunk)>& on_chunk) {
    return perform(Method::get, request, nullptr, &on_chunk);
}

}  // namespace talvoro
