// The fixed description of the application compiled into the program: its
// identity, its one window, and the content-security policy the page runs under.
// Nothing here changes at run time. Immutable; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "qv-core/core/version.h"

namespace qv::app {

inline constexpr std::string_view kProductName = "览匣";
inline constexpr std::string_view kVersion = qv::kAppVersion;

// The one window.
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "览匣 · Morvanta AI File Manager";
inline constexpr int kWindowWidth = 1360;
inline constexpr int kWindowHeight = 860;
inline constexpr int kWindowMinWidth = 1100;
inline constexpr int kWindowMinHeight = 700;

// The policy sent with every page file: the page loads nothing from elsewhere,
// its scripts are allowed by origin, by digest and, for a script the shell
// injects itself, by the per-load nonce (script-src only: a nonce in style-src
// would switch off 'unsafe-inline' there). `connect` is the connect-src list.
std::string content_security_policy(std::span<const std::string_view> script_hashes, std::string_view nonce,
                                    std::string_view connect);

}  // namespace qv::app
