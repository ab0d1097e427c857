// The guarded XML reader of the Office readers: a small pull parser over UTF-8 text
// in memory (no DTD, no entities beyond the five predefined ones, nothing
// external), the structural check every part passes before a reader looks at it,
// and the helpers the readers apply to events. Names are matched by local name.
//
// Thread-safety: a reader object is used by one thread; the free functions are
// pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qv-parser/budget.h"

namespace qv::parser {

// Deepest nesting a part may have, and most attributes on one element: real
// Office parts stay far below both, hostile ones are refused early.
inline constexpr size_t kMaxXmlDepth = 256;
inline constexpr size_t kMaxXmlAttributes = 128;

enum class XmlEventKind { Start, End, Empty, Text, CData, Comment, Decl, PI, DocType, Reference, Eof };

// One event. `name` is the qualified tag name (Start, End, Empty) or the
// reference's name (Reference); `content` is the raw text (Text, CData) or, for
// Start and Empty, the raw attribute region that `AttrIter` walks.
struct XmlEvent {
  XmlEventKind kind = XmlEventKind::Eof;
  std::string_view name;
  std::string_view content;
};

struct XmlAttr {
  std::string_view name;       // qualified name as written
  std::string_view raw_value;  // between the quotes, references not expanded
};

// Walks the attributes of a Start or Empty event in document order.
class AttrIter {
 public:
  explicit AttrIter(const XmlEvent& ev) : rest_(ev.content) {}
  // The next attribute, none at the end, or Corrupt for a malformed attribute.
  ParseResult<std::optional<XmlAttr>> next();

 private:
  std::string_view rest_;
};

// Pull parser: end tags must match the innermost open start tag; text is
// delivered untrimmed; references in character data arrive as their own events.
class XmlReader {
 public:
  explicit XmlReader(std::string_view text);
  // The next event; Eof repeatedly at the end. Syntax faults are Corrupt with the
  // parser's message.
  ParseResult<XmlEvent> next();

 private:
  ParseResult<XmlEvent> markup();
  ParseResult<XmlEvent> fail(std::string message) const;

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;
};

// A reader's own pass: one work unit, and so a deadline check, before each event.
class XmlPass {
 public:
  XmlPass(std::string_view text, ParseBudget& budget) : reader_(text), budget_(budget) {}
  ParseResult<XmlEvent> next() {
    if (auto s = budget_.charge_work(1); !s) return std::unexpected(s.error());
    return reader_.next();
  }

 private:
  XmlReader reader_;
  ParseBudget& budget_;
};

// The bytes after the last ':' of a qualified name.
std::string_view local_name(std::string_view qualified);

// Refuses anything but a plain, single-rooted, bounded document: DTDs, deep
// nesting, too many or repeated attributes, text outside the root, open elements.
Status check_xml(std::string_view text, ParseBudget& budget);

// The text of a Text event (checked UTF-8, nothing expanded).
ParseResult<std::string_view> decode_text(const XmlEvent& ev);
// The text of a Reference event: the five predefined entities and character
// references only.
ParseResult<std::string> resolve_reference(std::string_view name);
// The expanded value of the first attribute with this local name, or none.
ParseResult<std::optional<std::string>> attribute_value(const XmlEvent& ev, std::string_view local);
// The expanded value of the first prefixed attribute whose local name is "id".
ParseResult<std::optional<std::string>> relationship_id(const XmlEvent& ev);

}  // namespace qv::parser
