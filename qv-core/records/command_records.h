// Records that commands read from the arguments the page sends: a mail account
// to test or add, the mail service whose help page to open, and the folders
// proposed for adding. A `Candidate` is also written: `fs.candidates` answers a
// list of them and the page sends the chosen ones back unchanged.
//
// Readers follow the strict reader's rules and messages (no positions: these
// are read from JSON values only); they log nothing and keep no state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qv-base/json.h"
#include "qv-base/json_read.h"

namespace qv {

// Arguments of mail.test and mail.add_account.
struct NewAccount {
  std::string kind;                 // "qq", "163", "126", "gmail" or "imap"
  std::string address;
  std::string password;             // app password, handed to the credential store only
  std::optional<std::string> host;  // IMAP server, used for "imap"
  std::optional<uint16_t> port;     // IMAP port, used for "imap"; absent means 993

  friend bool operator==(const NewAccount&, const NewAccount&) = default;
};

// Arguments of mail.open_help: no other key is allowed.
struct AuthorizationHelpArgs {
  std::string kind;

  friend bool operator==(const AuthorizationHelpArgs&, const AuthorizationHelpArgs&) = default;
};

// One folder proposed as a source.
struct Candidate {
  std::string id;
  std::string label;
  std::string path;
  bool removable = false;
  uint32_t estimate = 0;                 // estimated number of files
  bool recommended = false;              // proposed as selected
  std::optional<std::string> label_key;  // "labelKey"
  Json label_args = Json::object();      // "labelArgs"

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Object form / array form of the command's args. The handler picks the form by
// the kind of `args`; new_account_from_json_value does that choice, failing any
// other value with "invalid type: ..., expected struct NewAccount".
std::expected<NewAccount, JsonError> new_account_from_object(JsonObject args);
std::expected<NewAccount, JsonError> new_account_from_array(JsonArray args);
std::expected<NewAccount, JsonError> new_account_from_json_value(Json args);

std::expected<AuthorizationHelpArgs, JsonError> authorization_help_args_from_object(JsonObject args);
std::expected<AuthorizationHelpArgs, JsonError> authorization_help_args_from_array(JsonArray args);
std::expected<AuthorizationHelpArgs, JsonError> authorization_help_args_from_json_value(Json args);

// An object or an array; anything else is "invalid type: ..., expected struct Candidate".
std::expected<Candidate, JsonError> candidate_from_json_value(Json value);
// An array of candidates in the order given; the first bad element's message.
std::expected<std::vector<Candidate>, JsonError> candidates_from_json_value(Json value);

// The object `fs.candidates` answers: labelKey left out when absent, labelArgs when empty.
Json serialize_candidate(const Candidate& c);

std::optional<JsonError> read_json(const JsonNode& n, NewAccount& out);
std::optional<JsonError> read_json(const JsonNode& n, AuthorizationHelpArgs& out);
std::optional<JsonError> read_json(const JsonNode& n, Candidate& out);

}  // namespace qv
