// Lists in the form the program carries for the engine's files (paths with
// sizes and SHA-256), made from a test's stand-ins as they are now, so the
// start check trusts a stand-in package and stand-in models.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/tests/engine/sha_hex.h"

namespace qv::testing {

// The files under `base` named by `rels` (links followed).
inline std::string list_of(const std::filesystem::path& base, const std::vector<std::string>& rels) {
  JsonArray files;
  for (const std::string& rel : rels) {
    std::ifstream in(base / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    files.push_back(Json::object({{"path", Json(rel)},
                                  {"bytes", Json(static_cast<uint64_t>(s.str().size()))},
                                  {"sha256", Json(sha_hex(s.str()))}}));
  }
  return json_write(Json::object({{"files", Json(std::move(files))}}));
}

// Every file under `folder` of `base` (a package, or the models folder).
inline std::vector<std::string> files_under(const std::filesystem::path& base, const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(base / folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(base).generic_string());
  return out;
}

}  // namespace qv::testing
