// The first check of a big mailbox: 5,000 messages of 2 to 200 KB, every tenth
// with an attachment, in a private Dovecot on 127.0.0.1; checks are repeated
// until the run is complete. A check calls no LLM, so the goal is 100 messages
// a second or more. The time is split into fetching (the session), parsing,
// summarising and scoring (measured again on the fetched bytes), and storing
// with everything else; the mail index is not in this build, so indexing is 0.
//
//   bench_mail_check [messages]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "qv-core/assembly/assembly.h"
#include "qv-core/core/core.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/db/migrations.h"
#include "qv-core/mail/mail_check.h"
#include "qv-core/mail/mail_state.h"
#include "qv-mail/parse.h"
#include "qv-mail/score.h"
#include "qv-mail/summary.h"
#include "qv-mail/tests/mail_test_support.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;
namespace mt = qv::mail::test;

// The server's account and the credential store are both given this one value; the check logs in
// with the stored copy, so the two must stay equal.
constexpr const char* kPassword = "benchpasswordabc";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_mail_check: %s\n", what.c_str());
  std::exit(1);
}

// Builds the same message for the same n and secs. The length is a floor, since whole lines are
// added until it is reached: n = 26 gives 2048 + 205894 % 202752 = 5190 bytes, and the text ends
// at or just past that.
std::string message(int n, int64_t secs) {
  // Sizes spread from 2 KB to 200 KB; every tenth message carries an attachment.
  const size_t size = 2048 + (static_cast<size_t>(n) * 7919) % (198 * 1024);
  std::string s = "From: Sender " + std::to_string(n % 50) + " <s" + std::to_string(n % 50) +
                  "@example.org>\r\nTo: " + mt::Dovecot::kUser + "\r\nSubject: 项目周报 " + std::to_string(n) +
                  "\r\nMessage-ID: <bench" + std::to_string(n) + "@example.org>\r\nDate: " +
                  std::to_string(secs) + "\r\nMIME-Version: 1.0\r\n";
  const std::string para = "本周完成了合同审核，金额 12,000 元，请在 12月20日 前确认。The report is attached.\r\n";
  if (n % 10 == 0) {
    // The text part fills the message to about half its size, and the attachment fills the rest.
    s += "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    while (s.size() < size / 2) s += para;
    s += "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n";
    // J is a base64 digit and 76 characters are 19 full groups of four, so each line decodes to 57
    // bytes and the part needs no padding however many lines are added.
    const std::string line = std::string(76, 'J') + "\r\n";
    while (s.size() < size) s += line;
    s += "--b--\r\n";
  } else {
    s += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    while (s.size() < size) s += para;
  }
  return s;
}

