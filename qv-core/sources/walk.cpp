// The scan walk over std::filesystem: links below the root are neither
// followed nor collected, rejected folders are not descended into, and every
// error of the file system is dropped so one bad entry never ends a scan.
#include "qv-core/sources/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <system_error>

#include "qv-base/utf8.h"
#include "qv-core/core/log.h"
#include "qv-core/core/services.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kDevFolderNames{".vs",  ".git",   ".svn",        "venv",        ".venv",
                                                          ".idea", "target", "__pycache__", "node_modules"};
constexpr std::array<std::string_view, 15> kSystemFolderNames{
    "Windows",  "Program Files", "Program Files (x86)", "ProgramData", "$Recycle.Bin",
    "System Volume Information", "Recovery", "PerfLogs", "Config.Msi", "MSOCache",
    "$WinREAgent", "$SysReset", "$Windows.~BT", "$Windows.~WS", "OneDriveTemp"};

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lo(x) == lo(y);
         });
}

bool is_hidden_name(std::string_view name) { return name.starts_with(".") || name.starts_with("~$"); }

bool is_system_folder(const fs::path& p) {
  std::string name = p.filename().string();
  if (name.empty()) return false;
  if (ascii_iequal(name, "AppData")) return true;
  for (auto s : kSystemFolderNames)
    if (ascii_iequal(name, s)) return p.parent_path() == p.root_path();
  return false;
}

std::string path_key(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return (ec ? p : c).lexically_normal().string();
}

std::string lower_unicode_ascii(std::string s) {
  // Extensions of every collected kind are ASCII; other letters stay as they
  // are, which can only make an extension not collected.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

}  // namespace

std::string lower_extension(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return lower_unicode_ascii(utf8_sanitize(name.substr(dot + 1)));
}

uint8_t file_kind_for_ext(std::string_view ext, const Rules& rules) {
  auto kind = [](FileKind k) { return static_cast<uint8_t>(k); };
  if (ext == "pdf" || ext == "txt" || ext == "md" || ext == "markdown" || ext == "docx")
    return rules.docs ? kind(FileKind::Document) : kind(FileKind::NotCollected);
  if (ext == "xlsx" || ext == "pptx") return rules.office ? kind(FileKind::Office) : kind(FileKind::NotCollected);
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff" || ext == "bmp" ||
      ext == "webp")
    return rules.images ? kind(FileKind::Image) : kind(FileKind::NotCollected);
  if (ext == "doc") return rules.docs ? kind(FileKind::LegacyOffice) : kind(FileKind::NotCollected);
  if (ext == "xls" || ext == "ppt") return rules.office ? kind(FileKind::LegacyOffice) : kind(FileKind::NotCollected);
  return kind(FileKind::NotCollected);
}

bool is_legacy_office_ext(std::string_view ext) { return ext == "doc" || ext == "xls" || ext == "ppt"; }

bool is_online_only_file(const std::string& path, bool read_cloud_contents) {
  (void)path;
  (void)read_cloud_contents;
  return false;
}

void publish_scan_progress(const ScanWalkProgress& progress, uint32_t discovered, uint32_t ignored) {
  if (!progress.core) return;
  {
    std::lock_guard lk(progress.core->scan_mu);
    progress.core->scan_progress[progress.source_id] = ScanProgress{discovered, ignored};
  }
  mark_state_changed(*progress.core);
}

ScanWalkResult walk_source_folder(const std::string& root, const Rules& rules,
                                  const std::vector<std::string>& excluded, bool read_cloud_contents,
                                  ScanWalkProgress progress) {
  ScanWalkResult out;
  const bool root_online = false;  // no cloud-drive folders are known on this system
  (void)read_cloud_contents;
  std::set<std::string> excluded_keys;
  for (const auto& e : excluded) excluded_keys.insert(path_key(e));

  uint32_t seen = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  const fs::recursive_directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code sec;
    fs::file_status st = entry.symlink_status(sec);
    if (sec) continue;
    const bool is_dir = fs::is_directory(st);
    const std::string name_raw = entry.path().filename().string();
    bool reject = false;
    if (is_dir && !excluded_keys.empty() && excluded_keys.contains(path_key(entry.path()))) reject = true;
    if (!reject && rules.skip_hidden && is_hidden_name(name_raw)) reject = true;
    if (!reject && is_dir && rules.skip_system && is_system_folder(entry.path())) reject = true;
    if (!reject && is_dir && rules.skip_dev &&
        std::find(kDevFolderNames.begin(), kDevFolderNames.end(), name_raw) != kDevFolderNames.end())
      reject = true;
    if (reject) {
      if (is_dir) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st)) continue;  // folders, links and special files

    ++seen;
    if (seen % 200 == 0) publish_scan_progress(progress, static_cast<uint32_t>(out.entries.size()), out.ignored);
    const std::string path = entry.path().string();
    std::string ext = lower_extension(path);
    uint8_t kind = file_kind_for_ext(ext, rules);
    if (kind == static_cast<uint8_t>(FileKind::NotCollected)) {
      ++out.ignored;
      continue;
    }
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0) {
      ++out.ignored;
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(sb.st_size);
    if (rules.skip_large && size > kLargeFileLimit) {
      ++out.ignored;
      continue;
    }
    ScanEntry e;
    e.path = path;
    e.name = utf8_sanitize(name_raw);
    e.ext = std::move(ext);
    e.size = size;
    int64_t ms = static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1'000'000;
    e.mtime = ms < 0 ? 0 : ms;
    e.online = root_online;
    e.kind = kind;
    out.entries.push_back(std::move(e));
  }
  publish_scan_progress(progress, static_cast<uint32_t>(out.entries.size()), out.ignored);
  return out;
}

}  // namespace qv
