// The safe file steps: moves and renames that never replace an existing file.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "qv-core/core/helpers.h"
#include "qv-core/tests/db/db_test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::slurp;
using testing::write_text;

// How one move meets its target, and what each name holds afterwards ("" = gone).
struct MoveCase {
  const char* name;
  bool source_exists;
  bool target_exists;
  int error;  // 0 for success
  const char* source_after;
  const char* target_after;
};

const MoveCase kMoveCases[] = {
    {"free target", true, false, 0, "", "new"},
    {"taken target", true, true, EEXIST, "new", "old"},
    {"missing source", false, false, ENOENT, "", ""},
};

std::string content_or_gone(const fs::path& p) { return fs::exists(p) ? slurp(p) : ""; }

TEST(NoReplaceRename, FallbackMovesOnlyToAFreeName) {
  for (const MoveCase& c : kMoveCases) {
    ScratchDir dir;
    const fs::path from = dir.path() / "a.part";
    const fs::path to = dir.path() / "sub" / "a.db";
    fs::create_directories(to.parent_path());
    if (c.source_exists) write_text(from, "new");
    if (c.target_exists) write_text(to, "old");
    auto r = rename_no_replace_fallback(from, to);
    EXPECT_EQ(r ? 0 : r.error().value(), c.error) << c.name;
    EXPECT_EQ(content_or_gone(from), c.source_after) << c.name;
    EXPECT_EQ(content_or_gone(to), c.target_after) << c.name;
    // No link or reservation is left behind beside the target.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(to.parent_path())) ++entries;
    EXPECT_EQ(entries, c.target_after[0] ? 1u : 0u) << c.name;
  }
}

TEST(NoReplaceRename, MovesAndCopiesNeverReplace) {
  for (const MoveCase& c : kMoveCases) {
    for (const bool copy : {false, true}) {
      ScratchDir dir;
      const fs::path from = dir.path() / "a.part";
      const fs::path to = dir.path() / "a.db";
      if (c.source_exists) write_text(from, "new");
      if (c.target_exists) write_text(to, "old");
      auto r = copy ? copy_file_durably(from, to) : move_file_no_replace(from, to);
      EXPECT_EQ(r.has_value(), c.error == 0) << c.name << copy;
      // A copy leaves its source; a move does not.
      const std::string source_after = copy && c.source_exists ? "new" : c.source_after;
      EXPECT_EQ(content_or_gone(from), source_after) << c.name << copy;
      EXPECT_EQ(content_or_gone(to), c.target_after) << c.name << copy;
    }
  }
}

}  // namespace
}  // namespace qv
