// Starts the usage ping against the address given on the command line and quits the
// application as soon as a line arrives on standard input, with the ping still running.
#include <QCoreApplication>
#include <QMetaObject>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/config.h"
#include "net/telemetry.h"

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    talvoro::Config config = talvoro::load_config();
    config.set({"telemetry", "endpoint"}, std::string(argv[1]));
    QCoreApplication app(argc, argv);
    talvoro::send_usage_ping_async(config);
    std::thread([&app] {
        std::string line;
        std::getline(std::cin, line);
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    }).detach();
    return app.exec();
}
