// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
// Staging folders of saved mail copies and the checks of copied parts.
#include "qv-core/mail/mail_b_copy_stage.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <vector>

#include "qv-core/core/helpers.h"
#include "qv-core/sources/verified_copy.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// Each staging failure but an unsafe id carries the code E_IO, so only the key tells a caller
// which step failed.
ApiError stage_error(std::string_view key, std::string text) { return api_error("E_IO", key, std::move(text)); }

// `canonical` follows every link and needs the path to exist, so a missing path gives none.
// Callers compare the result with an expected path to notice a link on the way.
std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// lstat; none when the path cannot be examined.
std::optional<struct stat> look(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool is_plain_dir(const fs::path& p) {
  auto st = look(p);
  return st && S_ISDIR(st->st_mode);
}

// Whether `inner` lies strictly below `outer`, component by component.
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  // Comparing components rather than text keeps "/a/bc" from counting as inside "/a/b". Equal
  // paths walk to the end together and fail the last test, which asks for at least one component
  // more.
  auto i = inner.begin(), o = outer.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// "/mnt/a/" becomes "/mnt/a", since a trailing slash adds an empty last component that would make
// equal folders compare unequal. A lone "/" stays as it is.
fs::path without_trailing_slash(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return fs::path(text);
}

// The parent resolves to the staging root recorded when the stage was made.
bool root_unchanged(const fs::path& stage, const fs::path& root) {
  auto parent = resolved(stage.parent_path());
  return parent && *parent == root;
}

}  // namespace

// With '/' and '.' both outside the accepted set, an id can neither add a path component nor be
// "..".
bool is_stage_safe_copy_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxCopyIdBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<fs::path, ApiError> copy_stage_path(const fs::path& data_dir, std::string_view copy_id) {
  if (!is_stage_safe_copy_id(copy_id))
    return std::unexpected(
        api_error("E_BAD_COPY", "err.mailcopy.unsafeSaveCopyId", "收藏编号不安全，不能建立临时目录"));
  return data_dir / kCopyStageDirName / std::string(copy_id);
}

CopyStage::~CopyStage() {
  // The path is empty after a move or `release`, so only the object still holding the folder
  // removes it.
  if (path_.empty()) return;
  if (root_unchanged(path_, root_)) (void)remove_tree_no_follow(path_);
}

std::expected<CopyStage, ApiError> prepare_copy_stage(const fs::path& data_dir, std::string_view copy_id) {
  auto path = copy_stage_path(data_dir, copy_id);
  if (!path) return std::unexpected(path.error());
  const fs::path root = path->parent_path();
  if (root.empty()) return std::unexpected(stage_error("err.mailcopy.invalidSaveCopyTempFolder", "收藏临时目录无效。"));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(stage_error("err.mailb.mailTempFolderCreateFailed", "无法建立邮件临时区。"));
  // `create_directories` also succeeds when the root is already a link to a folder, so the entry
  // itself is examined afterwards.
  auto st = look(root);
  if (!st) return std::unexpected(stage_error("err.mailcopy.mailTempFolderVerifyFailed", "无法验证邮件临时区。"));
  if (!S_ISDIR(st->st_mode))
    return std::unexpected(stage_error("err.mailcopy.unsafeMailTempFolderPath", "邮件临时区路径不安全。"));
  // The data folder may itself be reached through links; only the step below it must not be
  // redirected. If "/d" links to "/v/q", the root has to resolve to "/v/q/mail-b-copy-stage".
  auto data_real = resolved(data_dir);
  if (!data_real) return std::unexpected(stage_error("err.mailb.dataFolderVerifyFailed", "无法确认资料目录。"));
  const fs::path expected_root = *data_real / kCopyStageDirName;
  auto root_real = resolved(root);
  if (!root_real || *root_real != expected_root)
    return std::unexpected(stage_error("err.mailcopy.saveCopyTempFolderOutOfBounds", "收藏临时区路径越界。"));
  // From here on the checked, resolved root is used, so a swap of the name
  // cannot redirect what is created or removed.
  const fs::path folder = expected_root / std::string(copy_id);
  struct stat fst{};
  if (::lstat(folder.c_str(), &fst) == 0) {
    if (!S_ISDIR(fst.st_mode))
      return std::unexpected(stage_error("err.mailcopy.unsafeMailTempDirectoryPath", "邮件临时目录路径不安全。"));
    if (!remove_tree_no_follow(folder))
      return std::unexpected(stage_error("err.mailcopy.mailTempFolderCleanupFailed", "无法清理邮件临时目录。"));
  } else if (errno != ENOENT) {
    // Any other error leaves open what stands at this name, so nothing is removed or created.
    return std::unexpected(stage_error("err.mailcopy.mailTempFolderCheckFailed", "无法检查邮件临时目录。"));
  }
  // `mkdir` fails when the name exists, so success means that this call made the folder, empty and
  // open to its owner only.
  if (::mkdir(folder.c_str(), 0700) != 0)
    return std::unexpected(stage_error("err.mailcopy.mailTempFolderCreateFailed", "无法建立邮件临时目录。"));
  return CopyStage(folder, expected_root);
}

