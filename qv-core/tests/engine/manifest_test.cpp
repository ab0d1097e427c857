// The compiled-in component list, its reading into download items, and the
// verification of component files made by the test.
#include "qv-core/engine/manifest.h"

#include <gtest/gtest.h>

#include <fstream>

#include "qv-core/platform/platform_spawn.h"
#include "qv-core/tests/db/db_test_support.h"

namespace qv::testing {
namespace {

// What this build installs and shows is the kit it assembles beside the
// program: the engine's recognition models, each with its size and digest.
TEST(EngineManifest, TheShippedListIsTheKitsModelsWithTheirSizesAndDigests) {
  const EnginePaths p = engine_paths("/data", "/prog");
  auto items = engine_download_items(p);
  ASSERT_TRUE(items);
  ASSERT_FALSE(items->empty());
  const std::filesystem::path models =
      std::filesystem::path(QV_SOURCE_DIR) / "engine" / "node_modules" / "@gutenye" / "ocr-models" / "assets";
  uint64_t total = 0;
  for (const auto& it : *items) {
    EXPECT_EQ(it.dest.parent_path(), std::filesystem::path("/data/engine/models/ocr")) << it.dest;
    EXPECT_EQ(it.bytes, std::filesystem::file_size(models / it.dest.filename())) << it.dest;
    EXPECT_EQ(it.sha256.size(), 64u) << it.dest;
    EXPECT_FALSE(it.is_runtime || it.is_wheel) << it.dest;
    total += it.bytes;
  }
  EXPECT_EQ(engine_download_size_mb(p), total / 1000000);
  EXPECT_LT(total, 100'000'000u);
  // No addresses: this build installs the engine from a kit only.
  EXPECT_FALSE(has_download_source(*items));
  items->back().url = "https://example.invalid/m";
  EXPECT_TRUE(has_download_source(*items));
}

TEST(EngineManifest, OddDocumentsReadWithDefaultsAndDamagedOnesAreRefused) {
  const EnginePaths p = engine_paths("/d", "/prog");
  auto odd = engine_download_items(
      p, R"({"python":{"filename":"rt.zip","bytes":-4,"url":7},"wheels":{},"model":{"files":[{"filename":"m","bytes":3,"sha256":"ab","url":"https://x/m"}]}})");
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 2u);
  EXPECT_EQ((*odd)[0].bytes, 0u);
  EXPECT_EQ((*odd)[0].url, "");
  EXPECT_EQ((*odd)[1].url, "https://x/m");
  EXPECT_EQ((*odd)[1].sha256, "ab");
  EXPECT_FALSE((*odd)[1].is_wheel || (*odd)[1].is_runtime);
  auto bare = engine_download_items(p, "{}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->size(), 1u) << "the runtime item is always there";

  auto damaged = engine_download_items(p, "{not json");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code, "E_INTERNAL");
  EXPECT_EQ(damaged.error().key, "err.ai.engineManifestDamaged");
  EXPECT_TRUE(damaged.error().msg.starts_with("引擎清单损坏："));
  EXPECT_EQ(engine_download_size_mb(p, "{not json"), 700u);
}

// The kit form: each file at its own path under the engine folder, no runtime
// archive; a path that would leave the folder damages the document.
TEST(EngineManifest, KitFilesLandAtTheirPathsInsideTheEngineFolder) {
  const EnginePaths p = engine_paths("/d", "/prog");
  auto items = engine_download_items(
      p, R"({"files":[{"path":"models/ocr/det.onnx","bytes":5,"sha256":"aa","url":""},{"path":"a\\b.txt","bytes":1}]})");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].dest, std::filesystem::path("/d/engine/models/ocr/det.onnx"));
  EXPECT_EQ((*items)[0].bytes, 5u);
  EXPECT_EQ((*items)[1].dest, std::filesystem::path("/d/engine/a/b.txt"));
  EXPECT_FALSE((*items)[0].is_runtime || (*items)[0].is_wheel);
  for (const char* bad : {"../x", "/etc/x", "models/../../x", "", "."}) {
    const std::string doc = std::string(R"({"files":[{"path":")") + bad + R"(","bytes":1}]})";
    auto r = engine_download_items(p, doc);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().key, "err.ai.engineManifestDamaged");
  }
}

TEST(EngineManifest, AComponentFileMustHaveItsExactSizeAndDigest) {
  ScratchDir dir;
  const auto f = dir.path() / "c.bin";
  std::ofstream(f, std::ios::binary) << "abc";
  std::filesystem::create_directories(dir.path() / "folder");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    const char* name;
    std::filesystem::path path;
    uint64_t bytes;
    std::string sha;
    bool ok;
  } cases[] = {
      {"exact", f, 3, abc, true},
      {"size differs", f, 4, abc, false},
      {"digest differs", f, 3, std::string(64, '0'), false},
      {"upper-case digest", f, 3, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", false},
      {"a folder", dir.path() / "folder", 0, abc, false},
      {"missing", dir.path() / "none", 3, abc, false},
  };
  for (const auto& c : cases) {
    DownloadItem it;
    it.bytes = c.bytes;
    it.sha256 = c.sha;
    EXPECT_EQ(verify_component_file(it, c.path), c.ok) << c.name;
  }
  // Larger than one read piece: hashed piece by piece to the same digest.
  const auto big = dir.path() / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    for (uint32_t i = 0; i < (1u << 20) + 5; ++i) out.put(static_cast<char>(i * 7));
  }
  auto sum = spawn_capture({"/usr/bin/sha256sum", big.string()}, std::chrono::seconds(30), 4096);
  ASSERT_TRUE(sum);
  DownloadItem it;
  it.bytes = (1u << 20) + 5;
  it.sha256 = sum->substr(0, 64);
  EXPECT_TRUE(verify_component_file(it, big));
  it.bytes -= 1;
  EXPECT_FALSE(verify_component_file(it, big));
}

}  // namespace
}  // namespace qv::testing
