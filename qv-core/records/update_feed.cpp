/*
 * Fills a feed record from a JSON node by binding each key to its field; notes alone is declared
 * with a default.
 */
#include "qv-core/records/update_feed.h"

#include "qv-core/records/record_read.h"

namespace qv {

std::optional<JsonError> read_json(const JsonNode& n, Feed& out) {
  // Starts from defaults, so a reused record keeps no earlier notes.
  out = Feed{};
  return read_record(n, RecordShape{"Feed"},
                     {field("version", out.version), field("url", out.url), field("sha256", out.sha256),
                      field("size", out.size), map_field("notes", out.notes, FieldPresence::Defaulted),
                      field("sig", out.sig)});
}

std::expected<Feed, JsonError> feed_from_json(std::string_view bytes) { return read_json_text<Feed>(bytes); }

}  // namespace qv
