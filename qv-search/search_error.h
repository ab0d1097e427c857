// The error value of the keyword index: one of four kinds, with a detail text
// for database and internal failures. The core turns it into its command error;
// inside the library every fallible operation returns std::expected<T, SearchError>.
// A plain value type, safe to copy between threads.
#pragma once

#include <string>

namespace qv::search {

struct SearchError {
  // Stopped: the caller's stop ended the work before it wrote anything.
  enum class Kind { Db, BadQuery, Internal, Stopped };
  Kind kind;
  std::string detail;
};

}  // namespace qv::search
