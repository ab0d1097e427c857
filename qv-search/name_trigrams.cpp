// Trigram expressions for the name indexes.
#include "qv-search/name_trigrams.h"

#include <set>

#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// A long needle has many trigrams, and each one read costs a list of rows; a
// handful already narrows a name search to a few rows, and the caller tests
// every row anyway, so reading more would only cost time.
constexpr size_t kMaxTrigramsPerNeedle = 12;

// A short needle is looked up as the union of the terms it begins; past this
// many lists the union costs about what reading every name does.
constexpr size_t kMaxShortNeedleTerms = 256;

// A trigram no indexed text holds unless its name holds U+0001 itself: the
// texts end with only two of them. It stands for a short needle no row holds.
constexpr std::u32string_view kNoRowTrigram = U"\x01\x01\x01";

void add_quoted(std::string& out, std::u32string_view trigram) {
  out.push_back('"');
  for (char c : encode_utf8(trigram)) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

bool is_short_needle(std::u32string_view needle) {
  return needle.size() == 2 || (needle.size() == 1 && needle[0] >= 0x80);
}

// "a" OR "b" ... over the terms a short needle begins.
std::optional<std::string> short_needle_expression(std::u32string_view needle, const ShortNeedleTerms& shorts) {
  auto it = shorts.find(std::u32string(needle));
  if (it == shorts.end()) return std::nullopt;
  std::string out;
  if (it->second.empty()) {
    add_quoted(out, kNoRowTrigram);
    return out;
  }
  for (const auto& t : it->second) {
    if (!out.empty()) out += " OR ";
    add_quoted(out, t);
  }
  return it->second.size() == 1 ? out : "(" + out + ")";
}

// "a" AND "b" ... over the distinct trigrams of one needle, spread over its
// whole length when it has more than the bound.
std::optional<std::string> needle_expression(std::u32string_view needle, std::set<std::u32string>& seen,
                                             const ShortNeedleTerms& shorts) {
  if (needle.size() < kTrigramChars) return short_needle_expression(needle, shorts);
  const size_t count = needle.size() - kTrigramChars + 1;
  std::vector<size_t> starts;
  if (count <= kMaxTrigramsPerNeedle) {
    for (size_t i = 0; i < count; ++i) starts.push_back(i);
  } else {
    for (size_t k = 0; k < kMaxTrigramsPerNeedle; ++k) starts.push_back(k * (count - 1) / (kMaxTrigramsPerNeedle - 1));
  }
  std::string out;
  for (size_t i : starts) {
    std::u32string t(needle.substr(i, kTrigramChars));
    if (!seen.insert(t).second) continue;
    if (!out.empty()) out += " AND ";
    add_quoted(out, t);
  }
  return out;
}

}  // namespace

SearchResult<ShortNeedleTerms> short_needle_terms(sqlite3* db, std::string_view vocabulary_sql,
                                                  const std::vector<std::u32string>& needles, int64_t max_rows) {
  ShortNeedleTerms out;
  std::optional<Stmt> st;
  std::set<std::u32string> asked;
  for (const auto& needle : needles) {
    if (!is_short_needle(needle) || !asked.insert(needle).second) continue;
    if (!st) {
      auto p = Stmt::prepare(db, vocabulary_sql);
      if (!p) return std::unexpected(p.error());
      st.emplace(std::move(*p));
    }
    // Terms are ordered by their bytes; those beginning with the needle lie
    // below the needle with its last byte raised by one.
    const std::string lower = encode_utf8(needle);
    std::string upper = lower;
    upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
    if (auto r = st->reset(); !r) return std::unexpected(r.error());
    if (auto r = st->bind_text(1, lower); !r) return std::unexpected(r.error());
    if (auto r = st->bind_text(2, upper); !r) return std::unexpected(r.error());
    std::vector<std::u32string> terms;
    int64_t rows = 0;  // at least the rows the terms are in together
    bool narrows = true;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto term = st->text_view(0);
      if (!term) return std::unexpected(term.error());
      auto docs = st->int64(1);
      if (!docs) return std::unexpected(docs.error());
      if (!term->starts_with(lower)) continue;
      rows += *docs;
      if (terms.size() == kMaxShortNeedleTerms || rows > max_rows) {
        narrows = false;
        break;
      }
      terms.push_back(decode_utf8(*term));
    }
    if (narrows) out.emplace(needle, std::move(terms));
  }
  if (st) {
    if (auto r = st->reset(); !r) return std::unexpected(r.error());
  }
  return out;
}

std::optional<std::string> all_trigrams_expression(const std::vector<std::u32string>& needles,
                                                   const ShortNeedleTerms& shorts) {
  std::set<std::u32string> seen;
  std::string out;
  for (const auto& n : needles) {
    auto e = needle_expression(n, seen, shorts);
    if (!e || e->empty()) continue;
    if (!out.empty()) out += " AND ";
    out += *e;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> any_of_groups_expression(const std::vector<std::vector<std::u32string>>& groups,
                                                    const ShortNeedleTerms& shorts) {
  std::string out;
  for (const auto& alternatives : groups) {
    std::string group;
    bool narrows = !alternatives.empty();
    for (const auto& a : alternatives) {
      std::set<std::u32string> seen;
      auto e = needle_expression(a, seen, shorts);
      if (!e) {
        narrows = false;
        break;
      }
      if (!group.empty()) group += " OR ";
      group += "(" + *e + ")";
    }
    if (!narrows) continue;
    if (!out.empty()) out += " AND ";
    out += "(" + group + ")";
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace qv::search
