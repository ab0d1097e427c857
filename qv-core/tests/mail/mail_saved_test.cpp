// Saved mail on disk: the marks of library files in a saved mail folder, opening
// a Gmail original by file, and the save folder becoming a source.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qv-core/platform/platform_drive_look.h"

#include "qv-core/mail/mail_originals.h"
#include "qv-core/mail/mail_save_folder.h"
#include "qv-core/tests/eventually.h"
#include "qv-core/tests/mail/mail_fixture.h"
#include "qv-core/tests/platform/ntfs_drive.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// The drive looks of this process the kernel holds in a call to a drive whose
// daemon does not answer (their thread waits for the FUSE answer, not for a
// look to be handed to it).
size_t looks_held_by_drive() {
  size_t held = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != kDriveLookThread) continue;
    std::ifstream wchan(e.path() / "wchan");
    std::string at;
    std::getline(wchan, at);
    if (at == "request_wait_answer" || at.starts_with("fuse_")) ++held;
  }
  return held;
}

class MailSavedTest : public MailTest {
 protected:
  void store(const std::string& account, const std::string& key, const fs::path& saved, bool locator = true) {
    ASSERT_TRUE(db_execute(db(),
                           "INSERT INTO mail_message(workspace_id,account_id,msg_key,folder,uid_validity,uid,at,from_addr,"
                           "from_name,subject,level,score,reasons,summary,saved_path,first_seen_at,check_id) VALUES("
                           "'ws_personal',?1,?2,'INBOX',1,1,1,'a@x.org','A','s','low',0,'[]','s',?3,1,'c')",
                           {account, key, saved.string()}));
    if (locator) {
      ASSERT_TRUE(db_execute(db(),
                             "INSERT INTO mail_gmail_locator(workspace_id,account_id,msg_key,message_id) "
                             "VALUES('ws_personal',?1,?2,?3)",
                             {account, key, "<" + key.substr(4) + ">"}));
    }
  }
  fs::path file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }
  std::string marks(const std::vector<std::string>& paths) {
    std::vector<FileItem> items;
    for (const auto& p : paths) {
      FileItem f;
      f.path = p;
      items.push_back(f);
    }
    auto r = mark_saved_mail_files(db(), items);
    if (!r) return "ERR " + r.error().msg;
    std::string out;
    for (const auto& f : items) out += std::string(f.mail_copy ? "C" : "-") + (f.mail_original_available ? "O" : "-") + " ";
    return out;
  }
};

