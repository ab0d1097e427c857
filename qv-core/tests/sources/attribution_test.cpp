// Which watched source a changed path belongs to.
#include <gtest/gtest.h>

#include "qv-core/sources/attribution.h"

namespace qv {
namespace {

TEST(Attribution, ChangedPathsGoToTheInnermostSourceOrNone) {
  const WatchedList watched = {{"docs", path_compare_key("/d/Docs/")},
                               {"work", path_compare_key("/d/Docs/Work")},
                               {"git", path_compare_key("/d/Docs/.git")},
                               {"lower", path_compare_key("/d/docs")}};
  const std::vector<std::string> excluded = {path_compare_key("/d/Docs/qv-data"), path_compare_key("/d/Docs/Store/")};
  struct Case {
    const char* path;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"/d/Docs/a.txt", "docs"},
      {"/d/Docs", "docs"},                 // the folder itself
      {"/d/Docs/Work/a.txt", "work"},      // innermost wins
      {"/d/docs/A.TXT", "lower"},          // letter case names another folder here
      {"/d/DOCS/a.txt", std::nullopt},
      {"/d/Docs2/a.txt", std::nullopt},
      {"/d/Docs\\a.txt", std::nullopt},    // "\" is a name character, not a separator
      {"/d/Docs/.git/config", "git"},      // a hidden folder that is a source of its own
      {"/d/Docs/.cache/x.pdf", std::nullopt},
      {"/d/Docs/~$old/a.txt", std::nullopt},
      {"/d/Docs/qv-data/library.db", std::nullopt},  // the data folder inside a source
      {"/d/Docs/Store/copy.pdf", std::nullopt},
      {"/d/Docs/~$Budget.xlsx", std::nullopt},
      {"/d/Docs/.~lock.report.odt#", std::nullopt},
      {"/d/Docs/film.part", std::nullopt},
      {"/d/Docs/setup.crdownload", std::nullopt},
      {"/d/Docs/A.TMP", std::nullopt},
      {"/d/Docs/notes.swp", std::nullopt},
      {"/d/Docs/report.tmp.docx", "docs"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_for_changed_path(c.path, watched, excluded), c.source) << c.path;
}

TEST(Attribution, CompareKeysKeepCaseAndDropTrailingSlashes) {
  EXPECT_EQ(path_compare_key("/d/Docs///"), "/d/Docs");
  EXPECT_EQ(path_compare_key("///"), "");
  EXPECT_EQ(path_compare_key("/d/a\\b\\"), "/d/a\\b\\");
  EXPECT_EQ(path_compare_key(std::string("/d/\xff")), "/d/\xEF\xBF\xBD");
  // On equal keys the later source of the list wins.
  const WatchedList twins = {{"first", "/d/x"}, {"second", "/d/x"}};
  EXPECT_EQ(source_for_changed_path("/d/x/a.pdf", twins, {}), "second");
}

}  // namespace
}  // namespace qv
