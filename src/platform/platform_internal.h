#pragma once

// What each desktop family provides behind the opener seam of platform.h.

#include <string>

namespace talvoro::platform_detail {

bool real_open_path(const std::string& path);
bool real_open_url(const std::string& url);
bool real_start_program(const std::string& path);
bool real_install_package(const std::string& path);

}  // namespace talvoro::platform_detail
