// Saved mail copies against a scripted mailbox and a real storage folder: the
// commands' argument checks, a copy from request to an opened original, the
// repair of a tampered copy, a retry that copies only what is missing, cancels,
// settling, and the rule that no row is left queued without its thread.

#include <atomic>
#include <fstream>
#include <thread>

#include "qv-core/mail/mail_b_copy.h"
#include "qv-core/mail/mail_b_copy_job.h"
#include "qv-core/sources/verified_copy.h"
#include "qv-core/state/threads.h"
#include "qv-core/tests/mail/mail_b_fixture.h"
#include "qv-core/tests/platform/held_drive.h"
#include "qv-mail/zone_mark.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a multipart mail with a plain body and one attachment, notes.txt. A saved copy of it
// therefore has three parts, in manifest order: 原邮件.eml, 摘要与正文.md and notes.txt. The id goes into
// the Message-ID, so a different id makes a different message for the same UID.
std::string message_with_attachment(std::string_view id, std::string_view attachment) {
  return std::string("From: Alice <alice@example.com>\r\nTo: me@example.com\r\nSubject: 季度报告\r\nMessage-ID: <") +
         std::string(id) +
         ">\r\nDate: Mon, 14 Dec 2026 08:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "请看附件里的报告\r\n--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n\r\n" +
         std::string(attachment) + "\r\n--b--\r\n";
}

// Gives each test one indexed mail, one local storage location and two hooks in place of the real
// mark writer and file opener. Commands start the copy on its own thread, which calls the hooks
// while the test body runs. A test has to wait for that thread before it reads the row or the
// folder as final.
class MailCopyTest : public MailBTest {
 protected:
  void SetUp() override {
    MailBTest::SetUp();
    // A job refuses an account whose status is still 'never' before it connects, so the account
    // has to count as checked.
    exec(db(), "UPDATE mail_account SET status='ok'");
    exec(db(), "INSERT INTO storage_location(id,workspace_id,kind,target,label,created_at) "
               "VALUES('loc1','ws_personal','local',?1,'loc1',1)",
         {location.path().string()});
    const std::string raw = message_with_attachment("r1@example.com", "第一季度数字");
    {
      // The mailbox is also used from copy threads, so its messages are changed under its lock.
      std::lock_guard g(box->mu);
      box->messages[5] = ScriptedMessage{raw, std::nullopt, 1, false};
    }
    // The index entry is made from the same bytes and the same UID 5 that the mailbox serves. If
    // the two differed, the job would refuse with a source mismatch.
    auto parsed = mail::parse_mail(raw, "me@example.com", 0);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(index(*parsed, 5));
    source_id = one_text("SELECT id FROM mail_b_source");
    auto& ix = mail_state(*core).index;
    // Stands in for the mark writer, with three behaviours: hang until released, refuse from a
    // chosen call on, or write the real mark. It runs off the test's thread, which is why the
    // flags it shares with the test are atomic.
    ix.write_zone_mark = [this](const fs::path& p) -> std::error_code {
      if (hold_mark.load()) {
        // A drive that stops answering under the mark's write.
        mark_held.store(true);
        // Gives up after 3000 waits of 10 ms, about 30 s, so a test that fails before releasing
        // the mark cannot hang the run.
        for (int i = 0; i < 3000 && !release_mark.load(); ++i) std::this_thread::sleep_for(10ms);
        mark_released.store(true);
      }
      // The counter moves only while a failure is armed, because the first condition
      // short-circuits. With mark_fails_after = 2 the calls see 0, 1 and 2: two marks are written
      // and the third is refused, as are later ones.
      if (mark_fails_after >= 0 && marks.fetch_add(1) >= mark_fails_after)
        return std::make_error_code(std::errc::operation_not_supported);
      return mail::write_zone_mark(p);
    };
    // Records the path instead of launching a program and reports success, so a test can tell
    // whether an open got as far as the opener.
    ix.open_copy = [this](const fs::path& p) -> std::expected<void, int> {
      std::lock_guard g(mu);
      opened.push_back(p.string());
      return {};
    };
  }
  // The hooks capture this fixture and the copies write into its scratch folder, so no copy thread
  // may outlive the test.
  void TearDown() override { EXPECT_TRUE(wait_for_on_demand_threads(30s)); }

