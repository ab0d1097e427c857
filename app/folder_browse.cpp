// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
#include "app/folder_browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "qv-base/utf8.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/core/texts.h"
#include "qv-core/platform/platform_drives.h"
#include "qv-core/platform/platform_drive_look.h"

namespace qv::app {
namespace {

ApiError folder_error(std::string_view code, std::string_view key, std::string_view tmpl, const std::string& path,
                      std::string detail = "") {
  Json args = Json::object({{"path", Json(path)}});
  if (!detail.empty()) args.set("e", Json(detail));
  std::string msg = detail.empty() ? fill_template(tmpl, {path}) : fill_template(tmpl, {path, detail});
  return api_error(code, key, std::move(msg), std::move(args));
}

ApiError not_found(const std::string& path) {
  return folder_error("E_NOT_FOUND", "err.core.folderNotFound", "文件夹不存在：{}", path);
}

}  // namespace

ApiError folder_open_error(const std::string& path, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    if (err == ENOTDIR) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return folder_error("E_BAD_REQUEST", "err.core.notAFolder", "这不是文件夹：{}", path);
    }
    return not_found(path);
  }
  if (err == EACCES || err == EPERM)
    return folder_error("E_IO", "err.core.folderDenied", "没有权限打开这个文件夹：{}", path);
  // Words a person can act on rather than the system's: the drive does not
  // answer, or answers that it cannot be read.
  if (err == ETIMEDOUT) return drive_not_answering_error(path);
  if (err == EIO) return drive_unreadable_error(path, err);
  return folder_error("E_IO", "err.core.folderUnreadable", "读不了这个文件夹：{}（{}）", path, std::strerror(err));
}

namespace {

bool ascii_less_ignoring_case(const std::string& a, const std::string& b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = lower(static_cast<unsigned char>(a[i])), y = lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // names differing only in case: a fixed order
}

}  // namespace

std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return resolve_typed_folder(home, "/");
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return resolve_typed_folder(pw->pw_dir, "/");
  return "/";
}

std::string resolve_typed_folder(std::string_view typed, const std::string& home) {
  std::string_view t = trim_white_space(typed);
  std::filesystem::path p;
  if (t.empty() || t == "~") {
    p = home;
  } else if (t.starts_with("~/")) {
    p = std::filesystem::path(home) / std::string(t.substr(2));
  } else if (t.front() == '/') {
    p = std::string(t);
  } else {
    p = std::filesystem::path(home) / std::string(t);
  }
  std::string out = p.lexically_normal().string();
  if (out.empty() || out.front() != '/') out = "/" + out;  // ".." above "/" stays at "/"
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// A link or a drive's mount point found in a listing, left for a look of its
// own: what it leads to may lie on another drive.
struct PendingLink {
  std::string name, path;
  std::string target;  // the link's text made absolute; empty when unreadable
};

struct Listed {
  FolderListing listing;
  std::vector<PendingLink> links;
};

void sort_folders(FolderListing& out) {
  std::sort(out.folders.begin(), out.folders.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return ascii_less_ignoring_case(a.name, b.name); });
}

