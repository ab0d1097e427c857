// Index text, term groups, match expressions and in-memory matching.
#include "qv-search/terms.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qv-search/normalize.h"
#include "qv-search/segmenter.h"
#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// Question words and particles that carry no content in a Chinese query; only
// removed from words the segmenter cut out of a longer token.
constexpr std::array<std::string_view, 62> kChineseStopWords = {
    "什么时候", "哪", "一页", "第几页", "几页", "哪一页", "哪页", "哪一条", "哪条", "哪一个", "里",
    "里面", "中", "时候", "什么", "怎么", "怎么样", "怎样", "如何", "为什么", "为何", "哪里",
    "哪儿", "哪些", "哪个", "多少", "几时", "是否", "是不是", "能不能", "可不可以", "可以", "能",
    "要", "需要", "应该", "请问", "一下", "吗", "呢", "吧", "啊", "呀", "的", "了",
    "是", "有", "我", "我们", "你", "在", "和", "与", "及", "关于", "有关",
    "相关", "这个", "那个", "这些", "那些", "一个"};

// The table is compared with a group's whole text in build_term_groups. The array size must be
// changed along with the list: one word too many does not compile, one too few leaves an empty
// entry that would match an empty word.
constexpr std::array<std::string_view, 62> kEnglishStopWords = {
    "a", "an", "the", "is", "are", "am", "was", "were", "be", "been", "being", "when", "where",
    "what", "which", "who", "whom", "whose", "why", "how", "do", "does", "did", "can", "could", "will",
    "would", "shall", "should", "may", "might", "must", "i", "me", "my", "we", "our", "you", "your",
    "he", "his", "she", "her", "it", "its", "they", "their", "this", "that", "these", "those", "to",
    "of", "for", "on", "in", "at", "by", "with", "and", "or", "please"};

// A linear scan; the length is compared first, so most entries that differ are passed over without
// looking at their bytes.
template <size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
  for (auto w : table) {
    if (w.size() == word.size() && w == word) return true;
  }
  return false;
}

