// Synonym groups and the per-workspace switch.
#include "qv-search/synonyms.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "qv-search/builtin_synonyms.h"
#include "qv-search/normalize.h"
#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// "user_" and the 32 hex digits of a random version-4 UUID.
std::string new_user_group_id() {
  // One generator per thread, so drawing an id needs no lock. It is seeded once, at the thread's
  // first call.
  static thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }();
  uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    const uint64_t v = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  // These two bytes carry the UUID's version and variant bits: 0xAB becomes 0x4B in byte 6, and
  // 0xFF becomes 0xBF in byte 8. The other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "user_";
  for (uint8_t x : b) {
    id.push_back(kHex[x >> 4]);
    id.push_back(kHex[x & 0x0F]);
  }
  return id;
}

// Runs `work` in a BEGIN IMMEDIATE transaction; on any failure (a failed
// COMMIT included) rolls back when still inside one and returns the first error.
template <class F>
SearchResult<void> in_immediate_transaction(sqlite3* db, F&& work) {
  // IMMEDIATE takes the write lock at the start, so a competing writer is met here, before any
  // work is done.
  if (auto r = exec_sql(db, "BEGIN IMMEDIATE"); !r) return r;
  // Statements made inside `work` are finalised when it returns, before COMMIT or ROLLBACK runs.
  SearchResult<void> result = work();
  if (result) result = exec_sql(db, "COMMIT");
  // Does nothing after a successful COMMIT. The error is already held in `result`, so the rollback
  // cannot replace it.
  rollback_if_open(db);
  return result;
}

}  // namespace

// Takes the index lock and hands the index's own connection to the overload below, which locks
// nothing and leaves that to its caller.
SearchResult<std::vector<SynonymGroup>> list_synonym_groups(SearchIndex& index, std::string_view workspace_id) {
  std::lock_guard guard(index.lock());
  return list_synonym_groups(index.db(), workspace_id);
}

bool synonyms_enabled(SearchIndex& index, std::string_view workspace_id) {
  std::lock_guard guard(index.lock());
  return synonyms_enabled(index.db(), workspace_id);
}

// The table holds one row per word, and rows with the same id form a group. A single unreadable
// column fails the whole listing.
SearchResult<std::vector<SynonymGroup>> list_synonym_groups(sqlite3* db, std::string_view workspace_id) {
  auto st = Stmt::prepare(db,
                          "SELECT id, scene, word, builtin FROM search_synonyms WHERE workspace_id = ?1 ORDER BY id, word;");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, workspace_id); !r) return std::unexpected(r.error());
  std::map<std::string, SynonymGroup> groups;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = st->text(0);
    if (!id) return std::unexpected(id.error());
    auto word = st->text(2);
    if (!word) return std::unexpected(word.error());
    auto it = groups.find(*id);
    // Scene and builtin flag are taken from the group's first row only; later rows add just their
    // word.
    if (it == groups.end()) {
      auto scene = st->text(1);
      if (!scene) return std::unexpected(scene.error());
      auto builtin = st->int64(3);
      if (!builtin) return std::unexpected(builtin.error());
      it = groups.emplace(*id, SynonymGroup{*id, std::move(*scene), {}, *builtin == 1}).first;
    }
    it->second.words.push_back(std::move(*word));
  }
  std::vector<SynonymGroup> out;
  out.reserve(groups.size());
  // The map orders the groups by the bytes of their id.
  for (auto& [id, g] : groups) out.push_back(std::move(g));
  return out;
}

// Synonyms are on by default: a missing row and any database failure both answer true. With a
// stored value, only 1 means on.
bool synonyms_enabled(sqlite3* db, std::string_view workspace_id) {
  auto st = Stmt::prepare(db, "SELECT synonyms_enabled FROM search_workspace_config WHERE workspace_id = ?1;");
  if (!st || !st->bind_text(1, workspace_id)) return true;
  auto row = st->step();
  if (!row || !*row) return true;
  auto v = st->i32(0);
  if (!v) return true;
  return *v == 1;
}

