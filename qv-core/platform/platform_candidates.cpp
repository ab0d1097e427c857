// Source candidates and file-count estimates on Linux. The walk uses openat
// with O_NOFOLLOW below the start so a link never leads the count elsewhere.
#include "qv-core/platform/platform_candidates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "qv-base/utf8.h"
#include "qv-core/platform/platform_known_folders.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// Every directory open during the walk lies on one branch, at most one per
// level that can still have counted children.
static_assert(kEstimateMaxDepth <= kEstimateMaxOpenDirs, "the walk keeps one handle per level");

struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d) closedir(d);
  }
};

// Counts below the open directory `fd` (at `depth`); takes ownership of fd.
// Answers true when the cap was reached and the walk must stop.
bool walk(int fd, int depth, uint32_t cap, uint32_t& count) {
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  DirCloser closer{d};
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK) continue;
    if (type != DT_DIR) {
      ++count;
      if (count >= cap) return true;
      continue;
    }
    // Entries of this sub-folder would lie one level deeper than it.
    if (depth + 2 > kEstimateMaxDepth) continue;
    int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;  // unreadable or replaced by a link meanwhile
    if (walk(sub, depth + 1, cap, count)) return true;
  }
  return false;
}

std::string path_text(const fs::path& p) { return utf8_sanitize(p.native()); }

}  // namespace

std::vector<KnownFolder> known_folders() {
  return {
      {new_keyed_text("msg.source.docs", "文档"), known_folder_path(KnownFolderId::Documents), "c_docs", true},
      {new_keyed_text("msg.source.desktop", "桌面"), known_folder_path(KnownFolderId::Desktop), "c_desktop", true},
      {new_keyed_text("msg.source.downloads", "下载"), known_folder_path(KnownFolderId::Downloads), "c_downloads",
       false},
  };
}

Candidate candidate_with_label(Candidate c, const LocalizedText& label) {
  c.label = label.text;
  c.label_key = label.key;
  c.label_args = label.args;
  return c;
}

uint32_t count_files_capped(const fs::path& path, uint32_t cap) {
  if (path.empty()) return 0;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return 1;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint32_t count = 0;
  walk(fd, 0, cap, count);
  return count;
}

std::vector<Candidate> list_candidates(const DriveRoots& roots) {
  std::vector<Candidate> out;
  for (const KnownFolder& k : known_folders()) {
    std::error_code ec;
    if (!k.path || !fs::is_directory(*k.path, ec)) continue;
    Candidate c;
    c.id = k.id;
    c.path = path_text(*k.path);
    c.removable = false;
    c.estimate = count_files_capped(*k.path, kEstimateFileCap);
    c.recommended = k.recommended;
    out.push_back(candidate_with_label(std::move(c), k.label));
  }
  size_t n = 0;
  for (const std::string& root : list_removable_drives(roots)) {
    Candidate c;
    c.id = "c_usb" + std::to_string(n++);
    c.path = path_text(root);
    c.removable = true;
    c.recommended = false;
    c.estimate = count_files_capped(root, kEstimateFileCap);
    LocalizedText label = removable_drive_label(c.path);
    out.push_back(candidate_with_label(std::move(c), label));
  }
  return out;
}

}  // namespace qv
