/*
 * Reads a JSON object whole into a Json value, directly or through a field binding; on any other
 * kind the target keeps its old value.
 */
#include "qv-core/records/record_read.h"

namespace qv {

std::optional<JsonError> read_json_map(const JsonNode& n, Json& out) {
  if (n.kind != Json::Kind::Object) return json_invalid_type(n, "a map");
  out = n.to_json();
  return std::nullopt;
}

RecordField map_field(std::string_view key, Json& target, FieldPresence presence) {
  // The lambda holds a reference, so target must outlive the returned field.
  return RecordField{key, presence, [&target](const JsonNode& n) { return read_json_map(n, target); }};
}

}  // namespace qv
