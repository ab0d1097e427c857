// Serving the embedded page: lookup by request path and Brotli decoding. Both
// shells serve only what the table holds; a path the table does not hold gets
// the entry document, whose page routes it.
// Pure functions over the immutable table; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/embedded_assets.h"

namespace qv::app {

// The entry for a request path (query and fragment already removed): the path
// itself, "/" as "/index.html", else the path plus ".html", else the path plus
// "/index.html", else the entry document "/index.html" (the page's own routes
// are paths the table does not hold). None only when the table has no entry
// document.
const EmbeddedAsset* resolve_page_file(std::string_view path);

// True when an Accept-Encoding value accepts Brotli: a "br" or "*" coding
// whose weight is not zero.
bool accepts_brotli(std::string_view accept_encoding);

// The served bytes of an entry; none when the stored stream does not decode to
// exactly the recorded size.
std::optional<std::string> decode_page_file(const EmbeddedAsset& asset);

// A random token of `bytes` random bytes in URL-safe base64 (no padding), from
// the system's random source; used for the web shell's token and the nonces.
std::string random_token(size_t bytes);

}  // namespace qv::app
