/*
 * Writes a copy's manifest as JSON, reads it back and searches its parts. The stored text is the
 * plain value plus two lists worked out from the parts; the reader has no fields for those lists,
 * so after a reload the destPath of each part alone tells what was copied.
 */
#include "qv-core/records/copy_manifest.h"

#include <utility>

#include "qv-core/records/record_read.h"

namespace qv {

Json serialize_manifest(const Manifest& m) {
  JsonArray parts;
  parts.reserve(m.parts.size());
  for (const auto& p : m.parts) {
    JsonObject o;
    o.emplace("relative", p.relative);
    o.emplace("sha256", p.sha256);
    o.emplace("bytes", p.bytes);
    // A missing key, not a null, marks a part with no destination yet.
    if (p.dest_path) o.emplace("destPath", *p.dest_path);
    parts.emplace_back(std::move(o));
  }
  JsonObject top;
  top.emplace("version", m.version);
  top.emplace("parts", Json(std::move(parts)));
  if (!m.skipped.empty()) {
    JsonArray skipped;
    skipped.reserve(m.skipped.size());
    for (const auto& s : m.skipped) skipped.push_back(Json::object({{"label", s.label}, {"reason", s.reason}}));
    top.emplace("skipped", Json(std::move(skipped)));
  }
  return Json(std::move(top));
}

std::string manifest_stored_text(const Manifest& m) {
  Json value = serialize_manifest(m);
  JsonArray completed;
  JsonArray pending;
  // Each part goes into exactly one list: with a and c written and b not, completedParts is [a, c]
  // and pendingParts is [b].
  for (const auto& p : m.parts) (p.dest_path ? completed : pending).emplace_back(p.relative);
  value.set("completedParts", Json(std::move(completed)));
  value.set("pendingParts", Json(std::move(pending)));
  return json_write(value);
}

std::optional<JsonError> read_json(const JsonNode& n, ManifestPart& out) {
  out = ManifestPart{};
  return read_record(n, RecordShape{"ManifestPart"},
                     {field("relative", out.relative), field("sha256", out.sha256), field("bytes", out.bytes),
                      field("destPath", out.dest_path)});
}

std::optional<JsonError> read_json(const JsonNode& n, ManifestSkip& out) {
  out = ManifestSkip{};
  return read_record(n, RecordShape{"ManifestSkip"}, {field("label", out.label), field("reason", out.reason)});
}

std::optional<JsonError> read_json(const JsonNode& n, Manifest& out) {
  out = Manifest{};
  return read_record(n, RecordShape{"Manifest"},
                     {field("version", out.version), field("parts", out.parts),
                      defaulted_field("skipped", out.skipped)});
}

std::expected<Manifest, JsonError> manifest_from_json(std::string_view text) { return read_json_text<Manifest>(text); }

// The result points into the caller's parts, so it holds only as long as they are neither moved
// nor freed.
const ManifestPart* find_original_eml(std::span<const ManifestPart> parts) {
  for (const auto& p : parts)
    if (p.relative == kOriginalEmlName) return &p;
  return nullptr;
}

// Leaving out the destination lets a part not yet copied match its stored entry that has one. The
// path counts too, so equal content under another name is no match.
const ManifestPart* find_manifest_part(std::span<const ManifestPart> parts, const ManifestPart& part) {
  for (const auto& p : parts)
    if (p.relative == part.relative && p.sha256 == part.sha256 && p.bytes == part.bytes) return &p;
  return nullptr;
}

}  // namespace qv
