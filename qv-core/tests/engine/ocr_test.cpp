// OCR of a file through the scripted peer: the checks before any request, the
// pixel budget over pages, replies without pixels or text, the engine's
// per-page time-out in the system's words, and the close between pages.
#include "qv-core/engine/ocr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "qv-core/tests/engine/engine_fixture.h"
#include "qv-core/tests/platform/held_drive.h"

namespace qv::testing {
namespace {

// Runs OCR readings against a scripted engine and compares whole outcomes as strings. A test
// creates a file of a chosen size, scripts the replies with pages_answer, calls ocr_file, then
// checks the flattened answer and the requests that calls() reports. The tests share one core and
// one call log, so the script has to be set before a reading starts, and the log speaks for the
// readings since the last reset.
class OcrTest : public EngineTest {
 protected:
  // The size is part of the name, so files of different sizes sit side by side in one folder,
  // while asking for the same size again rewrites the same file.
  std::string file_of_size(uint64_t size) {
    auto p = dir.path() / ("scan-" + std::to_string(size) + ".pdf");
    write(p, "");
    std::filesystem::resize_file(p, size);  // sparse: no 64 MiB written
    return p.string();
  }
  // Wraps a bare result in a success envelope. $ID goes into the script as literal text.
  static std::string reply(const std::string& result) {
    return R"({"id":"$ID","ok":true,"result":)" + result + "}";
  }
  // Scripts one action per entry. The tests also rely on the last entry answering again when more
  // pages are read than were scripted: one entry with two pages gives "1:a;2:a;".
  void pages_answer(const std::vector<std::string>& results) {
    Json actions = Json::array();
    for (const auto& r : results) {
      Json lines = Json::array();
      // An entry that already begins with an id is a complete reply line, which is how error
      // replies are scripted; anything else is taken as a result and wrapped.
      lines.push(Json(r.starts_with("{\"id\"") ? r : reply(r)));
      actions.push(Json::object({{"lines", std::move(lines)}}));
    }
    // The old process and its log go before the new script is written, so that later counts start
    // from zero. Removing a log that does not exist is not an error.
    reset_engine_process(*core);
    std::filesystem::remove(paths.models_dir / "calls.log");
    scenario(json_write(Json::object({{"methods", Json::object({{"ocr", std::move(actions)}})}})));
  }
  // An error becomes its full JSON, so code, key, message and arguments are compared together. A
  // page without text still shows, as in "2:;".
  static std::string outcome(const Answer<std::vector<OcrPage>>& a) {
    if (!a) return json_write(a.error().to_json());
    std::string s;
    for (const auto& p : *a) s += std::to_string(p.page) + ":" + p.text + ";";
    return s;
  }
};

TEST_F(OcrTest, ChecksBeforeAnyRequest) {
  const std::string small = file_of_size(10);
  std::filesystem::create_directories(dir.path() / "folder");
  struct Case {
    std::string path;
    uint32_t pages;
    std::string want;
  } cases[] = {
      {(dir.path() / "missing.pdf").string(), 1,
       R"({"args":{"e":"No such file or directory"},"code":"E_NOT_FOUND","key":"err.ai.ocrFileUnreadable","msg":"无法读取 OCR 文件：No such file or directory"})"},
      {(dir.path() / "folder").string(), 1,
       R"({"code":"E_BAD_REQUEST","key":"err.ai.ocrPathNotFile","msg":"OCR 路径不是普通文件"})"},
      {small, 51,
       R"({"args":{"ocr_max_pages":"50","pages":"51"},"code":"E_RESOURCE_LIMIT","key":"err.ai.ocrPageLimitExceeded","msg":"OCR 最多识别 50 页，当前文件有 51 页"})"},
      {file_of_size((64ull << 20) + 1), 1,
       R"({"args":{"mb":"64"},"code":"E_RESOURCE_LIMIT","key":"err.ai.ocrFileTooLarge","msg":"OCR 文件不能超过 64 MiB"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(ocr_file(*core, c.path, c.pages)), c.want) << c.path;
  // None of the four refusals above may even start the engine.
  EXPECT_TRUE(starts().empty());

  pages_answer({R"({"rendered_pixels":1,"text":"页"})"});
  // Exactly 64 MiB, 67108864 bytes, is accepted where one byte more was refused above. A page
  // count of 0 is read as one page.
  EXPECT_EQ(outcome(ocr_file(*core, file_of_size(64ull << 20), 0)), "1:页;");
  auto sent = calls();
  ASSERT_EQ(sent.size(), 1u);
  // The engine reads a copy in the folder its confinement leaves it, never
  // the person's own file; the copy is gone once the file is read.
  const std::string path = *sent[0].find("params")->find("path")->as_string();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), core->data_dir / "ocr-copy");
  EXPECT_EQ(std::filesystem::path(path).extension(), ".pdf");
  EXPECT_FALSE(std::filesystem::exists(path));
  // The whole parameter object is compared, so an added or renamed parameter fails here. The pixel
  // sum is 0 because no page came before this one.
  EXPECT_EQ(json_write(*sent[0].find("params")),
            R"({"lang":"zh_en","page":1,"path":")" + path + R"(","rendered_pixels":0,"time_budget_ms":60000})");
  // Fifty pages is still allowed. Pages 1 to 9 have one digit and pages 10 to 50, which are 41
  // pages, have two, hence the two products.
  EXPECT_EQ(outcome(ocr_file(*core, small, 50)).size(), std::string("1:页;").size() * 9 + std::string("10:页;").size() * 41);
}

TEST_F(OcrTest, PagesAreReadWithinThePixelBudget) {
  const std::string f = file_of_size(100);
  // The budget is inclusive: 24,000,000 twice makes 48,000,000 and passes, while 20,000,000 three
  // times makes 60,000,000 and fails the whole reading, dropping the text of pages 1 and 2. In the
  // overflow case 1 plus the largest 64-bit value would wrap to 0 and look within budget, so it
  // has an error key of its own.
  struct Case {
    const char* name;
    std::vector<std::string> results;
    uint32_t pages;
    std::string want;
  } cases[] = {
      {"three pages, sum sent along", {R"({"rendered_pixels":100,"text":"一"})", R"({"rendered_pixels":200})", R"({"rendered_pixels":0,"text":"三"})"}, 3,
       "1:一;2:;3:三;"},
      {"exactly 48,000,000", {R"({"rendered_pixels":24000000,"text":"a"})"}, 2, "1:a;2:a;"},
      {"over the budget at page 3", {R"({"rendered_pixels":20000000,"text":"a"})"}, 3,
       R"({"code":"E_RESOURCE_LIMIT","key":"err.ai.ocrPixelCountOverLimit","msg":"OCR 累计渲染像素超过限制"})"},
      {"sum overflows", {R"({"rendered_pixels":1})", R"({"rendered_pixels":18446744073709551615,"text":"a"})"}, 2,
       R"({"code":"E_RESOURCE_LIMIT","key":"err.ai.ocrPixelLimitExceeded","msg":"OCR 累计渲染像素超出限制"})"},
      {"pixels 1.5", {R"({"rendered_pixels":1.5,"text":"a"})"}, 1,
       R"({"code":"E_ENGINE","key":"err.ai.pagePixelsNotReturned","msg":"AI 引擎没有返回本页渲染像素"})"},
      {"pixels -1", {R"({"rendered_pixels":-1,"text":"a"})"}, 1,
       R"({"code":"E_ENGINE","key":"err.ai.pagePixelsNotReturned","msg":"AI 引擎没有返回本页渲染像素"})"},
      {"pixels absent", {R"({"text":"a"})"}, 1,
       R"({"code":"E_ENGINE","key":"err.ai.pagePixelsNotReturned","msg":"AI 引擎没有返回本页渲染像素"})"},
      {"page time-out in our words",
       {R"({"rendered_pixels":1})", R"({"rendered_pixels":1})", R"({"rendered_pixels":1})",
        R"({"id":"$ID","ok":false,"error":{"code":"E_RESOURCE_LIMIT","message":"OCR 耗时超过 60 秒"}})"},
       5, R"({"args":{"page":"4","secs":"60"},"code":"E_RESOURCE_LIMIT","key":"err.ai.ocrPageTimeout","msg":"第 4 页识别超过 60 秒"})"},
      {"an image refused by the engine from its header",
       {R"({"rendered_pixels":1})",
        R"({"id":"$ID","ok":false,"error":{"code":"E_RESOURCE_LIMIT","message":"OCR 累计渲染像素超过限制"}})"},
       2, R"({"code":"E_RESOURCE_LIMIT","key":"err.ai.ocrPixelCountOverLimit","msg":"OCR 累计渲染像素超过限制"})"},
      {"other engine errors pass unchanged",
       {R"({"id":"$ID","ok":false,"error":{"code":"E_RESOURCE_LIMIT","message":"too big"}})"}, 1,
       R"({"code":"E_RESOURCE_LIMIT","msg":"too big"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pages_answer(c.results);
    EXPECT_EQ(outcome(ocr_file(*core, f, c.pages)), c.want);
    // The count of active readings has to return to zero after failures as well as successes.
    EXPECT_EQ(core->engine.get().ocr_active.load(), 0);
  }
  pages_answer({R"({"rendered_pixels":100,"text":"一"})", R"({"rendered_pixels":200})", R"({"rendered_pixels":0})"});
  ASSERT_TRUE(ocr_file(*core, f, 3));
  auto sent = calls();
  ASSERT_EQ(sent.size(), 3u);
  // The third request carries the sum of the pages before it, 100 + 200 = 300.
  EXPECT_EQ(*sent[2].find("params")->find("rendered_pixels"), Json(300));
  EXPECT_EQ(*sent[2].find("params")->find("page"), Json(3));
}

TEST_F(OcrTest, TheCloseBetweenPagesStopsTheReading) {
  const std::string f = file_of_size(100);
  // Needed here for its reset of the process and the log; the script it writes is replaced below
  // before the reading starts.
  pages_answer({R"({"rendered_pixels":1,"text":"a"})"});
  // The first page's answer is held back; the close comes while it is read.
  scenario(R"({"methods":{"ocr":[{"delay_ms":500,"lines":["{\"id\":\"$ID\",\"ok\":true,\"result\":{\"rendered_pixels\":1}}"]}]}})");
  // The async policy forces a separate thread. A deferred call would not run until get(), and the
  // wait below would see no request.
  auto pending = std::async(std::launch::async, [&] { return ocr_file(*core, f, 5); });
  // Waits up to 60 seconds (6000 times 10 ms) for the first request, so that the stop lands during
  // page 1 and not before it.
  for (int i = 0; i < 6000 && calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  core->stop.store(true);
  EXPECT_EQ(outcome(pending.get()), R"({"code":"E_CANCELLED","key":"err.ai.appShuttingDown","msg":"软件正在关闭"})");
  // Pages 2 to 5 were never requested.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(OcrTest, AFileOnAnotherDriveReachesTheEngineOnlyAsACopyAndNotAtAllWhileItsDriveDoesNotAnswer) {
  // The engine reading a drive that stops answering would hold the worker and
  // every search for the page time-out; so it reads a copy made on the data
  // folder's drive through the bounded look, and none is made while the drive
  // does not answer.
  HeldDrive drive;
  if (drive.folder().empty()) GTEST_SKIP() << "no drive of its own to stand for a hung one";
  const std::filesystem::path scan = drive.folder() / "scan.png";
  write(scan, "png bytes");
  const std::filesystem::path copies = core->data_dir / "ocr-copy";
  struct Case {
    const char* name;
    bool held;
    std::string want;
  } cases[] = {
      {"the drive answers", false, "1:页;"},
      {"the drive does not answer", true,
       R"({"args":{"e":"文件所在的磁盘没有响应"},"code":"E_NOT_FOUND","key":"err.ai.ocrFileUnreadable","msg":"无法读取 OCR 文件：文件所在的磁盘没有响应"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pages_answer({R"({"rendered_pixels":1,"text":"页"})"});
    if (c.held) {
      ASSERT_TRUE(drive.hold());
    }
    EXPECT_EQ(outcome(ocr_file(*core, scan.string(), 1)), c.want);
    // Also runs in the round that did not hold the drive.
    drive.release();
    auto sent = calls();
    if (c.held) {
      // The refusal comes from the copying step, so no request reaches the engine.
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      const std::filesystem::path handed = *sent[0].find("params")->find("path")->as_string();
      EXPECT_EQ(handed.parent_path(), copies);
      EXPECT_EQ(handed.extension(), ".png") << "the engine tells the kind by it";
    }
    // The folder may be missing altogether, and is_empty throws on a missing path, so existence is
    // tested first.
    EXPECT_TRUE(!std::filesystem::exists(copies) || std::filesystem::is_empty(copies)) << "no copy outlives its reading";
    EXPECT_EQ(core->engine.get().ocr_active.load(), 0);
  }
}

}  // namespace
}  // namespace qv::testing
