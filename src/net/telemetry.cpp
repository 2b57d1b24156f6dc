/*
 * Reports an application start to the telemetry endpoint and skips the report when one is already
 * recorded for the current local day. send_usage_ping_async runs the work on a detached thread
 * that first waits for the Qt application object; send_usage_ping runs it on the caller's thread.
 * The ping copies its settings under the configuration lock, releases the lock for the request,
 * and takes it again to store the date. A quit flag guarded by that same lock tells the thread to
 * stop using the configuration, while a shared State tells observers when the thread has ended.
 */
#include "net/telemetry.h"

#include <QCoreApplication>
#include <QUuid>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/product.h"
#include "core/text.h"
#include "net/http_client.h"

namespace talvoro {

namespace {

std::string string_or_empty(const Json& record, const char* key) {
    const auto it = record.find(key);
    // The type test matters because get<std::string>() throws on other JSON types; a numeric
    // "endpoint", say, reads as empty and so sends nothing.
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Qt's network objects need the application object, which start-up creates after it has
// started the ping; wait for it instead of failing the day's ping.
bool wait_for_application(std::chrono::seconds limit) {
    // The steady clock keeps the limit correct when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!QCoreApplication::instance()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

struct UsagePingThread::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool done = false;
};

// Only send_usage_ping_async attaches a thread to the state. On a handle built directly,
// finished() stays false and wait_for runs to its time-out.
UsagePingThread::UsagePingThread() : _state(std::make_shared<State>()) {}

bool UsagePingThread::finished() const {
    std::lock_guard guard(_state->mutex);
    return _state->done;
}

bool UsagePingThread::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_state->mutex);
    // The predicate covers a ping that ended before the call as well as spurious wake-ups.
    return _state->changed.wait_for(lock, timeout, [&] { return _state->done; });
}

std::string _today() {
    const std::tm local = local_time(std::time(nullptr));
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// Fills in missing settings without replacing present ones, even those of an unexpected type, so
// readers must still check types. The result is a copy, which the caller can read after giving up
// the configuration lock.
Json _telemetry_cfg(Config& config) {
    return config.with_tree([](Json& tree) {
        if (!tree.is_object())
            tree = Json::object();
        Json& record = tree["telemetry"];
        if (!record.is_object())
            record = Json::object();
        if (!record.contains("enabled"))
            record["enabled"] = true;
        if (!record.contains("endpoint"))
            record["endpoint"] = DEFAULT_ENDPOINT;
        if (!record.contains("device_id"))
            record["device_id"] = "";
        if (!record.contains("last_sent"))
            record["last_sent"] = "";
        return Json(record);
    });
}

std::string _get_device_id(Config& config) {
    // ping calls this through build_payload with the same mutex already held, so config_mutex()
    // has to be recursive. Holding it from the read to the save keeps two threads from creating
    // different ids.
    std::lock_guard guard(config_mutex());
    _telemetry_cfg(config);
    std::string id = config.get_string({"telemetry", "device_id"}, "");
    if (!id.empty())
        return id;
    id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
    config.set({"telemetry", "device_id"}, id);
    save_config(config);  // a failure to save leaves the id for this run only
    return id;
}

Json build_payload(Config& config) {
    const Json version = config.get({"app_version"}, Json());
    Json payload = Json::object();
    payload["app"] = INSTANCE_NAME;
    // A version that is not a string is sent as its JSON text, so the number 2.5 becomes "2.5";
    // null becomes an empty string.
    payload["version"] = version.is_null()     ? std::string()
                         : version.is_string() ? version.get<std::string>()
                                               : version.dump();
    payload["device_id"] = _get_device_id(config);
    payload["date"] = _today();
    payload["timestamp"] = static_cast<long long>(std::time(nullptr));
    payload["event"] = "app_start";
    return payload;
}

namespace {

// Set under the configuration lock when the application is about to quit: from then on the
// ping thread leaves the configuration, which start-up is about to destroy, alone.
using Abandoned = std::shared_ptr<bool>;

bool abandoned(const Abandoned& flag) {
    return flag && *flag;
}

void ping(Config& config, const Abandoned& flag) {
    try {
        Json record;
        {
            std::lock_guard guard(config_mutex());
            if (abandoned(flag))
                return;
            record = _telemetry_cfg(config);
        }
        const auto enabled = record.find("enabled");
        // Truthiness as the configuration readers see it.
        bool on = true;
        // Text counts as on unless it is empty, so even the string "false" enables the ping; the
        // number 0, null and empty containers disable it.
        if (enabled != record.end()) {
            if (enabled->is_boolean())
                on = enabled->get<bool>();
            else if (enabled->is_number())
                on = enabled->get<double>() != 0.0;
            else if (enabled->is_null())
                on = false;
            else if (enabled->is_string() || enabled->is_array() || enabled->is_object())
                on = !enabled->empty();
        }
        if (!on)
            return;
        const std::string endpoint = trim(string_or_empty(record, "endpoint"));
        if (endpoint.empty())
            return;
        // Taken once, so the day compared with last_sent is also the day stored later, even when
        // the request runs past midnight.
        const std::string today = _today();
        if (string_or_empty(record, "last_sent") == today) {
            _log("Telemetry skipped: already sent today");
            return;
        }
        Json payload;
        {
            // The lock covers only the building of the payload. Holding it during the request
            // would block other users of the configuration until the server answers or the
            // time-out ends.
            std::lock_guard guard(config_mutex());
            if (abandoned(flag))
                return;
            payload = build_payload(config);
        }

        HttpRequest request;
        request.url = endpoint;
        request.timeout_ms = USAGE_PING_TIMEOUT_MS;
        const HttpResponse response = http_post_json(request, payload.dump());
        // Status 0 means no answer came. Here and for 400 and above last_sent stays as it was, so
        // a later start on the same day tries again.
        if (response.status == 0) {
            _log("Telemetry POST failed");
            return;
        }
        _log("Telemetry POST " + endpoint + " status=" + std::to_string(response.status));
        if (response.status >= 400)
            return;
        std::string error;
        {
            std::lock_guard guard(config_mutex());
            // The application may have begun to quit during the request, so the flag must be read
            // again before the configuration is touched.
            if (abandoned(flag))
                return;
            config.set({"telemetry", "last_sent"}, today);
            error = save_config(config);
        }
        if (!error.empty())
            _log("Telemetry POST failed");
    } catch (...) {
        // An exception leaving the detached thread's function would terminate the process, so
        // everything ends here.
        _log("Telemetry POST failed");
    }
}

}  // namespace

void send_usage_ping(Config& config) {
    // Without a flag abandoned() is always false: the caller must keep the configuration alive
    // during the call.
    ping(config, nullptr);
}

UsagePingThread send_usage_ping_async(Config& config) {
    UsagePingThread handle;
    // The thread holds its own reference, so the mutex and condition variable outlive a handle
    // that is dropped early.
    std::shared_ptr<UsagePingThread::State> state = handle._state;
    std::thread([&config, state] {
        if (wait_for_application(std::chrono::seconds(120))) {
            auto flag = std::make_shared<bool>(false);
            QCoreApplication* app = QCoreApplication::instance();
            auto give_up = [flag] {
                std::lock_guard guard(config_mutex());
                *flag = true;
            };
            // Either ends the program's use of the configuration: a quit, or an application
            // object torn down without one.
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, give_up,
                             Qt::DirectConnection);
            QObject::connect(app, &QObject::destroyed, give_up);
            ping(config, flag);
        }
        {
            // Reached also when no application appeared or the ping failed: `done` means ended,
            // not sent. Setting it under the mutex keeps a waiter from missing the change between
            // its test and its sleep.
            std::lock_guard guard(state->mutex);
            state->done = true;
        }
        state->changed.notify_all();
    }).detach();
    return handle;
}

}  // namespace talvoro
