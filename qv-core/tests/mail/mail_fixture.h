// A core on a scratch data folder for the mail tests: a migrated library, the
// services this build assembles with an in-memory credential store, recording
// mail and notice sinks and openers, and a scripted mailbox that hands out
// read-only sessions, so a check runs end to end without a network.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv-base/clock.h"
#include "qv-base/json_read.h"
#include "qv-core/commands/dispatch.h"
#include "qv-core/assembly/assembly.h"
#include "qv-core/core/log.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/mail/mail_settings.h"
#include "qv-core/mail/mail_state.h"
#include "qv-core/tests/db/db_test_support.h"
#include "qv-mail/imap.h"

namespace qv::testing {

// One message of the scripted mailbox.
struct ScriptedMessage {
  // Needs the blank line that ends the header, because a header fetch cuts the text there.
  std::string raw;
  std::optional<uint32_t> size;  // RFC822.SIZE; the raw length when not given
  // Compared with the start of the range in list_since. Left at 0, the message is older than any
  // positive start and is not listed.
  int64_t received_ms = 0;
  bool flagged = false;
};

// The server side: its messages, its UID validity and the failures it is told
// to produce. Shared by every session it hands out; guarded by its mutex.
struct ScriptedMailbox {
  // Not recursive: log_copy and count lock it themselves, so don't call them while holding it.
  // Hold it when changing a field while a check may be running.
  std::mutex mu;
  uint32_t uid_validity = 7;
  std::map<uint32_t, ScriptedMessage> messages;
  std::optional<mail::ImapError> open_error;
  // Passed on in the answer to open. Setting it to false plays a server that opened the mailbox
  // for writing.
  bool read_only = true;
  std::optional<mail::ImapError> list_error;
  std::map<uint32_t, mail::ImapError> fetch_errors;  // by UID, every time it is fetched
  // The connection drops at this fetch of the session (1 = the first).
  std::optional<int> drop_at_fetch;
  // Runs without the mutex held, so it may lock and change the mailbox. Fetches through
  // fetch_full_many don't call it.
  std::function<void(uint32_t)> on_fetch;  // runs before each fetch answer
  // Whole messages of several UIDs come in one exchange ("many 1,2,3" in the log).
  bool together = false;

  // What clients did.
  std::vector<std::string> log;  // "open", "list", "full 5", "header 6", "logout"
  // Counts sessions handed out by the fixture, whether or not they were opened.
  int sessions = 0;
  std::string last_password;