  // Requests the copy and waits for its thread, so the row is settled when the id comes back. A
  // refused request fails the test and yields an empty id. Tests that need the copy still in
  // progress must call the command directly.
  std::string request() {
    auto r = call("mail.b_favorite", R"({"sourceId":")" + source_id + R"(","locationId":"loc1"})");
    EXPECT_TRUE(r) << json_write(r.error().to_json());
    EXPECT_TRUE(wait_for_on_demand_threads(30s));
    return r ? *r->find("id")->as_string() : "";
  }
  // The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  std::string copy_args(const std::string& id) { return R"({"copyId":")" + id + R"("})"; }
  // Joins status, progress and error into one string, with '-' for a NULL error: a finished copy
  // reads "complete|100|-".
  std::string row(const std::string& id) {
    return one_text("SELECT status||'|'||progress||'|'||COALESCE(error,'-') FROM mail_b_copy WHERE id=?1", {id});
  }
  // Parses the manifest stored in the row. One that cannot be parsed fails the test and comes back
  // empty, without parts to index.
  Manifest manifest(const std::string& id) {
    auto m = parse_copy_manifest(one_text("SELECT manifest FROM mail_b_copy WHERE id=?1", {id}));
    EXPECT_TRUE(m);
    return m.value_or(Manifest{});
  }

  ScratchDir location;
  std::string source_id;
  // Negative means that no mark is refused. It is a plain int, so set it only while no copy thread
  // is running.
  int mark_fails_after = -1;  // the mark fails from this call on
  std::atomic<int> marks{0};
  // A two-way handshake: the test sets hold_mark and release_mark, the hook answers with mark_held
  // and mark_released.
  std::atomic<bool> hold_mark{false}, mark_held{false}, release_mark{false}, mark_released{false};
};

