// The DOCX reader: the text of the main document part in document order,
// paragraphs ended by line feeds, table cells separated by tabs, pages split where
// the document recorded a page break. Other parts (headers, notes, comments) are
// not read.
#include <vector>

#include "qv-parser/ooxml.h"
#include "qv-parser/readers.h"
#include "qv-parser/xml.h"

namespace qv::parser {
namespace {

// Turns the XML of word/document.xml into page strings with a single pass over its events.
// read_docx opens the package, checks the XML as a whole, then lets each event update one
// DocxState: flags say whether the pass is inside the body and a text run, and text gathers in the
// open page until push_page moves it to the finished ones. The shared ParseBudget is charged for
// pages and text; when it cuts the text, the pass stops early and what was gathered is still
// returned.
struct DocxState {
  std::string page;
  std::vector<std::string> pages;
  bool in_body = false;
  // Stays true after the body closes, so the end check can tell a missing body from a finished
  // one.
  bool body_seen = false;
  bool in_text = false;
  std::vector<uint64_t> rows;  // cells begun per open table row, innermost last
};

Status push_page(DocxState& st, ParseBudget& budget) {
  // Charged before the move, so a refused page leaves the state untouched.
  if (auto s = budget.take_page(); !s) return s;
  st.pages.push_back(std::move(st.page));
  st.page.clear();
  return {};
}

Status push(DocxState& st, ParseBudget& budget, std::string_view text) {
  auto cut = budget.push_text(st.page, text);
  if (!cut) return std::unexpected(cut.error());
  return {};
}

// "tab", "br" and "lastRenderedPageBreak"; a cut is seen by the caller through
// the budget's truncated flag.
Status break_element(const XmlEvent& ev, DocxState& st, ParseBudget& budget) {
  auto local = local_name(ev.name);
  if (local == "tab") return push(st, budget, "\t");
  if (local == "lastRenderedPageBreak") return push_page(st, budget);
  // Success without output: read_docx sends every start tag it doesn't handle itself here. Such
  // wrappers add nothing, but text inside them is still read.
  if (local != "br") return {};
  AttrIter it(ev);
  bool page_break = false;
  while (true) {
    auto a = it.next();
    if (!a) return std::unexpected(a.error());
    if (!*a) break;
    // Any other type, or none, gives a line feed.
    if (local_name((*a)->name) == "type" && (*a)->raw_value == "page") page_break = true;
  }
  return page_break ? push_page(st, budget) : push(st, budget, "\n");
}

ParseResult<std::string> event_text(const XmlEvent& ev) {
  if (ev.kind == XmlEventKind::Reference) return resolve_reference(ev.name);
  auto t = decode_text(ev);
  if (!t) return std::unexpected(t.error());
  return std::string(*t);
}

}  // namespace

ParseResult<ParsedDocument> read_docx(std::string_view content, const ParseLimits& limits, ParseBudget& budget) {
  // Office wraps a password-protected document in a compound file instead of a ZIP, so this test
  // has to come before the package is opened.
  if (is_compound_file(content)) return std::unexpected(ParseError::encrypted());
  auto pkg = open_package(content, limits, budget);
  if (!pkg) return std::unexpected(pkg.error());
  auto text = read_member(*pkg, "word/document.xml", limits, budget);
  if (!text) return std::unexpected(text.error());
  // The outer result reports a failed read, the inner one an absent member.
  if (!*text) return std::unexpected(ParseError::corrupt("缺少 word/document.xml"));
  if (auto s = check_xml(**text, budget); !s) return std::unexpected(s.error());

  DocxState st;
  XmlPass pass(**text, budget);
  bool at_end = false;
  while (true) {
    auto ev = pass.next();
    if (!ev) return std::unexpected(ev.error());
    bool cut = false;
    auto push_cut = [&](std::string_view piece) -> Status {
      auto c = budget.push_text(st.page, piece);
      if (!c) return std::unexpected(c.error());
      cut = *c;
      return {};
    };
    Status s;
    const auto local = local_name(ev->name);
    switch (ev->kind) {
      case XmlEventKind::Eof:
        at_end = true;
        break;
      case XmlEventKind::Start:
        if (local == "body") {
          st.in_body = st.body_seen = true;
        } else if (!st.in_body) {
        } else if (local == "t") {
          st.in_text = true;
        } else if (local == "tr") {
          st.rows.push_back(0);
        } else if (local == "tc") {
          if (!st.rows.empty()) {
            // The tab goes before every cell but the first: three cells count 0, 1, 2 on entry and
            // give "A\tB\tC". A nested table counts in its own entry, so the outer row resumes
            // where it was.
            if (st.rows.back() == 0) {
              st.rows.back() = 1;
            } else {
              s = push_cut("\t");
              ++st.rows.back();
            }
          }
        } else {
          s = break_element(*ev, st, budget);
        }
        break;
      case XmlEventKind::Empty:
        // An empty <w:t/> must not set in_text, and <w:p/> adds no line feed.
        if (st.in_body) s = break_element(*ev, st, budget);
        break;
      case XmlEventKind::End:
        if (local == "t") {
          st.in_text = false;
        } else if (local == "body") {
          st.in_body = false;
        } else if (!st.in_body) {
        } else if (local == "p") {
          // At the end of a cell this line feed is stripped again, so "A\n" becomes "A" and the
          // next tab follows the text directly.
          s = push_cut("\n");
        } else if (local == "tc") {
          while (!st.page.empty() && st.page.back() == '\n') st.page.pop_back();
        } else if (local == "tr") {
          if (!st.rows.empty()) st.rows.pop_back();
          s = push_cut("\n");
        }
        break;
      case XmlEventKind::Text:
      case XmlEventKind::Reference:
        // Field codes and deleted text sit in instrText and delText, not in t, and so stay out.
        if (st.in_text) {
          auto piece = event_text(*ev);
          if (!piece) return std::unexpected(piece.error());
          s = push_cut(*piece);
        }
        break;
      case XmlEventKind::CData:
        if (st.in_text) {
          auto piece = decode_text(*ev);
          if (!piece) return std::unexpected(piece.error());
          s = push_cut(*piece);
        }
        break;
      default:
        break;
    }
    if (!s) return std::unexpected(s.error());
    if (at_end || cut || budget.truncated) break;
  }
  // Checked only at the end of the input, because a pass stopped by the budget normally leaves the
  // body open.
  if (at_end && (!st.body_seen || st.in_body)) return std::unexpected(ParseError::corrupt("无效 Word document body"));
  // The last page has no break after it; one break therefore gives two pages, and a body without
  // text one empty page.
  if (auto s = push_page(st, budget); !s) return std::unexpected(s.error());
  return finish_office_document(*pkg, std::move(st.pages), limits, budget);
}

}  // namespace qv::parser
