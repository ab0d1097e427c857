// The OCR and embed steps with the engine's calls injected: what a file ends
// as, the follow-ups, and the files the engine must never be handed.
#include "qv-core/core/settings.h"
#include "qv-core/tests/jobs/jobs_fixture.h"
#include "qv-core/tests/platform/held_drive.h"

namespace qv::testing {
namespace {

// Replaces the engine's calls with fixed answers, so the steps run without an engine. The answers
// read the fixture's members when called, which lets a test change the vector count between two
// jobs.
class IndexStepsTest : public JobsTest {
 protected:
  void SetUp() override {
    // The base set-up must come first: it makes the core, the library and the services that the
    // lines below use.
    JobsTest::SetUp();
    src = add_source(dir.path() / "docs");
    services->jobs.engine_installed = [](CoreState&) { return true; };
    services->jobs.ocr_file = [this](CoreState&, const std::string& path, uint32_t) -> Answer<std::vector<OcrPage>> {
      ocr_calls.push_back(path);
      return std::vector<OcrPage>{{1, "scanned receipt 收据"}, {2, ""}};
    };
    // Only reports a count and stores nothing; the step goes by that count, 3 making the file
    // "semantic" and 0 leaving it "keyword".
    services->jobs.embed_file = [this](CoreState&, const std::string&, const VectorCommitCheck&) -> Answer<uint64_t> {
      return vectors;
    };
  }
  std::string add_file(const std::string& name, std::string_view state) {
    return add_file_in(dir.path() / "docs", name, state);
  }
  // Puts a real file on disk and a row for it. The id comes from the name alone, so names must
  // differ within a test, and the row belongs to whatever `src` is at that moment.
  std::string add_file_in(const std::filesystem::path& folder, const std::string& name, std::string_view state) {
    put(folder / name, "img");
    const std::string id = "f-" + name;
    exec(db(),
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,needs_ocr,created_at,updated_at) "
         "VALUES(?1,'ws_personal',?2,?3,?4,'png',0,0,?5,1,1,1)",
         {id, src, (folder / name).string(), name, std::string(state)});
    return id;
  }
  std::string state(const std::string& id) {
    return scalar_text(db(), "SELECT state FROM file WHERE id=?1", {id}).value_or("<none>");
  }
  std::string src;
  std::vector<std::string> ocr_calls;
  uint64_t vectors = 3;
};

TEST_F(IndexStepsTest, OcrIndexesTheRecognisedPagesAndQueuesTheEmbedding) {
  const std::string id = add_file("scan.png", "needs_ocr");
  const std::string job = queue_job("ocr", id);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(job_status(job), "done");
  EXPECT_EQ(state(id), "keyword");
  EXPECT_EQ(search("receipt").size(), 1u);
  // The count is in characters, spaces included, not bytes: 7 + 1 + 7 + 1 + 2 = 18. The empty
  // second page adds nothing.
  EXPECT_EQ(core->log.entries().back().msg, (dir.path() / "docs" / "scan.png").string() + "：识别出 18 个字");
  // The embed follow-up then stores vectors and the file becomes "semantic".
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(state(id), "semantic");
}

TEST_F(IndexStepsTest, OcrAndEmbedLeaveFilesThatMovedOnAlone) {
  const std::string parsed = add_file("parsed.png", "keyword");
  const std::string ocr_job = queue_job("ocr", parsed);
  const std::string failed = add_file("failed.png", "failed");
  const std::string embed_job = queue_job("embed", failed);
  // Exactly two runs: neither job did work that queued a follow-up. The embed answer still stands
  // at 3 here, so a file that stays "failed" was not marked by it.
  EXPECT_EQ(drain(), 2);
  EXPECT_EQ(job_status(ocr_job), "done");
  EXPECT_EQ(job_status(embed_job), "done");
  EXPECT_TRUE(ocr_calls.empty());
  EXPECT_EQ(state(parsed), "keyword");
  EXPECT_EQ(state(failed), "failed");
  // An embedding that stores no vector leaves the file "keyword".
  vectors = 0;
  queue_job("embed", parsed);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(state(parsed), "keyword");
}

TEST_F(IndexStepsTest, AnImageTurnedLinkOutOfItsSourceIsNeverHandedToTheEngine) {
  const std::string id = add_file("link.png", "needs_ocr");
  put(dir.path() / "secret.png", "x");
  // Only the disk changes: the row still says an image waits for OCR, so the link has to be
  // noticed when the job runs.
  std::filesystem::remove(dir.path() / "docs" / "link.png");
  std::filesystem::create_symlink(dir.path() / "secret.png", dir.path() / "docs" / "link.png");
  const std::string job = queue_job("ocr", id);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_TRUE(ocr_calls.empty());
  EXPECT_EQ(job_status(job), "failed");
  EXPECT_EQ(scalar_text(db(), "SELECT state || ':' || err_code FROM file WHERE id=?1", {id}), "failed:E_LINK");
}

TEST_F(IndexStepsTest, WithoutAnEngineOcrFailsTheFileWithItsReason) {
  // This puts the real services back in place of the fixture's answers. It also drops the test's
  // clock, which is therefore set again.
  services->jobs = default_job_services();
  services->jobs.now = [this] { return clock; };
  const std::string id = add_file("scan.png", "needs_ocr");
  queue_job("ocr", id);
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(scalar_text(db(), "SELECT state || ':' || err_code || ':' || error_key FROM file WHERE id=?1", {id}),
            "failed:E_MODEL_MISSING:err.ai.engineNotInstalled");
}

TEST_F(IndexStepsTest, AnOcrWhoseDriveStopsAnsweringMidReadWaitsUncountedAndRunsWhenItAnswers) {
  HeldDrive drive;
  if (drive.folder().empty()) GTEST_SKIP() << "no drive of its own to stand for a hung one";
  // The new row must belong to a source on the held drive, so `src` is changed before the file is
  // added.
  src = add_source(drive.folder(), "held");
  const std::string id = add_file_in(drive.folder(), "scan.png", "needs_ocr");
  const std::string job = queue_job("ocr", id);
  // The drive stops answering while the file is being read for the engine.
  services->jobs.ocr_file = [&](CoreState&, const std::string& path, uint32_t) -> Answer<std::vector<OcrPage>> {
    ocr_calls.push_back(path);
    EXPECT_TRUE(drive.hold());
    // The code alone says "not found", which could fail the file for good; the job must wait
    // because the drive does not answer.
    return std::unexpected(api_error_no_key("E_NOT_FOUND", "无法读取 OCR 文件：文件所在的磁盘没有响应"));
  };
  const int64_t start = clock;
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(ocr_calls.size(), 1u);
  EXPECT_EQ(job_status(job), "queued");
  EXPECT_EQ(scalar_int(db(), "SELECT next_at FROM job WHERE id=?1", {job}), start + 10'000);
  EXPECT_EQ(scalar_int(db(), "SELECT attempts FROM job WHERE id=?1", {job}), 0) << "not counted as a try";
  // IFNULL is needed because joining NULL to a text gives NULL in SQL. The file still waits for
  // OCR, with no error noted.
  EXPECT_EQ(scalar_text(db(), "SELECT state || ':' || IFNULL(err_code,'') FROM file WHERE id=?1", {id}), "needs_ocr:");

  // The drive answers again: the file is read at the job's next turn.
  drive.release();
  // The earlier answer would hold the drive again, so it is replaced before the second turn.
  services->jobs.ocr_file = [this](CoreState&, const std::string& path, uint32_t) -> Answer<std::vector<OcrPage>> {
    ocr_calls.push_back(path);
    return std::vector<OcrPage>{{1, "scanned receipt 收据"}};
  };
  // Moves the clock exactly to the job's next_at.
  clock += 10'000;
  ASSERT_TRUE(run_one_job(core));
  EXPECT_EQ(job_status(job), "done");
  EXPECT_EQ(state(id), "keyword");
}

}  // namespace
}  // namespace qv::testing