// Holds the first part's mark, stops the core, and checks the row both during the hang and after
// the late answer. The row has to stay 'running' throughout, because that is what the recovery
// looks for.
TEST_F(MailCopyTest, AStopWhileTheLocationHangsEndsTheCopyAtOnceAndLeavesItsRowToTheRecovery) {
  // Set before the request, since the copy's thread may reach its first mark at any moment after
  // it.
  hold_mark.store(true);
  // Called directly, because request() would wait for the very thread that is being held here.
  auto r = call("mail.b_favorite", R"({"sourceId":")" + source_id + R"(","locationId":"loc1"})");
  ASSERT_TRUE(r) << json_write(r.error().to_json());
  const std::string id = *r->find("id")->as_string();
  for (int i = 0; i < 3000 && !mark_held.load(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(mark_held.load());

  // The copy's thread ends within the stop's bound while the drive still hangs.
  core->stop.store(true);
  // The drive hangs until released: only the stop can end the thread, and
  // the shutdown gives it up at this limit.
  EXPECT_TRUE(wait_for_on_demand_threads(kOnDemandDrainLimit)) << "the copy's thread waits for the drive";
  // Only the status is compared; the progress reached before the stop is left open.
  EXPECT_EQ(row(id).substr(0, 8), "running|");
  // A part's destination is recorded only after its mark is written, so the part held at its mark
  // has none yet.
  EXPECT_EQ(manifest(id).parts.front().dest_path, std::nullopt);

  // The drive answers again: the given-up step writes nothing more, and the
  // next start's recovery takes the copy up as interrupted.
  release_mark.store(true);
  // The hook sets mark_released just before it writes the mark, so the pause that follows gives
  // the given-up step time to touch the row if it were going to.
  for (int i = 0; i < 3000 && !mark_released.load(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(row(id).substr(0, 8), "running|");
  EXPECT_EQ(manifest(id).parts.front().dest_path, std::nullopt);
  auto failed = recover_interrupted_copies(*core);
  ASSERT_TRUE(failed);
  // The recovery returns how many rows it failed, here the one interrupted copy.
  EXPECT_EQ(*failed, 1);
  EXPECT_EQ(row(id).substr(0, 7), "failed|");
  EXPECT_NE(row(id).find("上次收藏在关闭前中断"), std::string::npos);
}

// Plants a running row and a queued row, neither with a thread, then sends bad arguments and
// unknown ids. No case may add a row or open a mailbox session.
TEST_F(MailCopyTest, ArgumentsAreRefusedBeforeAnyLookupAndOrphansFailFirst) {
  exec(db(), "INSERT INTO mail_b_copy(id,workspace_id,user_id,source_id,location_id,status,progress,manifest,"
             "created_at,updated_at) VALUES('orphan','ws_personal','local_user',?1,'loc1','running',10,'{}',1,1),"
             "('waiting','ws_personal','local_user','s2','loc1','queued',0,'{}',1,1)",
       {source_id});
  // An id of 129 characters must be refused as an argument, not looked up and reported missing.
  const std::string long_id(129, 'a');
  struct Case {
    const char* cmd;
    std::string args;
    const char* want;
  } cases[] = {
      {"mail.b_favorite", "[]", "E_BAD_ARGS err.mailcopy.invalidSaveCopyParameters"},
      {"mail.b_open_copy", R"("c1")", "E_BAD_ARGS err.mailcopy.invalidSaveCopyParameters"},
      {"mail.b_favorite", R"({"sourceId":"s","locationId":"loc1","path":"/etc"})",
       "E_BAD_ARGS err.mailcopy.unregisteredSaveCopyParameters"},
      {"mail.b_retry_favorite", R"({"copyId":"c","path":"x"})", "E_BAD_ARGS err.mailcopy.unregisteredSaveCopyParameters"},
      {"mail.b_favorite", "{}", "E_BAD_ARGS err.mail.validNameRequired sourceId"},
      {"mail.b_favorite", R"({"sourceId":"s"})", "E_BAD_ARGS err.mail.validNameRequired locationId"},
      {"mail.b_cancel_favorite", R"({"copyId":7})", "E_BAD_ARGS err.mail.validNameRequired copyId"},
      {"mail.b_open_copy", R"({"copyId":")" + long_id + R"("})", "E_BAD_ARGS err.mail.validNameRequired copyId"},
      {"mail.b_open_copy", R"({"copyId":"a/b"})", "E_BAD_ARGS err.mail.validNameRequired copyId"},
      {"mail.b_open_copy", R"({"copyId":"a.b"})", "E_BAD_ARGS err.mail.validNameRequired copyId"},
      {"mail.b_open_copy", R"({"copyId":"邮件"})", "E_BAD_ARGS err.mail.validNameRequired copyId"},
      {"mail.b_open_copy", R"({"copyId":"   "})", "E_BAD_ARGS err.mail.validNameRequired copyId"},
      // Trimmed, then looked up; ':' is allowed for migrated rows.
      {"mail.b_retry_favorite", R"({"copyId":"  legacy-copy:ab  "})", "E_NOT_FOUND err.mailcopy.savedCopyTaskMissing"},
      {"mail.b_favorite", R"({"sourceId":"nope","locationId":"loc1"})", "E_NOT_FOUND err.mailcopy.emailSourceMissing"},
      {"mail.b_favorite", R"({"sourceId":")" + source_id + R"(","locationId":"gone"})",
       "E_NOT_FOUND err.mailcopy.savedCopyLocationMissing"},
  };
  for (const Case& c : cases) {
    auto r = call(c.cmd, c.args);
    ASSERT_FALSE(r) << c.cmd << " " << c.args;
    // Builds "code key", plus the argument's name when the error carries one, for example
    // "E_BAD_ARGS err.mail.validNameRequired copyId".
    std::string got = r.error().code + " " + r.error().key.value_or("-");
    if (const Json* n = r.error().args.find("name")) got += " " + *n->as_string();
    EXPECT_EQ(got, c.want) << c.cmd << " " << c.args;
  }
  // Still the two planted rows: a refused request leaves no row of its own behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_b_copy"), 2);
  // The first refused command already failed the running row without a thread;
  // a queued one waits for the next start.
  EXPECT_EQ(row("orphan"), "failed|10|上次收藏在关闭前中断；可以重试。");
  EXPECT_EQ(row("waiting"), "queued|0|-");
  EXPECT_EQ(box->sessions, 0);
}

TEST_F(MailCopyTest, ACopyCompletesWithMarkedVerifiedFilesOpensAndIsRepairedAfterTampering) {
  // The trigger below logs each update of a copy row. An update that changes the manifest or the
  // status counts as a checkpoint; one that moves only the figure does not.
  exec(db(), "CREATE TABLE progress_log(p INTEGER, checkpoint INTEGER)");
  exec(db(), "CREATE TRIGGER log_progress AFTER UPDATE ON mail_b_copy BEGIN INSERT INTO progress_log "
             "VALUES(NEW.progress, NEW.manifest<>OLD.manifest OR NEW.status<>OLD.status); END");
  const std::string id = request();
  ASSERT_EQ(row(id), "complete|100|-");
  // Checkpoints after each of the three parts, then completion; in between
  // the figure only grows.
  auto checkpoints = db_query_list(db(), "SELECT p FROM progress_log WHERE checkpoint ORDER BY rowid", {},
                                   [](DbRow& r) { return r.i64(0); });
  // The two zeros are written before any part is finished. The parts then give 33, 66 and 99, and
  // 100 appears only together with the completion.
  EXPECT_EQ(*checkpoints, (std::vector<int64_t>{0, 0, 33, 66, 99, 100}));
  auto all = db_query_list(db(), "SELECT p FROM progress_log ORDER BY rowid", {}, [](DbRow& r) { return r.i64(0); });
  // Equal neighbours are allowed, so repeated figures pass but a step back fails.
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end()));
  const fs::path loc = location.path();
  EXPECT_EQ(listing(loc), (std::vector<std::string>{"notes.txt", "原邮件.eml", "摘要与正文.md"}));
  // The saved original has to be byte for byte what the mailbox served, not a rebuilt message.
  EXPECT_EQ(read_bytes(loc / "原邮件.eml"), box->messages[5].raw);
  for (const auto& name : listing(loc)) EXPECT_EQ(zone_mark_of(loc / name), mail::kZoneMarkText) << name;
  EXPECT_EQ(one_text("SELECT dest_path FROM mail_b_copy WHERE id=?1", {id}), (loc / "原邮件.eml").string());
  // The job's staging folder is gone once the copy is complete.
  EXPECT_FALSE(fs::exists(dir.path() / "mail-b-copy-stage" / id));
  const int sessions = box->sessions;

  // A second request for a copy that still verifies changes nothing.
  const std::string updated = one_text("SELECT updated_at FROM mail_b_copy WHERE id=?1", {id});
  EXPECT_EQ(request(), id);
  // The existing files were verified locally; the mailbox was not contacted again.
  EXPECT_EQ(box->sessions, sessions);
  EXPECT_EQ(one_text("SELECT updated_at FROM mail_b_copy WHERE id=?1", {id}), updated);
  EXPECT_EQ(outcome("mail.b_open_copy", copy_args(id)), "ok");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], fs::canonical(loc / "原邮件.eml").string());

  // Each way of spoiling a copy: opening refuses, a new request repairs it.
  struct Tamper {
    const char* what;
    std::function<void()> act;
  } tampers[] = {
      {"edited", [&] { std::ofstream(loc / "原邮件.eml", std::ios::app) << "x"; }},
      {"shortened", [&] { fs::resize_file(loc / "notes.txt", 3); }},
      {"moved", [&] {
         // The 'sub' folder made here is used again by the link case, so the order of the cases
         // matters.
         fs::create_directory(loc / "sub");
         fs::rename(loc / "摘要与正文.md", loc / "sub" / "摘要与正文.md");
       }},
      {"made a link", [&] {
         // The path comes from the manifest, so the case hits the file that the latest repair
         // recorded.
         const fs::path eml = *manifest(id).parts[0].dest_path;
         fs::rename(eml, loc / "sub" / "real.eml");
         // The link leads to the untouched original, so its content would still match. The refusal
         // has to come from the path being a link.
         fs::create_symlink(loc / "sub" / "real.eml", eml);
       }},
  };
  for (const Tamper& t : tampers) {
    t.act();
    EXPECT_EQ(outcome("mail.b_open_copy", copy_args(id)), "E_COPY_INVALID err.mailcopy.savedCopyInvalid") << t.what;
    // The repair keeps the same row and id; only the files and the manifest may change.
    EXPECT_EQ(request(), id);
    EXPECT_EQ(row(id), "complete|100|-") << t.what;
    EXPECT_EQ(outcome("mail.b_open_copy", copy_args(id)), "ok") << t.what;
    for (const ManifestPart& p : manifest(id).parts) EXPECT_EQ(zone_mark_of(*p.dest_path), mail::kZoneMarkText);
  }
  // Failed or unfinished copies never open.
  exec(db(), "UPDATE mail_b_copy SET status='partial_failed'");
  // The files were just repaired and opened, so here the status alone causes the refusal.
  EXPECT_EQ(outcome("mail.b_open_copy", copy_args(id)), "E_COPY_INCOMPLETE err.mailcopy.savedCopyNotVerified");
}

