// The full-text table's words split ahead of the keyword writer. The table
// splits what it is given with SQLite's "unicode61" tokenizer; a body is split
// here instead, where a document is prepared (a worker's thread), into exactly
// the words that tokenizer would give, and the writer's connection takes such a
// body apart at its spaces. The table's definition, what it stores and every
// query are as before: only who splits the text changes.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "qv-search/sql.h"

namespace qv::search {

// Opens a body already split into the full-text table's words, space-joined.
// A separator to "unicode61", so such a body gives the same words without the
// writer's splitting as well.
inline constexpr char kSplitBodyMark = '\x01';

// `text` as the words "unicode61" (default options) makes of it, behind
// kSplitBodyMark; `text` unchanged where a character's words cannot be written
// so (a character outside the Basic Multilingual Plane, bytes that are not
// UTF-8), for the tokenizer to split as always. Safe on any thread.
std::string split_for_full_text(std::string_view text);

// On this connection, the full-text table's "unicode61" takes a written body
// that split_for_full_text split apart at its spaces; all else, and every query,
// goes to SQLite's own "unicode61". Called before the connection first uses
// the table.
SearchResult<void> take_split_bodies(sqlite3* db);

}  // namespace qv::search
