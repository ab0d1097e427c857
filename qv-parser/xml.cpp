// A deliberately small XML pull parser and the structural check of Office parts.
// It understands only what well-formed Office XML uses; anything else (a DTD,
// an unknown entity, a malformed tag) is refused rather than guessed at, so no
// input can make it expand, fetch or recurse.
#include "qv-parser/xml.h"

#include <cstring>

#include "qv-parser/unicode.h"

namespace qv::parser {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a tag or attribute name.
bool ends_name(char c) { return is_xml_space(c) || c == '/' || c == '>' || c == '='; }

// Bytes that cannot stand in a tag or attribute name. Meeting one makes the tag malformed, so a
// missing quote or bracket is not taken into the name.
bool bad_name_byte(char c) { return c == '<' || c == '"' || c == '\'' || c == '&'; }

std::string at(size_t pos) { return " at byte " + std::to_string(pos); }

ParseError corrupt(std::string message) { return ParseError::corrupt(std::move(message)); }

// Expands the references of an attribute value.
ParseResult<std::string> expand_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    // Example: for a&amp;b the text before the ampersand is copied, amp is resolved, and reading
    // goes on after the semicolon. The result is not scanned again, so &amp;lt; gives the four
    // characters &lt; and no further expansion.
    size_t semi = raw.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      return std::unexpected(corrupt("unterminated reference in attribute value"));
    }
    auto r = resolve_reference(raw.substr(amp + 1, semi - amp - 1));
    if (!r) return std::unexpected(r.error());
    out += *r;
    i = semi + 1;
  }
  // Checked once at the end, which covers the copied bytes and the expanded ones together.
  if (!check_utf8(out).ok) return std::unexpected(corrupt("attribute value is not valid UTF-8"));
  return out;
}

}  // namespace

