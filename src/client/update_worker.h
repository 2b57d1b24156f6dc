#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <string>

#include "net/updater.h"

namespace talvoro {

// Runs one update check on the thread it has been moved to and reports exactly once.
class UpdateWorker : public QObject {
    Q_OBJECT
public:
    UpdateWorker(std::string current_version, std::string url, UpdateCache cache = {},
                 QObject* parent = nullptr);

public slots:
    void run();

signals:
    // The check result record; an empty object when the check gave no result.
    void finished(const QJsonObject& info);
    void error(const QString& message);

private:
    std::string _current_version;
    std::string _url;
    UpdateCache _cache;
};

}  // namespace talvoro