TEST_F(MailCopyTest, ACopyOnADriveThatDoesNotAnswerIsOneWhoseFilesCannotBeVerified) {
  HeldDrive drive;
  // The test needs a separate drive that it can hold, and is skipped where there is none.
  if (drive.folder().empty()) GTEST_SKIP() << "no drive of its own at /dev/shm";
  exec(db(), "UPDATE storage_location SET target=?1 WHERE id='loc1'", {drive.folder().string()});
  const std::string id = request();
  ASSERT_EQ(row(id), "complete|100|-");
  ASSERT_TRUE(drive.hold());
  // The files still lie there, untouched: only the look at the drive tells.
  EXPECT_EQ(outcome("mail.b_open_copy", copy_args(id)), "E_COPY_INVALID err.mailcopy.savedCopyInvalid");
  EXPECT_TRUE(opened.empty());
  // A refused open leaves the row as it was: a drive that is away for a while must not turn a
  // complete copy into a failed one.
  EXPECT_EQ(row(id), "complete|100|-");
  drive.release();
  // Once the drive answers, the same files open without a new request or repair.
  EXPECT_EQ(outcome("mail.b_open_copy", copy_args(id)), "ok");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], fs::canonical(drive.folder() / "原邮件.eml").string());
}

TEST_F(MailCopyTest, AMarkTheFileSystemRefusesFailsTheCopyAndARetryCopiesOnlyWhatIsMissing) {
  mark_fails_after = 2;  // the third part cannot be marked
  const std::string id = request();
  // Two verified parts of three give 66.
  EXPECT_EQ(row(id), "partial_failed|66|收藏文件未保留网络来源标记（扩展属性 user.zone.identifier）。");
  auto logs = core->log.entries();
  EXPECT_EQ(logs.back().code.value_or(""), "E_MARK");
  const Manifest half = manifest(id);
  ASSERT_EQ(half.parts.size(), 3u);
  // The third file was written to the folder, but without its mark it is not counted as saved and
  // has no destination.
  EXPECT_TRUE(half.parts[0].dest_path && half.parts[1].dest_path && !half.parts[2].dest_path);
  // Kept to show that the retry leaves the first part's file alone and does not write it again.
  const auto first_written = fs::last_write_time(*half.parts[0].dest_path);

  mark_fails_after = -1;
  auto r = call("mail.b_retry_favorite", copy_args(id));
  ASSERT_TRUE(r);
  EXPECT_EQ(json_write(*r), R"({"id":")" + id + R"("})");
  ASSERT_TRUE(wait_for_on_demand_threads(30s));
  EXPECT_EQ(row(id), "complete|100|-");
  // The attachment the failed attempt left unmarked is reused: same name, same bytes.
  EXPECT_EQ(listing(location.path()), (std::vector<std::string>{"notes.txt", "原邮件.eml", "摘要与正文.md"}));
  EXPECT_EQ(fs::last_write_time(*manifest(id).parts[0].dest_path), first_written);
  EXPECT_EQ(manifest(id).parts[0].dest_path, half.parts[0].dest_path);
}