// Drops the prefix, so x:row and row both give row. Prefixes are not resolved to namespaces, and
// callers compare local names only.
std::string_view local_name(std::string_view qualified) {
  auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Takes one attribute off the front of rest_. An empty optional means the end, an error means
// malformed input. Name and value are views into the XML text, and the value is still unexpanded.
ParseResult<std::optional<XmlAttr>> AttrIter::next() {
  size_t i = 0;
  while (i < rest_.size() && is_xml_space(rest_[i])) ++i;
  if (i == rest_.size()) {
    rest_ = {};
    return std::optional<XmlAttr>{};
  }
  size_t name_start = i;
  while (i < rest_.size() && !ends_name(rest_[i])) {
    if (bad_name_byte(rest_[i])) return std::unexpected(corrupt("malformed attribute name"));
    ++i;
  }
  std::string_view name = rest_.substr(name_start, i - name_start);
  if (name.empty()) return std::unexpected(corrupt("malformed attribute"));
  while (i < rest_.size() && is_xml_space(rest_[i])) ++i;
  if (i == rest_.size() || rest_[i] != '=') {
    return std::unexpected(corrupt("attribute " + std::string(name) + " has no value"));
  }
  ++i;
  while (i < rest_.size() && is_xml_space(rest_[i])) ++i;
  if (i == rest_.size() || (rest_[i] != '"' && rest_[i] != '\'')) {
    return std::unexpected(corrupt("value of attribute " + std::string(name) + " is not quoted"));
  }
  char quote = rest_[i];
  // The value ends at the same kind of quote that opened it, so the other kind may appear inside.
  size_t close = rest_.find(quote, i + 1);
  if (close == std::string_view::npos) {
    return std::unexpected(corrupt("value of attribute " + std::string(name) + " is not closed"));
  }
  XmlAttr attr{name, rest_.substr(i + 1, close - i - 1)};
  // Moves on only after a complete attribute. From r="A1" t="s" the first call returns r with A1
  // and leaves t="s" for the next.
  rest_ = rest_.substr(close + 1);
  return std::optional<XmlAttr>{attr};
}

XmlReader::XmlReader(std::string_view text) : text_(text) {
  // A byte-order mark is an encoding signature, not character data.
  if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

ParseResult<XmlEvent> XmlReader::fail(std::string message) const { return std::unexpected(corrupt(std::move(message))); }

// Each call returns one event and moves pos_ past it. At the end it keeps returning Eof. Event
// contents are views into the text, which must outlive them.
ParseResult<XmlEvent> XmlReader::next() {
  if (pos_ >= text_.size()) return XmlEvent{XmlEventKind::Eof, {}, {}};
  char c = text_[pos_];
  if (c == '<') return markup();
  if (c == '&') {
    size_t end = pos_ + 1;
    // A name stops at white space, another ampersand or a tag, so a bare ampersand as in "a & b"
    // is refused and does not run on to some later semicolon.
    while (end < text_.size() && text_[end] != ';' && text_[end] != '<' && text_[end] != '&' &&
           !is_xml_space(text_[end])) {
      ++end;
    }
    if (end >= text_.size() || text_[end] != ';') return fail("unterminated reference" + at(pos_));
    XmlEvent ev{XmlEventKind::Reference, text_.substr(pos_ + 1, end - pos_ - 1), {}};
    pos_ = end + 1;
    return ev;
  }
  size_t end = pos_;
  while (end < text_.size() && text_[end] != '<' && text_[end] != '&') ++end;
  XmlEvent ev{XmlEventKind::Text, {}, text_.substr(pos_, end - pos_)};
  pos_ = end;
  return ev;
}

// The order of the tests matters: comment, CDATA and DOCTYPE all begin with the same two bytes as
// the general refusal of unknown declarations, so they must be tried before it.
ParseResult<XmlEvent> XmlReader::markup() {
  std::string_view rest = text_.substr(pos_);
  const size_t start = pos_;
  if (rest.starts_with("<!--")) {
    // The search starts after the opening four bytes, so the dashes of the opening cannot also
    // serve as the closing ones.
    size_t end = rest.find("-->", 4);
    if (end == std::string_view::npos) return fail("unterminated comment" + at(start));
    // Positions in rest count from the old pos_, so the end plus the three closing bytes is the
    // distance to move.
    pos_ += end + 3;
    return XmlEvent{XmlEventKind::Comment, {}, rest.substr(4, end - 4)};
  }
  if (rest.starts_with("<![CDATA[")) {
    size_t end = rest.find("]]>", 9);
    if (end == std::string_view::npos) return fail("unterminated CDATA section" + at(start));
    pos_ += end + 3;
    return XmlEvent{XmlEventKind::CData, {}, rest.substr(9, end - 9)};
  }
  if (rest.starts_with("<!DOCTYPE")) {
    // Skipped over, brackets and quotes respected, only to be refused by the check.
    size_t depth = 0;
    char quote = 0;
    // A closing bracket ends the declaration only outside quotes and outside the square brackets
    // of an internal subset, which may hold declarations with closing brackets of their own.
    for (size_t i = 9; i < rest.size(); ++i) {
      char ch = rest[i];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '[') {
        ++depth;
      } else if (ch == ']') {
        if (depth > 0) --depth;
      } else if (ch == '>' && depth == 0) {
        pos_ += i + 1;
        return XmlEvent{XmlEventKind::DocType, {}, rest.substr(9, i - 9)};
      }
    }
    return fail("unterminated document type declaration" + at(start));
  }
  if (rest.starts_with("<!")) return fail("unknown markup declaration" + at(start));
  if (rest.starts_with("<?")) {
    size_t end = rest.find("?>", 2);
    if (end == std::string_view::npos) return fail("unterminated processing instruction" + at(start));
    std::string_view body = rest.substr(2, end - 2);
    size_t name_end = 0;
    while (name_end < body.size() && !is_xml_space(body[name_end])) ++name_end;
    pos_ += end + 2;
    // Only the exact name xml makes a declaration. A longer name such as xml-stylesheet is an
    // ordinary processing instruction.
    return XmlEvent{body.substr(0, name_end) == "xml" ? XmlEventKind::Decl : XmlEventKind::PI,
                    body.substr(0, name_end), body};
  }
  if (rest.starts_with("</")) {
    size_t i = 2;
    while (i < rest.size() && !is_xml_space(rest[i]) && rest[i] != '>') ++i;
    std::string_view name = rest.substr(2, i - 2);
    while (i < rest.size() && is_xml_space(rest[i])) ++i;
    if (i >= rest.size() || rest[i] != '>' || name.empty()) return fail("malformed end tag" + at(start));
    if (open_.empty()) return fail("end tag </" + std::string(name) + "> with no element open" + at(start));
    // Names are compared with their prefix, so an element opened as x:a cannot be closed as a.
    if (open_.back() != name) {
      return fail("mismatched end tag: expected </" + std::string(open_.back()) + ">, found </" +
                  std::string(name) + ">" + at(start));
    }
    open_.pop_back();
    pos_ += i + 1;
    return XmlEvent{XmlEventKind::End, name, {}};
  }
  size_t i = 1;
  while (i < rest.size() && !ends_name(rest[i])) {
    if (bad_name_byte(rest[i])) return fail("malformed tag name" + at(start));
    ++i;
  }
  std::string_view name = rest.substr(1, i - 1);
  if (name.empty()) return fail("malformed tag" + at(start));
  const size_t attrs_start = i;
  char quote = 0;
  // Looks for the closing bracket outside quotes, because an attribute value may contain one. The
  // attributes themselves are not examined here; AttrIter does that when someone asks for them.
  for (; i < rest.size(); ++i) {
    char ch = rest[i];
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '<') {
      return fail("malformed tag <" + std::string(name) + ">" + at(start));
    } else if (ch == '>') {
      break;
    }
  }
  if (i >= rest.size()) return fail("unterminated tag <" + std::string(name) + ">" + at(start));
  // The slash must stand directly before the closing bracket and outside quotes. A value that ends
  // in a slash is followed by its quote and so does not count.
  const bool empty = i > attrs_start && rest[i - 1] == '/';
  std::string_view attrs = rest.substr(attrs_start, (empty ? i - 1 : i) - attrs_start);
  pos_ += i + 1;
  // A self-closed element does not go on open_ and no End event follows it. Consumers must handle
  // Empty on its own wherever the element matters.
  if (empty) return XmlEvent{XmlEventKind::Empty, name, attrs};
  // The stack holds views into the text. Elements still open at the end of the text are not
  // reported by the reader; check_xml finds them by its depth count.
  open_.push_back(name);
  return XmlEvent{XmlEventKind::Start, name, attrs};
}

