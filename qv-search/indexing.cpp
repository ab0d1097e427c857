// Document indexing, removal, rebuild and read-back.
#include "qv-search/indexing.h"

#include <chrono>
#include <unordered_map>

#include "qv-search/full_text_tokens.h"
#include "qv-search/normalize.h"
#include "qv-search/synonyms.h"
#include "qv-search/terms.h"
#include "qv-search/text_chars.h"

namespace qv::search {
namespace {

// Turns documents into rows of search_docs, search_chunks and search_fts, where a chunk's chunk_id
// is also the rowid of its full-text row. Preparation (cutting, normalising, splitting into words)
// touches no database and yields a PreparedDocument; the batch writer then writes document and
// chunk rows one document at a time and collects the full-text rows for the end. Functions that
// take a SearchIndex hold its lock, and those of them that write open and end their own
// transaction; those given a bare sqlite3* work inside the caller's. Full-text rows are found
// through search_chunks, so they must be deleted, or their ids noted, before the chunks go.
bool is_break_char(char32_t c) { return c == U'\n' || c == U'。' || c == U'！' || c == U'；' || c == U'？'; }

// An empty view counts as white.
bool all_white(std::u32string_view s) {
  for (char32_t c : s) {
    if (!is_white_space(c)) return false;
  }
  return true;
}

// Uses the steady clock, so a change of the system time cannot make the span negative; parts of a
// millisecond are cut off.
uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The full-text rows a batch leaves for its end: the rows of chunks it
// replaced, and the chunks it wrote with their full-text forms.
struct PendingFullText {
  // Borrows its title and body from the batch's PreparedDocuments, which must stay alive and
  // unmoved until write_full_text has run.
  struct Row {
    int64_t rowid = 0;
    const std::string* title = nullptr;
    const std::string* body = nullptr;
    bool dropped = false;  // replaced again later in the same batch
  };
  // Chunk ids that were in the index before this batch; their full-text rows still exist and have
  // to be deleted.
  std::vector<int64_t> gone;
  std::vector<Row> rows;
  std::unordered_map<int64_t, size_t> row_of;  // chunk id -> index in rows
};

// The statements of a batch, prepared once for all its documents.
struct BatchStatements {
  // The order must match the initialiser at the end of prepare, which fills these by position.
  Stmt old_chunks, delete_chunks, delete_doc, insert_doc, insert_chunk;