// Returns the kept listing while the write count still equals the one it was read at, and
// otherwise reads through `read_db`. The result is shared and const, so a caller can go on using
// it after a newer listing takes its place.
SearchResult<std::shared_ptr<const SynonymListing>> kept_synonym_listing(SearchIndex& index, sqlite3* read_db,
                                                                         std::string_view workspace_id,
                                                                         uint64_t writes_before_view) {
  SearchIndex::KeptSynonyms& kept = index.kept_synonyms();
  // Held during the whole read, so readers arriving together wait for one listing instead of each
  // reading their own.
  std::lock_guard guard(kept.mu);
  // The count from before the reader's view began: a write committing after
  // that may be missing from what is read here, and it has moved the count
  // past this one, so the next reader reads again. A count taken here would
  // keep a view older than it for good.
  const uint64_t writes = writes_before_view;
  // If the count was 7 when the listing was read and a write has made it 8, a reader bringing 8
  // does not match and reads again.
  if (kept.value && kept.at_writes == writes) return kept.value;
  // Before the workspace's configuration row exists, the first document
  // indexed makes it and installs the built-in groups on the writer's own
  // connection, uncounted: until then nothing is kept.
  bool configured = false;
  if (auto st = Stmt::prepare(read_db, "SELECT EXISTS(SELECT 1 FROM search_workspace_config WHERE workspace_id = ?1);")) {
    if (st->bind_text(1, workspace_id)) {
      auto row = st->step();
      if (row && *row) configured = st->boolean(0).value_or(false);
    }
  }
  auto listing = std::make_shared<SynonymListing>();
  listing->on = synonyms_enabled(read_db, workspace_id);
  auto groups = list_synonym_groups(read_db, workspace_id);
  // A failure leaves the previously kept listing and its count as they were.
  if (!groups) return std::unexpected(groups.error());
  listing->groups = std::move(*groups);
  std::shared_ptr<const SynonymListing> out = std::move(listing);
  // A failed configuration check also lands here as false: the listing is still returned, just not
  // kept.
  if (configured) {
    kept.value = out;
    kept.at_writes = writes;
  }
  return out;
}

// Normalises and checks the words before taking the lock, then writes one row per word under a
// fresh id. All rows go in together or none do.
SearchResult<SynonymGroup> add_synonym_group(SearchIndex& index, std::string_view workspace_id, std::string_view scene,
                                             const std::vector<std::string>& words) {
  std::set<std::string> distinct;
  for (const auto& w : words) {
    std::string n = normalize_search_text(w);
    // Trimming only decides whether a word is blank; what is stored is the normalised form,
    // untrimmed.
    if (trim_white_space(n).empty()) continue;
    distinct.insert(std::move(n));
  }
  // Counted after normalising, so two spellings with the same normal form are one word and do not
  // make a group.
  if (distinct.size() < 2) return std::unexpected(SearchError{SearchError::Kind::BadQuery, {}});
  SynonymGroup group{new_user_group_id(), std::string(scene), {}, false};

  std::lock_guard guard(index.lock());
  sqlite3* db = index.db();
  auto r = in_immediate_transaction(db, [&]() -> SearchResult<void> {
    // Runs in the same transaction, so if an insert fails, a configuration row made here is undone
    // with it.
    if (auto e = ensure_workspace_config(db, workspace_id); !e) return e;
    auto st = Stmt::prepare(db,
                            "INSERT INTO search_synonyms (id, workspace_id, scene, word, builtin) "
                            "VALUES (?1, ?2, ?3, ?4, 0);");
    if (!st) return std::unexpected(st.error());
    for (const auto& w : distinct) {
      // The statement is reused for every word. Resetting clears its bindings, which is why all
      // four are bound again each time.
      if (auto e = st->reset(); !e) return e;
      if (auto e = st->bind_text(1, group.id); !e) return e;
      if (auto e = st->bind_text(2, workspace_id); !e) return e;
      if (auto e = st->bind_text(3, scene); !e) return e;
      if (auto e = st->bind_text(4, w); !e) return e;
      if (auto e = st->run(); !e) return e;
    }
    return {};
  });
  // Counted after the commit. Counted earlier, a reader could pair the new count with a view
  // lacking this write, and that stale listing would be kept. After a failure the extra count
  // costs only another read.
  index.count_synonym_write();
  if (!r) return std::unexpected(r.error());
  // std::set of std::string already orders by bytes.
  group.words.assign(distinct.begin(), distinct.end());
  return group;
}

