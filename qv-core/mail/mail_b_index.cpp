// File-system calls here are direct: it touches only the data folder (the library's own files).
// Indexing one parsed message: its source row, one target per part, and the
// private temporary folder in which attachments are parsed or recognised.
//
// Attachments are written only as "part-N.ext" (N the position, ext the
// checked extension), so no name a sender chose ever reaches the file system;
// the folder is made under `mail-b-tmp` only after that area has been found to
// be a real folder inside the data folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <cstring>
#include <filesystem>

#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-base/utf8.h"
#include "qv-core/core/helpers.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/job_services.h"
#include "qv-core/mail/mail_b.h"
#include "qv-core/mail/mail_state.h"
#include "qv-core/mail/mail_store.h"
#include "qv-parser/parser.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view W = kWorkspaceId;

constexpr std::string_view kDocumentExts[] = {"md", "markdown", "txt", "pdf", "docx", "xlsx", "pptx"};
constexpr std::string_view kImageExts[] = {"png", "jpg", "jpeg", "gif", "bmp", "tif", "tiff", "webp", "heic"};

bool in(std::string_view ext, std::span<const std::string_view> set) {
  return std::ranges::find(set, ext) != set.end();
}

struct PendingTarget {
  std::string part_id, kind, label, ext, state;
  std::vector<MailPage> pages;
  std::optional<std::string> error;
};

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// The pages whose text is not blank, in order.
std::vector<MailPage> keep_text_pages(std::vector<MailPage> pages) {
  std::erase_if(pages, [](const MailPage& p) { return is_blank(p.text); });
  return pages;
}

// Makes this call's folder under `mail-b-tmp`, refusing an area that is a
// link, a file or resolves outside the data folder.
std::expected<fs::path, ApiError> prepare_temp_folder(const fs::path& data_dir) {
  const fs::path area = data_dir / kMailTempDirName;
  struct stat st{};
  if (::lstat(area.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
      return std::unexpected(api_error("E_TEMP_UNSAFE", "err.mailb.mailTempFolderUntrusted",
                                       "邮件临时区不是可信目录，未写入附件。"));
  } else if (errno == ENOENT) {
    if (::mkdir(area.c_str(), 0700) != 0)
      return std::unexpected(
          api_error("E_IO", "err.mailb.mailTempFolderCreateFailed", "无法建立邮件临时区。"));
  } else {
    return std::unexpected(api_error("E_IO", "err.mailb.mailTempFolderCheckFailed", "无法检查邮件临时区。"));
  }
  std::error_code ec;
  const fs::path data_real = fs::canonical(data_dir, ec);
  if (ec) return std::unexpected(api_error("E_IO", "err.mailb.dataFolderVerifyFailed", "无法确认资料目录。"));
  const fs::path area_real = fs::canonical(area, ec);
  if (ec || area_real != data_real / kMailTempDirName)
    return std::unexpected(api_error("E_TEMP_UNSAFE", "err.mailb.mailTempFolderOutsideData",
                                     "邮件临时区越过资料目录，未写入附件。"));
  // The checked, resolved area: a swap of the name after the check cannot
  // redirect the folder made below it.
  const fs::path folder = area_real / new_id();
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const std::string e = std::strerror(errno);
    return std::unexpected(api_error("E_IO", "err.mailb.mailTempFolderCreateError",
                                     fill_template("无法建立邮件临时目录：{}", {e}), Json::object({{"e", Json(e)}})));
  }
  return folder;
}

// Creates the file anew (never through a link, never over a file), writes,
// flushes and closes it.
bool write_new_file(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all_fd(fd, data) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Recognises a file through the engine when it can; the state and pages it gives.
void recognise(CoreState& core, const fs::path& file, uint32_t pages, PendingTarget& t) {
  const JobServices& js = job_services(core);
  t.state = "needs_ocr";
  t.pages.clear();
  t.error.reset();
  if (!core.ai_on.load() || !js.engine_installed(core)) return;
  auto r = js.ocr_file(core, file.string(), pages);
  if (!r) {
    t.error = attachment_failure_text(r.error().code);
    return;
  }
  std::vector<MailPage> got;
  for (const OcrPage& p : *r) got.push_back({p.page, p.text});
  got = keep_text_pages(std::move(got));
  if (!got.empty()) {
    t.state = "keyword";
    t.pages = std::move(got);
  }
}

// Decides one attachment; writes it into `folder` only when it is parsed or recognised.
PendingTarget treat_attachment(CoreState& core, size_t position, const mail::ParsedAttachment& a,
                               const fs::path& folder, uint64_t& download_total) {
  const JobServices& js = job_services(core);
  PendingTarget t;
  t.part_id = "attachment:" + std::to_string(position);
  t.kind = "attachment";
  t.label = a.name;
  t.ext = mail_attachment_ext(a.name);
  t.state = "unsupported";
  if (a.mime && is_refused_attachment_type(*a.mime)) return t;
  if (a.data.size() > kMailAttachmentMaxBytes) {
    t.state = "failed";
    t.error = "附件超过本次读取预算";
    return t;
  }
  const bool document = in(t.ext, kDocumentExts);
  const bool image = in(t.ext, kImageExts);
  if (!document && !image) return t;
  if (image && (!core.ai_on.load() || !js.engine_installed(core))) {
    t.state = "needs_ocr";
    return t;
  }
  const uint64_t size = a.data.size();
  download_total = download_total > UINT64_MAX - size ? UINT64_MAX : download_total + size;
  if (download_total > kMailCallReadBudget) {
    t.state = "failed";
    t.error = "附件超过本次临时写入预算";
    return t;
  }
  const fs::path file = folder / ("part-" + std::to_string(position) + "." + t.ext);
  if (!write_new_file(file, a.data)) {
    t.state = "failed";
    t.error = "附件未能解析";
    return t;
  }
  if (image) {
    recognise(core, file, 1, t);
    return t;
  }
  // Read as a library file is: in a reader process, where every limit can end
  // a hostile attachment's reading.
  auto doc = parser::parse_with_worker_limits(file.string());
  if (!doc) {
    t.state = "failed";
    t.error = "附件未能解析";
    return t;
  }
  if (doc->needs_ocr) {
    recognise(core, file, doc->page_count, t);
    return t;
  }
  std::vector<MailPage> pages;
  for (const parser::ParsedPage& p : doc->pages) pages.push_back({p.page, p.text});
  pages = keep_text_pages(std::move(pages));
  if (pages.empty()) {
    t.state = "failed";
    t.error = "附件没有可解析文字";
    return t;
  }
  t.state = "keyword";
  t.pages = std::move(pages);
  return t;
}

}  // namespace