  static SearchResult<BatchStatements> prepare(sqlite3* db) {
    auto a = Stmt::prepare(db, "SELECT chunk_id FROM search_chunks WHERE workspace_id = ?1 AND file_id = ?2;");
    if (!a) return std::unexpected(a.error());
    auto b = Stmt::prepare(db, "DELETE FROM search_chunks WHERE workspace_id = ?1 AND file_id = ?2;");
    if (!b) return std::unexpected(b.error());
    auto c = Stmt::prepare(db, "DELETE FROM search_docs WHERE workspace_id = ?1 AND file_id = ?2;");
    if (!c) return std::unexpected(c.error());
    auto d = Stmt::prepare(db,
                           "INSERT INTO search_docs (workspace_id, file_id, name, name_normalized, name_forms) "
                           "VALUES (?1, ?2, ?3, ?4, ?5);");
    if (!d) return std::unexpected(d.error());
    auto e = Stmt::prepare(db,
                           "INSERT INTO search_chunks (workspace_id, file_id, page, content, content_normalized) "
                           "VALUES (?1, ?2, ?3, ?4, '');");
    if (!e) return std::unexpected(e.error());
    return BatchStatements{std::move(*a), std::move(*b), std::move(*c), std::move(*d), std::move(*e)};
  }
};

// Every statement of the batch has the workspace as ?1 and the file as ?2, so one helper serves
// all five. The reset comes first because SQLite refuses to bind to a statement that has been
// stepped and not reset.
SearchResult<void> bind_document(Stmt& st, const PreparedDocument& doc) {
  if (auto r = st.reset(); !r) return r;
  if (auto r = st.bind_text(1, doc.workspace_id); !r) return r;
  return st.bind_text(2, doc.file_id);
}

// The document's own rows (search_docs, search_chunks) in place of what the
// index held for it; its full-text rows are left in `fts` for the batch's end.
SearchResult<void> write_document_rows(sqlite3* db, BatchStatements& st, const PreparedDocument& doc,
                                       PendingFullText& fts) {
  if (auto r = ensure_workspace_config(db, doc.workspace_id); !r) return r;
  // The old chunk ids are read before the deletes below: once the chunk rows are gone, nothing
  // links the document to its full-text rows.
  if (auto r = bind_document(st.old_chunks, doc); !r) return r;
  for (;;) {
    auto row = st.old_chunks.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = st.old_chunks.int64(0);
    if (!id) return std::unexpected(id.error());
    // A chunk written earlier in this batch has no full-text row yet: it is
    // simply not given one.
    if (auto it = fts.row_of.find(*id); it != fts.row_of.end()) {
      // Happens when one batch holds the same document twice: the first copy writes chunk 41, say,
      // the second finds 41 here, marks it dropped and writes 42, so only 42 gets a full-text row.
      fts.rows[it->second].dropped = true;
    } else {
      fts.gone.push_back(*id);
    }
  }
  for (Stmt* del : {&st.delete_chunks, &st.delete_doc}) {
    if (auto r = bind_document(*del, doc); !r) return r;
    if (auto r = del->run(); !r) return r;
  }
  if (auto r = bind_document(st.insert_doc, doc); !r) return r;
  if (auto r = st.insert_doc.bind_text(3, doc.name); !r) return r;
  if (auto r = st.insert_doc.bind_text(4, doc.name_normalized); !r) return r;
  if (auto r = st.insert_doc.bind_text(5, doc.name_forms); !r) return r;
  if (auto r = st.insert_doc.run(); !r) return r;
  for (const auto& chunk : doc.chunks) {
    if (auto r = bind_document(st.insert_chunk, doc); !r) return r;
    if (auto r = st.insert_chunk.bind_int64(3, chunk.page); !r) return r;
    if (auto r = st.insert_chunk.bind_text(4, chunk.content); !r) return r;
    if (auto r = st.insert_chunk.run(); !r) return r;
    // Read straight after the insert, before another insert on this connection replaces the value.
    const int64_t chunk_id = sqlite3_last_insert_rowid(db);
    // The size before the push is the index the new row is about to get.
    fts.row_of[chunk_id] = fts.rows.size();
    // Stores addresses inside `doc`, not copies of the text.
    fts.rows.push_back({chunk_id, &doc.title, &chunk.body});
  }
  return {};
}

// The batch's full-text changes, after every other row of its transaction.
// A statement that needs a statement journal (the chunk insert does, for its
// AUTOINCREMENT counter) makes the full-text table write out what it holds in
// memory as a segment of its own; with the full-text writes last, a batch
// writes its terms in a few large segments instead of one per chunk, which
// spares most of the segment merging.
SearchResult<void> write_full_text(sqlite3* db, const PendingFullText& fts) {
  // Deletes only rows that were there before the batch; a chunk both written and replaced within
  // it never had one.
  if (!fts.gone.empty()) {
    auto del = Stmt::prepare(db, "DELETE FROM search_fts WHERE rowid = ?1;");
    if (!del) return std::unexpected(del.error());
    for (int64_t id : fts.gone) {
      if (auto r = del->reset(); !r) return r;
      if (auto r = del->bind_int64(1, id); !r) return r;
      if (auto r = del->run(); !r) return r;
    }
  }
  if (fts.rows.empty()) return {};
  auto ins = Stmt::prepare(db, "INSERT INTO search_fts (rowid, title, body) VALUES (?1, ?2, ?3);");
  if (!ins) return std::unexpected(ins.error());
  for (const auto& row : fts.rows) {
    // The chunk row of a dropped entry is already deleted, so inserting it would leave a full-text
    // row that points at no chunk.
    if (row.dropped) continue;
    if (auto r = ins->reset(); !r) return r;
    if (auto r = ins->bind_int64(1, row.rowid); !r) return r;
    if (auto r = ins->bind_text(2, *row.title); !r) return r;
    if (auto r = ins->bind_text(3, *row.body); !r) return r;
    if (auto r = ins->run(); !r) return r;
  }
  return {};
}

}  // namespace

// Slides a window of kChunkChars over the text, each start lying kChunkOverlap before the previous
// end. 1200 characters without a break character give 0-500, 450-950 and 900-1200.
std::vector<std::string> cut_into_chunks(std::string_view page_text) {
  // Decoded first so that lengths and cuts count characters, not bytes, and no cut can fall inside
  // a UTF-8 sequence.
  const std::u32string chars = decode_utf8(page_text);
  const size_t n = chars.size();
  std::vector<std::string> out;
  if (n == 0 || all_white(chars)) return out;
  if (n <= kChunkChars) {
    // A short page is kept byte for byte, without the trip through decoding and encoding.
    out.emplace_back(page_text);
    return out;
  }
  const std::u32string_view all(chars);
  size_t s = 0;
  for (;;) {
    size_t e;
    // The rest fits in one chunk, so it runs to the end of the text without a search for a break
    // character.
    if (s + kChunkChars >= n) {
      e = n;
    } else {
      e = s + kChunkChars;
      // Looks backwards, so the last break character in the window wins; for s = 0 it tries 499
      // down to 450. The break stays in the chunk that it ends: found at 470, it gives e = 471,
      // and the next chunk starts at 421.
      for (size_t p = s + kChunkChars - 1; p >= s + kChunkChars - kChunkBreakWindow; --p) {
        if (is_break_char(chars[p])) {
          e = p + 1;
          break;
        }
      }
    }
    const std::u32string_view chunk = all.substr(s, e - s);
    // A blank window is left out, but the scan goes on to the text after it.
    if (!all_white(chunk)) out.push_back(encode_utf8(chunk));
    if (e == n) break;
    // The earliest possible end is s + 451, so each start moves on by at least 401 characters. The
    // loop relies on this to finish: kChunkBreakWindow and kChunkOverlap together must not exceed
    // kChunkChars, or a start could fail to advance.
    s = e > kChunkOverlap ? e - kChunkOverlap : e;
  }
  return out;
}

PreparedDocument prepare_document(const DocumentInput& doc) {
  // The callback never asks to stop, so the optional always holds a value and may be dereferenced.
  return *prepare_document_unless(doc, [] { return false; });
}

// On a stop the part already prepared is thrown away, so a caller never gets a document with some
// of its chunks.
std::optional<PreparedDocument> prepare_document_unless(const DocumentInput& doc, const std::function<bool()>& stopped) {
  PreparedDocument out;
  out.workspace_id = doc.workspace_id;
  out.file_id = doc.file_id;
  out.name = doc.name;
  out.name_normalized = normalize_search_text(doc.name);
  // Works from the normalised name, so it has to follow the line above.
  out.name_forms = name_english_forms(out.name_normalized);
  // Made once per document; the full-text row of each of its chunks carries this same title.
  out.title = split_for_full_text(build_index_text(doc.name));
  for (const auto& page : doc.pages) {
    if (stopped()) return std::nullopt;
    for (auto& chunk : cut_into_chunks(page.text)) {
      if (stopped()) return std::nullopt;
      // Built before the chunk's text is moved away on the next line.
      std::string body = split_for_full_text(build_body_text(chunk));
      out.chunks.push_back({page.page, std::move(chunk), std::move(body)});
    }
  }
  return out;
}

// Passes an empty check, so no document is skipped and the per-document answers carry no news.
SearchResult<void> index_prepared_documents(SearchIndex& index, std::span<const PreparedDocument* const> docs) {
  auto r = index_prepared_documents_checked(index, docs, {});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// After BEGIN, failures are gathered in `result` instead of returning at once, so that they all
// reach the single rollback at the end.
SearchResult<std::vector<bool>> index_prepared_documents_checked(SearchIndex& index,
                                                                 std::span<const PreparedDocument* const> docs,
                                                                 const WriteCheck& check,
                                                                 const WriteDone& done, BatchTimes* times) {
  std::lock_guard guard(index.lock());
  // Set once the lock is held, so waiting for it is not counted; waiting for SQLite's write lock
  // in BEGIN falls under rows_us.
  auto mark = std::chrono::steady_clock::now();
  // Adds the time since the last mark to one field and moves the mark, so the three phases neither
  // overlap nor leave gaps.
  auto add_since_mark = [&](uint64_t BatchTimes::*field) {
    const auto now = std::chrono::steady_clock::now();
    if (times)
      times->*field += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - mark).count());
    mark = now;
  };
  sqlite3* db = index.db();
  // A failed BEGIN has opened no transaction, so there is nothing to roll back here.
  if (auto r = exec_sql(db, "BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
  std::vector<bool> written(docs.size(), false);
  auto statements = BatchStatements::prepare(db);
  SearchResult<void> result;
  if (!statements) result = std::unexpected(statements.error());
  PendingFullText fts;
  for (size_t i = 0; result && i < docs.size(); ++i) {
    if (check) {
      auto keep = check(db, i);
      if (!keep) {
        result = std::unexpected(std::move(keep.error()));
        break;
      }
      if (!*keep) {
        // A document left out is still reported, so the caller can record that too in this
        // transaction.
        if (done) result = done(db, i, false);
        if (!result) break;
        continue;
      }
    }
    result = write_document_rows(db, *statements, *docs[i], fts);
    if (!result) break;
    // Only provisional: the vector reaches the caller only after the commit has succeeded.
    written[i] = true;
    if (done) result = done(db, i, true);
    if (!result) break;
  }
  add_since_mark(&BatchTimes::rows_us);
  // Runs after the loop, when it is known which chunks a later copy of a document in the batch has
  // replaced.
  if (result) result = write_full_text(db, fts);
  add_since_mark(&BatchTimes::full_text_us);
  if (result) result = exec_sql(db, "COMMIT");
  add_since_mark(&BatchTimes::commit_us);
  // Also covers a failed COMMIT, which can leave the transaction open.
  if (!result) {
    rollback_if_open(db);
    return std::unexpected(std::move(result.error()));
  }
  return written;
}

SearchResult<void> index_document(SearchIndex& index, const DocumentInput& doc) {
  // Prepared before the index lock is taken, and kept in a local that outlives the write, which
  // borrows its strings.
  const PreparedDocument prepared = prepare_document(doc);
  const PreparedDocument* one[] = {&prepared};
  return index_prepared_documents(index, one);
}

SearchResult<void> delete_document_rows(sqlite3* db, std::string_view workspace_id, std::string_view file_id) {
  // The order matters: the full-text delete finds its rowids through search_chunks, so it must run
  // before the chunks are deleted.
  static constexpr const char* kStatements[] = {
      "DELETE FROM search_fts WHERE rowid IN (SELECT chunk_id FROM search_chunks WHERE workspace_id = ?1 AND file_id = ?2);",
      "DELETE FROM search_chunks WHERE workspace_id = ?1 AND file_id = ?2;",
      "DELETE FROM search_docs WHERE workspace_id = ?1 AND file_id = ?2;",
  };
  for (const char* sql : kStatements) {
    auto st = Stmt::prepare(db, sql);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind_text(1, workspace_id); !r) return r;
    if (auto r = st->bind_text(2, file_id); !r) return r;
    if (auto r = st->run(); !r) return r;
  }
  return {};
}

SearchResult<void> begin_removal_list(sqlite3* db) {
  // A temporary table lasts as long as the connection, so it may exist already and hold ids from
  // earlier use; hence the delete that follows. The primary key admits each file id once.
  if (auto r = exec_sql(db, "CREATE TEMP TABLE IF NOT EXISTS search_removal_list(file_id TEXT PRIMARY KEY) WITHOUT ROWID");
      !r)
    return r;
  return exec_sql(db, "DELETE FROM temp.search_removal_list");
}

SearchResult<int64_t> delete_listed_documents(sqlite3* db, std::string_view workspace_id) {
  // Full-text rows go first, since they are found by joining the list to search_chunks;
  // search_docs goes last, since its count is the answer.
  static constexpr const char* kStatements[] = {
      "DELETE FROM search_fts WHERE rowid IN (SELECT c.chunk_id FROM temp.search_removal_list l "
      "JOIN search_chunks c ON c.workspace_id = ?1 AND c.file_id = l.file_id);",
      "DELETE FROM search_chunks WHERE workspace_id = ?1 AND file_id IN (SELECT file_id FROM temp.search_removal_list);",
      "DELETE FROM search_docs WHERE workspace_id = ?1 AND file_id IN (SELECT file_id FROM temp.search_removal_list);",
  };
  int64_t documents = 0;
  for (const char* sql : kStatements) {
    auto st = Stmt::prepare(db, sql);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind_text(1, workspace_id); !r) return std::unexpected(r.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    // Overwritten on each pass, so the search_docs count remains. Two listed documents with five
    // chunks leave 5 after the second statement and 2 after the third; a listed id with no
    // document row adds nothing.
    documents = sqlite3_changes64(db);
  }
  if (auto r = exec_sql(db, "DELETE FROM temp.search_removal_list"); !r) return std::unexpected(r.error());
  return documents;
}

SearchResult<void> remove_document(SearchIndex& index, std::string_view workspace_id, std::string_view file_id) {
  std::lock_guard guard(index.lock());
  sqlite3* db = index.db();
  if (auto r = exec_sql(db, "BEGIN IMMEDIATE"); !r) return r;
  SearchResult<void> result = delete_document_rows(db, workspace_id, file_id);
  // Reached only when all three deletes succeeded; otherwise the rollback below restores the
  // document whole.
  if (result) result = exec_sql(db, "COMMIT");
  if (!result) rollback_if_open(db);
  return result;
}

SearchResult<RebuildStats> rebuild_fts_from_chunks(sqlite3* db, const std::function<bool()>& stopped) {
  const auto start = std::chrono::steady_clock::now();
  {
    // Checked before anything is deleted: the reading query below is an inner join and would
    // silently pass over a chunk without a document, losing its full-text row.
    auto st = Stmt::prepare(db,
                            "SELECT EXISTS(SELECT 1 FROM search_chunks c LEFT JOIN search_docs d "
                            "ON d.workspace_id = c.workspace_id AND d.file_id = c.file_id WHERE d.file_id IS NULL)");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      auto orphan = st->boolean(0);
      if (!orphan) return std::unexpected(orphan.error());
      if (*orphan) return std::unexpected(internal_error(std::string(kMsgChunkWithoutDocument)));
    }
  }
  if (auto r = exec_sql(db, "DELETE FROM search_fts"); !r) return std::unexpected(r.error());
  // Reads search_chunks and search_docs while the loop inserts into search_fts, so the inserts do
  // not disturb the rows being read.
  auto read = Stmt::prepare(db,
                            "SELECT c.chunk_id,d.name,c.content FROM search_chunks c JOIN search_docs d "
                            "ON d.workspace_id = c.workspace_id AND d.file_id = c.file_id ORDER BY c.chunk_id");
  if (!read) return std::unexpected(read.error());
  auto insert = Stmt::prepare(db, "INSERT INTO search_fts(rowid,title,body) VALUES(?1,?2,?3)");
  if (!insert) return std::unexpected(insert.error());
  RebuildStats stats;
  std::string last_name, title;
  bool have_title = false;
  for (;;) {
    // Asked before every chunk. Stopping here leaves search_fts partly filled, which is why the
    // caller must roll back.
    if (stopped && stopped()) return std::unexpected(SearchError{SearchError::Kind::Stopped, {}});
    auto row = read->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = read->int64(0);
    if (!id) return std::unexpected(id.error());
    auto name = read->text_view(1);
    if (!name) return std::unexpected(name.error());
    // Neighbouring chunks mostly share a name, so the title is worked out again only when the name
    // changes. have_title covers the first row, whose name could be empty and so equal the initial
    // last_name.
    if (!have_title || *name != last_name) {
      // Copied, because the comparison is made again after the next step, when the view into this
      // row no longer holds.
      last_name = std::string(*name);
      title = split_for_full_text(build_index_text(last_name));
      have_title = true;
    }
    auto content = read->text_view(2);
    if (!content) return std::unexpected(content.error());
    const std::string body = split_for_full_text(build_body_text(*content));
    if (auto r = insert->reset(); !r) return std::unexpected(r.error());
    if (auto r = insert->bind_int64(1, *id); !r) return std::unexpected(r.error());
    if (auto r = insert->bind_text(2, title); !r) return std::unexpected(r.error());
    if (auto r = insert->bind_text(3, body); !r) return std::unexpected(r.error());
    if (auto r = insert->run(); !r) return std::unexpected(r.error());
    ++stats.chunks;
  }
  stats.elapsed_ms = elapsed_ms_since(start);
  return stats;
}