// Taking the stage by value ends the caller's ownership, so on failure the folder may stay behind
// and the caller's object no longer removes it.
std::expected<void, ApiError> finish_copy_stage(CopyStage stage) {
  const fs::path path = stage.path();
  const fs::path root = stage.root();
  // Released before the checks, so the destructor does not try the removal a second time after an
  // error. The paths are copied first because this clears the stored one.
  stage.release();
  if (!root_unchanged(path, root))
    return std::unexpected(
        stage_error("err.mailcopy.saveCopyTempFolderReplaced", "收藏临时区已被替换，未清理外部路径。"));
  if (!remove_tree_no_follow(path))
    return std::unexpected(stage_error("err.mailcopy.managedTempFolderCleanupFailed",
                                       "收藏文件已处理，但受控临时区未能清理。请重试。"));
  return {};
}

// Works from the id alone, for when no `CopyStage` object holds the folder.
void remove_copy_stage_dir(const fs::path& data_dir, std::string_view copy_id) {
  auto path = copy_stage_path(data_dir, copy_id);
  if (!path) return;
  std::error_code ec;
  const fs::path data_abs = fs::absolute(data_dir, ec);
  if (ec) return;
  const fs::path parent_abs = fs::absolute(path->parent_path(), ec);
  if (ec || parent_abs != data_abs / kCopyStageDirName) return;
  // The root itself must be a plain folder too: a link there would lead the
  // removal elsewhere.
  if (!is_plain_dir(path->parent_path()) || !is_plain_dir(*path)) return;
  (void)remove_tree_no_follow(*path);
}

std::optional<fs::path> safe_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos) return std::nullopt;
  fs::path out;
  bool first = true;
  size_t start = 0;
  // The bound includes the size itself, so "a/" yields a last empty component, which is dropped.
  // "附件//a.pdf" comes out as "附件/a.pdf".
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view c = text.substr(start, end - start);
    start = end + 1;
    if (c.empty()) continue;
    if (c == "..") return std::nullopt;
    if (c == ".") {
      // "./a" is refused while "a/./b" becomes "a/b": `first` stays true until a name has been
      // kept.
      if (first) return std::nullopt;
      continue;
    }
    // A drive ("X:") in any place.
    if (c.size() >= 2 && c[1] == ':' && ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z')))
      return std::nullopt;
    out /= std::string(c);
    first = false;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<fs::path> resolve_staged_file(const fs::path& base, std::string_view relative) {
  auto rel = safe_relative_path(relative);
  if (!rel) return std::nullopt;
  auto base_real = resolved(base);
  if (!base_real || !fs::is_directory(*base_real)) return std::nullopt;
  const fs::path joined = *base_real / *rel;
  auto st = look(joined);
  if (!st || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return std::nullopt;
  // The `lstat` above judges only the last component. A link in a folder before it, such as "附件",
  // shows only when the whole path is resolved.
  auto real = resolved(joined);
  if (!real || !strictly_inside(*real, *base_real)) return std::nullopt;
  return real;
}

std::optional<fs::path> verify_copied_part(const fs::path& target, const ManifestPart& part) {
  // Without a recorded destination the part has not been placed yet.
  if (!part.dest_path) return std::nullopt;
  const fs::path dest(*part.dest_path);
  if (!dest.is_absolute() || !dest.has_filename()) return std::nullopt;
  // The relative name is checked for form only; the file examined below is the one `dest_path`
  // names.
  if (!is_hex64(part.sha256) || !safe_relative_path(part.relative)) return std::nullopt;
  auto target_real = resolved(target);
  if (!target_real || !fs::is_directory(*target_real)) return std::nullopt;
  // Parts are placed directly in the location's folder, as it is recorded.
  if (dest.parent_path() != without_trailing_slash(target.native())) return std::nullopt;
  auto st = look(dest);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  // The size is compared before the digest, so a truncated file is rejected without being read.
  if (static_cast<uint64_t>(st->st_size) != part.bytes) return std::nullopt;
  auto real = resolved(dest);
  // The recorded text matched above; this repeats the test on resolved paths, so the file must
  // really lie directly in the location's folder.
  if (!real || !strictly_inside(*real, *target_real) || real->parent_path() != *target_real) return std::nullopt;
  auto sum = file_sha256_hex(real->string());
  if (!sum || *sum != part.sha256) return std::nullopt;
  return real;
}

bool verify_complete_copy(const fs::path& target, const Manifest& manifest) {
  // Two parts are the least a complete copy can have: the original and the summary.
  if (manifest.version != 1 || manifest.parts.size() < 2) return false;
  // Holds the cleaned paths, so "附件/a" and "附件//a" count as the same part and the second one is
  // refused.
  std::set<std::string> seen;
  int originals = 0, summaries = 0;
  for (const ManifestPart& p : manifest.parts) {
    if (!is_hex64(p.sha256)) return false;
    auto rel = safe_relative_path(p.relative);
    if (!rel || !seen.insert(rel->string()).second) return false;
    if (p.relative == "摘要与正文.md") {
      ++summaries;
    } else if (p.relative == kOriginalEmlName) {
      ++originals;
    } else {
      // Whatever is neither original nor summary must have exactly two components: "附件/a.pdf"
      // passes, "附件/x/a.pdf" and "a.pdf" do not.
      std::vector<std::string> parts;
      for (const auto& c : *rel) parts.push_back(c.string());
      if (parts.size() != 2 || parts[0] != "附件") return false;
    }
  }
  // Repeats were already refused through `seen`, so this mainly catches a missing original or
  // summary.
  if (originals != 1 || summaries != 1) return false;
  // Files are read only once the whole manifest has passed, because each check hashes a complete
  // file; the first part that fails ends the loop.
  for (const ManifestPart& p : manifest.parts)
    if (!verify_copied_part(target, p)) return false;
  return true;
}

}  // namespace qv