TEST_F(MailCopyTest, CancelWhileQueuedAndWhileAPartIsCopiedKeepsTheVerifiedShare) {
  // Queued, no thread yet: cancelled at once; the job then ends without claiming it.
  exec(db(), "INSERT INTO mail_b_copy(id,workspace_id,user_id,source_id,location_id,status,progress,manifest,"
             "created_at,updated_at) VALUES('q1','ws_personal','local_user',?1,'loc1','queued',0,'{}',1,1)",
       {source_id});
  EXPECT_EQ(text("mail.b_cancel_favorite", copy_args("q1")), "null");
  EXPECT_EQ(row("q1"), "cancelled|0|收藏已取消；已验证部分保留。");
  // Run directly on the test's thread, as if the job had started only after the cancel. It has to
  // notice the status and stop before opening a session.
  auto out = run_mail_copy_job(*core, "q1");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, CopyJobOutcome::Cancelled);
  EXPECT_EQ(box->sessions, 0);
  // Removes the cancelled row so that the request below starts from a new one.
  exec(db(), "DELETE FROM mail_b_copy");

  // The cancel statement lands while the second part is being copied (the
  // first progress write inside it): that part finishes and is verified.
  exec(db(), "CREATE TRIGGER cancel_mid AFTER UPDATE OF progress ON mail_b_copy WHEN NEW.progress>33 AND "
             "NEW.status='running' BEGIN UPDATE mail_b_copy SET status='cancelled',error='收藏已取消；已验证部分保留。' "
             "WHERE id=NEW.id; END");
  // The trigger's own update sets status and error but not progress, so it does not fire itself
  // again. It acts once the figure passes 33, that is, after the first part is finished.
  const std::string id = request();
  // The second part was under way when the cancel landed. It is still finished and counted, hence
  // 66 and not 33.
  EXPECT_EQ(row(id), "cancelled|66|收藏已取消；已验证部分保留。");
  const Manifest m = manifest(id);
  EXPECT_TRUE(m.parts[0].dest_path && m.parts[1].dest_path && !m.parts[2].dest_path);
  EXPECT_EQ(listing(location.path()), (std::vector<std::string>{"原邮件.eml", "摘要与正文.md"}));
  // The row's own destination stays NULL for a cancelled copy, although two parts have theirs in
  // the manifest.
  EXPECT_EQ(one_text("SELECT dest_path FROM mail_b_copy WHERE id=?1", {id}), "NULL");
  // Complete and historical copies are never cancelled.
  exec(db(), "DROP TRIGGER cancel_mid");
  exec(db(), "UPDATE mail_b_copy SET status='historical'");
  // Cancelling a historical copy is answered like a successful cancel but changes nothing, whereas
  // a retry is refused with an error.
  EXPECT_EQ(text("mail.b_cancel_favorite", copy_args(id)), "null");
  EXPECT_EQ(one_text("SELECT status FROM mail_b_copy"), "historical");
  EXPECT_EQ(outcome("mail.b_retry_favorite", copy_args(id)), "E_HISTORICAL err.mailcopy.oldCopyCannotRetry");
}

