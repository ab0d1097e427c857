/*
 * Converts the two settings records to JSON and back, each in two forms: text built field by
 * field, and a Json object. Both reading forms of a record are meant to end in its read_json
 * overload, which names the accepted keys once. The writers spell the same keys out again, so a
 * renamed or added field has to change in the text writer, the value writer and the reader
 * together.
 */
#include "qv-core/core/index_params.h"

namespace qv {

IndexParams default_index_params() { return IndexParams{}; }

std::string index_params_to_json(const IndexParams& p) {
  JsonText t;
  t.begin_object()
      .field("chunkChars", p.chunk_chars)
      .field("ocrLang", p.ocr_lang)
      .field("workers", p.workers)
      .field("embedModel", p.embed_model)
      .end_object();
  return t.take();
}

Json index_params_to_json_value(const IndexParams& p) {
  return Json::object({{"chunkChars", p.chunk_chars},
                       {"ocrLang", p.ocr_lang},
                       {"workers", p.workers},
                       {"embedModel", p.embed_model}});
}

// Fills `out` in place through the fields bound to it. No range is applied here: a "workers" of 9
// arrives in the record as 9.
std::optional<JsonError> read_json(const JsonNode& n, IndexParams& out) {
  return read_record(n, RecordShape{"IndexParams"},
                     {field("chunkChars", out.chunk_chars), field("ocrLang", out.ocr_lang),
                      field("workers", out.workers), field("embedModel", out.embed_model)});
}

std::expected<IndexParams, JsonError> index_params_from_json(std::string_view text) {
  return read_json_text<IndexParams>(text);
}

std::expected<IndexParams, JsonError> index_params_from_json_value(const Json& value) {
  return read_json_value<IndexParams>(value);
}

std::string rules_to_json(const Rules& r) {
  JsonText t;
  t.begin_object()
      .field("docs", r.docs)
      .field("office", r.office)
      .field("images", r.images)
      .field("skipHidden", r.skip_hidden)
      .field("skipDev", r.skip_dev)
      .field("skipLarge", r.skip_large)
      .field("skipSystem", r.skip_system)
      .end_object();
  return t.take();
}

Json rules_to_json_value(const Rules& r) {
  return Json::object({{"docs", r.docs},
                       {"office", r.office},
                       {"images", r.images},
                       {"skipHidden", r.skip_hidden},
                       {"skipDev", r.skip_dev},
                       {"skipLarge", r.skip_large},
                       {"skipSystem", r.skip_system}});
}

std::optional<JsonError> read_json(const JsonNode& n, Rules& out) {
  // Set before reading because "skipSystem" alone may be absent: the field then keeps what `out`
  // held, and a reused record holding false would otherwise pass that on. A key that is present
  // still overrides this.
  out.skip_system = true;
  return read_record(n, RecordShape{"Rules"},
                     {field("docs", out.docs), field("office", out.office), field("images", out.images),
                      field("skipHidden", out.skip_hidden), field("skipDev", out.skip_dev),
                      field("skipLarge", out.skip_large),
                      field("skipSystem", out.skip_system, FieldPresence::Defaulted)});
}

std::expected<Rules, JsonError> rules_from_json(std::string_view text) { return read_json_text<Rules>(text); }

std::expected<Rules, JsonError> rules_from_json_value(const Json& value) { return read_json_value<Rules>(value); }

}  // namespace qv
