// Reports read by Windows-era tools are UTF-16LE text files with a byte-order
// mark; the self-check and the engine installation's log are written this way.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace qv {

// Writes UTF-8 text as UTF-16LE with a byte-order mark, replacing the file.
std::expected<void, std::error_code> write_utf16_text_file(const std::string& text, const std::filesystem::path& path);

}  // namespace qv
