// Streams a 50 MB installer over loopback and prints the rate and the memory it took; the
// download must stay flat in memory however large the file is.
#include <httplib.h>
#include <sys/resource.h>
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net/installer_download.h"

namespace {

// The peak is a high-water mark that never falls, and Linux reports it in KiB.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path temp =
        std::filesystem::temp_directory_path() / ("talvoro-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(temp);
    ::setenv("HOME", temp.c_str(), 1);  // installers land in the data directory's temp folder
    QCoreApplication app(argc, argv);

    constexpr size_t kSize = 50u * 1024 * 1024;
    httplib::Server server;
    server.Get("/setup.exe", [](const httplib::Request&, httplib::Response& res) {
        // The server calls this provider repeatedly until kSize bytes are out, at most 64 KiB a
        // time: 52,428,800 bytes make at least 800 calls.
        res.set_content_provider(kSize, "application/octet-stream",
                                 [](size_t, size_t length, httplib::DataSink& sink) {
                                     // Server and download share this process, so one static piece
                                     // keeps the sending side from adding to the measured memory.
                                     static const std::string piece(65536, 'x');
                                     sink.write(piece.data(), std::min(length, piece.size()));
                                     return true;
                                 });
    });
    // Binding before the thread starts makes the port known here for the URL.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread runner([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/setup.exe";

    // Taken once the server runs, so its start-up isn't counted as growth.
    const long rss_before = peak_rss_kib();
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const talvoro::InstallerDownload result = talvoro::download_installer(url);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The rate uses decimal megabytes while the size is 50 MiB: 0.5 s prints 104.9 MB/s.
        std::printf("installer download 50 MB: %.3f s, %.1f MB/s, %s\n", seconds,
                    kSize / seconds / 1e6, result.ok() ? "ok" : result.error.c_str());
        std::filesystem::remove_all(result.file.parent_path());
    }
    std::printf("peak RSS growth during downloads: %ld KiB\n", peak_rss_kib() - rss_before);
    // stop() makes listen_after_bind return; without it the join below would wait forever.
    server.stop();
    runner.join();
    std::filesystem::remove_all(temp);
    return 0;
}