// Settles one row from several starting states. The result depends on which listed files still
// verify, not on the progress stored before.
TEST_F(MailCopyTest, SettlingKeepsTheVerifiedShareAndLeavesFinishedRowsAlone) {
  const std::string id = request();
  ASSERT_EQ(row(id), "complete|100|-");
  // Taken from a finished copy, so its paths lead to real files that match their records.
  const Manifest done = manifest(id);
  struct Case {
    const char* status;
    int verified;  // parts whose file is kept
    bool listed;   // the manifest lists the parts
    const char* want;
  } cases[] = {
      {"running", 1, true, "partial_failed|33|邮箱当前不可连接，未创建收藏副本。"},
      {"queued", 0, true, "failed|0|邮箱当前不可连接，未创建收藏副本。"},
      {"running", 3, false, "failed|0|邮箱当前不可连接，未创建收藏副本。"},
      {"running", 3, true, "partial_failed|100|邮箱当前不可连接，未创建收藏副本。"},
      {"cancelled", 3, true, "cancelled|7|-"},
  };
  const ApiError e = copy_error_from_imap(mail::ImapError{mail::ImapErrorKind::Timeout, ""});
  for (const Case& c : cases) {
    Manifest m = done;
    // Without listed parts nothing counts as verified, even though the three files are still in
    // the folder: the result is failed at 0.
    if (!c.listed) m.parts.clear();
    // Points the parts from index c.verified on at a file that does not exist. With verified = 1,
    // parts 1 and 2 are lost and one of three remains, which gives 33.
    for (int i = c.verified; i < 3 && c.listed; ++i) m.parts[static_cast<size_t>(i)].dest_path = "/nowhere/x";
    // Progress 7 is a figure that settling would not compute for three parts. Finding it again in
    // the cancelled case shows that the row was left alone.
    exec(db(), "UPDATE mail_b_copy SET status=?1,progress=7,error=NULL,manifest=?2",
         {c.status, manifest_stored_text(m)});
    const size_t logged = core->log.entries().size();
    settle_unfinished_copy(*core, id, e);
    EXPECT_EQ(row(id), c.want) << c.status << c.verified;
    auto logs = core->log.entries();
    // One log entry is written for each call, also when the row itself is left as it was.
    ASSERT_EQ(logs.size(), logged + 1);
    EXPECT_EQ(logs.back().code.value_or(""), "E_MAIL_OFFLINE");
  }
}

