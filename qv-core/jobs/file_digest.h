// The SHA-256 of a file's bytes, read in blocks without following a final link.
#pragma once

#include <optional>
#include <string>

namespace qv {

// 64 lower-case hexadecimal digits, or nothing when the file cannot be read.
std::optional<std::string> file_digest_hex(const std::string& path);

}  // namespace qv
