/*
 * Sends each request to open or start something either to an installed handler or, when none is
 * set, to the real desktop functions of the platform. The handler is shared state behind one
 * mutex: a request copies it under the lock and calls the copy after the lock is released. A
 * handler can therefore still be running after another has replaced it.
 */
#include <mutex>
#include <utility>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace talvoro {

namespace {

std::mutex& opener_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Built on first use, so it is ready even for callers that run during static initialisation.
DesktopOpener& installed_opener() {
    static DesktopOpener opener;
    return opener;
}

// A copy, so a handler may itself install another one without dead-locking.
DesktopOpener current_opener() {
    std::lock_guard guard(opener_mutex());
    return installed_opener();
}

}  // namespace

DesktopOpener set_desktop_opener(DesktopOpener opener) {
    std::lock_guard guard(opener_mutex());
    // Reading the old handler and storing the new one happen under one lock, so concurrent callers
    // each get back exactly the handler they replaced.
    return std::exchange(installed_opener(), std::move(opener));
}

bool open_path(const std::string& path) {
    if (auto opener = current_opener())
        return opener(DesktopAction::open_path, path);
    return platform_detail::real_open_path(path);
}

bool open_url(const std::string& url) {
    if (auto opener = current_opener())
        return opener(DesktopAction::open_url, url);
    return platform_detail::real_open_url(url);
}

bool start_program(const std::string& path) {
    if (auto opener = current_opener())
        return opener(DesktopAction::start_program, path);
    return platform_detail::real_start_program(path);
}

bool install_package(const std::string& path) {
    if (auto opener = current_opener())
        return opener(DesktopAction::install_package, path);
    return platform_detail::real_install_package(path);
}

}  // namespace talvoro
