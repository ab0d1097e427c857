// A saved copy end to end against a private Dovecot on 127.0.0.1, into a
// storage folder of its own: the original exactly as the server hands it out,
// the summary exactly as the saver writes it, the attachments decoded, every
// file marked, the manifest text, and nothing written anywhere else, also for
// a message whose attachment names try to leave the folder.

#include <ctime>
#include <fstream>

#include "qv-core/mail/mail_b_copy.h"
#include "qv-core/sources/verified_copy.h"
#include "qv-core/state/threads.h"
#include "qv-core/tests/mail/mail_b_dovecot_fixture.h"
#include "qv-mail/save.h"
#include "qv-mail/summary.h"
#include "qv-mail/tests/mail_test_support.h"
#include "qv-mail/zone_mark.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
namespace mt = qv::mail::test;
using namespace std::chrono_literals;

// Takes messages along the whole path: they are seeded as MIME in the mail server, indexed when
// the account is added, saved by command, and the resulting files compared with the server's bytes
// and with the saver run by hand. The commands leave work to on-demand threads, so the test waits
// for those before it reads rows or files. The server's state and a snapshot of the folders are
// taken after indexing and before the first copy, so that later differences can only come from
// copying.
constexpr const char* kAppPassword = kDovecotAppPassword;

struct Attachment {
  std::string name;  // as sent in the header (already quoted form)
  // Goes into the message as it stands under a base64 header, so it has to be base64 already.
  std::string body;  // plain text
};

// The name is put between quotes without escaping, so the caller supplies the quoted form: the
// literal "C:\\\\x.txt" sends two backslashes, which a reader of the header takes as one. The text
// part comes first and the attachments follow in the order given.
std::string mime_message(std::string_view id, int64_t secs, const std::vector<Attachment>& atts) {
  std::string s = std::string("From: Sender <s@example.org>\r\nTo: ") + mt::Dovecot::kUser +
                  "\r\nSubject: 合同与附件\r\nMessage-ID: <" + std::string(id) + ">\r\nDate: " + mt::date_header(secs) +
                  "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n\r\n合同正文，请在周五前回复。\r\n";
  for (const Attachment& a : atts)
    s += "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: attachment; filename=\"" + a.name +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + a.body + "\r\n";
  s += "--b--\r\n";
  return s;
}

// Every path under the folder with its bytes' digest, so a changed file shows.
std::vector<std::string> snapshot(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string line = fs::relative(it->path(), root).string();
    // A link is listed by its path alone, without reading what it points to. A file that cannot be
    // digested shows as "?" instead of ending the listing.
    if (it->is_regular_file() && !it->is_symlink()) line += " " + file_sha256_hex(it->path().string()).value_or("?");
    out.push_back(line);
  }
  // Directory iteration has no fixed order, and two snapshots are compared as lists.
  std::sort(out.begin(), out.end());
  return out;
}

class MailCopyDovecotTest : public MailBDovecotTest {
 protected:
  // Only loc is registered as a storage location. beside and its file are neighbours that a copy
  // must leave as they are; the snapshots would show a change there.
  void SetUp() override {
    MailBDovecotTest::SetUp();
    fs::create_directory(outer.path() / "loc");
    fs::create_directory(outer.path() / "beside");
    std::ofstream(outer.path() / "beside" / "keep.txt") << "不要动";
    exec(db(), "INSERT INTO storage_location(id,workspace_id,kind,target,label,created_at) "
               "VALUES('loc1','ws_personal','local',?1,'loc1',1)",
         {loc().string()});
  }
  // A thread still copying would work on a fixture being taken down, so the wait comes before the
  // base class's teardown.
  void TearDown() override {
    EXPECT_TRUE(wait_for_on_demand_threads(30s));
    MailBDovecotTest::TearDown();
  }
  fs::path loc() const { return outer.path() / "loc"; }

  // What the server returns for BODY.PEEK[] of a UID, through a session of our own.
  std::string fetched(uint32_t uid) {
    mail::ImapConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.user = mt::Dovecot::kUser;
    cfg.app_password = kAppPassword;
    cfg.port = server.port();
    auto s = mail::new_imap_session(cfg);
    EXPECT_TRUE(s->open());
    auto raw = s->fetch_full(uid);
    s->logout();
    EXPECT_TRUE(raw);
    return raw.value_or("");
  }
  // The command answers with the copy's id while the copying goes on in a thread; after the wait
  // the row and the files are final and the caller can check them at once.
  std::string copy_of(int64_t uid) {
    const std::string src = one_text("SELECT id FROM mail_b_source WHERE uid=?1", {uid});
    auto r = call("mail.b_favorite", R"({"sourceId":")" + src + R"(","locationId":"loc1"})");
    EXPECT_TRUE(r) << json_write(r.error().to_json());
    EXPECT_TRUE(wait_for_on_demand_threads(60s));
    return r ? *r->find("id")->as_string() : "";
  }

