// The update feed the updater fetches: the latest release's version, installer
// address, SHA-256, size, release notes and signature. Read only; the program
// never writes it.
//
// Plain value; the reader follows the strict reader's rules and messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qv-base/json.h"
#include "qv-base/json_read.h"

namespace qv {

struct Feed {
  std::string version;
  std::string url;     // installer download
  std::string sha256;  // installer hash, hexadecimal
  uint64_t size = 0;   // installer bytes
  Json notes = Json::object();  // release notes, handed to the page unchanged
  std::string sig;     // hexadecimal signature

  friend bool operator==(const Feed&, const Feed&) = default;
};

// Reads the fetched feed bytes (the caller bounds their size); keys other than
// the record's are ignored, a missing notes reads as an empty object.
std::expected<Feed, JsonError> feed_from_json(std::string_view bytes);

std::optional<JsonError> read_json(const JsonNode& n, Feed& out);

}  // namespace qv
