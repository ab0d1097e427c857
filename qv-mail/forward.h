// The forwarded and bulk rules applied while a message is parsed. Internal to
// the mail library; pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qv-mail/parse.h"

namespace qv::mail {

// What the forwarded and bulk rules read of a message.
struct ForwardInput {
  std::string account;  // trimmed, lower case
  std::vector<AddressEntry> from, to, cc;
  std::string sender;  // from_addr, empty when none
  // Header values: the last header of that name, trimmed and lower-cased, empty
  // when absent or not UTF-8.
  std::string delivered_to, x_forwarded_for, x_forwarded_to, resent_to;
  bool has_list_unsubscribe = false;  // present with a UTF-8 value
  bool has_attached_message = false;  // top level only
  std::string body;
  std::string subject;  // trimmed
};

struct ForwardVerdict {
  bool forwarded = false;
  std::optional<std::string> via;
  bool bulk = false;
};

ForwardVerdict judge_forwarding(const ForwardInput& in);

}  // namespace qv::mail
