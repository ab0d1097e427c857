// This program's version: the one place it is written, read by the shell's
// configuration and by the updater alike.
#pragma once

#include <string_view>

namespace qv {

inline constexpr std::string_view kAppVersion = "1.9.0";

}  // namespace qv