TEST_F(MailSavedTest, FilesOfASavedFolderAreMarkedAndOpenTheirGmailOriginal) {
  const std::string gmail = seed_account("me@gmail.com", "gmail", "pw", 1);
  const std::string qq = seed_account("me@qq.com", "qq", "pw", 2);
  const fs::path g = dir.path() / "saved" / "g";
  const fs::path q = dir.path() / "saved" / "q";
  const fs::path both = dir.path() / "saved" / "both";
  store(gmail, "mid:g1@x.org", g);
  store(qq, "mid:q1@x.org", q);
  store(gmail, "mid:b1@x.org", both);
  store(gmail, "mid:b2@x.org", both);
  const std::string eml = file(g / "原邮件.eml").string();
  const std::string md = file(g / "摘要与正文.md").string();
  const std::string other_case = file(g / "原邮件.EML").string();
  const std::string attachment = file(g / "附件" / "a.pdf").string();
  ASSERT_TRUE(db_execute(db(),
                         "INSERT INTO mail_saved_file(workspace_id,account_id,msg_key,path) VALUES('ws_personal',?1,"
                         "'mid:g1@x.org',?2)",
                         {gmail, attachment}));
  const std::string q_eml = file(q / "原邮件.eml").string();
  const std::string both_eml = file(both / "原邮件.eml").string();
  const std::string missing = (g / "gone" / "原邮件.eml").string();
  const std::string dotdot = (g / ".." / "g" / "原邮件.eml").string();
  EXPECT_EQ(marks({eml, md, other_case, attachment, q_eml, both_eml, missing, dotdot, "relative/原邮件.eml"}),
            "CO CO -- CO C- C- -- -- -- ");

  ASSERT_TRUE(db_execute(db(),
                         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at) VALUES"
                         "('f1','ws_personal','s',?1,'原邮件','eml',1,1,1,1),('f2','ws_personal','s',?2,'原邮件','eml',1,1,1,1)",
                         {eml, both_eml}));
  // Read by id (as the search preview reads them), the files carry the same marks as in the list.
  ASSERT_TRUE(db_execute(db(), "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) "
                               "VALUES('s','ws_personal','S',?1,'ok','local_user',1)",
                         {(dir.path() / "saved").string()}));
  auto many = call("files.get_many", R"({"ids":["f1","f2"]})");
  ASSERT_TRUE(many.has_value()) << many.error().msg;
  std::string read_marks;
  for (const Json& f : *many->as_array())
    read_marks += std::string(f.find("mailCopy") ? "C" : "-") + (f.find("mailOriginalAvailable") ? "O" : "-") + " ";
  EXPECT_EQ(read_marks, "CO C- ");
  auto one = call("files.get", R"({"id":"f1"})");
  ASSERT_TRUE(one.has_value());
  EXPECT_NE(one->find("item")->find("mailOriginalAvailable"), nullptr);
  EXPECT_EQ(text("mail.open_original", R"({"fileId":"f1"})"), R"({"opened":true})");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("rfc822msgid%3A%3Cg1%40x.org%3E"), std::string::npos) << opened[0];
  EXPECT_EQ(outcome("mail.open_original", R"({"fileId":"f2"})"), "E_NO_ORIGINAL err.mail.gmailOriginalUnavailable");
}

TEST_F(MailSavedTest, ALookAtASavedFolderOnADriveThatHangsLeavesTheLibraryFree) {
  using namespace std::chrono_literals;
  NtfsDrive drive(dir.path() / "ntfs");
  if (!drive.mounted()) GTEST_SKIP() << "no NTFS mount can be made here (ntfs-3g, /dev/fuse and root are needed)";
  const std::string gmail = seed_account("me@gmail.com", "gmail", "pw", 1);
  const fs::path g = drive.path() / "saved" / "g";
  store(gmail, "mid:g1@x.org", g);
  const std::string eml = file(g / "原邮件.eml").string();
  ASSERT_TRUE(db_execute(db(), "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) "
                               "VALUES('s','ws_personal','S',?1,'ok','local_user',1)",
                         {drive.path().string()}));
  ASSERT_TRUE(db_execute(db(),
                         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,created_at,updated_at) "
                         "VALUES('f1','ws_personal','s',?1,'原邮件','eml',1,1,1,1)",
                         {eml}));
  ASSERT_EQ(marks({eml}), "CO ");

  // Each command that marks or opens a saved mail file looks at its folder;
  // while that look waits on the hung drive, the library is free for others.
  const std::string mount = drive.path().string();
  const struct {
    const char* cmd;
    const char* args;
  } cases[] = {
      {"files.get", R"({"id":"f1"})"},
      {"files.get_many", R"({"ids":["f1"]})"},
      {"files.list", R"({"sourceId":"s"})"},
      {"mail.open_original", R"({"fileId":"f1"})"},
  };
  //
  // The lock is tried once the command's look is held by the drive. A lock
  // found taken while the look is still short of its deadline (not yet
  // counted stuck, which the caller does before it goes on) was held across
  // the look; one found taken after the deadline says nothing (the command
  // may have gone on to its next step), and the case is asked again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    bool judged = false;
    for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
      ASSERT_TRUE(drive.hang());
      const size_t held_before = looks_held_by_drive();
      std::string reply;
      std::thread asking([&] { reply = outcome(c.cmd, c.args); });
      const bool looked = eventually([&] { return looks_held_by_drive() > held_before; });
      const bool free = LibraryLock(*core, std::try_to_lock).owns();
      const bool within_deadline = !drive_look_stuck(mount);
      asking.join();
      EXPECT_TRUE(looked) << c.cmd << " did not look at the drive: " << reply;
      if (!looked) break;
      if (free) {
        judged = true;
      } else if (within_deadline) {
        ADD_FAILURE() << c.cmd << " held the library while it looked at the drive";
        judged = true;
      }
      ASSERT_TRUE(drive.answer());
      ASSERT_TRUE(eventually([&] { return !drive_look_stuck(mount) && looks_held_by_drive() == 0; }));
    }
    EXPECT_TRUE(judged) << c.cmd << ": the library was never tried while the look waited";
  }
  EXPECT_TRUE(opened.empty());
  // The drive answering again, the marks are back.
  EXPECT_EQ(marks({eml}), "CO ");
}

