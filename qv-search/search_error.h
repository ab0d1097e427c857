// The error value of the keyword index: one of three kinds, with a detail text
// for database and internal failures. The core turns it into its command error;
// inside the library every fallible operation returns std::expected<T, SearchError>.
// A plain value type, safe to copy between threads.
#pragma once

#include <string>

namespace qv::search {

struct SearchError {
  enum class Kind { Db, BadQuery, Internal };
  Kind kind;
  std::string detail;
};

}  // namespace qv::search