std::expected<void, ApiError> index_mail_message(CoreState& core, const MailAccountView& account,
                                                 std::string_view stored_key, uint32_t uid_validity, uint32_t uid,
                                                 const mail::ParsedMail& parsed, bool skip,
                                                 uint64_t& download_total) {
  if (skip) return {};
  MailIndexState& ix = mail_state(core).index;
  std::lock_guard index_lock(ix.index_mu);
  const int64_t t0 = now_ms();

  std::optional<std::string> message_id;
  if (account.kind == "gmail") message_id = normalize_message_id(parsed.message_id);
  const std::string subject = parsed.subject.empty() ? std::string("（无主题）") : parsed.subject;

  std::string source_id;
  {
    LibraryLock lk(core);
    auto up = db_execute(
        lk.db(),
        "INSERT INTO mail_b_source(id,workspace_id,user_id,account_id,msg_key,folder,uid_validity,uid,subject,"
        "from_addr,at,message_id,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,'INBOX',?6,?7,?8,?9,?10,?11,?12,?12) "
        "ON CONFLICT(workspace_id,account_id,msg_key) DO UPDATE SET folder=excluded.folder,"
        "uid_validity=excluded.uid_validity,uid=excluded.uid,subject=excluded.subject,from_addr=excluded.from_addr,"
        "at=excluded.at,message_id=COALESCE(excluded.message_id,mail_b_source.message_id),"
        "updated_at=excluded.updated_at",
        {new_id(), W, kLocalUserId, account.id, stored_key, static_cast<int64_t>(uid_validity),
         static_cast<int64_t>(uid), subject, parsed.from_addr, parsed.at_ms, message_id, t0});
    if (!up) return std::unexpected(db_error_to_api_error(up.error()));
    auto src = find_mail_source_by_key(lk.db(), account.id, stored_key);
    if (!src) return std::unexpected(db_error_to_api_error(src.error()));
    if (!*src) return std::unexpected(api_error_no_key("E_DB", "邮件索引来源没有写入"));
    if ((*src)->deleted) return {};
    source_id = (*src)->id;
  }

  std::vector<PendingTarget> targets;
  if (parsed.header_only) {
    targets.push_back({"body", "body", "邮件正文", "txt", "failed", {}, std::string("邮件超过单封读取预算")});
  } else {
    if (!is_blank(parsed.body)) targets.push_back({"body", "body", "邮件正文", "txt", "keyword", {{1, parsed.body}}, {}});
    if (!parsed.attachments.empty()) {
      auto folder = prepare_temp_folder(core.data_dir);
      if (!folder) return std::unexpected(folder.error());
      for (size_t i = 0; i < parsed.attachments.size(); ++i)
        targets.push_back(treat_attachment(core, i, parsed.attachments[i], *folder, download_total));
      if (auto rm = remove_tree_no_follow(*folder); !rm) {
        return std::unexpected(api_error("E_IO", "err.mailb.tempEmailAttachmentCleanupFailed",
                                         fill_template("无法清理邮件临时附件：{}", {rm.error()}),
                                         Json::object({{"e", Json(rm.error())}})));
      }
    }
  }

  for (const PendingTarget& t : targets) {
    std::string target_id;
    {
      const int64_t t1 = now_ms();
      LibraryLock lk(core);
      auto up = db_execute(
          lk.db(),
          "INSERT INTO mail_b_target(id,workspace_id,user_id,source_id,kind,part_id,label,ext,state,pages,error,"
          "created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?12) "
          "ON CONFLICT(workspace_id,source_id,part_id) DO UPDATE SET kind=excluded.kind,label=excluded.label,"
          "ext=excluded.ext,state=excluded.state,pages=excluded.pages,error=excluded.error,"
          "updated_at=excluded.updated_at WHERE mail_b_target.deleted_at IS NULL",
          {new_id(), W, kLocalUserId, source_id, t.kind, t.part_id, t.label, t.ext, t.state,
           mail_pages_to_json(t.pages), t.error, t1});
      if (!up) return std::unexpected(db_error_to_api_error(up.error()));
      auto row = find_mail_target_by_part(lk.db(), source_id, t.part_id);
      if (!row) return std::unexpected(db_error_to_api_error(row.error()));
      if (!*row || (*row)->deleted) continue;
      target_id = (*row)->id;
    }
    auto s = sync_mail_target(core, target_id, {t.kind, t.label, t.state, t.pages}, subject, true);
    if (!s) return std::unexpected(s.error());
    // The failing part keeps its keyword document and no vectors; the parts
    // after it wait, and the import leaves the message open for the next check.
    if (s->vector_error) {
      mark_state_changed(core);
      return std::unexpected(*s->vector_error);
    }
  }
  mark_state_changed(core);
  return {};
}

}  // namespace qv
