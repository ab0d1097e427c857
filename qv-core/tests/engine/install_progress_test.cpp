// The installation's progress: stage texts, bytes capped at the total, and
// the state marked changed at most about three times a second.
#include "qv-core/engine/install_progress.h"

#include <gtest/gtest.h>

#include "qv-core/tests/engine/engine_fixture.h"

namespace qv::testing {
namespace {

TEST(EngineInstallStage, EachStageHasItsText) {
  struct Case {
    const char* id;
    const char* key;
    const char* text;
  } cases[] = {{"check", "msg.stage.check", "体检中"},
               {"usb", "msg.stage.usb", "从 U 盘复制中"},
               {"kit", "msg.stage.kit", "从离线组件复制中"},
               {"unpack", "msg.stage.unpack", "解压中"},
               {"download", "msg.stage.download", "下载中"},
               {"anything", "msg.stage.download", "下载中"}};
  for (const auto& c : cases) {
    auto t = install_stage_text(c.id);
    EXPECT_EQ(t.key, c.key);
    EXPECT_EQ(t.text, c.text);
    EXPECT_TRUE(t.args.empty());
  }
}

// An installation starts by copying from its first kit, named by where that
// kit lies, or by downloading when there is none.
TEST_F(EngineTest, AnInstallationStartsNamedByWhereItsComponentsComeFrom) {
  // The page names the stage by its id: a kit on a USB drive and the kit beside
  // the program each keep their own text.
  struct Case {
    std::vector<std::string> kits;
    const char* stage_id;
    const char* stage;
  } cases[] = {
      {{}, "download", "下载中"},
      {{(dir.path() / "usb" / "览匣离线组件" / "ai-engine").string()}, "usb", "从 U 盘复制中"},
      {{(program / "engine-kit").string()}, "kit", "从离线组件复制中"},
      {{(program / "engine-kit").string(), (dir.path() / "usb" / "览匣离线组件" / "ai-engine").string()},
       "kit",
       "从离线组件复制中"},
  };
  for (const auto& c : cases) {
    begin_install_progress(*core, c.kits, 500);
    const EngineInstallProgress p = engine_install_progress(*core);
    EXPECT_EQ(p.stage_id, c.stage_id) << c.stage;
    EXPECT_EQ(p.stage, c.stage);
    EXPECT_EQ(install_stage_text(p.stage_id).text, c.stage);
    EXPECT_EQ(p.done, 0u);
    EXPECT_EQ(p.total, 500u);
    EXPECT_TRUE(p.running);
  }
}

TEST_F(EngineTest, DownloadProgressIsCappedAndMarksTheStateAtMostEvery300Ms) {
  set_install_stage(*core, "usb");
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  core->state_changed.store(false);
  add_download_progress(*core, 90, 100, last);
  EXPECT_TRUE(core->state_changed.exchange(false));
  add_download_progress(*core, 20, 100, last);  // right after: no second mark
  EXPECT_FALSE(core->state_changed.load());
  auto p = engine_install_progress(*core);
  EXPECT_EQ(p.done, 100u);
  EXPECT_EQ(p.stage, "从 U 盘复制中");
  EXPECT_EQ(p.stage_id, "usb");
}

}  // namespace
}  // namespace qv::testing
