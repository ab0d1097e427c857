// The per-message mail index on a fresh library: 5,000 parsed messages with
// 5 KB bodies, every tenth with a small DOCX attachment, indexed with the engine
// missing (the AI-off path a check takes). A check aims at 100 messages a
// second, so indexing should manage at least 200. The keyword index's share is
// measured by writing the same documents again into a second, empty index.
//
// With "copy", one saved copy of a 30 MiB message (a 21 MiB attachment) into a
// local storage folder instead: fetch from memory, staging, copying with the
// zone mark and SHA-256 checks. Goal: under 3 s.
//
//   bench_mail_index [messages]
//   bench_mail_index copy
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qv-core/assembly/assembly.h"
#include "qv-core/core/core.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/mail/mail_b.h"
#include "qv-core/mail/mail_b_copy_job.h"
#include "qv-core/mail/mail_state.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/db/library.h"
#include "qv-core/platform/credentials.h"
#include "qv-mail/tests/base64_lines.h"
#include "qv-search/indexing.h"
#include "qv-search/search_index.h"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_mail_index: %s\n", what.c_str());
  std::exit(1);
}

// A DOCX package with one paragraph of text.
std::string small_docx(const fs::path& scratch, const std::string& text) {
  // The package goes through a file in scratch; ZIP_TRUNCATE drops what an earlier run left under
  // that name.
  const fs::path p = scratch / "a.docx";
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) fail("zip_open");
  auto add = [&](const char* name, const std::string& data) {
    // libzip reads the buffer only at zip_close, when the strings passed to add are gone, so each
    // entry needs its own copy. The final 1 in zip_source_buffer hands that copy to libzip, which
    // releases it with free; hence malloc and not new.
    char* copy = static_cast<char*>(std::malloc(data.size()));
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
    if (zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8) < 0) fail("zip_file_add");
  };
  add("[Content_Types].xml", "<Types/>");
  add("word/document.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" +
          text + "</w:t></w:r></w:p></w:body></w:document>");
  // The archive is written here, so the size and the bytes can be read only after this call.
  if (zip_close(z) != 0) fail("zip_close");
  std::string out(fs::file_size(p), '\0');
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f || std::fread(out.data(), 1, out.size(), f) != out.size()) fail("read docx");
  std::fclose(f);
  return out;
}

// A read-only session that hands out one message from memory, so the figure
// is the copy's own work and not the network's.
class MemorySession : public mail::ImapSession {
 public:
  // Keeps the pointer without owning the text, so the message must outlive the session.
  explicit MemorySession(const std::string* raw) : raw_(raw) {}
  mail::ImapResult<mail::MailboxInfo> open() override { return mail::MailboxInfo{"INBOX", 1, 1, true}; }
  // The listing is empty; the copy finds its message through the mail_b_source row instead.
  mail::ImapResult<std::vector<mail::ImapListItem>> list_since(int64_t) override { return {}; }
  // Answers every uid with the same message. The string is copied on return, and that copy is part
  // of the measured time.
  mail::ImapResult<std::string> fetch_full(uint32_t) override { return *raw_; }
  // Cuts before the blank line that ends the headers.
  mail::ImapResult<std::string> fetch_header(uint32_t) override { return raw_->substr(0, raw_->find("\r\n\r\n")); }
  void logout() override {}

 private:
  const std::string* raw_;
};

