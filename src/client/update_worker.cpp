/*
 * Runs a blocking update check inside a slot and turns its outcome into one Qt signal, finished
 * for a result or its absence and error for an exception.
 */
#include "client/update_worker.h"

#include <QJsonDocument>
#include <nlohmann/json.hpp>

namespace talvoro {

UpdateWorker::UpdateWorker(std::string current_version, std::string url, UpdateCache cache,
                           QObject* parent)
    : QObject(parent),
      _current_version(std::move(current_version)),
      _url(std::move(url)),
      _cache(std::move(cache)) {}

void UpdateWorker::run() {
    try {
        const std::optional<Json> info =
            check_update(_current_version, _url, UPDATE_TIMEOUT_MS, _cache);
        if (!info) {
            emit finished(QJsonObject());
            return;
        }
        // nlohmann and Qt JSON values do not convert directly, so the record crosses over as UTF-8
        // text.
        const QByteArray text = QByteArray::fromStdString(info->dump());
        emit finished(QJsonDocument::fromJson(text).object());
    } catch (const std::exception& failure) {
        emit error(QString::fromUtf8(failure.what()));
    } catch (...) {
        // Qt does not support exceptions that leave a slot, so other thrown types end here too.
        emit error(QStringLiteral("unknown failure"));
    }
}

}  // namespace talvoro