SearchResult<RebuildStats> rebuild_keyword_index(SearchIndex& index, const std::function<bool()>& stopped) {
  // Taken before the lock, so the time reported includes waiting for it; it replaces the shorter
  // figure set by rebuild_fts_from_chunks.
  const auto start = std::chrono::steady_clock::now();
  std::lock_guard guard(index.lock());
  sqlite3* db = index.db();
  // The write lock is taken before the first read. A transaction that read
  // first cannot take it later while the core's connection is writing (SQLite
  // answers "database is locked" at once instead of waiting), and the indexing
  // workers write all the time.
  if (auto r = exec_sql(db, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  auto work = [&]() -> SearchResult<RebuildStats> {
    auto stats = rebuild_fts_from_chunks(db, stopped);
    if (!stats) return stats;
    // Written in the same transaction as the rows, so the recorded format can never run ahead of
    // the index's contents.
    if (auto r = write_search_format_version(db); !r) return std::unexpected(r.error());
    if (auto r = exec_sql(db, "COMMIT"); !r) return std::unexpected(r.error());
    return stats;
  };
  auto stats = work();
  if (!stats) {
    rollback_if_open(db);
    return stats;
  }
  stats->elapsed_ms = elapsed_ms_since(start);
  return stats;
}

// An unknown document gives an empty list. Neighbouring chunks cut from one long page repeat up to
// kChunkOverlap characters, so simply joining the contents would double that text.
SearchResult<std::vector<StoredChunk>> read_document_pages(SearchIndex& index, std::string_view workspace_id,
                                                           std::string_view file_id) {
  std::lock_guard guard(index.lock());
  auto st = Stmt::prepare(index.db(),
                          "SELECT page, content FROM search_chunks WHERE workspace_id=?1 AND file_id=?2 ORDER BY chunk_id");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, workspace_id); !r) return std::unexpected(r.error());
  if (auto r = st->bind_text(2, file_id); !r) return std::unexpected(r.error());
  std::vector<StoredChunk> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto page = st->u32(0);
    if (!page) return std::unexpected(page.error());
    // Taken as an owned string, since it has to outlive the next step.
    auto content = st->text(1);
    if (!content) return std::unexpected(content.error());
    out.push_back(StoredChunk{*page, std::move(*content)});
  }
  return out;
}

}  // namespace qv::search