// Times the session's fetches and keeps the bytes for the parse measurement.
struct TimedSession : mail::ImapSession {
  // Does the real work; the wrapper forwards every call to it.
  std::unique_ptr<mail::ImapSession> inner;
  // Points to a total owned by main, as fetched does, so both must outlive every session. They add
  // up over all sessions and checks.
  Clock::duration* fetch;
  std::vector<std::string>* fetched;
  // Not timed here, so connection work done in this call ends up in "store and the rest".
  mail::ImapResult<mail::MailboxInfo> open() override { return inner->open(); }
  mail::ImapResult<std::vector<mail::ImapListItem>> list_since(int64_t ms) override {
    auto t = Clock::now();
    auto r = inner->list_since(ms);
    *fetch += Clock::now() - t;
    return r;
  }
  mail::ImapResult<std::string> fetch_full(uint32_t uid) override {
    auto t = Clock::now();
    auto r = inner->fetch_full(uid);
    *fetch += Clock::now() - t;
    // The clock has stopped by now, so this copy is not counted as fetching. A failed fetch adds
    // its time but no bytes.
    if (r) fetched->push_back(*r);
    return r;
  }
  mail::ImapResult<std::string> fetch_header(uint32_t uid) override { return inner->fetch_header(uid); }
  void logout() override { inner->logout(); }
};

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  mt::Dovecot server;
  server.set_password(kPassword);
  const int64_t now = std::time(nullptr);
  // Counting from 1 makes 10, 20 and so on the messages with attachments: 500 of the default
  // 5,000. All are dated two hours back.
  for (int i = 1; i <= count; ++i) server.seed(message(i, now - 7200), "", now - 7200);
  std::string why;
  if (!server.start(why)) fail(why);
  // Names the test authority's certificate as the trusted one, so that the server's certificate
  // can be verified. It has to be set before the first session connects.
  setenv("SSL_CERT_FILE", (mt::test_pki().dir / "ca.crt").c_str(), 1);

  mt::TempDir data;
  auto core = std::make_shared<CoreState>();
  core->data_dir = data.path();
  {
    auto db = open_library_db(data.path() / "library.db");
    if (!db) fail("library: " + db.error().msg);
    if (auto m = migrate_library(*db); !m) fail("migrate: " + m.error().msg);
    // The temporary lock lives to the end of this statement, so the database is moved in while the
    // lock is held.
    LibraryLock(*core).db() = std::move(*db);
  }
  auto creds = std::make_shared<MemoryCredentialStore>();
  auto services = assemble_core_services();
  // The lambda holds its own reference to the store, so the password written below is the one the
  // check finds.
  services->command.credentials = [creds](CoreState&) { return creds; };
  core->services = services;
  (void)creds->write(kCredentialService, "mail:bench", kPassword);
  {
    LibraryLock lk(*core);
    // The id "bench" is the second half of the credential name "mail:bench"; change one and the
    // other must follow.
    auto r = db_execute(lk.db(),
                        "INSERT INTO mail_account(id,workspace_id,user_id,kind,address,host,port,ai,status,created_at,"
                        "updated_at) VALUES('bench','ws_personal','local_user','imap',?1,'127.0.0.1',?2,0,'never',1,1)",
                        {mt::Dovecot::kUser, int64_t{server.port()}});
    if (!r) fail("account: " + r.error().msg);
  }
  Clock::duration fetch{};
  std::vector<std::string> fetched;
  // Every session the check opens comes from here, so each one is timed. The reference capture is
  // good only while main's locals live.
  mail_state(*core).new_session = [&](mail::ImapConfig cfg) -> std::unique_ptr<mail::ImapSession> {
    auto s = std::make_unique<TimedSession>();
    s->inner = mail::new_imap_session(std::move(cfg));
    s->fetch = &fetch;
    s->fetched = &fetched;
    return s;
  };

  const auto start = Clock::now();
  int checks = 0;
  uint64_t stored = 0;
  for (;;) {
    ++checks;
    auto r = run_mail_check(*core, true, std::nullopt, std::nullopt, true);
    if (!r || r->empty()) fail("check failed");
    stored = (*r)[0].fresh;
    // Goes round again only while the account's result says that messages are left over.
    if (!(*r)[0].err || (*r)[0].err->key != "msg.mail.why.pendingLeft") break;
    // Ends a run that never completes: if the 101st check still leaves messages, the benchmark
    // fails.
    if (checks > 100) fail("no end");
  }
  // Taken before the second parse below, which must not count towards the rate.
  const auto total = Clock::now() - start;

  // Parsing, summarising and scoring again on the same bytes.
  const auto p0 = Clock::now();
  const mail::Date today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  for (const auto& raw : fetched) {
    auto parsed = mail::parse_mail(raw, mt::Dovecot::kUser, 0);
    // An unreadable message is skipped, but the time spent trying to parse it still counts.
    if (!parsed) continue;
    auto summary = mail::summarize_mail(*parsed, today);
    (void)mail::score_mail(*parsed, summary, {}, today, false);
    (void)mail::compose_summary_text(*parsed, summary);
  }
  const auto parse = Clock::now() - p0;
  // An estimate, because the parse time comes from the second pass and not from the check itself.
  // With a total of 40 s, 10 s of fetching and 8 s of parsing, 22 s are left; any difference
  // between the two parses shows up here.
  const auto rest = total - fetch - parse;

  std::printf("messages stored: %llu in %d checks, %.2f s: %.1f messages/s\n", static_cast<unsigned long long>(stored),
              checks, secs(total), stored / secs(total));
  std::printf("  fetch (list and bodies): %.2f s\n", secs(fetch));
  std::printf("  parse, summarise, score: %.2f s\n", secs(parse));
  std::printf("  store and the rest:      %.2f s\n", secs(rest));
  std::printf("  indexing:                0 (the mail index is not in this build)\n");
  return 0;
}
