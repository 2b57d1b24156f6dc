#pragma once

namespace talvoro {

// The product name as the system sees it: application id, Qt application name and the
// prefix of the single-instance server name.
inline constexpr const char* INSTANCE_NAME = "Talvoro";

// The icon name under which the desktop finds the application icon.
inline constexpr const char* ICON_NAME = "talvoro";

}  // namespace talvoro
