// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
#include "qv-core/sources/verified_copy.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "qv-base/clock.h"
#include "qv-base/files.h"
#include "qv-base/id.h"
#include "qv-base/utf8.h"
#include "qv-core/core/log.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/sources/fs_watcher.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// Digest reads use one 64 KiB buffer; copies one 1 MiB buffer, and look at the
// stop flag between blocks.
constexpr size_t kDigestBlock = 64 * 1024;
constexpr size_t kCopyBlock = 1024 * 1024;
// Numbered names tried before falling back to a name with the time in it.
constexpr int kMaxNumberedNames = 1000;
constexpr std::string_view kPartialSuffix = ".qvpart";

// How long a copy waits for another copy's turn at the names of the same
// folder before it asks again whether it was given up or stopped.
constexpr std::chrono::milliseconds kNameTurnWait{100};

// One lock per location folder serialises the choice of a copy's name and its
// final rename there, so two copies of the same file into one folder end with
// one file. It is held across calls on that folder's drive: a drive that stops
// answering inside holds the lock of its own folders only, never a copy to
// another location; a copy to the same hung folder waits in turns and leaves
// when it is given up or stopped.
class FolderNameLocks {
 public:
  std::shared_ptr<std::timed_mutex> of(const fs::path& folder) {
    std::lock_guard lk(mu_);
    auto& slot = locks_[folder.lexically_normal().string()];
    if (!slot) slot = std::make_shared<std::timed_mutex>();
    return slot;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::timed_mutex>> locks_;
};

FolderNameLocks& folder_name_locks() {
  static FolderNameLocks locks;
  return locks;
}

// The held turn at a folder's names; empty when the copy left while waiting.
class NameTurn {
 public:
  NameTurn(const fs::path& folder, const std::function<bool()>& leave) : mu_(folder_name_locks().of(folder)) {
    while (!mu_->try_lock_for(kNameTurnWait))
      if (leave()) return;
    held_ = true;
  }
  ~NameTurn() {
    if (held_) mu_->unlock();
  }
  NameTurn(const NameTurn&) = delete;
  NameTurn& operator=(const NameTurn&) = delete;
  explicit operator bool() const { return held_; }

