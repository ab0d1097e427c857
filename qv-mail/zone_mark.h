// The Internet zone mark on saved mail files: the same text Windows keeps in a
// file's ":Zone.Identifier" stream, kept on Linux in the extended attribute
// `user.zone.identifier`, so that tools treat the file as downloaded. Stateless.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace qv::mail {

// Zone 3 is the Internet zone.
inline constexpr std::string_view kZoneMarkText = "[ZoneTransfer]\r\nZoneId=3\r\n";
inline constexpr const char* kZoneMarkAttribute = "user.zone.identifier";

// Marks the file (never following a link); the error of the file system when it
// cannot carry the mark.
std::error_code write_zone_mark(const std::filesystem::path& file);

}  // namespace qv::mail
