// The parsed form of one mail message: who sent it to whom, its subject, one
// readable text body, its attachments with their bytes, its time, its message key
// (how the mail store recognises the same message again) and its forwarded and
// bulk marks. parse_mail is pure and re-entrant; it reads the MIME structure,
// encodings and charsets through GMime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::mail {

struct ParsedAttachment {
  std::string name;  // file name as given; "未命名附件" when none
  std::string data;  // decoded bytes (text parts converted to UTF-8)
  std::optional<std::string> mime;  // "type/subtype"
  bool nested = false;  // found inside an attached message
};

struct ParsedMail {
  std::string key;
  std::string message_id;
  std::string from_addr;
  std::string from_name;
  std::string to;
  std::string subject;
  std::string body;
  std::vector<ParsedAttachment> attachments;
  std::optional<std::string> via;
  std::int64_t at_ms = 0;
  bool has_html = false;
  bool forwarded = false;
  bool bulk = false;
  bool header_only = false;
  // The body text stopped at its bound (kMaxBodyBytes): what could be read is
  // kept, and what shows the body says the rest was not read.
  bool body_cut = false;
};

// Most bytes of body text one message keeps. A message is fetched whole only
// up to about 30 MB, and every pass over its text is linear, so this and that
// bound the time and memory its parse takes, as documents are bounded.
inline constexpr std::size_t kMaxBodyBytes = 8u << 20;

// One mailbox of an address header.
struct AddressEntry {
  std::string name;
  std::string address;  // lower case
};

// Name given to an attachment that carries no file name.
inline constexpr const char* kUnnamedAttachment = "未命名附件";

// Parses a whole message or a header block alone; nothing when the bytes are
// not a message at all. `account_address` only feeds the forwarded rules;
// `received_ms` > 0 becomes the message time.
std::optional<ParsedMail> parse_mail(std::string_view raw, std::string_view account_address,
                                     std::int64_t received_ms);

// The address inside a free-form text ("Name <a@b>" or a text holding a@b).
std::string extract_address(std::string_view text);

// The earliest byte position of a forwarded-message separator in the text.
std::optional<std::size_t> find_forward_separator(std::string_view text);

// Readable text of an HTML document: markup removed, head/style/script/template
// dropped, a line break at <br> and </p>, references decoded, runs of white
// space collapsed to one blank.
std::string html_to_text(std::string_view html);

// The same with a bound on the text made: past `max_out_bytes` the text stops
// (at a character's end) and `cut_short` says so. `steps` counts the bytes the
// conversion looked at, at most a small multiple of the input's size whatever
// the markup.
struct HtmlText {
  std::string text;
  bool cut_short = false;
  std::uint64_t steps = 0;
};
HtmlText html_to_text_bounded(std::string_view html, std::size_t max_out_bytes);

}  // namespace qv::mail