// Runs of ASCII letters only, out of the maximal runs of word characters.
template <class F>
void for_each_letter_run(std::string_view text, F&& f) {
  // The callback returns true to stop the scan and false to go on. A run holding even one word
  // character that is not a letter is skipped whole, not split into its letter parts. The bytes
  // are cast to unsigned char because plain char may be signed, which would turn the bytes of
  // non-ASCII characters negative.
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (!is_word_char(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    bool letters = true;
    while (j < n && is_word_char(static_cast<unsigned char>(text[j]))) {
      if (!is_ascii_letter(static_cast<unsigned char>(text[j]))) letters = false;
      ++j;
    }
    if (letters && f(text.substr(i, j - i))) return;
    i = j;
  }
}

// A quote inside a full-text string is written twice, so the pair a" becomes "a""" and cannot end
// the string early.
void append_quoted(std::string& out, std::u32string_view pair) {
  out.push_back('"');
  for (char32_t c : pair) {
    if (c == '"') out.push_back('"');
    append_utf8(out, c);
  }
  out.push_back('"');
}

// Decides what a variant without a pair of adjacent alphanumeric characters gives: no clause at
// all, or one made of its single characters.
enum class Characters { Without, With };

// The "qvc" tokens of a variant's alphanumeric characters, each once, joined
// with AND; nothing when it has none.
std::optional<std::string> character_clause(const std::u32string& chars) {
  // For the variant 库 this gives ("qvc库"); for "a b a" it gives ("qvca" AND "qvcb"). The tokens
  // match those build_body_text writes after the character marker, so prefix and normalisation
  // have to stay the same on both sides.
  std::string out = "(";
  bool any = false;
  std::u32string seen;
  for (char32_t c : chars) {
    if (!is_alphanumeric(c) || seen.find(c) != std::u32string::npos) continue;
    seen.push_back(c);
    if (any) out += " AND ";
    std::u32string token(kCharacterPrefix.begin(), kCharacterPrefix.end());
    token.push_back(c);
    append_quoted(out, token);
    any = true;
  }
  if (!any) return std::nullopt;
  out.push_back(')');
  return out;
}

// The alternative of one variant, or nothing when the variant yields no pair
// (and, with characters, no alphanumeric character either).
std::optional<std::string> variant_clause(const std::string& variant, Characters characters) {
  std::string out;
  // An English word is looked up by its normal form, the same token index_items writes for a
  // letter run, and not by its pairs. This branch therefore yields a clause whatever the word's
  // length.
  if (is_english_word(variant)) {
    out.push_back('"');
    out += kEnglishPrefix;
    out += english_normal_form(variant);
    out.push_back('"');
    return out;
  }
  // 数据库 becomes ("数据" AND "据库"). The clause does not ask that the pairs overlap in the text, so a
  // row holding both in different places is selected too; the expression only narrows the rows,
  // and match_groups tells whether the term itself is there.
  const std::u32string chars = decode_utf8(variant);
  bool any = false;
  out.push_back('(');
  // A pair repeated in a long text adds nothing to a conjunction; leaving the
  // repeats out keeps a pasted paragraph from becoming an expression of
  // hundreds of thousands of phrases, which the full-text engine parses in
  // quadratic time while the index lock is held.
  std::unordered_set<std::u32string_view> seen;
  for (size_t i = 0; i + 1 < chars.size(); ++i) {
    // A pair touching a space or punctuation is left out, so 数据-库存 gives just 数据 and 库存.
    if (!is_alphanumeric(chars[i]) || !is_alphanumeric(chars[i + 1])) continue;
    // The views kept in `seen` point into `chars`, which must therefore outlive the set and stay
    // unchanged during the loop.
    const std::u32string_view pair = std::u32string_view(chars).substr(i, 2);
    if (!seen.insert(pair).second) continue;
    if (any) out += " AND ";
    append_quoted(out, pair);
    any = true;
  }
  if (!any) return characters == Characters::With ? character_clause(chars) : std::nullopt;
  out.push_back(')');
  return out;
}

// Groups are joined with AND, the variants of one group with OR: the group 数据 with the synonym 资料
// gives (("数据") OR ("资料")). Each group needs at least one variant, which add_term_group and
// own_text_groups provide.
std::optional<std::string> match_expression(const std::vector<TermGroup>& groups, Characters characters) {
  std::string out;
  for (const auto& g : groups) {
    std::string clause = "(";
    bool usable = true;
    for (size_t i = 0; i < g.variants.size(); ++i) {
      // One variant without a clause drops its whole group. Keeping only the other alternatives
      // would lose the rows that hold just that variant, whereas dropping the group merely selects
      // more rows.
      auto alt = variant_clause(g.variants[i], characters);
      if (!alt) {
        usable = false;
        break;
      }
      if (i > 0) clause += " OR ";
      clause += *alt;
    }
    if (!usable) continue;
    clause.push_back(')');
    if (!out.empty()) out += " AND ";
    out += clause;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Name accepts a term anywhere inside the text, so "port" is found in "report"; Content leaves an
// English term to the whole-word and normal-form test of find_term_form.
enum class Place { Content, Name };

std::optional<GroupMatch> match_groups(std::string_view text, const std::vector<TermGroup>& groups, Place place) {
  // No groups means no match; without this test the loop below would accept every text.
  if (groups.empty()) return std::nullopt;
  GroupMatch m;
  auto find = [&](const std::string& term) -> std::optional<std::string> {
    if (place == Place::Name && text.find(term) != std::string_view::npos) return term;
    return find_term_form(text, term);
  };
  for (const auto& g : groups) {
    auto form = find(g.text);
    if (!form) {
      // Starts at 1 because variants[0] is the group's own text, which was just tried. The first
      // group found in no form fails the whole text, so on success `forms` has one entry per
      // group, at the same index.
      for (size_t i = 1; i < g.variants.size() && !form; ++i) form = find(g.variants[i]);
      if (!form) return std::nullopt;
      m.via_variant = true;
    }
    m.forms.push_back(std::move(*form));
  }
  return m;
}

}  // namespace

namespace {

// Bytes of the UTF-8 form of a character as decode_utf8 gives it (never a
// surrogate nor a value above U+10FFFF).
size_t utf8_width(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// english_normal_form of the letter runs of the index texts, remembered per
// thread: a document repeats its words, and stemming is the costly part.
// Dropped whole once it holds kStemCacheWords words, so it stays small.
constexpr size_t kStemCacheWords = 1 << 14;

// The reference stays good only until the next call on the same thread, which may clear the map,
// so the caller has to copy the string at once. Clearing happens before the new entry goes in, so
// the entry returned is never the one dropped. Being per thread, the map needs no lock.
const std::string& cached_english_normal_form(std::string_view run) {
  thread_local std::unordered_map<std::string, std::string> forms;
  std::string key(run);
  if (auto it = forms.find(key); it != forms.end()) return it->second;
  if (forms.size() >= kStemCacheWords) forms.clear();
  return forms.emplace(std::move(key), english_normal_form(run)).first->second;
}

// `chars` is decode_utf8(normalized). The items are copied out of the
// normalised text's own bytes: normalize_search_text gives well-formed UTF-8
// (ASCII, or ICU's output with substitutions), whose characters re-encode to
// the same bytes; should the lengths ever disagree, a re-encoding is used.
std::string index_items(std::string_view normalized, const std::u32string& chars) {
  std::string out(kFormatMarker);
  // An estimate, not a limit: an ASCII pair alone takes three bytes with its space, and the words
  // and normal forms come on top.
  out.reserve(normalized.size() * 5 + 32);

  // For "a数" the widths are 1 and 3, so the offsets become 0, 1 and 4. The extra last entry lets
  // `put` copy up to the end of the text. The vector keeps its memory between calls, and entries 0
  // to n are all rewritten here.
  const size_t n = chars.size();
  thread_local std::vector<size_t> at;  // byte offset of each character, then the end
  at.resize(n + 1);
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    at[i] = pos;
    pos += utf8_width(chars[i]);
  }
  at[n] = pos;
  std::string repaired;
  std::string_view bytes = normalized;
  // The offsets were computed from the decoded characters, so they fit these bytes only when the
  // total length agrees. Otherwise the characters are encoded again, which gives bytes the offsets
  // do fit.
  if (pos != normalized.size()) {
    repaired = encode_utf8(chars);
    bytes = repaired;
  }
  auto put = [&](size_t b, size_t e) { out.append(bytes.data() + at[b], at[e] - at[b]); };

  for (const WordSpan& word : segment_spans(chars, SegmentMode::Search, true)) {
    size_t b = word.start, e = word.start + word.length;
    while (b < e && is_white_space(chars[b])) ++b;
    while (e > b && is_white_space(chars[e - 1])) --e;
    // A span of nothing but white space would add only a separator.
    if (b == e) continue;
    out.push_back(' ');
    put(b, e);
  }

  // Returning false keeps the scan going through all runs, and the cached form is appended before
  // the next call can drop it.
  for_each_letter_run(normalized, [&](std::string_view run) {
    out.push_back(' ');
    out += kEnglishPrefix;
    out += cached_english_normal_form(run);
    return false;
  });

  // Written as i + 1 < n so that an empty text does not wrap below zero; a text of one character
  // has no pair. "ab  c" with two spaces gives "ab", "b " and " c", the pair of two spaces being
  // skipped.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (is_white_space(chars[i]) && is_white_space(chars[i + 1])) continue;
    out.push_back(' ');
    put(i, i + 2);
  }
  return out;
}

}  // namespace

std::string build_index_text(std::string_view text) {
  const std::string normalized = normalize_search_text(text);
  return index_items(normalized, decode_utf8(normalized));
}

// Normalises and decodes once for both parts, so the pairs and the single characters come from the
// same text.
std::string build_body_text(std::string_view text) {
  const std::string normalized = normalize_search_text(text);
  const std::u32string chars = decode_utf8(normalized);
  std::string out = index_items(normalized, chars);
  out.push_back(' ');
  out += kCharacterMarker;
  // Each character once, in the order of first sight: a bit per character of
  // the Basic Multilingual Plane (cleared again after), a set for the rest.
  thread_local std::vector<uint64_t> seen_bmp(0x10000 / 64, 0);
  thread_local std::vector<char32_t> marked;
  std::unordered_set<char32_t> seen_other;
  for (char32_t c : chars) {
    bool first;
    if (c < 0x10000) {
      // 中 is U+4E2D: shifted right by 6 it selects word 312, and its low six bits select bit 45.
      uint64_t& word = seen_bmp[c >> 6];
      const uint64_t bit = uint64_t{1} << (c & 63);
      first = (word & bit) == 0;
      if (first) {
        word |= bit;
        marked.push_back(c);
      }
    } else {
      first = seen_other.insert(c).second;
    }
    // Characters that are not alphanumeric are marked as seen too, but get no token.
    if (!first || !is_alphanumeric(c)) continue;
    out.push_back(' ');
    out += kCharacterPrefix;
    append_utf8(out, c);
  }
  // The bit table outlives the call, so it must be all zero again here; a bit left set would make
  // the next text on this thread lose that character's token. Only the words touched are cleared,
  // not all 1024.
  for (char32_t c : marked) seen_bmp[c >> 6] = 0;
  marked.clear();
  return out;
}

// A word in several groups gets the words of all of them, but the lookup goes one step only: with
// the groups {a, b} and {a, c}, a gives b and c, while b gives just a.
SearchResult<std::vector<std::string>> synonyms_of_word(sqlite3* db, std::string_view workspace_id,
                                                        std::string_view word) {
  auto st = Stmt::prepare(db,
                          "SELECT DISTINCT word FROM search_synonyms WHERE workspace_id = ?1 AND id IN (\n"
                          "SELECT id FROM search_synonyms WHERE workspace_id = ?1 AND word = ?2\n"
                          ") AND word <> ?2 ORDER BY word;");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, workspace_id); !r) return std::unexpected(r.error());
  if (auto r = st->bind_text(2, word); !r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto w = st->text(0);
    if (!w) return std::unexpected(w.error());
    out.push_back(std::move(*w));
  }
  return out;
}