  // Kept apart from dir, which holds the staging root, so the snapshots show only what reaches the
  // location and its surroundings.
  ScratchDir outer;
};

TEST_F(MailCopyDovecotTest, ACopyHoldsTheServersOriginalTheSaversSummaryAndTheDecodedAttachmentsAndNothingElse) {
  const int64_t at = std::time(nullptr) - 3600;
  const std::string plain = "6L+Z5piv6ZmE5Lu25YaF5a65";  // "这是附件内容"
  // Seeded before the server starts, and in this order: the plain message becomes UID 1 and the
  // hostile one UID 2, the numbers copy_of is given below.
  server.seed(mime_message("plain@example.org", at, {{"报价.txt", plain}}), "", at);
  // The names try parent steps, an absolute path, a bare "..", separators of both kinds, a drive
  // letter, control characters and a reserved Windows device name. 290 letters plus ".txt" make
  // 294 bytes, more than the 255 that common Linux file systems allow for one name.
  server.seed(mime_message("hostile@example.org", at,
                      {{"../../x.txt", plain},
                       {"/etc/passwd.txt", plain},
                       {"..", plain},
                       {"a/b.txt", plain},
                       {"C:\\\\x.txt", plain},
                       {"附件/../y.txt", plain},
                       {"ctl\x01\x1f.txt", plain},
                       {std::string(290, 'n') + ".txt", plain},
                       {"CON.txt", plain}}),
              "", at);
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  ASSERT_TRUE(call("mail.add_account", json_write(Json::object({{"kind", "imap"},
                                                                 {"address", mt::Dovecot::kUser},
                                                                 {"password", kAppPassword},
                                                                 {"host", "127.0.0.1"},
                                                                 {"port", uint64_t{server.port()}}}))));
  // Adding the account starts the indexing in a thread; copy_of needs the source rows it writes.
  ASSERT_TRUE(wait_for_on_demand_threads(60s));
  ASSERT_EQ(count("SELECT COUNT(*) FROM mail_b_source"), 2);
  const std::string flags_before = server.state();
  const std::vector<std::string> outer_before = snapshot(outer.path());
  exec(db(), "CREATE TABLE progress_log(p INTEGER, checkpoint INTEGER)");
  // checkpoint is 1 when an update changes the manifest or the status, and 0 when only the
  // progress figure moves, so the two kinds can be read back separately.
  exec(db(), "CREATE TRIGGER log_progress AFTER UPDATE ON mail_b_copy BEGIN INSERT INTO progress_log "
             "VALUES(NEW.progress, NEW.manifest<>OLD.manifest OR NEW.status<>OLD.status); END");

  const std::string id = copy_of(1);
  ASSERT_EQ(one_text("SELECT status||'|'||progress FROM mail_b_copy WHERE id=?1", {id}), "complete|100");
  // Checkpoints after each of the three parts, then completion; in between
  // the figure only grows.
  auto checkpoints = db_query_list(db(), "SELECT p FROM progress_log WHERE checkpoint ORDER BY rowid", {},
                                   [](DbRow& r) { return r.i64(0); });
  // The two zeros are changes of status or manifest before any part is done. Three parts at 33
  // each then give 33, 66 and 99, and 100 comes only with completion.
  EXPECT_EQ(*checkpoints, (std::vector<int64_t>{0, 0, 33, 66, 99, 100}));
  auto all = db_query_list(db(), "SELECT p FROM progress_log ORDER BY rowid", {}, [](DbRow& r) { return r.i64(0); });
  // Repeated figures are fine; only a step back would fail.
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end()));

  // The files, byte for byte.
  const std::string raw = fetched(1);
  EXPECT_EQ(read_bytes(loc() / "原邮件.eml"), raw);
  auto parsed = mail::parse_mail(raw, mt::Dovecot::kUser, 0);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->attachments.size(), 1u);
  EXPECT_EQ(read_bytes(loc() / "报价.txt"), parsed->attachments[0].data);
  {
    // The saver run by hand on the same message gives the same summary.
    std::tm tm{};
    // The summary is made with the local date and the UTC offset, so both come from one clock
    // reading. tm_year counts from 1900 and tm_mon from 0, hence the additions.
    const time_t now = std::time(nullptr);
    localtime_r(&now, &tm);
    const mail::Date today = std::chrono::year{tm.tm_year + 1900} / std::chrono::month{unsigned(tm.tm_mon + 1)} /
                             std::chrono::day{unsigned(tm.tm_mday)};
    const mail::MailSummary summary = mail::summarize_mail(*parsed, today);
    mail::SaveMailContext ctx;
    ScratchDir by_hand;
    ctx.save_root = by_hand.path();
    ctx.mailbox = mt::Dovecot::kUser;
    ctx.score = mail::score_mail(*parsed, summary, {}, today, false);
    ctx.summary_line = mail::compose_summary_text(*parsed, summary);
    ctx.utc_offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
    auto saved = mail::save_mail(*parsed, raw, ctx, "by-hand");
    ASSERT_TRUE(saved);
    EXPECT_EQ(read_bytes(loc() / "摘要与正文.md"), read_bytes(saved->folder / "摘要与正文.md"));
  }
  for (const char* name : {"原邮件.eml", "摘要与正文.md", "报价.txt"})
    EXPECT_EQ(zone_mark_of(loc() / name), "[ZoneTransfer]\r\nZoneId=3\r\n") << name;

  // The manifest as stored.
  auto digest = [&](const char* name) { return file_sha256_hex((loc() / name).string()).value_or("?"); };
  auto size = [&](const char* name) { return std::to_string(fs::file_size(loc() / name)); };
  // Builds one entry with its keys in sorted order, as the stored text has them. rel and file
  // differ only for the attachment: its relative path keeps the 附件/ prefix, while the file itself
  // lies directly in the location.
  auto part = [&](const char* rel, const char* file) {
    return R"({"bytes":)" + size(file) + R"(,"destPath":")" + (loc() / file).string() + R"(","relative":")" + rel +
           R"(","sha256":")" + digest(file) + R"("})";
  };
  EXPECT_EQ(one_text("SELECT manifest FROM mail_b_copy WHERE id=?1", {id}),
            R"({"completedParts":["原邮件.eml","摘要与正文.md","附件/报价.txt"],"parts":[)" +
                part("原邮件.eml", "原邮件.eml") + "," + part("摘要与正文.md", "摘要与正文.md") + "," +
                part("附件/报价.txt", "报价.txt") + R"(],"pendingParts":[],"version":1})");

  // Hostile names: every file lands directly in the location folder.
  const std::string hostile = copy_of(2);
  ASSERT_EQ(one_text("SELECT status FROM mail_b_copy WHERE id=?1", {hostile}), "complete");
  auto m = parse_copy_manifest(one_text("SELECT manifest FROM mail_b_copy WHERE id=?1", {hostile}));
  ASSERT_TRUE(m);
  // The original, the summary and at least one attachment; how many of the hostile names yield a
  // file is left open.
  EXPECT_GE(m->parts.size(), 3u);
  for (const ManifestPart& p : m->parts) {
    ASSERT_TRUE(p.dest_path);
    EXPECT_EQ(fs::path(*p.dest_path).parent_path(), loc()) << *p.dest_path;
    EXPECT_EQ(zone_mark_of(*p.dest_path), mail::kZoneMarkText);
  }
  // Looks at the folder itself, so a sub-folder that the manifest does not mention would show too.
  for (const auto& e : fs::directory_iterator(loc())) EXPECT_TRUE(e.is_regular_file()) << e.path();

  // Nothing changed outside the location folder; the staging root is empty;
  // the mailbox was only read.
  std::vector<std::string> outer_after;
  // Lines begin with the relative path, so this drops what lies inside loc but keeps the entry
  // "loc", which the earlier snapshot also has from when the folder was empty.
  for (const std::string& line : snapshot(outer.path()))
    if (!line.starts_with("loc/")) outer_after.push_back(line);
  EXPECT_EQ(outer_after, outer_before);
  EXPECT_TRUE(fs::is_empty(dir.path() / "mail-b-copy-stage"));
  // Would exist if "/etc/passwd.txt" had been joined onto the data folder.
  EXPECT_FALSE(fs::exists(dir.path() / "etc"));
  EXPECT_EQ(server.state(), flags_before);
  const std::string in = server.commands_received();
  // A command word follows a tag or UID, hence the leading space. SELECT is on the list because it
  // opens a mailbox for writing, where EXAMINE opens it read-only.
  for (const char* word : {" STORE", " SELECT", " COPY", " MOVE", " EXPUNGE", " APPEND"})
    EXPECT_EQ(in.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace qv::testing
