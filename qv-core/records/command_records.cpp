/*
 * Reads the arguments of commands out of JSON values and writes a Candidate back as JSON. Each
 * read_json overload resets its record and gives read_record the list of keys to fill; the
 * functions taking an object or an array wrap it in a Json, so both forms go through the same
 * read_json_value call. No state is kept between calls.
 */
#include "qv-core/records/command_records.h"

#include <utility>

#include "qv-core/records/record_read.h"

namespace qv {

std::optional<JsonError> read_json(const JsonNode& n, NewAccount& out) {
  // Reset first, so a reused record cannot carry an old password, host or port into this read.
  out = NewAccount{};
  return read_record(n, RecordShape{"NewAccount"},
                     {field("kind", out.kind), field("address", out.address), field("password", out.password),
                      field("host", out.host), field("port", out.port)});
}

std::optional<JsonError> read_json(const JsonNode& n, AuthorizationHelpArgs& out) {
  out = AuthorizationHelpArgs{};
  // Of the three shapes read here, only this one refuses unknown keys.
  return read_record(n, RecordShape{"AuthorizationHelpArgs", /*deny_unknown=*/true}, {field("kind", out.kind)});
}

std::optional<JsonError> read_json(const JsonNode& n, Candidate& out) {
  out = Candidate{};
  // These keys must stay the same as those in serialize_candidate, since the page sends written
  // candidates back. The writer may leave out labelKey and labelArgs, so both have to be readable
  // when absent.
  return read_record(n, RecordShape{"Candidate"},
                     {field("id", out.id), field("label", out.label), field("path", out.path),
                      field("removable", out.removable), defaulted_field("estimate", out.estimate),
                      defaulted_field("recommended", out.recommended),
                      trailing_optional_field("labelKey", out.label_key),
                      map_field("labelArgs", out.label_args, FieldPresence::Defaulted)});
}

std::expected<NewAccount, JsonError> new_account_from_object(JsonObject args) {
  // The object is moved, so a caller that gives it up pays for no copy of the tree.
  return read_json_value<NewAccount>(Json(std::move(args)));
}
std::expected<NewAccount, JsonError> new_account_from_array(JsonArray args) {
  return read_json_value<NewAccount>(Json(std::move(args)));
}
std::expected<NewAccount, JsonError> new_account_from_json_value(Json args) {
  // read_record itself refuses every kind but an object or an array.
  return read_json_value<NewAccount>(args);
}

std::expected<AuthorizationHelpArgs, JsonError> authorization_help_args_from_object(JsonObject args) {
  return read_json_value<AuthorizationHelpArgs>(Json(std::move(args)));
}
std::expected<AuthorizationHelpArgs, JsonError> authorization_help_args_from_array(JsonArray args) {
  return read_json_value<AuthorizationHelpArgs>(Json(std::move(args)));
}
std::expected<AuthorizationHelpArgs, JsonError> authorization_help_args_from_json_value(Json args) {
  return read_json_value<AuthorizationHelpArgs>(args);
}

std::expected<Candidate, JsonError> candidate_from_json_value(Json value) { return read_json_value<Candidate>(value); }

std::expected<std::vector<Candidate>, JsonError> candidates_from_json_value(Json value) {
  return read_json_value<std::vector<Candidate>>(value);
}

Json serialize_candidate(const Candidate& c) {
  JsonObject o;
  o.emplace("id", c.id);
  o.emplace("label", c.label);
  o.emplace("path", c.path);
  o.emplace("removable", c.removable);
  o.emplace("estimate", c.estimate);
  o.emplace("recommended", c.recommended);
  if (c.label_key) o.emplace("labelKey", *c.label_key);
  // An empty object, or a value of another kind, is left out. A candidate with neither label key
  // nor label arguments is written with six keys, zero estimate and false flags included.
  if (c.label_args.is_object() && !c.label_args.empty()) o.emplace("labelArgs", c.label_args);
  return Json(std::move(o));
}

}  // namespace qv
