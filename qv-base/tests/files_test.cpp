// No-replace renames of files and folders, through the system's own rename and
// through the fallback used where a file system refuses it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qv-base/files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct Scratch {
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "qv-base-files-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// What a path holds: "" when absent, a file's text, or "dir:" and the text of
// the folder's "f" file.
std::string held(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (!fs::exists(st)) return "";
  const bool dir = fs::is_directory(st);
  const fs::path file = dir ? p / "f" : p;
  std::ostringstream ss;
  if (fs::exists(file)) ss << std::ifstream(file, std::ios::binary).rdbuf();
  return (dir ? "dir:" : "") + ss.str();
}

enum class Kind { None, File, EmptyDir, FullDir };

void make(const fs::path& p, Kind k, const std::string& text) {
  switch (k) {
    case Kind::None: break;
    case Kind::File: write_text(p, text); break;
    case Kind::EmptyDir: fs::create_directory(p); break;
    case Kind::FullDir:
      fs::create_directory(p);
      write_text(p / "f", text);
      break;
  }
}

struct Case {
  const char* name;
  Kind source;
  Kind target;
  int error;  // 0 for success; EEXIST or ENOTEMPTY both mean "taken" for a folder
  const char* source_after;
  const char* target_after;
};

const Case kCases[] = {
    {"file to a free name", Kind::File, Kind::None, 0, "", "new"},
    {"file to a taken name", Kind::File, Kind::File, EEXIST, "new", "old"},
    {"file over an empty folder", Kind::File, Kind::EmptyDir, EEXIST, "new", "dir:"},
    {"folder to a free name", Kind::FullDir, Kind::None, 0, "", "dir:new"},
    {"folder over an empty folder", Kind::FullDir, Kind::EmptyDir, EEXIST, "dir:new", "dir:"},
    {"folder over a full folder", Kind::FullDir, Kind::FullDir, EEXIST, "dir:new", "dir:old"},
    {"folder over a file", Kind::FullDir, Kind::File, EEXIST, "dir:new", "old"},
    {"missing source", Kind::None, Kind::None, ENOENT, "", ""},
};

TEST(NoReplaceRename, FilesAndFoldersMoveOnlyToAFreeName) {
  for (const bool fallback : {false, true}) {
    for (const Case& c : kCases) {
      Scratch dir;
      const fs::path from = dir.path / "staged";
      const fs::path to = dir.path / "sub" / "final";
      fs::create_directories(to.parent_path());
      make(from, c.source, "new");
      make(to, c.target, "old");
      int err = 0;
      if (fallback) {
        auto r = rename_no_replace_fallback(from, to);
        err = r ? 0 : r.error().value();
      } else {
        err = rename_no_replace(from, to);
      }
      if (err == ENOTEMPTY) err = EEXIST;
      const std::string label = std::string(c.name) + (fallback ? " (fallback)" : "");
      EXPECT_EQ(err, c.error) << label;
      EXPECT_EQ(held(from), c.source_after) << label;
      EXPECT_EQ(held(to), c.target_after) << label;
      // Nothing but the target is left beside it: no reservation, no link.
      std::size_t entries = 0;
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(to.parent_path())) ++entries;
      EXPECT_EQ(entries, c.target_after[0] ? 1u : 0u) << label;
    }
  }
}

}  // namespace
}  // namespace qv
