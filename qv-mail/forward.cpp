// Forwarded mail is recognised by forwarding headers, an attached message, a
// forwarded-message separator in the body, delivery to an address other than the
// account, or a forwarding subject, in that order of trust.
#include "qv-mail/forward.h"

#include "qv-mail/text.h"

namespace qv::mail {

namespace {

// Separators mail programs put above a forwarded or quoted message.
constexpr std::string_view kForwardSeparators[] = {
    "---------- Forwarded message",
    "Begin forwarded message",
    "-----Original Message-----",
    "------------------ 原始邮件 ------------------",
    "------------------ Original ------------------",
    "-------- 转发邮件信息 --------",
    "---- 转发邮件 ----",
};

// An empty account counts as direct, so the delivery rule in judge_forwarding cannot fire while
// the account is unknown.
bool is_direct(const ForwardInput& in) {
  if (in.account.empty()) return true;
  for (const auto* list : {&in.to, &in.cc}) {
    for (const AddressEntry& e : *list) {
      if (e.address == in.account) return true;
    }
  }
  return false;
}

// Takes the first match in To order and leaves Cc unread, although is_direct reads both lists.
std::optional<std::string> other_recipient(const ForwardInput& in) {
  for (const AddressEntry& e : in.to) {
    if (!e.address.empty() && e.address != in.account) return e.address;
  }
  return std::nullopt;
}

// Turns an empty sender into nullopt, so a verdict's via is never an empty string from here.
std::optional<std::string> sender_of(const ForwardInput& in) {
  if (in.sender.empty()) return std::nullopt;
  return in.sender;
}

}  // namespace

std::optional<std::size_t> find_forward_separator(std::string_view text) {
  std::optional<std::size_t> best;
  for (std::string_view sep : kForwardSeparators) {
    const std::size_t at = text.find(sep);
    // Keeps the earliest position in the text, whatever the order of the table.
    if (at != std::string_view::npos && (!best || at < *best)) best = at;
  }
  return best;
}

ForwardVerdict judge_forwarding(const ForwardInput& in) {
  ForwardVerdict v;
  // Set before the first return, so each verdict carries it whichever rule decides.
  v.bulk = in.has_list_unsubscribe;
  // Any of the three headers is enough, but only x_forwarded_for is searched for an address; with
  // resent_to alone, via comes from the To list.
  if (!in.x_forwarded_for.empty() || !in.x_forwarded_to.empty() || !in.resent_to.empty()) {
    v.forwarded = true;
    std::string_view value = in.x_forwarded_for;
    const std::u32string chars = to_chars(value);
    std::u32string piece;
    auto consider = [&](const std::u32string& p) -> bool {
      if (p.empty()) return false;
      const std::string addr = extract_address(from_chars(p));
      if (!addr.empty() && addr != in.account) {
        v.via = addr;
        return true;
      }
      return false;
    };
    bool found = false;
    for (char32_t c : chars) {
      if (is_space(c)) {
        if (consider(piece)) {
          found = true;
          break;
        }
        piece.clear();
      } else {
        piece.push_back(c);
      }
    }
    // The last piece has no space after it, so the loop leaves it untested until here.
    if (!found && !consider(piece)) v.via = other_recipient(in);
    return v;
  }
  if (in.has_attached_message) {
    v.forwarded = true;
    v.via = sender_of(in);
    return v;
  }
  if (find_forward_separator(in.body)) {
    v.forwarded = true;
    v.via = sender_of(in);
    return v;
  }
  // A false is_direct implies a non-empty account, so find never gets an empty needle, which would
  // match everything.
  if (!is_direct(in) && (in.delivered_to.empty() || in.delivered_to.find(in.account) != std::string::npos)) {
    v.forwarded = true;
    v.via = other_recipient(in);
    return v;
  }
  const std::string subj = lower(in.subject);
  // Only the start counts: "Re: Fwd: x" does not match.
  if (subj.starts_with("fwd:") || subj.starts_with("fw:") || subj.starts_with("转发：") || subj.starts_with("转发:")) {
    v.forwarded = true;
    v.via = sender_of(in);
    return v;
  }
  return v;
}

}  // namespace qv::mail