// The listing; with `links_apart`, links are not followed but handed back.
std::expected<Listed, ApiError> list_folder(std::string_view typed, const std::string& home, bool links_apart) {
  Listed listed;
  FolderListing& out = listed.listing;
  out.path = resolve_typed_folder(typed, home);
  if (out.path.find('\0') != std::string::npos || !utf8_valid(out.path)) return std::unexpected(not_found(out.path));
  if (out.path != "/") {
    out.parent = std::filesystem::path(out.path).parent_path().string();
    if (out.parent.empty()) out.parent = "/";
  }
  int fd = ::open(out.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(folder_open_error(out.path, errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return std::unexpected(folder_open_error(out.path, err));
  }
  // Drives mounted right inside the folder: each is another drive, looked at
  // on its own (the table is the kernel's; nothing of theirs is read here).
  std::vector<std::string> mounted_inside;
  if (links_apart)
    for (const MountEntry& m : read_mount_table()) {
      const std::filesystem::path mp = std::filesystem::path(m.mount_point).lexically_normal();
      if (mp.has_parent_path() && mp.parent_path().string() == out.path && mp.string() != out.path)
        mounted_inside.push_back(mp.string());
    }
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return std::unexpected(folder_open_error(out.path, err));
      }
      break;
    }
    std::string name = d->d_name;
    // Hidden names, as a desktop dialog hides them; a name that is not text
    // could not be shown or typed back.
    if (name.starts_with(".") || !utf8_valid(name)) continue;
    std::string child = out.path == "/" ? "/" + name : out.path + "/" + name;
    if (std::find(mounted_inside.begin(), mounted_inside.end(), child) != mounted_inside.end()) {
      listed.links.push_back(PendingLink{name, child, child});
      continue;
    }
    bool folder = d->d_type == DT_DIR;
    bool link = d->d_type == DT_LNK;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;  // the entry itself, on this folder's drive
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      folder = S_ISDIR(st.st_mode);
      link = S_ISLNK(st.st_mode);
    }
    if (link && links_apart) {
      // The link's text is read here (it lies on this folder's drive); what
      // it points at is looked at on its own drive.
      PendingLink p{name, child, ""};
      std::string text(4096, '\0');
      const ssize_t n = ::readlinkat(fd, d->d_name, text.data(), text.size());
      if (n > 0 && static_cast<size_t>(n) < text.size()) {
        text.resize(static_cast<size_t>(n));
        std::filesystem::path t(text);
        p.target = (t.is_absolute() ? t : std::filesystem::path(out.path) / t).lexically_normal().string();
      }
      listed.links.push_back(std::move(p));
      continue;
    }
    if (link) {
      struct stat st;  // a link counts by what it points at
      folder = ::fstatat(fd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (!folder) continue;
    if (out.folders.size() == kFolderListLimit) {
      out.truncated = true;
      break;
    }
    out.folders.push_back({std::move(name), std::move(child)});
  }
  ::closedir(dir);
  sort_folders(out);
  return listed;
}

}  // namespace

std::expected<FolderListing, ApiError> list_subfolders_bounded(std::string_view typed, const std::string& home) {
  const std::string path = resolve_typed_folder(typed, home);
  auto listed = look_at_drive<std::expected<Listed, ApiError>>(
      path, [t = std::string(typed), home] { return list_folder(t, home, true); });
  if (!listed) return std::unexpected(drive_not_answering_error(path));
  if (!*listed) return std::unexpected(listed->error());
  FolderListing out = std::move((*listed)->listing);
  // Each link on its target's drive, each mount point on its own: a drive that
  // does not answer costs its own look, not the listing, and is shown as such.
  for (PendingLink& link : (*listed)->links) {
    if (out.folders.size() >= kFolderListLimit) {
      out.truncated = true;
      break;
    }
    const std::string at = link.target.empty() ? link.path : link.target;
    auto folder = look_at_drive<bool>(at, [p = link.path] {
      struct stat st;
      return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    });
    if (folder && !*folder) continue;
    out.folders.push_back({std::move(link.name), std::move(link.path), !folder});
  }
  sort_folders(out);
  return out;
}

Json folder_listing_json(const FolderListing& listing) {
  Json folders = Json::array();
  for (const auto& f : listing.folders) {
    Json entry = Json::object({{"name", Json(f.name)}, {"path", Json(f.path)}});
    if (f.unreachable) entry.set("unreachable", Json(true));
    folders.push(std::move(entry));
  }
  return Json::object({{"path", Json(listing.path)},
                       {"parent", Json(listing.parent)},
                       {"folders", std::move(folders)},
                       {"truncated", Json(listing.truncated)}});
}

}  // namespace qv::app