// Removes every row with the id, whether built-in or added by a user. An unknown id deletes
// nothing and still succeeds.
SearchResult<void> delete_synonym_group(SearchIndex& index, std::string_view workspace_id, std::string_view group_id) {
  std::lock_guard guard(index.lock());
  auto st = Stmt::prepare(index.db(), "DELETE FROM search_synonyms WHERE workspace_id = ?1 AND id = ?2;");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, workspace_id); !r) return r;
  if (auto r = st->bind_text(2, group_id); !r) return r;
  // Runs outside an explicit transaction, so the deletion is committed once the statement
  // completes, before the count moves.
  auto done = st->run();
  index.count_synonym_write();
  return done;
}

// Inserts the configuration row or, if there is one, changes only its switch, so repeating the
// call with the same value is harmless.
SearchResult<void> set_synonyms_enabled(SearchIndex& index, std::string_view workspace_id, bool on) {
  std::lock_guard guard(index.lock());
  auto st = Stmt::prepare(index.db(),
                          "INSERT INTO search_workspace_config (workspace_id, synonyms_enabled) VALUES (?1, ?2) "
                          "ON CONFLICT(workspace_id) DO UPDATE SET synonyms_enabled = excluded.synonyms_enabled;");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, workspace_id); !r) return r;
  if (auto r = st->bind_int64(2, on ? 1 : 0); !r) return r;
  auto done = st->run();
  index.count_synonym_write();
  return done;
}

// Deletes and reinstalls in one transaction: if the install fails, the old built-in groups come
// back. Groups added by users have builtin 0 and are not touched.
SearchResult<void> reset_builtin_synonyms(SearchIndex& index, std::string_view workspace_id) {
  std::lock_guard guard(index.lock());
  sqlite3* db = index.db();
  auto done = in_immediate_transaction(db, [&]() -> SearchResult<void> {
    auto st = Stmt::prepare(db, "DELETE FROM search_synonyms WHERE workspace_id = ?1 AND builtin = 1;");
    if (!st) return std::unexpected(st.error());
    if (auto e = st->bind_text(1, workspace_id); !e) return e;
    if (auto e = st->run(); !e) return e;
    return install_builtin_synonyms(db, workspace_id, true);
  });
  index.count_synonym_write();
  return done;
}

// Opens no transaction itself. If the install fails after the insert, only a rollback by the
// caller takes the new row away again; add_synonym_group calls it inside a transaction for that.
SearchResult<void> ensure_workspace_config(sqlite3* db, std::string_view workspace_id) {
  bool exists = false;
  if (auto st = Stmt::prepare(db, "SELECT EXISTS(SELECT 1 FROM search_workspace_config WHERE workspace_id = ?1);")) {
    if (st->bind_text(1, workspace_id)) {
      auto row = st->step();
      if (row && *row) exists = st->boolean(0).value_or(false);
    }
  }
  // A failed check counts as no row: the insert below then reports the fault.
  if (exists) return {};
  auto ins = Stmt::prepare(db, "INSERT INTO search_workspace_config (workspace_id, synonyms_enabled) VALUES (?1, 1);");
  if (!ins) return std::unexpected(ins.error());
  if (auto r = ins->bind_text(1, workspace_id); !r) return r;
  if (auto r = ins->run(); !r) return r;
  // Reached only when the row was just inserted, so a workspace that already has one does not get
  // its deleted built-in groups back.
  return install_builtin_synonyms(db, workspace_id, true);
}

}  // namespace qv::search
