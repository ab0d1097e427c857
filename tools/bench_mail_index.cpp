// The per-message mail index on a fresh library: 5,000 parsed messages with
// 5 KB bodies, every tenth with a small DOCX attachment, indexed with the engine
// missing (the AI-off path a check takes). A check aims at 100 messages a
// second, so indexing should manage at least 200. The keyword index's share is
// measured by writing the same documents again into a second, empty index.
//
//   bench_mail_index [messages]
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qv-core/core/assembly.h"
#include "qv-core/core/core.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/mail/mail_b.h"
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
  const fs::path p = scratch / "a.docx";
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) fail("zip_open");
  auto add = [&](const char* name, const std::string& data) {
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
  if (zip_close(z) != 0) fail("zip_close");
  std::string out(fs::file_size(p), '\0');
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f || std::fread(out.data(), 1, out.size(), f) != out.size()) fail("read docx");
  std::fclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  char tmpl[] = "/tmp/qv-bench-mail-index-XXXXXX";
  if (!mkdtemp(tmpl)) fail("mkdtemp");
  const fs::path dir = tmpl;
  {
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
    const std::string docx = small_docx(dir, "附件里的预算说明 budget notes for the quarter");

    std::vector<mail::ParsedMail> mails;
    for (int i = 0; i < n; ++i) {
      mail::ParsedMail m;
      m.key = "mid:bench" + std::to_string(i) + "@example.org";
      m.subject = "项目周报 " + std::to_string(i);
      m.from_addr = "s" + std::to_string(i % 50) + "@example.org";
      m.body = body + " 编号 " + std::to_string(i);
      m.at_ms = 1'700'000'000'000 + i;
      if (i % 10 == 0) m.attachments.push_back({"预算.docx", docx, std::string("application/octet-stream"), false});
      mails.push_back(std::move(m));
    }

    uint64_t total = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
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
        search::DocumentInput att{"ws_personal", "att" + std::to_string(i), "邮件附件：预算.docx",
                                  {{"附件里的预算说明 budget notes for the quarter", 1}}};
        if (!search::index_document(*idx->index, att)) fail("index_document");
      }
    }
    const double keyword = std::chrono::duration<double>(Clock::now() - t1).count();
    std::printf("messages: %d, attachments: %d\n", n, (n + 9) / 10);
    std::printf("index_mail_message: %.2f s, %.0f messages/s (goal >= 200)\n", all, n / all);
    std::printf("keyword index share: %.2f s (%.0f%%)\n", keyword, 100.0 * keyword / all);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