  std::vector<std::string> log_copy() {
    std::lock_guard g(mu);
    return log;
  }
  // Compares whole entries: "full 5" matches neither "full 51" nor "many 5,6".
  int count(std::string_view entry) {
    std::lock_guard g(mu);
    return static_cast<int>(std::count(log.begin(), log.end(), entry));
  }
};

// The mailbox is shared, but whether it is open and how many fetches it has made belong to the one
// session, so a new session starts afresh after a dropped connection.
class ScriptedSession : public mail::ImapSession {
 public:
  explicit ScriptedSession(std::shared_ptr<ScriptedMailbox> box) : box_(std::move(box)) {}
  mail::ImapResult<mail::MailboxInfo> open() override {
    std::lock_guard g(box_->mu);
    // Logged before the error is checked, so failed attempts are counted too. The same holds for
    // "list" and the single fetches.
    box_->log.push_back("open");
    if (box_->open_error) return std::unexpected(*box_->open_error);
    opened_ = true;
    return mail::MailboxInfo{"INBOX", box_->uid_validity, static_cast<uint32_t>(box_->messages.size()),
                             box_->read_only};
  }
  mail::ImapResult<std::vector<mail::ImapListItem>> list_since(int64_t since_ms) override {
    std::lock_guard g(box_->mu);
    box_->log.push_back("list");
    if (!opened_) return std::unexpected(mail::ImapError{mail::ImapErrorKind::Protocol, mail::kNotOpenedText});
    if (box_->list_error) return std::unexpected(*box_->list_error);
    std::vector<mail::ImapListItem> out;
    for (const auto& [uid, m] : box_->messages) {
      // The start itself is included: a message received exactly at since_ms is listed. The map
      // yields the UIDs in ascending order.
      if (m.received_ms < since_ms) continue;
      // A given size is reported as it stands, so a test can announce a huge message without
      // building one.
      out.push_back({m.received_ms, uid, m.size.value_or(static_cast<uint32_t>(m.raw.size())), m.flagged});
    }
    return out;
  }
  mail::ImapResult<std::string> fetch_full(uint32_t uid) override { return fetch(uid, true); }
  mail::ImapResult<std::string> fetch_header(uint32_t uid) override { return fetch(uid, false); }
  // Answers with one result per UID, in the order asked. While together is false it returns an
  // empty list and logs nothing. It neither checks that the mailbox is open nor counts towards
  // drop_at_fetch.
  std::vector<mail::ImapResult<std::string>> fetch_full_many(const std::vector<uint32_t>& uids) override {
    {
      std::lock_guard g(box_->mu);
      if (!box_->together) return {};
      std::string set;
      for (uint32_t uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
      box_->log.push_back("many " + set);
    }
    std::vector<mail::ImapResult<std::string>> out;
    for (uint32_t uid : uids) {
      std::lock_guard g(box_->mu);
      // A scripted error wins over a stored message, as it does in a single fetch.
      if (auto e = box_->fetch_errors.find(uid); e != box_->fetch_errors.end()) {
        out.push_back(std::unexpected(e->second));
      } else if (auto m = box_->messages.find(uid); m != box_->messages.end()) {
        out.push_back(m->second.raw);
      } else {
        out.push_back(std::unexpected(mail::ImapError{mail::ImapErrorKind::Protocol, "UID " + std::to_string(uid) + " 没取到内容"}));
      }
    }
    return out;
  }
  void logout() override {
    std::lock_guard g(box_->mu);
    box_->log.push_back("logout");
    opened_ = false;
  }

 private:
  mail::ImapResult<std::string> fetch(uint32_t uid, bool whole) {
    std::function<void(uint32_t)> hook;
    {
      std::lock_guard g(box_->mu);
      // The hook is copied under the lock and run after its release; a hook that locks the mailbox
      // would otherwise deadlock. The lock is then taken again, so this fetch already sees what
      // the hook changed.
      hook = box_->on_fetch;
    }
    if (hook) hook(uid);
    std::lock_guard g(box_->mu);
    box_->log.push_back((whole ? "full " : "header ") + std::to_string(uid));
    if (!opened_) return std::unexpected(mail::ImapError{mail::ImapErrorKind::Protocol, mail::kNotOpenedText});
    ++fetches_;
    // With drop_at_fetch at 3, fetches 1 and 2 are answered, the third fails with Connect and
    // closes the session, and a fourth fails with Protocol as not opened. Reopening the same
    // session does not reset the counter, so its next fetch drops again.
    if (box_->drop_at_fetch && fetches_ >= *box_->drop_at_fetch) {
      opened_ = false;
      return std::unexpected(mail::ImapError{mail::ImapErrorKind::Connect, "服务器断开了连接"});
    }
    if (auto e = box_->fetch_errors.find(uid); e != box_->fetch_errors.end()) return std::unexpected(e->second);
    auto m = box_->messages.find(uid);
    if (m == box_->messages.end()) {
      return std::unexpected(mail::ImapError{mail::ImapErrorKind::Protocol, "UID " + std::to_string(uid) + " 没取到内容"});
    }
    if (whole) return m->second.raw;
    // The 4 keeps the blank line, so the header ends as a complete header block.
    return m->second.raw.substr(0, m->second.raw.find("\r\n\r\n") + 4);
  }

  std::shared_ptr<ScriptedMailbox> box_;
  bool opened_ = false;
  int fetches_ = 0;
};

// A small, well-formed message.
inline std::string mail_text(std::string_view message_id, std::string_view subject, std::string_view body = "你好",
                             std::string_view from = "alice@example.com") {
  std::string s;
  s += "From: Alice <" + std::string(from) + ">\r\n";
  s += "To: me@example.com\r\n";
  s += "Subject: " + std::string(subject) + "\r\n";
  // An empty id leaves the header out, which gives a message without a Message-ID.
  if (!message_id.empty()) s += "Message-ID: <" + std::string(message_id) + ">\r\n";
  // Fixed, and independent of the received_ms a test sets for the message.
  s += "Date: Mon, 14 Dec 2026 08:00:00 +0000\r\n";
  s += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  s += std::string(body) + "\r\n";
  return s;
}

// Invalid text fails the test but does not stop it; the caller goes on with a default value.
inline Json J(std::string_view text) {
  auto v = json_value_from_str(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core = std::make_shared<CoreState>();
    core->data_dir = dir.path();
    LibraryLock(*core).db() = open_migrated(dir.db_path());
    core->log.set_file(open_log_file(dir.path()));
    auto services = assemble_core_services();
    // Set before the services are handed to the core. The lambda returns the fixture's own store,
    // so tests can look at what the commands wrote.
    services->command.credentials = [this](CoreState&) { return creds; };
    core->services = services;
    // A plain pointer into the services that the core owns, valid as long as the core keeps them.
    svc = &services->command;
    set_notice_sink(*core, [this](const NoticePayload& n) {
      std::lock_guard g(mu);
      notices.push_back(n);
    });
    {
      // Two locks with separate jobs: mail_sink_mu guards the sink while it is replaced, mu guards
      // the list the sink fills.
      std::lock_guard g(core->mail_sink_mu);
      core->mail_sink = [this](const MailStatePayload& p) {
        std::lock_guard g(mu);
        pushes.push_back(p);
      };
    }
    MailState& ms = mail_state(*core);
    // Every session made here works on the same box, so a test scripts one mailbox and reads one
    // log however often the program reconnects.
    ms.new_session = [this](mail::ImapConfig cfg) -> std::unique_ptr<mail::ImapSession> {
      {
        std::lock_guard g(box->mu);
        ++box->sessions;
        box->last_password = cfg.app_password;
      }
      return std::make_unique<ScriptedSession>(box);
    };
    ms.open_url = [this](const std::string& url) -> std::expected<void, int> {
      std::lock_guard g(mu);
      // Recorded before the failure is decided, so a refused attempt is visible too. The two
      // openers fail with different codes, 2 and 5, which tells them apart.
      opened.push_back(url);
      if (open_fails) return std::unexpected(2);
      return {};
    };
    ms.open_folder = [this](const std::filesystem::path& p) -> std::expected<void, int> {
      std::lock_guard g(mu);
      opened.push_back(p.string());
      if (open_fails) return std::unexpected(5);
      return {};
    };
  }

  CommandReply call(std::string_view cmd, std::string_view args = "{}") {
    return dispatch_command(core, *svc, cmd, J(args));
  }
  std::string text(std::string_view cmd, std::string_view args = "{}") {
    auto r = call(cmd, args);
    return r ? json_write(*r) : "ERR " + json_write(r.error().to_json());
  }
  // The error's code and key, "ok" for success.
  std::string outcome(std::string_view cmd, std::string_view args = "{}") {
    auto r = call(cmd, args);
    if (r) return "ok";
    // An error without a key gives its code followed by "-".
    return r.error().code + " " + r.error().key.value_or("-");
  }
  LockedDb db() { return LockedDb(*core); }
  MailSettings build_mail_state_settings() { return load_mail_settings(db()); }
  int64_t count(std::string_view sql, std::initializer_list<DbValue> params = {}) {
    auto n = db_query_row(db(), sql, params, [](DbRow& r) { return r.i64(0); });
    EXPECT_TRUE(n && *n) << sql;
    // The -1 comes with a failed expectation, so a broken query can't pass for a count.
    return n && *n ? **n : -1;
  }
  std::string one_text(std::string_view sql, std::initializer_list<DbValue> params = {}) {
    auto n = db_query_row(db(), sql, params, [](DbRow& r) { return r.is_null(0) ? std::string("NULL") : r.text(0); });
    return n && *n ? **n : "<none>";
  }
  // Inserts a live account row and its app password straight, as adding would.
  std::string seed_account(std::string address, std::string kind = "imap", std::string password = "abcd",
                           int64_t created_at = 1) {
    // The id comes from created_at: 1 gives "mail_acct_1". A test with two accounts must pass
    // different values, or both get the same id.
    const std::string id = "mail_acct_" + std::to_string(created_at);
    EXPECT_TRUE(db_execute(db(),
                           "INSERT INTO mail_account(id,workspace_id,user_id,kind,address,host,port,ai,status,"
                           "created_at,updated_at) VALUES(?1,'ws_personal','local_user',?2,?3,'127.0.0.1',993,0,"
                           "'never',?4,?4)",
                           {id, kind, address, created_at}));
    // An empty password stores nothing, which leaves an account without a credential.
    if (!password.empty()) {
      EXPECT_TRUE(creds->write(kCredentialService, "mail:" + id, password));
    }
    return id;
  }

  // Declared first and therefore destroyed last, after the fixture has let go of the core whose
  // library and log lie in this folder.
  ScratchDir dir;
  std::shared_ptr<CoreState> core;
  CommandServices* svc = nullptr;
  std::shared_ptr<MemoryCredentialStore> creds = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<ScriptedMailbox> box = std::make_shared<ScriptedMailbox>();
  // Guards the three lists below, which sinks and openers may fill from other threads.
  std::mutex mu;
  std::vector<NoticePayload> notices;
  std::vector<MailStatePayload> pushes;
  std::vector<std::string> opened;
  bool open_fails = false;
};

}  // namespace qv::testing
