// Writing documents into the keyword index and reading their stored text back.
// A document (a library file or a mail part) is one search_docs row, its page
// texts cut into overlapping chunks of at most 500 characters, and one
// full-text row per chunk. Indexing and removal are one BEGIN IMMEDIATE
// transaction each under the index lock, so a failure leaves the index as it
// was; the rebuild writes every full-text row again from the stored chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-search/search_index.h"

namespace qv::search {

// Longest chunk, in characters.
inline constexpr size_t kChunkChars = 500;
// A chunk ends early at a break character among its last this-many characters.
inline constexpr size_t kChunkBreakWindow = 50;
// Characters each chunk repeats from the end of the one before, so a phrase
// cut by a chunk border is still found whole in one of the two.
inline constexpr size_t kChunkOverlap = 50;

struct PageText {
  std::string text;
  uint32_t page = 0;
};

struct DocumentInput {
  std::string workspace_id;
  std::string file_id;
  std::string name;
  std::vector<PageText> pages;
};

struct StoredChunk {
  uint32_t page = 0;
  std::string content;
  friend bool operator==(const StoredChunk&, const StoredChunk&) = default;
};

// A document's rows made ready to write: the chunks cut and their text
// normalised and segmented. That is most of the work of indexing and needs
// no lock, so writers prepare side by side and hold the index only to write.
struct PreparedChunk {
  uint32_t page = 0;
  std::string content;  // the chunk as stored
  std::string body;     // its full-text form
};
struct PreparedDocument {
  std::string workspace_id;
  std::string file_id;
  std::string name;
  std::string name_normalized;
  std::string name_forms;
  std::string title;  // the name's full-text form
  std::vector<PreparedChunk> chunks;
};

// Replaces whatever the index held for the document with its name and pages.
SearchResult<void> index_document(SearchIndex& index, const DocumentInput& doc);
// The rows `index_document` writes, prepared without touching the index.
PreparedDocument prepare_document(const DocumentInput& doc);
// The same, asking `stopped` before each page and each piece of text: nothing
// once it answers true. A long document takes seconds to prepare, which the
// program's stop does not have.
std::optional<PreparedDocument> prepare_document_unless(const DocumentInput& doc, const std::function<bool()>& stopped);
// Replaces whatever the index held for each document, all in one transaction:
// every document is written or, on a failure, none is.
SearchResult<void> index_prepared_documents(SearchIndex& index, std::span<const PreparedDocument* const> docs);
// Asked inside the write transaction, before document `i` is written: false
// leaves what the index holds for it untouched. It may read other tables of
// the same database file on `db`, and what it reads cannot change before the commit.
using WriteCheck = std::function<SearchResult<bool>(sqlite3* db, size_t i)>;
// Told inside the write transaction, after document `i` was written or left
// out, so the caller's own rows of the same database file commit with it; a
// failure rolls the whole transaction back.
using WriteDone = std::function<SearchResult<void>(sqlite3* db, size_t i, bool written)>;
// Where one batch's write spent its time, in microseconds: the documents'
// rows (with the caller's own rows), the full-text rows, and the commit (with
// any checkpoint the commit runs).
struct BatchTimes {
  uint64_t rows_us = 0;
  uint64_t full_text_us = 0;
  uint64_t commit_us = 0;
};
// As above, each document written only when `check` (if any) agrees; per
// document, whether it was written. With `times`, adds the batch's times to it.
SearchResult<std::vector<bool>> index_prepared_documents_checked(SearchIndex& index,
                                                                 std::span<const PreparedDocument* const> docs,
                                                                 const WriteCheck& check,
                                                                 const WriteDone& done = {},
                                                                 BatchTimes* times = nullptr);
// Takes a document out of the index; an absent document is no error.
SearchResult<void> remove_document(SearchIndex& index, std::string_view workspace_id, std::string_view file_id);
// The document's full-text rows, chunks and row, inside the caller's transaction.
SearchResult<void> delete_document_rows(sqlite3* db, std::string_view workspace_id, std::string_view file_id);

// Many documents removed at once, set-wise: the caller lists their ids in the
// connection's own table `temp.search_removal_list` (file_id), made and
// emptied by `begin_removal_list`, inside its transaction, and
// `delete_listed_documents` deletes their full-text rows, chunks and rows in
// three statements, then empties the list; it answers how many documents went.
// Three statements for the whole list rather than three per document, and
// one commit: the full-text tables merge away deleted rows at commits, so
// fewer, larger commits rewrite their segments less often.
SearchResult<void> begin_removal_list(sqlite3* db);
SearchResult<int64_t> delete_listed_documents(sqlite3* db, std::string_view workspace_id);
// Writes every full-text row again from the stored chunks and records the
// current format; Internal when a chunk has no document row. Stopped, with
// the index as it was, once `stopped` says so before the end.
SearchResult<RebuildStats> rebuild_keyword_index(SearchIndex& index, const std::function<bool()>& stopped = {});
// The core of the rebuild, inside the caller's transaction; Stopped (the
// transaction to be rolled back) once `stopped` says so.
SearchResult<RebuildStats> rebuild_fts_from_chunks(sqlite3* db, const std::function<bool()>& stopped = {});
// The document's chunks in chunk order (page, text).
SearchResult<std::vector<StoredChunk>> read_document_pages(SearchIndex& index, std::string_view workspace_id,
                                                           std::string_view file_id);

// The chunks of one page text: none for a blank page, the whole text when it
// is short, else windows ending at a break character when one is near the end.
std::vector<std::string> cut_into_chunks(std::string_view page_text);

inline constexpr std::string_view kMsgChunkWithoutDocument = "段落缺少对应的文件标题，旧索引已保留，请先检查资料库";

}  // namespace qv::search
