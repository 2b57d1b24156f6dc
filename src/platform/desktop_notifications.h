#pragma once

#include <string>

namespace talvoro {

// Hands a message to the desktop's own notification service. False when the desktop has
// none reachable (the caller then uses the tray balloon or its own box). `title` and
// `body` are plain text.
bool show_desktop_notification(const std::string& title, const std::string& body);

}  // namespace talvoro
