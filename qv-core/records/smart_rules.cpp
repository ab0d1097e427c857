/*
 * Writes a smart folder's rule as JSON text and reads it back from text or from a parsed value.
 * Both ways of reading end in the same read_json overloads, so stored and sent rules share their
 * defaults. rule_to_json lists the keys on its own and must be kept in step with the reader.
 */
#include "qv-core/records/smart_rules.h"

#include "qv-core/records/record_read.h"

namespace qv {

namespace {

void write_strings(JsonText& t, std::string_view key, const std::vector<std::string>& list) {
  t.key(key).begin_array();
  for (const auto& s : list) t.value(s);
  t.end_array();
}

}  // namespace

std::string rule_to_json(const Rule& r) {
  JsonText t;
  t.begin_object();
  write_strings(t, "words", r.words);
  t.field("onlyName", r.only_name).field("syn", r.syn);
  write_strings(t, "exclude", r.exclude);
  write_strings(t, "exts", r.exts);
  write_strings(t, "sources", r.sources);
  // The key is written before the branch because "time" is present either way; its null reads back
  // as an unset time.
  t.key("time");
  if (r.time) {
    t.begin_object()
        .field("kind", r.time->kind)
        .field("days", r.time->days)
        .field("from", r.time->from)
        .field("to", r.time->to)
        .end_object();
  } else {
    t.null();
  }
  t.end_object();
  return t.take();
}

std::optional<JsonError> read_json(const JsonNode& n, TimeRule& out) {
  // The defaults come from this reset: {"kind":"range","from":5} leaves days and to at 0, which
  // means no upper bound.
  out = TimeRule{};
  return read_record(n, RecordShape{"TimeRule"},
                     {defaulted_field("kind", out.kind), defaulted_field("days", out.days),
                      defaulted_field("from", out.from), defaulted_field("to", out.to)});
}

std::optional<JsonError> read_json(const JsonNode& n, Rule& out) {
  // Starts from the struct's defaults, not from zeros: a rule without "syn" keeps syn true.
  out = Rule{};
  // The order of the fields is also their position in the array form, from words at 0 to time at
  // 6. A new field put in the middle would shift the ones after it.
  return read_record(n, RecordShape{"Rule"},
                     {defaulted_field("words", out.words), defaulted_field("onlyName", out.only_name),
                      defaulted_field("syn", out.syn), defaulted_field("exclude", out.exclude),
                      defaulted_field("exts", out.exts), defaulted_field("sources", out.sources),
                      trailing_optional_field("time", out.time)});
}

std::expected<Rule, JsonError> rule_from_json(std::string_view text) { return read_json_text<Rule>(text); }

std::expected<Rule, JsonError> rule_from_json_value(const Json& value) { return read_json_value<Rule>(value); }

std::expected<std::vector<std::string>, JsonError> strings_from_json_value(const Json& value) {
  return read_json_value<std::vector<std::string>>(value);
}

}  // namespace qv
