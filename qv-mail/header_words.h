// Header text the way the mail list shows it: encoded words ("=?charset?B?...?=")
// decoded each on its own, adjacent words of one charset joined before their
// bytes are converted (mail programs split a long subject inside a character),
// the white space between two encoded words dropped, and undeclared 8-bit text
// read as UTF-8 or through GMime's fallback charsets.
//
// GMime decodes a run of base64 words of one charset as one stream, so the
// '=' padding that ends the first word ends the whole run and drops the words
// after it; the headers the program shows are decoded here instead. All
// functions are pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::mail {

// Bytes in the charset as UTF-8. GB2312 and GBK labels are read as GB18030;
// an unknown charset keeps the bytes, each invalid sequence replaced.
std::string charset_to_utf8(std::string_view bytes, std::string_view charset);

// An unstructured header's raw value (Subject, a parameter's value) as text:
// unfolded, encoded words decoded.
std::string decode_header_text(std::string_view raw);

// A structured header's raw value (an address list) with every run of encoded
// words replaced by its decoded text, quoted where it stood bare and escaped
// where it stood in a quoted string or a comment, ready for GMime's address
// parser, which then finds nothing left to decode.
std::string decode_header_phrases(std::string_view raw);

// The raw value of the parameter `name` of a Content-Type or
// Content-Disposition value, quotes and escapes removed; nullopt when absent.
// Only the plain form is looked at, never the continued "name*" forms.
std::optional<std::string> raw_parameter(std::string_view header_value, std::string_view name);

}  // namespace qv::mail
