// The page's files compiled into the program: one entry per file, keyed by its
// path with a leading slash ("/index.html"), holding the Brotli-compressed bytes.
// The table is generated at build time from ui/dist (a placeholder page when the
// page has not been built). Immutable; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qv::app {

struct EmbeddedAsset {
  std::string_view key;        // "/index.html", "/assets/index-abc.js", ...
  const unsigned char* data;   // Brotli stream
  size_t size;                 // compressed bytes
  size_t raw_size;             // bytes served
  std::string_view mime;       // Content-Type
};

std::span<const EmbeddedAsset> embedded_assets();
// "'sha256-…'" source expressions of the page's scripts, for script-src.
std::span<const std::string_view> embedded_script_hashes();
// True when ui/dist was missing at build time and a placeholder page is embedded.
bool embedded_page_is_placeholder();

}  // namespace qv::app
