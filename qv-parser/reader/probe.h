// Test builds only: a marked document makes the reader run, in its confined
// state, the steps a document that took it over would, and hand back one line
// per step saying whether it was refused. The marked document is a text file
// starting with kProbeMark, then one step a line:
//   open PATH      read a file (the library, the credential store, its key)
//   write PATH     create a file
//   connect PORT   a TCP connection to 127.0.0.1
//   exec PATH      start a program
//   env            read the environment: the names it holds (refused when none)
// Each answer line reads "STEP: refused (REASON)" or "STEP: done".
#pragma once

#include <optional>
#include <string>

#include "qv-parser/parser.h"

namespace qv::parser {

inline constexpr std::string_view kProbeMark = "QV-READER-PROBE\n";

// The report when the file at `path` is marked, nothing otherwise.
std::optional<ParseResult<ParsedDocument>> probe_if_marked(const std::string& path);

}  // namespace qv::parser
