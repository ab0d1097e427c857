// The PPTX reader: one page per slide in presentation order, the slide's
// paragraphs and table rows, then its speaker notes after "备注：". Masters,
// layouts, charts, comments and media are not read.
#include <vector>

#include "qv-parser/ooxml.h"
#include "qv-parser/readers.h"
#include "qv-parser/unicode.h"
#include "qv-parser/xml.h"

namespace qv::parser {
namespace {

// Walks presentation.xml to turn its slide list into an ordered list of slide paths, then reads
// each slide and its notes into one string per page. The same extractor serves slides and notes,
// differing in the separator and in how number fields are treated. All text passes through the
// shared budget, which can answer with an error or with a cut. An error ends the read with no
// document, while a cut keeps what was gathered and skips the remaining notes and slides.
constexpr std::string_view kNotesPrefix = "备注：";

// Appends the text of one slide or notes part to `out`; true when cut.
std::expected<bool, ParseError> extract_slide_text(std::string_view xml, bool notes, std::string& out,
                                                   ParseBudget& budget) {
  const std::string_view separator = notes ? " " : "\n";
  std::string para, row;
  // One entry for each open table row, zero until its first cell starts. A non-empty stack is also
  // what marks a paragraph as lying in a table.
  std::vector<uint64_t> rows;
  bool in_text = false;
  uint64_t number_fields = 0;
  bool cut = false;

  // Pushes into `target`, remembering a cut.
  auto push = [&](std::string& target, std::string_view piece) -> Status {
    auto c = budget.push_text(target, piece);
    if (!c) return std::unexpected(c.error());
    if (*c) cut = true;
    return {};
  };

  XmlPass pass(xml, budget);
  while (true) {
    auto ev = pass.next();
    if (!ev) return std::unexpected(ev.error());
    const auto local = local_name(ev->name);
    Status s;
    switch (ev->kind) {
      case XmlEventKind::Eof:
        return false;
      case XmlEventKind::Start:
        if (local == "t") {
          in_text = true;
        } else if (local == "tr") {
          rows.push_back(0);
          row.clear();
        } else if (local == "tc") {
          if (!rows.empty()) {
            if (rows.back() == 0) {
              rows.back() = 1;
            } else {
              // The tab goes before every cell but the first, even when cells are empty, so
              // columns keep their place: "A", nothing, "B" gives "A", two tabs, "B".
              s = push(row, "\t");
              ++rows.back();
            }
          }
        } else if (local == "fld") {
          auto type = attribute_value(*ev, "type");
          if (!type) return std::unexpected(type.error());
          // In notes, a slide number field would add a bare number to the speaker's words. Its
          // text is dropped while this count is above zero; on slides it is kept.
          if (notes && *type && (*type)->starts_with("slidenum")) ++number_fields;
        }
        break;
      case XmlEventKind::End:
        if (local == "t") {
          in_text = false;
        } else if (local == "fld") {
          if (number_fields > 0) --number_fields;
        } else if (local == "p") {
          std::string trimmed(trim_white(para));
          para.clear();
          if (!trimmed.empty()) {
            if (!rows.empty()) {
              // Several paragraphs in one cell are joined by a space: "a" and "b" give "a b".
              // Right after a tab no space is needed.
              if (!row.empty() && row.back() != '\t') s = push(row, " ");
              // This text already went through `push` on its way into `para`, so it is appended
              // directly; only separators are pushed here.
              row += trimmed;
            } else {
              out += trimmed;
              s = push(out, separator);
            }
          }
        } else if (local == "tr") {
          if (!rows.empty()) rows.pop_back();
          while (!row.empty() && row.back() == '\t') row.pop_back();
          // Trailing tabs are gone by now, so "A" followed by two empty cells is written as "A",
          // and a row of empty cells leaves no line.
          if (!is_blank(row)) {
            out += row;
            s = push(out, separator);
          }
          row.clear();
        }
        break;
      case XmlEventKind::Empty:
        if (local == "br") s = push(para, " ");
        break;
      case XmlEventKind::Text:
      case XmlEventKind::Reference:
      case XmlEventKind::CData:
        // Only characters inside a `t` element count; the white space that indents the XML between
        // elements is ignored.
        if (in_text && number_fields == 0) {
          std::string piece;
          if (ev->kind == XmlEventKind::Reference) {
            auto r = resolve_reference(ev->name);
            if (!r) return std::unexpected(r.error());
            piece = std::move(*r);
          } else {
            auto t = decode_text(*ev);
            if (!t) return std::unexpected(t.error());
            piece = std::string(*t);
          }
          s = push(para, piece);
        }
        break;
      default:
        break;
    }
    // The cases above only store their status in `s`, so a failed push from any of them leaves
    // here.
    if (!s) return std::unexpected(s.error());
    if (cut) {
      // What was gathered so far goes out as it stands.
      if (!rows.empty()) out += row;
      // If the cut came while pushing a separator, `para` was already cleared, so a finished
      // paragraph is not written twice.
      out += para;
      return true;
    }
  }
}

}  // namespace

ParseResult<ParsedDocument> read_pptx(std::string_view content, const ParseLimits& limits, ParseBudget& budget) {
  // A password-protected presentation is wrapped in a compound file instead of a zip package, so
  // it is told apart before the package is opened.
  if (is_compound_file(content)) return std::unexpected(ParseError::encrypted());
  auto pkg = open_package(content, limits, budget);
  if (!pkg) return std::unexpected(pkg.error());
  const std::string presentation = "ppt/presentation.xml";
  auto text = read_member(*pkg, presentation, limits, budget);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::unexpected(ParseError::corrupt("缺少 ppt/presentation.xml"));
  if (auto s = check_xml(**text, budget); !s) return std::unexpected(s.error());
  auto rels = read_relationships(*pkg, presentation, limits, budget);
  if (!rels) return std::unexpected(rels.error());

  // Slide paths in the order of the slide list, which need not follow the numbers in their file
  // names.
  std::vector<std::string> slides;
  {
    XmlPass pass(**text, budget);
    bool in_list = false;
    while (true) {
      auto ev = pass.next();
      if (!ev) return std::unexpected(ev.error());
      if (ev->kind == XmlEventKind::Eof) break;
      const auto local = local_name(ev->name);
      if (ev->kind == XmlEventKind::Start && local == "sldIdLst") {
        in_list = true;
      } else if (ev->kind == XmlEventKind::End && local == "sldIdLst") {
        in_list = false;
      } else if ((ev->kind == XmlEventKind::Start || ev->kind == XmlEventKind::Empty) && local == "sldId" &&
                 in_list) {
        auto id = relationship_id(*ev);
        if (!id) return std::unexpected(id.error());
        // Entries without a relationship id name no part to read. PowerPoint's section list uses
        // the same element names with plain ids only, and is passed over here.
        if (!*id) continue;
        auto it = rels->find(**id);
        if (it == rels->end()) continue;
        const std::string& type = it->second.rel_type;
        // Matching the end of the type, slash included, leaves out types ending in "/slideLayout",
        // "/slideMaster" or "/notesSlide".
        if (type.size() >= 6 && type.ends_with("/slide")) {
          // Too many slides fail the whole read instead of cutting it: with a limit of 3, the
          // fourth slide returns the error.
          if (slides.size() >= budget.max_pages) {
            return std::unexpected(ParseError::budget(budget.max_pages, std::string(kResPages)));
          }
          slides.push_back(it->second.target);
        }
      }
    }
  }

  std::vector<std::string> pages;
  // A presentation without usable slides still yields one empty page, and that page is charged
  // like any other.
  if (slides.empty()) {
    if (auto s = budget.take_page(); !s) return std::unexpected(s.error());
    pages.emplace_back();
  }
  for (const auto& slide : slides) {
    if (auto s = budget.take_page(); !s) return std::unexpected(s.error());
    std::string page;
    bool stop = false;
    auto slide_xml = read_xml_member(*pkg, slide, limits, budget);
    if (!slide_xml) return std::unexpected(slide_xml.error());
    // A slide whose part is absent still gets its page, left empty, so the pages after it keep
    // their positions.
    if (*slide_xml) {
      auto cut = extract_slide_text(**slide_xml, false, page, budget);
      if (!cut) return std::unexpected(cut.error());
      stop = *cut;
    }
    if (!stop) {
      auto slide_rels = read_relationships(*pkg, slide, limits, budget);
      if (!slide_rels) return std::unexpected(slide_rels.error());
      std::optional<std::string> notes_target;
      for (const auto& [id, rel] : *slide_rels) {
        if (rel.rel_type.ends_with("/notesSlide")) {
          notes_target = rel.target;
          break;
        }
      }
      if (notes_target) {
        auto notes_xml = read_xml_member(*pkg, *notes_target, limits, budget);
        if (!notes_xml) return std::unexpected(notes_xml.error());
        if (*notes_xml) {
          // Remembers where the notes begin so that the prefix can be taken back. With 20 bytes of
          // slide text and a 9-byte prefix, the notes' own text starts at byte 29.
          const size_t mark = page.size();
          auto prefix_cut = budget.push_text(page, kNotesPrefix);
          if (!prefix_cut) return std::unexpected(prefix_cut.error());
          stop = *prefix_cut;
          if (!stop) {
            auto cut = extract_slide_text(**notes_xml, true, page, budget);
            if (!cut) return std::unexpected(cut.error());
            stop = *cut;
            // Notes that hold nothing but white space leave no trace, not even the prefix. `stop`
            // keeps its value, so a cut still ends the loop.
            if (is_blank(std::string_view(page).substr(mark + kNotesPrefix.size()))) {
              page.resize(mark);
            } else if (!stop) {
              while (!page.empty() && page.back() == ' ') page.pop_back();
              // The space left after the last notes paragraph has been stripped, so "a b " ends as
              // "a b" and a newline.
              auto lf = budget.push_text(page, "\n");
              if (!lf) return std::unexpected(lf.error());
              stop = *lf;
            }
          }
        }
      }
    }
    // Stored before `stop` is looked at, so the page on which the text was cut is kept.
    pages.push_back(std::move(page));
    if (stop) break;
  }
  return finish_office_document(*pkg, std::move(pages), limits, budget);
}

}  // namespace qv::parser
