// Splitting bodies into the full-text table's words on the workers' threads,
// and the writer's tokenizer that takes them apart at their spaces.
#include "qv-search/full_text_tokens.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "qv-base/utf8.h"
#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// What "unicode61" does with one character of the Basic Multilingual Plane:
// whether a word may start with it (a letter, a digit, a private-use
// character), may only go on with it (a combining mark), or it separates
// words; and what it writes for it (nothing for a mark it drops).
enum class CharKind : uint8_t { Separator, Word, Continues };
struct CharRule {
  CharKind kind = CharKind::Separator;
  char32_t written = 0;  // 0: nothing written
};

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

std::vector<std::string> words_of(fts5_tokenizer& tok, Fts5Tokenizer* instance, std::string_view text) {
  std::vector<std::string> words;
  tok.xTokenize(instance, &words, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                [](void* ctx, int, const char* token, int n, int, int) {
                  static_cast<std::vector<std::string>*>(ctx)->emplace_back(token, static_cast<size_t>(n));
                  return SQLITE_OK;
                });
  return words;
}

// The rules, asked of SQLite's own "unicode61" character by character, so they
// are that tokenizer's whatever its Unicode tables: "a<c>b" gives one word
// when c goes on a word, and "<c>" alone a word when c starts one.
std::vector<CharRule> ask_char_rules() {
  std::vector<CharRule> rules(0x10000);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return {};
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closing(db, sqlite3_close_v2);
  fts5_api* api = fts5_of(db);
  void* user = nullptr;
  fts5_tokenizer tok{};
  Fts5Tokenizer* instance = nullptr;
  if (!api || api->xFindTokenizer(api, "unicode61", &user, &tok) != SQLITE_OK ||
      tok.xCreate(user, nullptr, 0, &instance) != SQLITE_OK) {
    return {};
  }
  for (char32_t c = 1; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // no character of its own
    std::string inner;
    append_utf8(inner, c);
    auto around = words_of(tok, instance, "a" + inner + "b");
    if (around.size() != 1) continue;  // a separator
    const std::string& w = around.front();
    if (w.size() < 2 || w.front() != 'a' || w.back() != 'b') {
      rules.clear();  // not a tokenizer this file knows: nothing is split ahead
      break;
    }
    const std::string written = w.substr(1, w.size() - 2);
    CharRule& r = rules[c];
    if (!written.empty()) {
      size_t pos = 0;
      r.written = qv::utf8_next(written, pos);
      if (pos != written.size()) {  // more than one character written
        rules.clear();
        break;
      }
    }
    auto alone = words_of(tok, instance, inner);
    r.kind = alone.empty() ? CharKind::Continues : CharKind::Word;
  }
  tok.xDelete(instance);
  // The mark and the space must part words, or no split body reads back right.
  if (!rules.empty() && (rules[static_cast<unsigned char>(kSplitBodyMark)].kind != CharKind::Separator ||
                         rules[' '].kind != CharKind::Separator)) {
    rules.clear();
  }
  return rules;
}

const std::vector<CharRule>& char_rules() {
  static const std::vector<CharRule> rules = ask_char_rules();
  return rules;
}

// The next character of well-formed UTF-8 at `pos`, or none (past the end, or
// bytes that are not a shortest well-formed character).
bool next_well_formed(std::string_view s, size_t& pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  size_t n;
  char32_t c;
  if (b0 < 0x80) {
    out = b0;
    ++pos;
    return true;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
  } else {
    return false;  // four-byte characters are left to the tokenizer
  }
  if (pos + n > s.size()) return false;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  if ((n == 3 && c < 0x800) || (c >= 0xD800 && c <= 0xDFFF)) return false;
  out = c;
  pos += n;
  return true;
}

// The tokenizer registered as "unicode61" on a writer's connection: SQLite's
// own, except for a written body split ahead.
struct SplitTokenizer {
  fts5_tokenizer own{};
  Fts5Tokenizer* instance = nullptr;
  bool splits = false;  // the table's default options: bodies split ahead are taken apart here
};
struct SplitModule {
  fts5_tokenizer own{};
  void* own_user = nullptr;
};

int split_create(void* user, const char** args, int n_args, Fts5Tokenizer** out) {
  auto* module = static_cast<SplitModule*>(user);
  auto t = std::make_unique<SplitTokenizer>();
  t->own = module->own;
  if (int rc = t->own.xCreate(module->own_user, args, n_args, &t->instance); rc != SQLITE_OK) return rc;
  t->splits = n_args == 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(t.release());
  return SQLITE_OK;
}

void split_delete(Fts5Tokenizer* tokenizer) {
  std::unique_ptr<SplitTokenizer> t(reinterpret_cast<SplitTokenizer*>(tokenizer));
  t->own.xDelete(t->instance);
}

int split_tokenize(Fts5Tokenizer* tokenizer, void* ctx, int flags, const char* text, int n_text,
                   int (*token)(void*, int, const char*, int, int, int)) {
  auto* t = reinterpret_cast<SplitTokenizer*>(tokenizer);
  if (!t->splits || flags != FTS5_TOKENIZE_DOCUMENT || n_text < 1 || text[0] != kSplitBodyMark) {
    return t->own.xTokenize(t->instance, ctx, flags, text, n_text, token);
  }
  int start = 1;
  for (int i = 1; i <= n_text; ++i) {
    if (i < n_text && text[i] != ' ') continue;
    if (i > start) {
      if (int rc = token(ctx, 0, text + start, i - start, start, i); rc != SQLITE_OK) return rc;
    }
    start = i + 1;
  }
  return SQLITE_OK;
}

}  // namespace

std::string split_for_full_text(std::string_view text) {
  const std::vector<CharRule>& rules = char_rules();
  if (rules.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 1);
  out.push_back(kSplitBodyMark);
  bool in_word = false;
  size_t word_start = 0;
  // A written character must itself start a word and be written as itself, so
  // that the split body holds words "unicode61" keeps as they are.
  auto write = [&](char32_t c) -> bool {
    if (c == 0) return true;
    if (c >= 0x10000 || rules[c].kind != CharKind::Word || rules[c].written != c) return false;
    append_utf8(out, c);
    return true;
  };
  for (size_t pos = 0; pos < text.size();) {
    char32_t c;
    if (!next_well_formed(text, pos, c)) return std::string(text);
    const CharRule rule = c == 0 ? CharRule{} : rules[c];
    if (!in_word) {
      if (rule.kind != CharKind::Word) continue;
      if (out.size() > 1) out.push_back(' ');
      word_start = out.size();
      in_word = true;
    } else if (rule.kind == CharKind::Separator) {
      // A word of no characters cannot be written between spaces.
      if (out.size() == word_start) return std::string(text);
      in_word = false;
      continue;
    }
    if (!write(rule.written)) return std::string(text);
  }
  if (in_word && out.size() == word_start) return std::string(text);
  return out;
}

SearchResult<void> take_split_bodies(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (!api) return std::unexpected(db_error(db));
  auto module = std::make_unique<SplitModule>();
  if (api->xFindTokenizer(api, "unicode61", &module->own_user, &module->own) != SQLITE_OK) {
    return std::unexpected(db_error(db));
  }
  fts5_tokenizer split{split_create, split_delete, split_tokenize};
  SplitModule* given = module.release();
  if (api->xCreateTokenizer(api, "unicode61", given, &split,
                            [](void* user) { delete static_cast<SplitModule*>(user); }) != SQLITE_OK) {
    delete given;
    return std::unexpected(db_error(db));
  }
  return {};
}

}  // namespace qv::search
