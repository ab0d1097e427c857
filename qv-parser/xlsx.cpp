// The XLSX reader: one page per worksheet in workbook order, a heading line with
// the sheet's name, then one line per non-empty row with the cell values joined by
// tabs. Styles, formulas, visibility and drawings are not read: a date stays the
// number it is stored as.
#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qv-parser/ooxml.h"
#include "qv-parser/readers.h"
#include "qv-parser/unicode.h"
#include "qv-parser/xml.h"
#include "qv-parser/xlsx.h"

namespace qv::parser {
namespace {

// Integers below this magnitude are written without a fraction; beyond it a
// double no longer holds every integer exactly.
constexpr double kIntegerLimit = 1e15;

// Only the first argument is lowered, and only for ASCII letters, so the second must be passed in
// lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A decimal number: sign, digits with an optional fraction, an optional exponent;
// or inf, infinity, nan in any letter case.
bool is_decimal_number(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view word = s.substr(i);
  if (equals_ignore_case(word, "inf") || equals_ignore_case(word, "infinity") || equals_ignore_case(word, "nan")) {
    return true;
  }
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "-" do
  // not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over refuses the text. This keeps out forms such as 0x10, which strtod_l would
  // read as a number.
  return i == s.size();
}

// Gives strtod_l a fixed locale, so that a point is the decimal sign whatever locale the process
// has set. It is created once, on first use, and kept.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Accepts digits with an optional plus sign. Empty text, any other character and a value beyond 64
// bits give no index.
std::optional<uint64_t> parse_index(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because v * 10 + d would otherwise wrap round and could name a
    // wrong but existing entry.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A row must stay on one line of the page, so each CR and each LF in a value becomes a space. The
// length does not change.
std::string flatten_line_breaks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Turns the collected text of a cell into what the page shows, chosen by the cell's t attribute. A
// missing or unlisted type is treated as a number, and render_number leaves text that is no number
// as it is.
std::string render_cell(const std::optional<std::string>& type, const std::string& cell,
                        const std::vector<std::string>& shared) {
  const std::string_view t = type ? std::string_view(*type) : std::string_view();
  if (type && t == "s") {
    // The cell holds a position in the shared table, counted from 0. With three entries, 2 gives
    // the last one, while 3 or a malformed index gives empty text.
    auto idx = parse_index(trim_white(cell));
    if (idx && *idx < shared.size()) return shared[*idx];
    return {};
  }
  if (type && t == "str") return cell;
  // Inline text has already gone straight into the row while the events were read, so there is
  // nothing to add here. Error values are not shown.
  if (type && (t == "inlineStr" || t == "e")) return {};
  if (type && t == "b") {
    std::string_view v = trim_white(cell);
    return v == "1" ? "是" : v == "0" ? "否" : "";
  }
  return render_number(trim_white(cell));
}

// The cut flag is only ever set here, never cleared, so a caller can make several pushes and test
// it once.
Status push(std::string& target, std::string_view piece, ParseBudget& budget, bool& cut) {
  auto c = budget.push_text(target, piece);
  if (!c) return std::unexpected(c.error());
  if (*c) cut = true;
  return {};
}

// The reader reports references as events of their own: a&amp;b arrives as text, reference, text.
// Callers append the pieces in order to get a&b.
ParseResult<std::string> event_text(const XmlEvent& ev) {
  if (ev.kind == XmlEventKind::Reference) return resolve_reference(ev.name);
  auto t = decode_text(ev);
  if (!t) return std::unexpected(t.error());
  return std::string(*t);
}

// Builds the table that cells of type s point into. The order must match the file exactly, because
// a cell knows its text only by position.
ParseResult<std::vector<std::string>> read_shared_strings(Package& pkg, const ParseLimits& limits,
                                                          ParseBudget& budget) {
  std::vector<std::string> table;
  auto text = read_member(pkg, "xl/sharedStrings.xml", limits, budget);
  if (!text) return std::unexpected(text.error());
  // A workbook without this part is valid and gets an empty table.
  if (!*text) return table;
  if (auto s = check_xml(**text, budget); !s) return std::unexpected(s.error());
  std::string current;
  bool in_item = false, in_phonetic = false, in_text = false;
  XmlPass pass(**text, budget);
  while (true) {
    auto ev = pass.next();
    if (!ev) return std::unexpected(ev.error());
    const auto local = local_name(ev->name);
    switch (ev->kind) {
      case XmlEventKind::Eof:
        return table;
      case XmlEventKind::Start:
        if (local == "si") {
          current.clear();
          in_item = true;
        } else if (local == "t" && in_item && !in_phonetic) {
          in_text = true;
        } else if (local == "rPh") {
          in_phonetic = true;
        }
        break;
      case XmlEventKind::End:
        if (local == "rPh") {
          in_phonetic = false;
        } else if (local == "t") {
          in_text = false;
        } else if (local == "si") {
          table.push_back(std::move(current));
          // A moved-from string has no defined content, so it is emptied before further use.
          current.clear();
          in_item = false;
        }
        break;
      case XmlEventKind::Empty:
        // A self-closed item sends no end event, but it still takes a position. Without this entry
        // all later indexes would be off by one.
        if (local == "si") table.emplace_back();
        break;
      case XmlEventKind::Text:
      case XmlEventKind::Reference:
      case XmlEventKind::CData:
        if (in_text) {
          auto piece = event_text(*ev);
          if (!piece) return std::unexpected(piece.error());
          if (auto s = budget.push_shared_string(current, *piece); !s) return std::unexpected(s.error());
        }
        break;
      default:
        break;
    }
  }
}

// Appends the worksheet's rows to `page`; true when the character budget cut it.
std::expected<bool, ParseError> read_sheet_rows(std::string_view xml, const std::vector<std::string>& shared,
                                                std::string& page, ParseBudget& budget) {
  // The raw text of a v element collects in cell until the end of the c element, when its type
  // decides the rendering. Inline text goes directly into row, and finished rows move to the page.
  std::string row, cell;
  uint64_t cells = 0;
  std::optional<std::string> type;
  bool in_cell = false, in_value = false, in_text = false, cut = false;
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
        if (local == "row") {
          row.clear();
          cells = 0;
        } else if (local == "c") {
          auto t = attribute_value(*ev, "t");
          if (!t) return std::unexpected(t.error());
          type = std::move(*t);
          cell.clear();
          // The tab depends on the count of cells, not on whether row is empty: an empty first
          // cell followed by x must give a tab and then x. Cell positions are not read, so A1 and
          // C1 alone are joined by one tab.
          if (cells > 0) s = push(row, "\t", budget, cut);
          ++cells;
          in_cell = true;
        } else if (local == "v" && in_cell) {
          in_value = true;
        } else if (local == "t" && in_cell) {
          in_text = true;
        }
        break;
      case XmlEventKind::End:
        if (local == "v") {
          in_value = false;
        } else if (local == "t") {
          in_text = false;
        } else if (local == "c") {
          std::string value = flatten_line_breaks(render_cell(type, cell, shared));
          // Skips inline cells, whose text is in the row already.
          if (!(type && *type == "inlineStr")) s = push(row, value, budget, cut);
          in_cell = false;
        } else if (local == "row") {
          while (!row.empty() && row.back() == '\t') row.pop_back();
          // Trailing tabs were removed just above, and a row with nothing but white space adds no
          // line to the page.
          if (!is_blank(row)) {
            // Added without a push because the row's text was charged to the budget when it went
            // into row. Only the line end is charged here.
            page += row;
            s = push(page, "\n", budget, cut);
            if (s && cut) return true;
          }
          row.clear();
        }
        break;
      case XmlEventKind::Text:
      case XmlEventKind::Reference:
        if (in_value) {
          auto piece = event_text(*ev);
          if (!piece) return std::unexpected(piece.error());
          s = push(cell, *piece, budget, cut);
        } else if (in_text) {
          auto piece = event_text(*ev);
          if (!piece) return std::unexpected(piece.error());
          s = push(row, flatten_line_breaks(*piece), budget, cut);
        }
        break;
      case XmlEventKind::CData:
        if (in_text) {
          auto piece = decode_text(*ev);
          if (!piece) return std::unexpected(piece.error());
          s = push(row, flatten_line_breaks(*piece), budget, cut);
        }
        break;
      default:
        break;
    }
    if (!s) return std::unexpected(s.error());
    // Keeps the part of the row read so far. If the cut came inside a v element, its text is still
    // in cell and is dropped, so half an index or half a number is never shown.
    if (cut) {
      page += row;
      return true;
    }
  }
}

}  // namespace

