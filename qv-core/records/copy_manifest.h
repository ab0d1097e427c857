// The manifest of one saved copy of a mail message: each file copied (its path
// relative to the message's folder, SHA-256, size and where it was written) and
// each part left out with the reason. Stored as JSON text with the copy row and
// read back when a copy is resumed or retried.
//
// Plain values; no shared state. Writers cannot fail; the reader follows the
// strict reader's rules and messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-base/json_read.h"

namespace qv {

// The copied original message's relative path inside the saved folder.
inline constexpr std::string_view kOriginalEmlName = "原邮件.eml";

struct ManifestPart {
  std::string relative;  // path relative to the saved message's folder
  std::string sha256;    // 64 lower-case hexadecimal digits
  uint64_t bytes = 0;
  std::optional<std::string> dest_path;  // "destPath": where it was written; absent until copied

  friend bool operator==(const ManifestPart&, const ManifestPart&) = default;
};

struct ManifestSkip {
  std::string label;   // what was left out
  std::string reason;  // why

  friend bool operator==(const ManifestSkip&, const ManifestSkip&) = default;
};

struct Manifest {
  uint8_t version = 1;  // only version 1 is used
  std::vector<ManifestPart> parts;
  std::vector<ManifestSkip> skipped;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// {version, parts, skipped (left out when empty)}; parts without destPath when absent.
Json serialize_manifest(const Manifest& m);
// The stored text: the value above plus "completedParts" and "pendingParts"
// (relative paths of the parts with and without a destination, in part order),
// written compact with every object's keys in byte order.
std::string manifest_stored_text(const Manifest& m);
// Reads a stored text; completedParts and pendingParts are ignored.
std::expected<Manifest, JsonError> manifest_from_json(std::string_view text);

// The part whose relative path is exactly the original message's, or null.
const ManifestPart* find_original_eml(std::span<const ManifestPart> parts);
// The first part equal to `part` in relative, sha256 and bytes (destPath not
// compared), or null.
const ManifestPart* find_manifest_part(std::span<const ManifestPart> parts, const ManifestPart& part);

std::optional<JsonError> read_json(const JsonNode& n, Manifest& out);
std::optional<JsonError> read_json(const JsonNode& n, ManifestPart& out);
std::optional<JsonError> read_json(const JsonNode& n, ManifestSkip& out);

}  // namespace qv