TEST(MailGmailLink, OnlyASafeAddressAndMessageIdMakeALink) {
  EXPECT_EQ(gmail_web_link(" me@gmail.com ", "a@b"),
            "https://mail.google.com/mail/u/me%40gmail.com/#search/rfc822msgid%3A%3Ca%40b%3E%20in%3Aanywhere");
  for (std::string address : {std::string("me @gmail.com"), std::string("me@@gmail.com"), std::string("@gmail.com"),
                              std::string(321, 'a')}) {
    EXPECT_EQ(gmail_web_link(address, "a@b"), std::nullopt) << address;
  }
  EXPECT_EQ(gmail_web_link("me@gmail.com", "<a b@c>"), std::nullopt);
  EXPECT_EQ(percent_encode_component("a-Z_9.~ /é"), "a-Z_9.~%20%2F%C3%A9");
}

TEST_F(MailSavedTest, TheSaveFolderIsScannedByACoveringSourceOrAddedAsANewOne) {
  std::vector<std::string> scans, adds;
  svc->enqueue_scan = [&](Db&, std::string_view id, const LocalizedText& title) -> DbResult<void> {
    scans.push_back(std::string(id) + "|" + title.text + "|" + title.key.value_or(""));
    return {};
  };
  bool refuse = false;
  svc->add_source = [&](CoreState&, const Candidate& c) -> Answer<bool> {
    adds.push_back(c.path + "|" + c.label + "|" + c.label_key.value_or(""));
    if (refuse) return std::unexpected(api_error("E_SOURCE_EXISTS", "err.source.exists", "已经添加过"));
    return true;
  };
  ASSERT_TRUE(db_execute(db(),
                         "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) VALUES"
                         "('whole','ws_personal','d','/data',  'u',1),('deep','ws_personal','d','/mail/deep/x','u',1)"));
  struct Case {
    const char* folder;
    const char* scan;  // the source scanned, or nullptr when the folder is added
  } cases[] = {{"/data/", "whole"}, {"/data\\mail", "whole"}, {"/mail/deep", nullptr}, {"/Data/mail", nullptr}};
  for (const auto& c : cases) {
    scans.clear();
    adds.clear();
    register_mail_save_folder(*core, c.folder);
    if (c.scan) {
      EXPECT_EQ(scans, std::vector<std::string>{std::string(c.scan) + "|扫描 新保存的邮件|msg.batch.mailSaved"}) << c.folder;
      EXPECT_TRUE(adds.empty()) << c.folder;
    } else {
      EXPECT_TRUE(scans.empty()) << c.folder;
      EXPECT_EQ(adds, std::vector<std::string>{std::string(c.folder) + "|览匣邮件|msg.source.mailFolder"}) << c.folder;
      EXPECT_EQ(core->log.entries().back().msg, std::string("邮件保存文件夹已加进索引管理：") + c.folder);
    }
  }
  refuse = true;
  register_mail_save_folder(*core, "/elsewhere");
  const LogEntry last = core->log.entries().back();
  EXPECT_EQ(last.level, "warn");
  EXPECT_EQ(last.code, "E_SOURCE_EXISTS");
  EXPECT_EQ(last.msg, "邮件保存文件夹没能加进索引管理：已经添加过");
}

}  // namespace
}  // namespace qv::testing