// Spoils one condition at a time, runs the job directly and compares the error it returns.
// Wherever it stops, it must leave the destination empty and no staging folder.
TEST_F(MailCopyTest, AJobThatCannotServeItsCopyFailsWithItsReasonAndWritesNothing) {
  // Wraps a change to the mailbox so that it is made under the lock when the case runs, not when
  // the table is built.
  auto set_box = [this](std::function<void(ScriptedMailbox&)> f) {
    return [this, f] {
      std::lock_guard g(box->mu);
      f(*box);
    };
  };
  // Kept so that the cases which remove or replace the message can put back the exact original.
  const std::string raw = box->messages[5].raw;
  struct Case {
    const char* what;
    std::function<void()> spoil, mend;
    const char* want;
    // Whether the job opens a session before it finds the fault. Source and account faults
    // recorded in the database are found without one; location faults are found only after it.
    bool connects;
  } cases[] = {
      {"not in INBOX", [&] { exec(db(), "UPDATE mail_b_source SET folder='Archive'"); },
       [&] { exec(db(), "UPDATE mail_b_source SET folder='INBOX'"); },
       "E_SOURCE_CHANGED err.mailcopy.emailNotInInbox", false},
      {"uid out of range", [&] { exec(db(), "UPDATE mail_b_source SET uid=0"); },
       [&] { exec(db(), "UPDATE mail_b_source SET uid=5"); }, "E_SOURCE_CHANGED err.mailcopy.invalidEmailLocation",
       false},
      {"account never checked", [&] { exec(db(), "UPDATE mail_account SET status='never'"); },
       [&] { exec(db(), "UPDATE mail_account SET status='ok'"); },
       "E_MAIL_OFFLINE err.mailcopy.mailboxAccountDisconnected", false},
      {"log-in refused", set_box([](ScriptedMailbox& b) { b.open_error = mail::ImapError{mail::ImapErrorKind::Auth, ""}; }),
       set_box([](ScriptedMailbox& b) { b.open_error.reset(); }),
       "E_MAIL_CRED err.mailcopy.mailAppPasswordUnavailable", true},
      {"not read-only", set_box([](ScriptedMailbox& b) { b.read_only = false; }),
       set_box([](ScriptedMailbox& b) { b.read_only = true; }),
       "E_MAIL_READONLY err.mailcopy.readOnlyAccessUnconfirmed", true},
      {"UID validity changed", set_box([](ScriptedMailbox& b) { b.uid_validity = 8; }),
       set_box([](ScriptedMailbox& b) { b.uid_validity = 7; }),
       "E_SOURCE_CHANGED err.mailcopy.emailUidValidityChanged", true},
      {"message gone", set_box([](ScriptedMailbox& b) { b.messages.erase(5); }),
       set_box([raw](ScriptedMailbox& b) { b.messages[5] = ScriptedMessage{raw, std::nullopt, 1, false}; }),
       "E_NO_ORIGINAL err.mailcopy.originalEmailMissingOrChanged", true},
      {"another message under the UID",
       set_box([](ScriptedMailbox& b) { b.messages[5].raw = message_with_attachment("other@example.com", "x"); }),
       set_box([raw](ScriptedMailbox& b) { b.messages[5].raw = raw; }),
       "E_SOURCE_CHANGED err.mailcopy.originalEmailSourceMismatch", true},
      {"location offline", [&] { exec(db(), "UPDATE storage_location SET status='offline'"); },
       [&] { exec(db(), "UPDATE storage_location SET status='ok'"); },
       "E_STORAGE_OFFLINE err.mailcopy.storageLocationUnverified", true},
      {"removable without identity", [&] { exec(db(), "UPDATE storage_location SET kind='removable'"); },
       [&] { exec(db(), "UPDATE storage_location SET kind='local'"); },
       "E_STORAGE_OFFLINE err.mailcopy.storageLocationUnverified", true},
      {"cloud location", [&] { exec(db(), "UPDATE storage_location SET kind='cloud'"); },
       [&] { exec(db(), "UPDATE storage_location SET kind='local'"); },
       "E_STORAGE_OFFLINE err.mailcopy.storageLocationUnverified", true},
  };
  for (const Case& c : cases) {
    // Each case starts from a new queued row, since the previous run may have left its row in
    // another state.
    exec(db(), "DELETE FROM mail_b_copy");
    exec(db(), "INSERT INTO mail_b_copy(id,workspace_id,user_id,source_id,location_id,status,progress,manifest,"
               "created_at,updated_at) VALUES('j1','ws_personal','local_user',?1,'loc1','queued',0,'{}',1,1)",
         {source_id});
    c.spoil();
    const int sessions = box->sessions;
    auto r = run_mail_copy_job(*core, "j1");
    // Undone before the checks, so the next case starts with only its own fault.
    c.mend();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code + " " + r.error().key.value_or("-"), c.want) << c.what;
    EXPECT_EQ(box->sessions - sessions, c.connects ? 1 : 0) << c.what;
    if (c.connects) {
      // A session that was opened has to be closed by a logout, also when the log-in or a later
      // check failed.
      EXPECT_EQ(box->log_copy().back(), "logout") << c.what;
    }
    EXPECT_TRUE(fs::is_empty(location.path())) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "mail-b-copy-stage" / "j1")) << c.what;
  }
}

