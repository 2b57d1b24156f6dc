#pragma once

#include <QDir>
#include <QString>
#include <nlohmann/json.hpp>
#include <string>

#include "core/config.h"
#include "support/interop.h"

namespace talvoro::testing {

// A configuration for test sessions: loopback only, on a free port, with DHT, local
// discovery, UPnP and NAT-PMP off, downloads into `save_path`.
inline Json loopback_config(const QString& save_path) {
    Json tree = default_config();
    const int port = free_port();
    const std::string p = std::to_string(port);
    tree["listen_interfaces"] = "127.0.0.1:" + p + ",[::1]:" + p;
    tree["dht"] = false;
    tree["lsd"] = false;
    tree["upnp"] = false;
    tree["natpmp"] = false;
    tree["save_path"] = save_path.toStdString();
    QDir().mkpath(save_path);
    return tree;
}

}  // namespace talvoro::testing