SearchResult<std::vector<TermGroup>> build_term_groups(sqlite3* db, std::string_view workspace_id,
                                                       std::string_view normalized_query, bool use_synonyms) {
  auto lookup = [&](std::string_view word) -> SearchResult<std::vector<std::string>> {
    if (!use_synonyms) return std::vector<std::string>{};
    return synonyms_of_word(db, workspace_id, word);
  };

  std::vector<std::string> tokens;
  bool whole = false;
  // A synonym may itself contain spaces and would be lost by splitting, so the whole query is
  // looked up first. When it has synonyms it becomes the only token, and the loop below fetches
  // them again for its group.
  if (use_synonyms && normalized_query.find(' ') != std::string_view::npos) {
    auto syn = synonyms_of_word(db, workspace_id, normalized_query);
    if (!syn) return std::unexpected(syn.error());
    whole = !syn->empty();
  }
  if (whole) {
    tokens.emplace_back(normalized_query);
  } else {
    size_t i = 0;
    // Splits at every single space, and the piece after the last one ends the loop; an empty query
    // still gives one empty token.
    for (;;) {
      const size_t j = normalized_query.find(' ', i);
      tokens.emplace_back(normalized_query.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }

  std::vector<TermGroup> groups;
  for (auto& token : tokens) {
    auto syn = lookup(token);
    if (!syn) return std::unexpected(syn.error());
    // A token with synonyms stays whole. Cutting it into words would separate it from the entry it
    // was found under.
    if (!syn->empty()) {
      add_term_group(groups, token, std::move(*syn));
      continue;
    }
    // One or two characters are not segmented and so never meet the Chinese stop words: 什么 typed
    // as a token of its own remains a term.
    if (char_count(token) < 3) {
      add_term_group(groups, token, {});
      continue;
    }
    std::vector<std::string> kept;
    // Pieces without an alphanumeric character, such as punctuation, are left out of the words.
    for (const auto& w : segment_text(token, SegmentMode::Default, false)) {
      const std::string_view t = trim_white_space(w);
      const std::u32string chars = decode_utf8(t);
      if (std::any_of(chars.begin(), chars.end(), is_alphanumeric)) kept.emplace_back(t);
    }
    std::vector<std::string> words;
    for (const auto& w : kept) {
      if (!in_table(kChineseStopWords, w)) words.push_back(w);
    }
    // When the token consists of stop words only, they are all kept, so that it still contributes
    // something to search for.
    if (words.empty()) words = kept;
    // Covers a token with nothing but punctuation, and one the segmenter did not cut. The latter
    // was already found to have no synonyms, so it needs no second lookup.
    if (words.empty() || (words.size() == 1 && words[0] == token)) {
      add_term_group(groups, token, {});
      continue;
    }
    for (auto& w : words) {
      auto wsyn = lookup(w);
      if (!wsyn) return std::unexpected(wsyn.error());
      add_term_group(groups, w, std::move(*wsyn));
    }
  }

  // Runs after all groups are built because it depends on the others: "how to print" is reduced to
  // "print", while "how to" keeps both words. A stop word with synonyms is kept, and its presence
  // lets the plain ones be removed.
  auto is_english_stop = [](const TermGroup& g) { return !g.has_synonyms() && in_table(kEnglishStopWords, g.text); };
  if (!std::all_of(groups.begin(), groups.end(), is_english_stop)) {
    std::erase_if(groups, is_english_stop);
  }
  return groups;
}

// With a repeated text the first group wins and the later synonyms are discarded. The text is
// copied into variants[0] before it is moved into `text`; match_groups relies on the two being
// equal.
void add_term_group(std::vector<TermGroup>& groups, std::string text, std::vector<std::string> synonyms) {
  for (const auto& g : groups) {
    if (g.text == text) return;
  }
  TermGroup g;
  g.variants.reserve(synonyms.size() + 1);
  g.variants.push_back(text);
  for (auto& s : synonyms) g.variants.push_back(std::move(s));
  g.text = std::move(text);
  groups.push_back(std::move(g));
}

// Keeps the group order and the rule that variants[0] equals the text, so the result can go to the
// same expression and matching functions, now without synonyms.
std::vector<TermGroup> own_text_groups(const std::vector<TermGroup>& groups) {
  std::vector<TermGroup> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(TermGroup{g.text, {g.text}});
  return out;
}

std::optional<std::string> build_match_expression(const std::vector<TermGroup>& groups) {
  return match_expression(groups, Characters::Without);
}

std::optional<std::string> build_match_expression_with_characters(const std::vector<TermGroup>& groups) {
  return match_expression(groups, Characters::With);
}

// Synonyms count as well, so a Chinese term with one English synonym makes this true.
bool contains_english_variant(const std::vector<TermGroup>& groups) {
  for (const auto& g : groups) {
    for (const auto& v : g.variants) {
      if (is_english_word(v)) return true;
    }
  }
  return false;
}

std::optional<std::string> find_term_form(std::string_view text, std::string_view term) {
  if (!is_english_word(term)) {
    if (text.find(term) != std::string_view::npos) return std::string(term);
    return std::nullopt;
  }
  bool exact = false;
  // The callback both stores and returns the comparison, so the scan ends at the first exact word.
  // This pass comes first because it needs no stemming and prefers the term as typed over an
  // earlier inflected word.
  for_each_letter_run(text, [&](std::string_view run) { return exact = (run == term); });
  if (exact) return std::string(term);
  const std::string target = english_normal_form(term);
  std::optional<std::string> found;
  // Returns the word as it stands in the text, not the term: if "reports" and "report" share a
  // normal form, searching "reports" in "the report" gives "report", which can then be located in
  // the text.
  for_each_letter_run(text, [&](std::string_view run) {
    if (english_normal_form(run) == target) found = std::string(run);
    return found.has_value();
  });
  return found;
}

std::string name_english_forms(std::string_view normalized_name) {
  // Neighbouring forms share one space, and the leading one bounds the first form, so a search for
  // a form between spaces cannot hit part of a longer form.
  std::string out(" ");
  for_each_letter_run(normalized_name, [&](std::string_view run) {
    out += english_normal_form(run);
    out.push_back(' ');
    return false;
  });
  return out;
}

std::optional<GroupMatch> match_groups_in_content(std::string_view text, const std::vector<TermGroup>& groups) {
  return match_groups(text, groups, Place::Content);
}

std::optional<GroupMatch> match_groups_in_name(std::string_view text, const std::vector<TermGroup>& groups) {
  return match_groups(text, groups, Place::Name);
}

}  // namespace qv::search
