// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
// Writing a saved message safely. Files appear under their final names only by a
// hard link from a finished, flushed and marked temporary, and the message folder
// only by a rename that refuses to replace, so nothing half-written is ever
// visible and nothing existing is ever overwritten. A crash leaves at most a
// staging folder that the next save with the same token cleans up or publishes.
#include "qv-mail/save.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qv-base/files.h"
#include "qv-mail/text.h"
#include "qv-mail/zone_mark.h"

namespace qv::mail {

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

// A saved mail is the person's private correspondence: its folders and files,
// staged in the data folder or published beside the other saved mail, are
// the owner's alone, as everything the program writes in the data folder is.
constexpr mode_t kSavedFolderMode = 0700;
constexpr mode_t kSavedFileMode = 0600;

SaveErrorKind kind_of(int err) {
  if (err == EACCES || err == EPERM) return SaveErrorKind::PermissionDenied;
  if (err == EEXIST) return SaveErrorKind::AlreadyExists;
  if (err == EINVAL) return SaveErrorKind::InvalidInput;
  return SaveErrorKind::Os;
}

SaveError os_error(int err) { return {kind_of(err), err, std::strerror(err)}; }
SaveError os_error(const std::error_code& ec) { return {kind_of(ec.value()), ec.value(), ec.message()}; }

bool write_all_fd(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxSaveTokenBytes) return false;
  for (char c : token) {
    const bool ok = is_ascii_letter(static_cast<unsigned char>(c)) || is_ascii_digit(static_cast<unsigned char>(c)) ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string mib_text(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// Writes the message's files into `folder`: the original, the allowed
// attachments and the summary. Returns the written names and the skipped list.
SaveResult<std::pair<std::vector<std::string>, std::vector<SkippedAttachment>>> write_mail_files(
    const ParsedMail& mail, std::string_view raw, const SaveMailContext& ctx, const fs::path& folder,
    std::int64_t local_secs) {
  if (auto r = write_marked_file(folder / kOriginalFileName, raw); !r) return std::unexpected(r.error());
  std::vector<std::string> written;
  std::vector<SkippedAttachment> skipped;
  for (const ParsedAttachment& a : mail.attachments) {
    const std::string name = attachment_file_name(a.name);
    std::optional<std::string_view> mime;
    if (a.mime) mime = *a.mime;
    if (auto refusal = attachment_refusal(name, mime)) {
      skipped.push_back({a.name, *refusal});
      continue;
    }
    if (a.data.size() > kMaxSavedAttachmentBytes) {
      skipped.push_back({a.name, "超过 25 MB（" + mib_text(a.data.size()) + " MB）"});
      continue;
    }
    const fs::path dir = folder / kAttachmentFolderName;
    if (::mkdir(dir.c_str(), kSavedFolderMode) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    const std::size_t dot = name.rfind('.');
    const bool split = dot != std::string::npos && dot != 0;
    const std::string stem = split ? name.substr(0, dot) : name;
    const std::string ext = split ? name.substr(dot) : "";
    bool done = false;
    for (int n = 1; n <= kMaxNameCounter && !done; ++n) {
      const std::string candidate = n == 1 ? name : stem + "_" + std::to_string(n) + ext;
      if (auto refusal = attachment_refusal(candidate, std::nullopt)) {
        return std::unexpected(SaveError{SaveErrorKind::InvalidInput, 0, *refusal});
      }
      auto r = write_marked_file(dir / candidate, a.data);
      if (r) {
        written.push_back(candidate);
        done = true;
      } else if (r.error().kind != SaveErrorKind::AlreadyExists) {
        return std::unexpected(r.error());
      }
    }
    if (!done) return std::unexpected(SaveError{SaveErrorKind::AlreadyExists, EEXIST, "附件重名次数过多"});
  }
  const std::string md = summary_markdown(mail, ctx, local_secs, written, skipped);
  if (auto r = write_marked_file(folder / kSummaryFileName, md); !r) return std::unexpected(r.error());
  return std::make_pair(std::move(written), std::move(skipped));
}

}  // namespace

SaveResult<void> write_marked_file(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(SaveError{SaveErrorKind::InvalidInput, 0, "文件没有保存目录"});
  const fs::path tmp = parent / (".qv-mail-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(g_temp_counter.fetch_add(1) + 1) + ".part");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kSavedFileMode);
  if (fd < 0) return std::unexpected(os_error(errno));
  int err = 0;
  if (!write_all_fd(fd, bytes, err) || (::fsync(fd) != 0 && (err = errno) != 0)) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  ::close(fd);
  if (std::error_code ec = write_zone_mark(tmp)) {
    ::unlink(tmp.c_str());
    SaveError e = os_error(ec);
    e.message = "无法写入网络来源标记，文件未发布：" + e.message;
    return std::unexpected(e);
  }
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int link_err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(link_err));
  }
  ::unlink(tmp.c_str());
  return {};
}

SaveResult<void> write_save_token(const fs::path& folder, std::string_view state_word, std::string_view token) {
  const fs::path final_path = folder / kTokenFileName;
  const fs::path tmp = folder / (std::string(kTokenFileName) + ".tmp");
  const std::string text = std::string(state_word) + ":" + std::string(token) + "\n";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kSavedFileMode);
  if (fd < 0) return std::unexpected(os_error(errno));
  int err = 0;
  if (!write_all_fd(fd, text, err) || (::fsync(fd) != 0 && (err = errno) != 0)) {
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  ::close(fd);
  struct stat st;
  if (::lstat(final_path.c_str(), &st) == 0 && ::unlink(final_path.c_str()) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

SaveTokenState read_save_token(const fs::path& folder, std::string_view token) {
  std::ifstream in(folder / kTokenFileName, std::ios::binary);
  if (!in) return SaveTokenState::Unknown;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string content = ss.str();
  if (!is_valid_utf8(content)) return SaveTokenState::Unknown;
  const std::string t = trim(content);
  if (t == "complete:" + std::string(token)) return SaveTokenState::Complete;
  if (t == "writing:" + std::string(token)) return SaveTokenState::Writing;
  return SaveTokenState::Unknown;
}

std::vector<std::string> list_saved_attachments(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder / kAttachmentFolderName, ec);
  if (ec) return names;
  for (const auto& e : it) {
    const std::string n = e.path().filename().string();
    if (is_valid_utf8(n)) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

SaveResult<SavedMail> save_mail(const ParsedMail& mail, std::string_view raw, const SaveMailContext& ctx,
                                std::string_view token) {
  if (ctx.score.security) return std::unexpected(SaveError{SaveErrorKind::PermissionDenied, 0, "安全类邮件不保存到磁盘"});
  if (!valid_token(token)) return std::unexpected(SaveError{SaveErrorKind::InvalidInput, 0, "邮件保存令牌格式不对"});
  // A NUL would cut the path short in every system call, writing elsewhere.
  const std::string root = ctx.save_root.native();
  if (root.empty()) return std::unexpected(SaveError{SaveErrorKind::InvalidInput, 0, "cannot make an empty path absolute"});
  if (root.find('\0') != std::string::npos) {
    return std::unexpected(SaveError{SaveErrorKind::InvalidInput, 0, "目录路径含空字符"});
  }

  const std::int64_t local_secs = local_message_secs(mail.at_ms, ctx.utc_offset_seconds);
  const std::string folder_name = message_folder_name(mail, local_secs);
  const fs::path month = ctx.save_root / folder_name.substr(0, 7);
  std::error_code ec;
  fs::create_directories(month, ec);
  if (ec) return std::unexpected(os_error(ec));

  // An earlier save with this token already published its folder.
  {
    fs::directory_iterator it(month, ec);
    if (!ec) {
      for (const auto& e : it) {
        std::error_code e2;
        if (!e.is_directory(e2) || e2) continue;
        if (e.path().filename().string().starts_with(kStagePrefix)) continue;
        if (read_save_token(e.path(), token) == SaveTokenState::Complete) {
          return SavedMail{e.path(), list_saved_attachments(e.path()), {}};
        }
      }
    }
  }

  const fs::path stage = month / (std::string(kStagePrefix) + std::string(token));
  std::vector<std::string> written;
  std::vector<SkippedAttachment> skipped;
  const fs::file_status st = fs::symlink_status(stage, ec);
  if (fs::is_directory(st) && read_save_token(stage, token) == SaveTokenState::Complete) {
    written = list_saved_attachments(stage);
  } else {
    if (fs::exists(st)) {
      fs::remove_all(stage, ec);  // never follows links
      if (ec) return std::unexpected(os_error(ec));
    }
    if (::mkdir(stage.c_str(), kSavedFolderMode) != 0) return std::unexpected(os_error(errno));
    if (auto r = write_save_token(stage, "writing", token); !r) return std::unexpected(r.error());
    auto files = write_mail_files(mail, raw, ctx, stage, local_secs);
    if (!files) return std::unexpected(files.error());
    written = std::move(files->first);
    skipped = std::move(files->second);
    if (auto r = write_save_token(stage, "complete", token); !r) return std::unexpected(r.error());
  }

  // The staged entries are flushed before the folder takes its name, and the
  // rename flushes the month's folder, so a published folder survives a power
  // cut whole.
  for (const fs::path& dir : {stage / kAttachmentFolderName, stage}) {
    if (fs::is_directory(fs::symlink_status(dir, ec))) {
      if (const int err = fsync_folder(dir); err != 0) return std::unexpected(os_error(err));
    }
  }
  for (int n = 1; n <= kMaxNameCounter; ++n) {
    const fs::path target = month / (n == 1 ? folder_name : folder_name + "_" + std::to_string(n));
    const int err = rename_no_replace(stage, target);
    if (err == 0) return SavedMail{target, std::move(written), std::move(skipped)};
    if (err == EEXIST || err == ENOTEMPTY) continue;
    return std::unexpected(os_error(err));
  }
  return std::unexpected(SaveError{SaveErrorKind::AlreadyExists, EEXIST, "邮件重名次数过多"});
}

}  // namespace qv::mail