// Six callers at a time ask for the same failed copy, half by retry and half by a new request.
// Whoever wins, the row has to end complete, since a row queued without a thread would stay queued
// here.
TEST_F(MailCopyTest, RacingRequestsAndRetriesNeverLeaveACopyQueuedWithoutItsThread) {
  const std::string id = request();
  for (int round = 0; round < 5; ++round) {
    // Only the status is reset; the files of the first copy stay in place, so each round can reuse
    // them.
    exec(db(), "UPDATE mail_b_copy SET status='failed'");
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      callers.emplace_back([&, t] {
        // The answers are ignored, as a caller that loses the race may be refused. What counts is
        // the row after the round.
        if (t % 2) (void)call("mail.b_retry_favorite", copy_args(id));
        else (void)call("mail.b_favorite", R"({"sourceId":")" + source_id + R"(","locationId":"loc1"})");
      });
    }
    // Joined first, because the callers are what starts the copy threads; waiting for those
    // earlier could miss one not yet started.
    for (auto& c : callers) c.join();
    ASSERT_TRUE(wait_for_on_demand_threads(30s));
    EXPECT_EQ(row(id), "complete|100|-") << round;
  }
  // No copy may stay registered as active once its thread has ended.
  EXPECT_FALSE(is_copy_active(mail_copy_key(core->data_dir, id)));
  // Still three names after five rounds: the racing copies added no second set of files.
  EXPECT_EQ(listing(location.path()), (std::vector<std::string>{"notes.txt", "原邮件.eml", "摘要与正文.md"}));
}

}  // namespace
}  // namespace qv::testing