std::string render_number(std::string_view text) {
  // The copy gives strtod_l the terminating zero that a view need not have.
  std::string owned(text);
  if (!is_decimal_number(owned)) return owned;
  double v = strtod_l(owned.c_str(), nullptr, c_locale());
  // Covers the words inf and nan and also numbers out of range: 1e999 becomes infinity and is
  // shown as written.
  if (!std::isfinite(v)) return owned;
  // Example: "3.0" and "3e0" both give 3.
  if (v == std::trunc(v) && std::fabs(v) < kIntegerLimit) return std::to_string(static_cast<int64_t>(v));
  char buf[512];
  // The largest double has 309 digits before the point, so with sign, point and ten decimals it
  // still fits the buffer. 0.30000000000000004 becomes 0.3000000000 and, once the zeros are gone,
  // 0.3.
  int n = std::snprintf(buf, sizeof buf, "%.10f", v);
  std::string out(buf, n > 0 ? static_cast<size_t>(std::min<int>(n, sizeof buf - 1)) : 0);
  // Zeros may go only when there is a point, or 100 would shrink to 1.
  if (out.find('.') != std::string::npos) {
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
  }
  return out;
}

// Lists the sheets first, then reads the shared strings once, then renders sheet by sheet in the
// listed order. An error at any step fails the whole document, while a cut ends it with the pages
// made so far.
ParseResult<ParsedDocument> read_xlsx(std::string_view content, const ParseLimits& limits, ParseBudget& budget) {
  // A password-protected workbook is wrapped in a compound file instead of a ZIP package, so this
  // must be tested before the package is opened.
  if (is_compound_file(content)) return std::unexpected(ParseError::encrypted());
  auto pkg = open_package(content, limits, budget);
  if (!pkg) return std::unexpected(pkg.error());
  const std::string workbook_part = "xl/workbook.xml";
  auto workbook = read_member(*pkg, workbook_part, limits, budget);
  if (!workbook) return std::unexpected(workbook.error());
  if (!*workbook) return std::unexpected(ParseError::corrupt("缺少 xl/workbook.xml"));
  // The structural check runs over the whole part before the pass below takes anything from it.
  if (auto s = check_xml(**workbook, budget); !s) return std::unexpected(s.error());
  auto rels = read_relationships(*pkg, workbook_part, limits, budget);
  if (!rels) return std::unexpected(rels.error());

  struct Sheet {
    std::string name, member;
  };
  std::vector<Sheet> sheets;
  {
    XmlPass pass(**workbook, budget);
    while (true) {
      auto ev = pass.next();
      if (!ev) return std::unexpected(ev.error());
      if (ev->kind == XmlEventKind::Eof) break;
      if ((ev->kind != XmlEventKind::Start && ev->kind != XmlEventKind::Empty) || local_name(ev->name) != "sheet") {
        continue;
      }
      auto name = attribute_value(*ev, "name");
      if (!name) return std::unexpected(name.error());
      auto id = relationship_id(*ev);
      if (!id) return std::unexpected(id.error());
      // A sheet entry that leads nowhere, with no relationship id or an unknown one, is passed
      // over without an error.
      if (!*id) continue;
      auto it = rels->find(**id);
      if (it == rels->end()) continue;
      const std::string& type = it->second.rel_type;
      // Only targets of the worksheet kind are read. A chart sheet is also listed as a sheet, but
      // its relationship type ends differently.
      if (type.size() < 10 || !type.ends_with("/worksheet")) continue;
      // Too many sheets is an error for the whole workbook, found before any row is read, and not
      // a cut.
      if (sheets.size() >= budget.max_pages) {
        return std::unexpected(ParseError::budget(budget.max_pages, std::string(kResPages)));
      }
      sheets.push_back({name->value_or(""), it->second.target});
    }
  }
  if (sheets.empty()) return std::unexpected(ParseError::corrupt("工作簿里没有工作表"));
  auto shared = read_shared_strings(*pkg, limits, budget);
  if (!shared) return std::unexpected(shared.error());

  std::vector<std::string> pages;
  for (const auto& sheet : sheets) {
    if (auto s = budget.take_page(); !s) return std::unexpected(s.error());
    std::string page;
    bool cut = false;
    for (std::string_view piece : {std::string_view("工作表："), std::string_view(sheet.name), std::string_view("\n")}) {
      // After a cut in the heading the remaining pieces are not pushed, and the rows are skipped
      // as well.
      if (cut) break;
      if (auto s = push(page, piece, budget, cut); !s) return std::unexpected(s.error());
    }
    if (!cut) {
      auto xml = read_xml_member(*pkg, sheet.member, limits, budget);
      if (!xml) return std::unexpected(xml.error());
      // With no part text the sheet still gets its page, holding just the heading.
      if (*xml) {
        auto rows_cut = read_sheet_rows(**xml, *shared, page, budget);
        if (!rows_cut) return std::unexpected(rows_cut.error());
        cut = *rows_cut;
      }
    }
    pages.push_back(std::move(page));
    // The page that was cut is kept, and later sheets get no page.
    if (cut) break;
  }
  return finish_office_document(*pkg, std::move(pages), limits, budget);
}

}  // namespace qv::parser
