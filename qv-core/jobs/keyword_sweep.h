// The removal of keyword documents whose file is no longer in the library.
//
// A file's row is deleted (a rescan finds it gone, its source is removed) in
// one transaction on the library connection; its keyword document lives on
// the keyword index's connection and goes after that commit. A kill between
// the two, or a removal cut short by the stop, would leave documents that
// nothing reads again and that every search still reads and counts before it
// hides them. So the workers sweep the index: once at every start (the
// program's first turns), and whenever a removal asks for it. A sweep walks
// the documents in file order, in slices of about a tenth of a second, each
// its own transaction on the index's connection with the library let go
// between them, and drops every document whose file row is deleted or gone
// (a mail part's document belongs to its mail target and stays).
// Thread-safe: one worker sweeps at a time, the others go on with jobs.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "qv-core/core/core.h"
#include "qv-core/db/db.h"

namespace qv {

// Asks the workers for a sweep and wakes one.
void ask_keyword_sweep(CoreState& core);

// Runs one slice of an asked sweep unless another worker runs one; true when
// more is left to sweep (asked again meanwhile, or the walk not yet at its end).
bool sweep_keyword_slice(CoreState& core);

// Removes the keyword documents of the given files, many to a transaction and
// each transaction short, with the index's lock let go between them; the
// documents of files whose row is live again are kept. Stops at the stop.
// What is left (a failure, the stop) is swept at the next start.
void remove_keyword_documents(CoreState& core, std::span<const std::string> file_ids);

// ---- a removed source's documents and vectors ----
//
// Removing a source marks its file rows deleted in one transaction; their
// keyword documents and vectors then go here, keyed by the source rather
// than by a walk of the whole index: its file rows in row order, a batch of
// them a transaction on the index's connection under its lock and the
// library's, each batch's rows deleted set-wise, the batch sized to about a
// tenth of a second so the page and the other writers wait no longer than
// that. What a stop leaves is owed under a mark committed with the removal,
// and the next start finishes it.

// Writes the mark that owes the source's documents and vectors, in the
// caller's transaction (the removal's own).
DbResult<void> owe_source_removal(Db& db, std::string_view source_id);

// Removes the documents and vectors of the removed source's files, batch
// after batch until none is left (then the mark goes), the stop, or a
// failure (the mark stays for the next start). Blocks: run on a thread.
void remove_source_documents(CoreState& core, const std::string& source_id);

// Starts `remove_source_documents` on a thread of its own ("qv-source-purge"),
// which keeps the core while it runs, or runs it here when no thread can be had.
void start_source_removal(const std::shared_ptr<CoreState>& core, const std::string& source_id);

// At a worker's turn, once a start: starts the removals a stop left owed.
void finish_owed_source_removals(const std::shared_ptr<CoreState>& core);

}  // namespace qv
