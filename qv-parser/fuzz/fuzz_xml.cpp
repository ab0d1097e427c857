// Fuzz target for the guarded XML reader: the structural check, then, for text
// the check accepts, a full event pass with the helpers the readers use. A text
// the check accepts must never make the event pass fail on syntax.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv-parser/budget.h"
#include "qv-parser/unicode.h"
#include "qv-parser/xml.h"
#include "fuzz_limits.h"

using namespace qv::parser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto budget = ParseBudget::start(fuzz::limits());
  if (!check_xml(text, budget)) return 0;
  XmlReader reader(text);
  while (true) {
    auto ev = reader.next();
    if (!ev) __builtin_trap();  // accepted by the check, refused by the reader
    if (ev->kind == XmlEventKind::Eof) break;
    switch (ev->kind) {
      case XmlEventKind::Start:
      case XmlEventKind::Empty: {
        (void)attribute_value(*ev, "id");
        (void)relationship_id(*ev);
        AttrIter it(*ev);
        while (true) {
          auto a = it.next();
          if (!a) __builtin_trap();  // the check walked every attribute already
          if (!*a) break;
        }
        break;
      }
      case XmlEventKind::Text: {
        auto t = decode_text(*ev);
        if (!t || !check_utf8(*t).ok) __builtin_trap();
        break;
      }
      case XmlEventKind::Reference:
        if (!resolve_reference(ev->name)) __builtin_trap();  // the check resolved it
        break;
      default:
        break;
    }
  }
  return 0;
}