// Validates the bytes and returns them unchanged. Nothing needs expanding, because references
// never occur inside a Text event.
ParseResult<std::string_view> decode_text(const XmlEvent& ev) {
  auto check = check_utf8(ev.content);
  if (!check.ok) return std::unexpected(corrupt("text is not UTF-8: " + utf8_error_message(check)));
  return ev.content;
}

// Takes the name without ampersand and semicolon. Only the five names predefined by XML and
// numeric references are known, and everything else is an error.
ParseResult<std::string> resolve_reference(std::string_view name) {
  if (name == "lt") return std::string("<");
  if (name == "gt") return std::string(">");
  if (name == "amp") return std::string("&");
  if (name == "apos") return std::string("'");
  if (name == "quot") return std::string("\"");
  if (name.starts_with('#')) {
    std::string_view digits = name.substr(1);
    int base = 10;
    if (digits.starts_with('x')) {
      base = 16;
      digits.remove_prefix(1);
    }
    uint32_t code = 0;
    // Eight digits at most keep the value within 32 bits, even for FFFFFFFF, so the sum below
    // cannot wrap round. Range and surrogates are checked afterwards.
    bool ok = !digits.empty() && digits.size() <= 8;
    for (char ch : digits) {
      if (!ok) break;
      int v = -1;
      if (ch >= '0' && ch <= '9') v = ch - '0';
      if (base == 16 && ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
      if (base == 16 && ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
      if (v < 0) ok = false;
      else code = code * static_cast<uint32_t>(base) + static_cast<uint32_t>(v);
    }
    if (!ok || code == 0 || !is_scalar_value(code)) {
      return std::unexpected(corrupt("invalid character reference &" + std::string(name) + ";"));
    }
    std::string out;
    // Example: #x4E2D and #20013 both give 中, as three bytes of UTF-8.
    append_utf8(out, code);
    return out;
  }
  // The name is about to be quoted in an error message, which should not carry broken UTF-8.
  if (!check_utf8(name).ok) return std::unexpected(corrupt("reference name is not valid UTF-8"));
  return std::unexpected(corrupt("unknown entity reference &" + std::string(name) + ";"));
}

// Returns the first attribute with this local name, whatever its prefix, with its references
// expanded. An empty optional means that it is absent, which differs from a present but empty
// value.
ParseResult<std::optional<std::string>> attribute_value(const XmlEvent& ev, std::string_view local) {
  AttrIter it(ev);
  while (true) {
    auto a = it.next();
    if (!a) return std::unexpected(a.error());
    if (!*a) return std::optional<std::string>{};
    if (local_name((*a)->name) == local) {
      auto v = expand_value((*a)->raw_value);
      if (!v) return std::unexpected(v.error());
      return std::optional<std::string>{std::move(*v)};
    }
  }
}

ParseResult<std::optional<std::string>> relationship_id(const XmlEvent& ev) {
  AttrIter it(ev);
  while (true) {
    auto a = it.next();
    if (!a) return std::unexpected(a.error());
    if (!*a) return std::optional<std::string>{};
    std::string_view name = (*a)->name;
    // Requires a prefix: a plain id attribute is a different thing and must not be taken for a
    // relationship. Any prefix will do, since the file may choose its own.
    if (name.find(':') != std::string_view::npos && local_name(name) == "id") {
      auto v = expand_value((*a)->raw_value);
      if (!v) return std::unexpected(v.error());
      return std::optional<std::string>{std::move(*v)};
    }
  }
}

namespace {

// The caller owns the set so that its storage is reused from element to element. It is emptied
// first, as names may repeat between elements.
Status check_attributes(const XmlEvent& ev, std::unordered_set<std::string_view>& seen) {
  seen.clear();
  AttrIter it(ev);
  size_t count = 0;
  while (true) {
    auto a = it.next();
    if (!a) return std::unexpected(a.error());
    if (!*a) return {};
    // Tested before counting, so exactly the limit is allowed and the next attribute fails.
    if (count >= kMaxXmlAttributes) return std::unexpected(corrupt("XML 单个元素属性数超过 128"));
    // Compares full names, so id and r:id may stand together on one element.
    if (!seen.insert((*a)->name).second) return std::unexpected(corrupt("XML 属性名重复"));
    ++count;
  }
}

}  // namespace

// Reads the whole part once and keeps nothing but the depth, the number of roots and the names of
// the current element. Success means balanced tags, one root, no DTD and only known references.
Status check_xml(std::string_view text, ParseBudget& budget) {
  XmlReader reader(text);
  std::unordered_set<std::string_view> seen;
  seen.reserve(kMaxXmlAttributes);
  size_t depth = 0, roots = 0;
  while (true) {
    // Charged before each event, so the work on a part made of very many small pieces is bounded
    // too.
    if (auto s = budget.charge_work(1); !s) return s;
    auto ev = reader.next();
    if (!ev) return std::unexpected(ev.error());
    switch (ev->kind) {
      case XmlEventKind::Start: {
        if (depth == 0) ++roots;
        if (++depth > kMaxXmlDepth) return std::unexpected(corrupt("XML 嵌套超过 256 层"));
        if (auto s = check_attributes(*ev, seen); !s) return s;
        break;
      }
      case XmlEventKind::Empty:
        // A self-closed element can be the root by itself, but it leaves the depth as it was.
        if (depth == 0) ++roots;
        if (auto s = check_attributes(*ev, seen); !s) return s;
        break;
      case XmlEventKind::End:
        if (depth == 0) return std::unexpected(corrupt("XML 多余结束标签"));
        --depth;
        break;
      case XmlEventKind::Text: {
        auto t = decode_text(*ev);
        if (!t) return std::unexpected(t.error());
        // White space before and after the root is normal, and only other text is refused there.
        if (depth == 0 && !is_blank(*t)) return std::unexpected(corrupt("XML 根元素外的文字"));
        break;
      }
      case XmlEventKind::Reference: {
        auto r = resolve_reference(ev->name);
        if (!r) return std::unexpected(r.error());
        // A reference could otherwise bring in text outside the root that the test above does not
        // see.
        if (depth == 0 && !is_blank(*r)) return std::unexpected(corrupt("XML 根元素外的文字"));
        break;
      }
      case XmlEventKind::DocType:
        return std::unexpected(corrupt("Office 文件不允许 DTD"));
      case XmlEventKind::CData:
      case XmlEventKind::Comment:
      case XmlEventKind::Decl:
      case XmlEventKind::PI:
        break;
      case XmlEventKind::Eof:
        // Text that ends early leaves the depth above 0. Empty text has no root, and two elements
        // side by side give two.
        if (depth != 0 || roots != 1) return std::unexpected(corrupt("XML 不完整或根元素数量无效"));
        return {};
    }
  }
}

}  // namespace qv::parser