 private:
  std::shared_ptr<std::timed_mutex> mu_;
  bool held_ = false;
};

std::string io(int err) { return "E_IO:" + os_error_text(err); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The partial files of the copies running in this process, by file name (the
// UUID in it makes the name unique). The clean-up of partial files a crash left
// takes none of these, so it may run while copies are already under way.
struct LivePartials {
  std::mutex mu;
  std::set<std::string> names;
};

LivePartials& live_partials() {
  static LivePartials live;
  return live;
}

// The location folders whose partial files are still to be removed: a
// clean-up passed them over while their drive did not answer, or a copy given
// up at such a drive left its partial file there. Each carries a count of the
// times it was owed, so a clean-up that started before the last of them does
// not strike it off.
struct OwedFolders {
  std::mutex mu;
  std::map<std::string, uint64_t> folders;
};

std::function<void(const std::string&)>& partials_listed_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

OwedFolders& owed_folders() {
  static OwedFolders owed;
  return owed;
}

void owe_clean_up(const std::string& folder) {
  std::lock_guard lk(owed_folders().mu);
  ++owed_folders().folders[folder];
}

// Marks one partial file as a running copy's from before it is created until
// its copy has renamed or removed it. A copy given up leaves its partial file
// to the clean-up, which may take it once the copy's thread lets it go.
class LivePartial {
 public:
  LivePartial(std::string folder, std::string name, const std::atomic<bool>* given_up)
      : folder_(std::move(folder)), name_(std::move(name)), given_up_(given_up) {
    std::lock_guard lk(live_partials().mu);
    live_partials().names.insert(name_);
  }
  ~LivePartial() {
    {
      std::lock_guard lk(live_partials().mu);
      live_partials().names.erase(name_);
    }
    if (given_up_ && given_up_->load()) owe_clean_up(folder_);
  }
  LivePartial(const LivePartial&) = delete;
  LivePartial& operator=(const LivePartial&) = delete;

 private:
  std::string folder_, name_;
  const std::atomic<bool>* given_up_;
};

// The digest of an open file's bytes, read from its current position.
std::expected<std::string, std::string> fd_sha256_hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(kDigestBlock);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The digest of a regular file under the name itself; none for anything else
// (a link, a folder, a FIFO, a device) or a file that cannot be read. Neither
// the open nor the reads can block on a FIFO or a device put there in place of
// the file, so a name that is not a plain file only ever counts as taken.
std::optional<std::string> regular_file_digest(const fs::path& path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (in.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto d = fd_sha256_hex(in.fd);
  if (!d) return std::nullopt;
  return *d;
}

// "<name>.<UUIDv7>.qvpart": 36 characters of a version-7 UUID before the suffix.
bool is_partial_name(std::string_view name) {
  if (!name.ends_with(kPartialSuffix)) return false;
  name.remove_suffix(kPartialSuffix.size());
  if (name.size() < 38 || name[name.size() - 37] != '.') return false;
  std::string_view id = name.substr(name.size() - 36);
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '7';
}

}  // namespace

std::expected<std::string, std::string> file_sha256_hex(const std::string& path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(os_error_text(errno));
  return fd_sha256_hex(in.fd);
}

std::pair<fs::path, bool> choose_copy_target_path(const fs::path& folder, const std::string& name,
                                                  const std::string& digest) {
  const std::string clean = utf8_sanitize(name);
  size_t dot = clean.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? clean.substr(0, dot) : clean;
  const std::string ext = has_ext ? clean.substr(dot) : "";
  for (int i = 0; i < kMaxNumberedNames; ++i) {
    const fs::path candidate = folder / (i == 0 ? name : stem + " (" + std::to_string(i) + ")" + ext);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) return {candidate, false};
    // Only a plain file can be the copy; the type is looked at before any byte
    // is read, since this runs under the lock every copy into the folder waits for.
    if (!S_ISREG(st.st_mode)) continue;
    if (regular_file_digest(candidate) == digest) return {candidate, true};
  }
  return {folder / (stem + "-" + std::to_string(std::max<int64_t>(0, now_ms())) + ext), false};
}

bool copy_target_available(const CopyTarget& target) {
  if (target.kind == "local") return true;
  const fs::path parent = fs::path(target.folder).parent_path();
  if (parent.empty()) return false;
  return look_at_drive<bool>(parent, [parent] {
           struct stat st;
           return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
         }).value_or(false);
}

bool storage_target_ok(const std::string& folder, const std::optional<std::string>& expected_identity,
                       const DriveRoots& drives) {
  const fs::path parent = fs::path(folder).parent_path();
  if (parent.empty() || !expected_identity) return false;
  // The folder and the volume's identity in one look: a drive that does not
  // answer is as good as unplugged.
  return look_at_drive<bool>(parent, [parent, folder, expected = *expected_identity, drives] {
           struct stat st;
           if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
           auto id = device_identity(folder, drives);
           return id && *id == expected;
         }).value_or(false);
}

std::expected<std::string, std::string> save_copy(const CopyTarget& target, const std::string& source,
                                                  const CopyProgress& progress) {
  return save_copy(target, source, progress, CopyOptions{});
}

std::expected<std::string, std::string> save_copy(const CopyTarget& target, const std::string& source,
                                                  const CopyProgress& progress, const CopyOptions& options) {
  auto report = [&](uint32_t p) {
    if (progress) progress(p);
  };
  auto given_up = [&] { return options.given_up && options.given_up->load(); };
  const auto left = [] { return std::unexpected(std::string("E_CANCELLED:软件正在关闭")); };
  const fs::path folder(target.folder);
  if (target.kind != "local" && !copy_target_available(target))
    return std::unexpected(std::string("E_NOT_FOUND:存储位置不可用（U 盘没插？）"));
  if (given_up()) return left();
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(io(ec.value()));
  }
  struct stat fst;
  if (::lstat(folder.c_str(), &fst) == 0 && S_ISLNK(fst.st_mode))
    return std::unexpected(
        std::string("E_LINK:存储位置的文件夹变成了快捷连接（符号链接或目录联接），为安全起见不写入"));
  auto digest = file_sha256_hex(source);
  if (!digest) return std::unexpected("E_IO:" + digest.error());
  if (given_up()) return left();
  std::string name = fs::path(source).filename().string();
  if (name.empty()) name = "file";
  auto leave = [&] { return given_up() || (options.stop && options.stop->load()); };
  {
    const NameTurn turn(folder, leave);
    if (!turn) return left();
    auto [path, same] = choose_copy_target_path(folder, name, *digest);
    if (same) {
      report(100);
      return path.string();
    }
  }

  const std::string partial_name = name + "." + new_id() + std::string(kPartialSuffix);
  const fs::path partial = folder / partial_name;
  const LivePartial live(target.folder, partial_name, options.given_up);
  auto fail_partial = [&](std::string text) -> std::expected<std::string, std::string> {
    if (given_up()) return left();
    ::unlink(partial.c_str());
    return std::unexpected(std::move(text));
  };
  {
    struct stat sst;
    uint64_t size = ::stat(source.c_str(), &sst) == 0 && sst.st_size > 0 ? static_cast<uint64_t>(sst.st_size) : 1;
    Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return std::unexpected(io(errno));
    if (given_up()) return left();
    Fd out{::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (out.fd < 0) return fail_partial(io(errno));
    std::vector<char> buf(kCopyBlock);
    uint64_t copied = 0;
    for (;;) {
      if (options.stop && options.stop->load()) return fail_partial("E_CANCELLED:软件正在关闭");
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0) return fail_partial(io(errno));
      if (n == 0) break;
      if (given_up()) return left();
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out.fd, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return fail_partial(io(errno));
        done += w;
        if (done < n && given_up()) return left();
      }
      copied += static_cast<uint64_t>(n);
      report(static_cast<uint32_t>(copied * 99 / size));
    }
    if (given_up()) return left();
    if (::fsync(out.fd) != 0) return fail_partial(io(errno));
    // The check below reads the drive, not the pages just written: once the
    // bytes are flushed their cached pages are dropped, so a drive that lost
    // or garbled them fails the check instead of passing on memory.
    (void)::posix_fadvise(out.fd, 0, 0, POSIX_FADV_DONTNEED);
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) return fail_partial(io(errno));
  }
  if (given_up()) return left();
  auto written = [&]() -> std::expected<std::string, std::string> {
    Fd back{::open(partial.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (back.fd < 0) return std::unexpected(os_error_text(errno));
    (void)::posix_fadvise(back.fd, 0, 0, POSIX_FADV_DONTNEED);
    return fd_sha256_hex(back.fd);
  }();
  if (!written) return fail_partial("E_IO:" + written.error());
  if (*written != *digest) return fail_partial("E_CORRUPT:复制后校验不一致");

  const NameTurn turn(folder, leave);
  if (!turn) return given_up() ? left() : fail_partial("E_CANCELLED:软件正在关闭");
  for (;;) {
    if (given_up()) return left();
    auto [path, same] = choose_copy_target_path(folder, name, *digest);
    if (given_up()) return left();
    if (same) {
      ::unlink(partial.c_str());
      report(100);
      return path.string();
    }
    if (options.before_rename) options.before_rename(path);
    if (given_up()) return left();
    // Never replaces: a file that appeared under the chosen name since it was
    // chosen (another program's) keeps its bytes, and the name is chosen again.
    // The rename falls back to a link where the drive refuses the system's
    // no-replace rename (NTFS through FUSE, NFS), and it returns only once the
    // folder holding the new name is flushed, so a copy reported saved keeps
    // its name through a power cut or a pulled drive.
    const int err = rename_no_replace(partial, path);
    if (err == 0) {
      report(100);
      return path.string();
    }
    if (err != EEXIST && err != ENOTEMPTY) return fail_partial(io(err));
  }
}

namespace {

// Removes the crash-left partial files in one location folder; none when its
// drive did not answer in time, and the folder is then owed a clean-up.
std::optional<size_t> remove_partials_in(CoreState& core, const std::string& t) {
  auto found = look_at_drive<std::vector<fs::path>>(t, [t] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(t, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (is_partial_name(it->path().filename().string()) && it->is_regular_file(e2)) out.push_back(it->path());
    }
    return out;
  });
  if (!found) return std::nullopt;
  // Which partials are no running copy's is read under the registry's lock,
  // which every copy takes to register its partial; they are removed outside
  // it, through a look of their own, so a drive that lists but hangs on a
  // removal holds no copy. A copy registers its partial before creating it and
  // its name is new, so one seen here and not registered never becomes a
  // running copy's.
  std::vector<fs::path> left;
  {
    std::lock_guard live(live_partials().mu);
    for (const fs::path& partial : *found)
      if (!live_partials().names.contains(partial.filename().string())) left.push_back(partial);
  }
  if (left.empty()) return 0;
  if (partials_listed_hook()) partials_listed_hook()(t);
  auto gone = look_at_drive<std::vector<fs::path>>(t, [left] {
    std::vector<fs::path> out;
    for (const fs::path& partial : left)
      if (::unlink(partial.c_str()) == 0) out.push_back(partial);
    return out;
  });
  if (!gone) return std::nullopt;
  size_t removed = 0;
  for (const fs::path& partial : *gone) {
    ++removed;
    // The name came from the disk and may hold any bytes; the log carries text.
    const std::string shown = utf8_sanitize(partial.string());
    log_activity(core, "info", "copy", std::nullopt,
                 bilingual_text("清理了上次中断留下的半成品副本：" + shown,
                                "Removed a partial copy left by an interrupted run: " + shown));
  }
  return removed;
}

std::vector<std::string> copy_location_folders(CoreState& core) {
  LibraryLock lk(core);
  auto r = db_query_list(lk.db(),
                         "SELECT target FROM storage_location WHERE deleted_at IS NULL AND kind IN ('local','removable')",
                         {}, [](DbRow& r) { return r.text(0); });
  return r ? std::move(*r) : std::vector<std::string>{};
}

}  // namespace

