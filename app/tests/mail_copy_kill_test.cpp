// A saved mail copy in the real program, killed with SIGKILL at several moments
// of the copy: the next start fails the copy as interrupted, leaves no staging
// folder and keeps the parts already verified; a retry then completes it
// without a second file of any part.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <thread>

#include "app/tests/mail_message.h"
#include "app/tests/program_runner.h"
#include "qv-base/json.h"
#include "qv-base/json_read.h"
#include "qv-core/records/copy_manifest.h"
#include "qv-core/sources/verified_copy.h"
#include "qv-mail/tests/mail_test_support.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace std::chrono_literals;
namespace mt = qv::mail::test;

constexpr const char* kAppPassword = "abcdefghijklmnop";
// Large enough that copying it takes a while to kill into.
constexpr size_t kAttachmentBytes = 20u << 20;

TEST(MailCopyKill, ACopyKilledMidWayIsFailedAsInterruptedAndARetryCompletesItWithoutDuplicates) {
  Scratch s;
  setenv("SSL_CERT_FILE", (mt::test_pki().dir / "ca.crt").c_str(), 1);
  mt::Dovecot server;
  server.set_password(kAppPassword);
  const int64_t at = std::time(nullptr) - 3600;
  server.seed(mail_with_attachment(kAttachmentBytes, at), "", at);
  std::string why;
  ASSERT_TRUE(server.start(why)) << why;
  const fs::path data = s / "data";
  const fs::path loc = s / "saved";
  fs::create_directories(loc);
  LibraryFile lib(data, LibraryFile::Access::read_write);
  std::string source;
  {
    WebShellProgram p(s, data);
    ASSERT_TRUE(p.started()) << p.process().out() << p.process().err();
    auto added = add_test_mail_account(p, server.port(), kAppPassword);
    ASSERT_TRUE(added) << added.error();
    // The first check has indexed the message and marked the account connected.
    ASSERT_TRUE(wait_until([&] { return lib.one("SELECT status FROM mail_account") == "ok"; }, 120s));
    ASSERT_FALSE(lib.one("SELECT id FROM mail_b_source").empty());
    source = lib.one("SELECT id FROM mail_b_source");
    lib.rows("INSERT INTO storage_location(id,workspace_id,kind,target,label,created_at) VALUES('loc1','ws_personal',"
             "'local','" + loc.string() + "','saved',1)");
    ASSERT_EQ(lib.one("SELECT COUNT(*) FROM storage_location WHERE id='loc1'"), "1");
    p.process().signal(SIGKILL);
    ASSERT_TRUE(p.process().wait(30s));
  }

  const std::string interrupted = "上次收藏在关闭前中断；可以重试。";
  int killed_mid_way = 0;
  for (auto delay : {150ms, 400ms, 900ms, 1500ms}) {
    std::string id;
    {
      WebShellProgram p(s, data);
      ASSERT_TRUE(p.started()) << p.process().err();
      auto r = p.call("mail.b_favorite", Json::object({{"sourceId", Json(source)}, {"locationId", Json("loc1")}}));
      ASSERT_TRUE(r) << r.error();
      id = *r->find("id")->as_string();
      std::this_thread::sleep_for(delay);
      p.process().signal(SIGKILL);
      ASSERT_TRUE(p.process().wait(30s));
    }
    const std::string before = lib.one("SELECT status FROM mail_b_copy WHERE id='" + id + "'");
    {
      // The next start settles what the kill left.
      WebShellProgram p(s, data);
      ASSERT_TRUE(p.started()) << p.process().err();
      auto row = lib.rows("SELECT status,COALESCE(error,''),manifest FROM mail_b_copy WHERE id='" + id + "'");
      ASSERT_EQ(row.size(), 1u);
      EXPECT_FALSE(fs::exists(data / "mail-b-copy-stage" / id)) << delay.count();
      if (before == "complete") {
        EXPECT_EQ(row[0][0], "complete");
      } else {
        ++killed_mid_way;
        EXPECT_EQ(row[0][0] + "|" + row[0][1], "failed|" + interrupted) << delay.count() << " " << before;
        // Every part the row records as placed is still there, whole.
        auto m = manifest_from_json(row[0][2]);
        ASSERT_TRUE(m);
        for (const ManifestPart& part : m->parts) {
          if (!part.dest_path) continue;
          EXPECT_EQ(file_sha256_hex(*part.dest_path).value_or(""), part.sha256) << *part.dest_path;
        }
      }
      auto retried = p.call("mail.b_retry_favorite", Json::object({{"copyId", Json(id)}}));
      ASSERT_TRUE(retried) << retried.error();
      EXPECT_TRUE(wait_until(
          [&] { return lib.one("SELECT status FROM mail_b_copy WHERE id='" + id + "'") == "complete"; }, 120s))
          << lib.one("SELECT status||' '||COALESCE(error,'') FROM mail_b_copy WHERE id='" + id + "'");
      // One file per part, no " (1)" twin, no partial file left.
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(loc)) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"原邮件.eml", "摘要与正文.md", "资料.7z"})) << delay.count();
      auto opened = p.call("mail.b_cancel_favorite", Json::object({{"copyId", Json(id)}}));
      EXPECT_TRUE(opened);  // a complete copy is never cancelled
      EXPECT_EQ(lib.one("SELECT status FROM mail_b_copy WHERE id='" + id + "'"), "complete");
      p.process().signal(SIGKILL);
      ASSERT_TRUE(p.process().wait(30s));
    }
    // The next round starts from nothing in the location.
    lib.rows("DELETE FROM mail_b_copy");
    for (const auto& e : fs::directory_iterator(loc)) fs::remove(e.path());
  }
  EXPECT_GE(killed_mid_way, 1);
  lib.close();
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace qv::app
