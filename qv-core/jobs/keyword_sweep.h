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

#include <span>
#include <string>

#include "qv-core/core/core.h"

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

}  // namespace qv
