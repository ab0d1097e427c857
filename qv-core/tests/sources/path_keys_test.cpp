// Path keys and containment on real folders: keys resolve links and keep
// letter case, nesting is tested by whole components, and a file is inside its
// root only when it is not itself a link.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/sources/path_keys.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_text;

TEST(PathKeys, KeysResolveLinksKeepCaseAndDropTrailingSlashes) {
  ScratchDir dir;
  const std::string d = dir.path().string();
  fs::create_directories(dir.path() / "Docs");
  fs::create_directories(dir.path() / "docs");
  fs::create_directory_symlink(dir.path() / "Docs", dir.path() / "link");
  const std::string real = canonical_path_key(d + "/Docs");
  struct Case {
    std::string path, key;
  };
  const Case cases[] = {
      {d + "/Docs/", real},
      {d + "/Docs//", real},
      {d + "/link", real},
      {d + "/./Docs", real},
      {d + "/docs", canonical_path_key(d) + "/docs"},  // another folder
      {"/gone/Away/", "/gone/Away"},                   // kept as passed
      {"relative/x/", "relative/x"},                   // no absolute path is made
      {"///", ""},
      {std::string("/gone/\xff"), "/gone/\xEF\xBF\xBD"},
      {"/gone/a\\b", "/gone/a\\b"},  // a backslash is a name character
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_path_key(c.path), c.key) << c.path;
  EXPECT_NE(canonical_path_key(d + "/docs"), real);
}

TEST(PathKeys, StrictlyInsideByWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  const Case cases[] = {
      {"/qv-none/Data/Old", "/qv-none/Data", true},   {"/qv-none/Data", "/qv-none/Data", false},
      {"/qv-none/Database", "/qv-none/Data", false},  {"/qv-none/data/Old", "/qv-none/Data", false},
      {"/qv-none/Data/Old", "/qv-none/Data/", true},  {"/qv-none/Data", "/qv-none/Data/Old", false},
      {"/qv-none/x", "/", true},                      {"relative", "/", false},
      {"/qv-none/a\\b", "/qv-none/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_strictly_inside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST(PathKeys, InsideRootRefusesLinksAndTrustsWhatCannotBeResolved) {
  ScratchDir dir;
  const fs::path root = dir.path() / "src";
  fs::create_directories(root / "b");
  fs::create_directories(dir.path() / "srcx");
  write_text(root / "b" / "c.txt", "x");
  write_text(dir.path() / "srcx" / "d.txt", "x");
  write_text(dir.path() / "outside.txt", "x");
  fs::create_symlink(dir.path() / "outside.txt", root / "link.txt");
  fs::create_directory_symlink(dir.path(), root / "up");
  const std::optional<std::string> r = root.string();
  struct Case {
    fs::path path;
    std::optional<std::string> root;
    bool inside;
  };
  const Case cases[] = {
      {root / "b" / "c.txt", r, true},
      {root / "link.txt", r, false},                 // a link, wherever it points
      {root / "up" / "outside.txt", r, false},       // resolves outside
      {dir.path() / "srcx" / "d.txt", r, false},     // a sibling with the root as a prefix of its name
      {root / "gone" / "x.txt", r, true},            // cannot be resolved
      {dir.path() / "outside.txt", std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_inside_root(c.path.string(), c.root), c.inside) << c.path;
}

TEST(PathKeys, EnvironmentReferencesAndMountPointTexts) {
  ::setenv("QV_TEST_DRIVE", "G:", 1);
  ::unsetenv("QV_TEST_UNSET");
  struct Case {
    const char* in;
    const char* out;
  };
  const Case env[] = {{"%QV_TEST_DRIVE%\\Drive", "G:\\Drive"}, {"a%QV_TEST_UNSET%b", "a%QV_TEST_UNSET%b"},
                      {"%%", "%%"},                              {"50% off", "50% off"},
                      {"x%QV_TEST_DRIVE%y%z", "xG:y%z"}};
  for (const auto& c : env) EXPECT_EQ(expand_env_refs(c.in), c.out) << c.in;
  const Case mounts[] = {{" \"G:/Drive\" ", "g:\\drive\\"}, {"G", "g:\\"}, {"", "\\"}, {"\\", "\\"},
                         {"D:\\Drive\\", "d:\\drive\\"},     {"ÉTÉ", "été\\"}};
  for (const auto& c : mounts) EXPECT_EQ(normalize_mount_point(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv
