// Unpacking hostile and honest ZIP archives made by the test: entry names,
// links, the entry count and the size cap, and the components' layout.
#include "qv-core/engine/unpack.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/tests/platform/held_drive.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string content;
  bool symlink = false;
};

void make_zip(const fs::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (!e.name.empty() && (e.name.back() == '/')) {
      idx = zip_dir_add(z, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_RAW);
    } else {
      char* copy = static_cast<char*>(malloc(e.content.size() + 1));
      memcpy(copy, e.content.data(), e.content.size());
      zip_source_t* s = zip_source_buffer(z, copy, e.content.size(), 1);
      idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    if (e.symlink)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string outcome(const Answer<void>& a) { return a ? "ok" : json_write(a.error().to_json()); }

TEST(EngineUnpack, EntryNamesMustStayInsideTheDestination) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"../x", false}, {"a/../../x", false}, {"/x", false}, {"C:\\x", false}, {"c:x", false},
      {"\\\\s\\h\\x", false}, {"a\\..\\..\\x", false}, {std::string("a\0b", 3), false},
      {"a/../x", true}, {"./x", true}, {"a\\b", true}, {"dir/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_entry_components(c.name).has_value(), c.safe) << c.name;
  EXPECT_EQ(*safe_entry_components("a\\b/./c"), (std::vector<std::string>{"a", "b", "c"}));

  ScratchDir dir;
  for (const char* name : {"../x", "a/../../x", "/x", "C:\\x", "c:x", "\\\\s\\h\\x", "a\\..\\..\\x"}) {
    const fs::path zip = dir.path() / "bad.zip";
    make_zip(zip, {{"ok.txt", "fine"}, {name, "evil"}});
    auto r = extract_archive(zip, dir.path() / "out" / "deep");
    EXPECT_EQ(outcome(r), json_write(Json::object({{"args", Json::object({{"name", Json(name)}})},
                                                   {"code", Json("E_CORRUPT")},
                                                   {"key", Json("err.ai.archiveUnsafePathRejected")},
                                                   {"msg", Json(std::string("解压失败：压缩包里的路径不安全（") + name +
                                                                "），已拒绝")}})));
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "x"));
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
  }
  make_zip(dir.path() / "good.zip", {{"a/../x", "1"}, {"./y", "2"}, {"d\\e.txt", "3"}, {"empty/", ""}});
  ASSERT_EQ(outcome(extract_archive(dir.path() / "good.zip", dir.path() / "good")), "ok");
  EXPECT_EQ(read(dir.path() / "good" / "x"), "1");
  EXPECT_EQ(read(dir.path() / "good" / "y"), "2");
  EXPECT_EQ(read(dir.path() / "good" / "d" / "e.txt"), "3");
  EXPECT_TRUE(fs::is_directory(dir.path() / "good" / "empty"));
}

TEST(EngineUnpack, LinksCountsAndSizesAreBounded) {
  ScratchDir dir;
  const fs::path zip = dir.path() / "a.zip";
  make_zip(zip, {{"link", "/etc/passwd", true}});
  EXPECT_EQ(outcome(extract_archive(zip, dir.path() / "o1")),
            R"({"args":{"name":"link"},"code":"E_CORRUPT","key":"err.ai.archiveSymbolicLinkRejected","msg":"解压失败：压缩包里有符号链接（link），已拒绝"})");

  // The size cap, shortened: exactly at it passes; one byte over fails and the file being written goes.
  make_zip(zip, {{"a", std::string(60, 'a')}, {"b", std::string(40, 'b')}});
  EXPECT_EQ(outcome(extract_archive(zip, dir.path() / "exact", {50000, 100})), "ok");
  EXPECT_EQ(read(dir.path() / "exact" / "b").size(), 40u);
  EXPECT_EQ(outcome(extract_archive(zip, dir.path() / "over", {50000, 99})),
            R"({"args":{"mb":"0"},"code":"E_CORRUPT","key":"err.ai.extractedSizeLimitExceeded","msg":"解压失败：解开后超过 0 MiB 上限"})");
  EXPECT_TRUE(fs::exists(dir.path() / "over" / "a"));
  EXPECT_FALSE(fs::exists(dir.path() / "over" / "b"));

  // Entry count, shortened: the limit passes, one more is refused before anything is written.
  std::vector<Entry> many;
  for (int i = 0; i < 50; ++i) many.push_back({"d/" + std::to_string(i) + "/", ""});
  make_zip(zip, many);
  EXPECT_EQ(outcome(extract_archive(zip, dir.path() / "many", {50, 1000})), "ok");
  many.push_back({"one-more", "x"});
  make_zip(zip, many);
  EXPECT_EQ(outcome(extract_archive(zip, dir.path() / "toomany", {50, 1000})),
            R"({"args":{"count":"51","unzip_max_entries":"50"},"code":"E_CORRUPT","key":"err.ai.archiveEntryLimitExceeded","msg":"解压失败：压缩包有 51 项，超过上限 50"})");
  EXPECT_FALSE(fs::exists(dir.path() / "toomany"));
  EXPECT_EQ(UnpackLimits{}.max_entries, 50000u);
  EXPECT_EQ(UnpackLimits{}.max_bytes, 2147483648u);

  std::ofstream(dir.path() / "not.zip") << "not a zip";
  auto bad = extract_archive(dir.path() / "not.zip", dir.path() / "o2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().key, "err.ai.archiveExtractionFailed");
  EXPECT_EQ(bad.error().code, "E_CORRUPT");
  auto missing = extract_archive(dir.path() / "none.zip", dir.path() / "o3");
  EXPECT_EQ(outcome(missing), R"({"code":"E_IO","msg":"No such file or directory"})");
}

// PATH may name a folder on a share: the system's Node.js is found only
// through the drive gate, so a folder whose drive does not answer is passed
// over (here it holds a "node" that a direct look would take).
TEST(EngineUnpack, TheRuntimeIsFoundPastAPathFolderWhoseDriveDoesNotAnswer) {
  HeldDrive drive;
  if (drive.folder().empty()) GTEST_SKIP() << "no drive of its own to stand for a hung one (/dev/shm)";
  ScratchDir dir;
  const EnginePaths paths = engine_paths(dir.path(), dir.path() / "prog");
  const fs::path held_node = drive.folder() / "bin" / "node";
  fs::create_directories(held_node.parent_path());
  std::ofstream(held_node) << "#!/bin/sh\n";
  fs::permissions(held_node, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (held_node.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
  ASSERT_TRUE(drive.hold());
  const std::string got = outcome(unpack_engine_components(paths, {}));
  drive.release();
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(got, "ok");
  const fs::path target = fs::read_symlink(paths.root / "python" / "python.exe");
  EXPECT_NE(target, held_node);
  EXPECT_TRUE(target.filename() == "node" || target.filename() == "nodejs") << target;
}

TEST(EngineUnpack, ComponentsLandInThePythonFolderWithTheSearchPathFile) {
  ScratchDir dir;
  const EnginePaths paths = engine_paths(dir.path(), dir.path() / "prog");
  fs::create_directories(paths.root / "downloads");
  make_zip(paths.root / "downloads" / "rt.zip", {{"python.exe", "rt"}, {"python311._pth", "old"}});
  make_zip(paths.root / "downloads" / "w.whl", {{"pkg/__init__.py", "w"}});
  std::vector<DownloadItem> items(3);
  items[0].dest = paths.root / "downloads" / "rt.zip";
  items[0].is_runtime = true;
  items[1].dest = paths.root / "downloads" / "w.whl";
  items[1].is_wheel = true;
  items[2].dest = paths.models_dir / "embed" / "model.onnx";  // not an archive: never opened
  ASSERT_EQ(outcome(unpack_engine_components(paths, items)), "ok");
  // The archive's interpreter is replaced by a link to the system's Node.js.
  const fs::path entry = paths.root / "python" / "python.exe";
  ASSERT_TRUE(fs::is_symlink(entry));
  EXPECT_TRUE(fs::read_symlink(entry).filename() == "node" || fs::read_symlink(entry).filename() == "nodejs");
  EXPECT_EQ(::access(entry.c_str(), X_OK), 0);
  EXPECT_EQ(read(paths.root / "python" / "site-packages" / "pkg" / "__init__.py"), "w");
  // No candidate holds the package, so the fourth line names the program's engine folder.
  const fs::path pth = paths.root / "python" / "python311._pth";
  const std::string want =
      "python311.zip\r\n.\r\nsite-packages\r\n" + (dir.path() / "prog" / "engine").string() + "\r\nimport site\r\n";
  EXPECT_EQ(read(pth), want);

  // The wheel unpacked again over a link planted at the file's name: the link
  // is replaced by the file, the file it pointed at is left alone, no
  // temporary remains.
  const std::vector<DownloadItem> wheel_only{items[1]};
  std::ofstream(dir.path() / "elsewhere") << "keep";
  fs::remove(pth);
  fs::create_symlink(dir.path() / "elsewhere", pth);
  ASSERT_EQ(outcome(unpack_engine_components(paths, wheel_only)), "ok");
  EXPECT_FALSE(fs::is_symlink(pth));
  EXPECT_EQ(read(pth), want);
  EXPECT_EQ(read(dir.path() / "elsewhere"), "keep");
  EXPECT_FALSE(fs::exists(pth.string() + ".tmp"));

  // A python folder that cannot be written: the system's error, no key.
  fs::remove(pth);
  fs::create_directory(pth);
  std::ofstream(pth / "inside") << "x";
  EXPECT_EQ(outcome(unpack_engine_components(paths, wheel_only)), R"({"code":"E_IO","msg":"Is a directory"})");
}

}  // namespace
}  // namespace qv::testing
