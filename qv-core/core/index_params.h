// The two small records the page sets and the core keeps as settings: the
// indexing parameters (setting "params") and the file-type rules (setting
// "rules"). Their stored text keeps the declared field order; their value form
// is a JSON object. Plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qv-base/json.h"
#include "qv-base/json_read.h"

namespace qv {

struct IndexParams {
  uint32_t chunk_chars = 500;       // "chunkChars"
  std::string ocr_lang = "zh_en";   // "ocrLang"
  uint32_t workers = 2;             // "workers": worker threads at start, 0 as 1, above 4 as 4
  std::string embed_model = "BGE-M3";  // "embedModel"

  friend bool operator==(const IndexParams&, const IndexParams&) = default;
};

struct Rules {
  bool docs = true;
  bool office = true;
  bool images = true;
  bool skip_hidden = true;
  bool skip_dev = true;
  bool skip_large = true;
  bool skip_system = true;  // may be absent when read: then true

  friend bool operator==(const Rules&, const Rules&) = default;
};

IndexParams default_index_params();

std::string index_params_to_json(const IndexParams& p);
Json index_params_to_json_value(const IndexParams& p);
std::expected<IndexParams, JsonError> index_params_from_json(std::string_view text);
std::expected<IndexParams, JsonError> index_params_from_json_value(const Json& value);

std::string rules_to_json(const Rules& r);
Json rules_to_json_value(const Rules& r);
std::expected<Rules, JsonError> rules_from_json(std::string_view text);
std::expected<Rules, JsonError> rules_from_json_value(const Json& value);

// Record readers for the strict reader (also used by records that nest them).
std::optional<JsonError> read_json(const JsonNode& n, IndexParams& out);
std::optional<JsonError> read_json(const JsonNode& n, Rules& out);

}  // namespace qv