// Prepares one queued copy and everything its row refers to, then times the job alone. The order
// matters: the message gives the key for the source row, the core must be open before its session
// factory can be replaced, and the rows must exist before the job is run.
int bench_copy(const fs::path& dir) {
  std::string data(21 * 1024 * 1024, '\0');
  uint32_t x = 7;
  // Fills the attachment with the same noise on every run. The multiplication wraps at 32 bits and
  // the top byte is kept: from 7 the first step gives 1025555898, whose top byte is 61.
  for (char& c : data) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  // Base64 turns three bytes into four, so the 21 MiB attachment becomes 28 MiB before line
  // breaks, which brings the message near the 30 MiB aimed at.
  const std::string raw =
      "From: Sender <s@example.org>\r\nTo: me@example.org\r\nSubject: 项目资料\r\nMessage-ID: <big@example.org>\r\n"
      "Date: Mon, 14 Dec 2026 08:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n资料见附件。\r\n--b\r\nContent-Type: application/x-7z-compressed\r\n"
      "Content-Disposition: attachment; filename=\"资料.7z\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      mail::test::base64_lines(data) + "\r\n--b--\r\n";
  // Stops here if the message has outgrown the limit for saved originals, before any setup is
  // done.
  if (raw.size() > kCopyOriginalMaxBytes) fail("message too large");
  // Parsed only for its key, so that the source row carries the key the parser derives from these
  // bytes.
  auto parsed = mail::parse_mail(raw, "me@example.org", 0);
  if (!parsed) fail("parse");
  auto services = assemble_core_services();
  auto creds = std::make_shared<MemoryCredentialStore>();
  if (!creds->write(kCredentialService, "mail:acct", "password")) fail("credential");
  // Set before open_core, so the core has the in-memory store from the start.
  services->command.credentials = [creds](CoreState&) { return creds; };
  auto opened = open_core(dir / "data", services);
  if (!opened) fail(opened.error().msg);
  std::shared_ptr<CoreState> core = *opened;
  // Whatever the configuration says, the session reads from raw, so the host and port in the
  // account row are never contacted.
  mail_state(*core).new_session = [&raw](mail::ImapConfig) { return std::make_unique<MemorySession>(&raw); };
  fs::create_directories(dir / "saved");
  {
    // Held for the inserts only; the block ends before the job starts, so the job does not find
    // the library still locked by this function.
    LibraryLock lk(*core);
    Db& db = lk.db();
    auto run = [&](std::string_view sql, std::initializer_list<DbValue> params) {
      if (!db_execute(db, sql, params)) fail(std::string("insert: ") + std::string(sql));
    };
    // The four rows hang together by id: copy1 names src and loc, and src names acct, which is
    // also the end of the credential name "mail:acct".
    run("INSERT INTO mail_account(id,workspace_id,user_id,kind,address,host,port,ai,status,created_at,updated_at) "
        "VALUES('acct','ws_personal','local_user','imap','me@example.org','127.0.0.1',993,0,'ok',1,1)",
        {});
    run("INSERT INTO mail_b_source(id,workspace_id,user_id,account_id,msg_key,folder,uid_validity,uid,subject,"
        "from_addr,at,created_at,updated_at) VALUES('src','ws_personal','local_user','acct',?1,'INBOX',1,1,'项目资料',"
        "'s@example.org',1,1,1)",
        {parsed->key});
    // The target is the folder created just above.
    run("INSERT INTO storage_location(id,workspace_id,kind,target,label,created_at) "
        "VALUES('loc','ws_personal','local',?1,'saved',1)",
        {(dir / "saved").string()});
    run("INSERT INTO mail_b_copy(id,workspace_id,user_id,source_id,location_id,status,progress,manifest,created_at,"
        "updated_at) VALUES('copy1','ws_personal','local_user','src','loc','queued',0,'{}',1,1)",
        {});
  }
  const auto t0 = Clock::now();
  auto r = run_mail_copy_job(*core, "copy1");
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r) fail(r.error().msg);
  // A job can return without an error and still not be complete; its time would say nothing about
  // a full copy.
  if (*r != CopyJobOutcome::Complete) fail("copy did not complete");
  std::printf("saved copy of a %.1f MiB message: %.2f s (goal < 3 s)\n", raw.size() / 1048576.0, secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "copy") {
    // mkdtemp writes the real name over the X's, so this must be a writable array, and tmpl is the
    // folder's path from then on.
    char tmpl[] = "/tmp/qv-bench-mail-copy-XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    const int code = bench_copy(tmpl);
    // With an error code, remove_all reports a failure instead of throwing, so a folder that can't
    // be removed doesn't change the exit code.
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return code;
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  char tmpl[] = "/tmp/qv-bench-mail-index-XXXXXX";
  if (!mkdtemp(tmpl)) fail("mkdtemp");
  const fs::path dir = tmpl;
  {
    // The core and the second index live inside this block, so both are released before the folder
    // under them is removed.
    auto opened = open_core(dir / "data", assemble_core_services());
    if (!opened) fail(opened.error().msg);
    std::shared_ptr<CoreState> core = *opened;
    MailAccountView account;
    account.id = "bench-account";
    account.kind = "imap";
    account.address = "me@example.org";

    const std::string para = "本周完成了合同审核，金额 12,000 元，请在 12月20日 前确认。The weekly report follows. ";
    std::string body;
    while (body.size() < 5 * 1024) body += para;
    // Made once and shared by every attachment, so zipping is not part of the timing.
    const std::string docx = small_docx(dir, "附件里的预算说明 budget notes for the quarter");

    std::vector<mail::ParsedMail> mails;
    for (int i = 0; i < n; ++i) {
      mail::ParsedMail m;
      // A distinct key for each message, so none is taken for a repeat of another.
      m.key = "mid:bench" + std::to_string(i) + "@example.org";
      m.subject = "项目周报 " + std::to_string(i);
      m.from_addr = "s" + std::to_string(i % 50) + "@example.org";
      // The number makes each body different, though the rest of the text is the same.
      m.body = body + " 编号 " + std::to_string(i);
      m.at_ms = 1'700'000'000'000 + i;
      if (i % 10 == 0) m.attachments.push_back({"预算.docx", docx, std::string("application/octet-stream"), false});
      // All messages are ready before the clock starts, so only the indexing is timed.
      mails.push_back(std::move(m));
    }

    uint64_t total = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      // The number passed starts at 1, as IMAP uids are never zero.
      if (auto r = index_mail_message(*core, account, mails[i].key, 1, static_cast<uint32_t>(i + 1), mails[i], false,
                                      total);
          !r)
        fail(r.error().msg);
    }
    const double all = std::chrono::duration<double>(Clock::now() - t0).count();

    // The same documents once more, straight into an empty keyword index.
    auto idx = search::search_index_open((dir / "second.db").string());
    if (!idx) fail("second index");
    const auto t1 = Clock::now();
    for (int i = 0; i < n; ++i) {
      search::DocumentInput doc{"ws_personal", "body" + std::to_string(i), "邮件正文：" + mails[i].subject,
                                {{mails[i].body, 1}}};
      if (!search::index_document(*idx->index, doc)) fail("index_document");
      if (i % 10 == 0) {
        // The text is given directly instead of being read from the DOCX, which keeps extraction
        // out of the keyword share.
        search::DocumentInput att{"ws_personal", "att" + std::to_string(i), "邮件附件：预算.docx",
                                  {{"附件里的预算说明 budget notes for the quarter", 1}}};
        if (!search::index_document(*idx->index, att)) fail("index_document");
      }
    }
    const double keyword = std::chrono::duration<double>(Clock::now() - t1).count();
    // Rounds up, because message 0 has an attachment too: 5,000 messages have 500, and 11 have 2
    // (numbers 0 and 10).
    std::printf("messages: %d, attachments: %d\n", n, (n + 9) / 10);
    std::printf("index_mail_message: %.2f s, %.0f messages/s (goal >= 200)\n", all, n / all);
    // Compares two separate runs, so the share is an estimate: 2 s here against 10 s above prints
    // 20%.
    std::printf("keyword index share: %.2f s (%.0f%%)\n", keyword, 100.0 * keyword / all);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