size_t remove_crash_left_partials(CoreState& core) {
  size_t removed = 0;
  for (const auto& t : copy_location_folders(core)) {
    // A location on a drive that does not answer is passed over: this runs at
    // the start of the availability monitor, which must go on to its passes
    // and looks again once the drive answers.
    if (auto n = remove_partials_in(core, t)) {
      removed += *n;
    } else {
      owe_clean_up(t);
    }
  }
  return removed;
}

void set_partials_listed_hook(std::function<void(const std::string&)> hook) {
  partials_listed_hook() = std::move(hook);
}

size_t remove_owed_partials(CoreState& core) {
  std::map<std::string, uint64_t> owed;
  {
    std::lock_guard lk(owed_folders().mu);
    if (owed_folders().folders.empty()) return 0;
    owed = owed_folders().folders;
  }
  size_t removed = 0;
  for (const auto& t : copy_location_folders(core)) {
    auto it = owed.find(t);
    if (it == owed.end()) continue;
    auto n = remove_partials_in(core, t);
    if (!n) continue;
    removed += *n;
    std::lock_guard lk(owed_folders().mu);
    auto now = owed_folders().folders.find(t);
    if (now != owed_folders().folders.end() && now->second == it->second) owed_folders().folders.erase(now);
  }
  return removed;
}

}  // namespace qv
