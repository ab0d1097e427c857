// The keyword-index handle and its tables. The index lives in six tables whose
// names begin with "search_", in the library file beside the library's own
// tables, reached through a connection of its own. A SearchIndex owns that
// connection and one mutex; every operation of the index holds the mutex from
// its first statement to its last, so operations on one handle never overlap.
// Several handles (the core's, a rebuild's) coordinate only through SQLite's
// own locking in WAL mode, each waiting up to the busy time-out.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qv-search/sql.h"

namespace qv::search {

// The current keyword-index format; older formats are upgraded on open, newer
// ones refused.
inline constexpr int32_t kSearchFormatVersion = 4;
// How long a statement waits for another connection's lock before failing.
inline constexpr int kBusyTimeoutMs = 10'000;
// The only workspace of a personal library.
inline constexpr std::string_view kPersonalWorkspace = "ws_personal";

// Result of writing every full-text row again.
struct RebuildStats {
  uint64_t elapsed_ms = 0;  // monotonic clock, whole milliseconds
  uint32_t chunks = 0;      // full-text rows written
};

// Result of opening: what format was found and whether it was rebuilt.
struct SchemaReport {
  std::optional<RebuildStats> rebuilt;  // only when format 1, 2 or 3 was upgraded
  int32_t from_version = 0;
  int32_t to_version = kSearchFormatVersion;
};

// The markers a full-text row may carry: the current format's (English forms
// can be relied on) and the single characters' (build_body_text).
enum class RowMarker : uint8_t { English = 0, Characters = 1 };

struct SynonymListing;

class SearchIndex {
 public:
  ~SearchIndex();
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  // The connection; use only while holding lock().
  sqlite3* db() const { return db_; }
  std::mutex& lock() { return lock_; }

  // Counts the synonym writes made through this index (groups added, deleted
  // or reset, the switch set), each counted once it has committed; readers
  // that keep what they read of the synonyms read again when it moves.
  uint64_t synonym_writes() const { return synonym_writes_.load(); }
  void count_synonym_write() { synonym_writes_.fetch_add(1); }
  // A reader's kept copy of what it last read, under its own lock.
  struct KeptSynonyms {
    std::mutex mu;
    std::shared_ptr<const SynonymListing> value;
    uint64_t at_writes = 0;
  };
  KeptSynonyms& kept_synonyms() { return kept_synonyms_; }

 private:
  friend struct SearchIndexOpener;
  friend SearchResult<bool> every_row_has_marker(SearchIndex& index, RowMarker marker);
  explicit SearchIndex(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::mutex lock_;
  // Per marker, the file's data_version when every row was last found marked,
  // or -1. This handle only ever writes rows with both markers, so the answer
  // holds until another connection commits (which moves data_version).
  int64_t all_marked_at_[2] = {-1, -1};
  std::atomic<uint64_t> synonym_writes_{0};
  KeptSynonyms kept_synonyms_;
};

// Whether every chunk's full-text row carries the marker, so a statement may
// rely on the full-text table alone for English terms (English) or for single
// characters (Characters). Checked by counting (the chunks, and the rows
// holding the marker); any doubt answers false and the caller reads the
// unmarked rows as well. Call with the lock held.
SearchResult<bool> every_row_has_marker(SearchIndex& index, RowMarker marker = RowMarker::English);

struct OpenedSearchIndex {
  std::unique_ptr<SearchIndex> index;
  SchemaReport report;
};

// Opens the keyword index on the library file at `path` (created when absent),
// creating or upgrading its tables and bringing every workspace's built-in
// synonym groups up to date. On failure nothing is kept open.
SearchResult<OpenedSearchIndex> search_index_open(const std::string& path);

// The stored format version on any connection to the file; 0 when there is no
// keyword index yet. A stored text that is not a 32-bit decimal fails Internal.
SearchResult<int32_t> read_search_format_version(sqlite3* db);
// Whether the stored format is older than the current one (also: no index yet).
SearchResult<bool> search_index_needs_rebuild(sqlite3* db);
// Records the current format version; runs inside the caller's transaction.
SearchResult<void> write_search_format_version(sqlite3* db);

// How many changes the index has seen to what keyword matching reads: the
// names, the page texts, the synonym groups and their switch. Equal answers
// mean none of it changed in between; -1 for an index without the count.
// Takes the lock.
SearchResult<int64_t> read_index_changes(SearchIndex& index);


// Messages of refused index states, shown to the user through the core.
inline constexpr std::string_view kMsgBadVersion = "搜索索引版本号无效，为安全起见没有升级";
inline constexpr std::string_view kMsgNewerVersion = "搜索索引由更新版本建立，请用最新版打开";

}  // namespace qv::search
