// Test support: a drive that stops answering, as a stale network share or a
// FUSE drive whose daemon hangs does: every system call that touches it waits
// for as long as it hangs. The drive is an NTFS image mounted through ntfs-3g
// in the test's own mount namespace (nothing else on the machine sees it), its
// driver then stopped with SIGSTOP. Needs root, /dev/fuse and ntfs-3g; a test
// that cannot have one skips with the reason. Also the snapshot and search
// questions the tests with such a drive ask the program.
#pragma once

#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/tests/private_mounts.h"
#include "app/tests/program_runner.h"
#include "qv-base/json.h"

namespace qv::app::testing::hung {

// A drive that answers late, as a share over a slow link does: its daemon is
// stopped for `pause`, let go for a moment to answer what waited, and stopped
// again, until this ends (the daemon then goes on). A call waits up to
// `pause` for its answer; a look of a few calls waits several times that.
class LatePace {
 public:
  LatePace(pid_t daemon, std::chrono::milliseconds pause) : daemon_(daemon) {
    thread_ = std::thread([this, pause] {
      std::unique_lock lk(mu_);
      while (!done_) {
        ::kill(daemon_, SIGSTOP);
        cv_.wait_for(lk, pause, [this] { return done_; });
        ::kill(daemon_, SIGCONT);
        // Long enough for the daemon to answer what waited for it.
        cv_.wait_for(lk, std::chrono::milliseconds(30), [this] { return done_; });
      }
    });
  }
  ~LatePace() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::kill(daemon_, SIGCONT);
  }
  LatePace(const LatePace&) = delete;
  LatePace& operator=(const LatePace&) = delete;

 private:
  pid_t daemon_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class HungDrive {
 public:
  explicit HungDrive(const fs::path& dir, uintmax_t bytes = 8u << 20) : image_(dir / "ntfs.img"), mnt_(dir / "mnt") {
    why_not_ = enter_private_mounts();
    if (!why_not_.empty()) return;
    fs::create_directories(mnt_);
    { std::ofstream(image_, std::ios::binary).close(); }
    fs::resize_file(image_, bytes);
    const std::string make = "mkntfs -F -f -q '" + image_.string() + "' >/dev/null 2>&1";
    const std::string mount = "ntfs-3g '" + image_.string() + "' '" + mnt_.string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0 || std::system(mount.c_str()) != 0) {
      why_not_ = "no NTFS mount can be made here (ntfs-3g, /dev/fuse and root are needed)";
      return;
    }
    daemon_ = find_daemon();
    if (daemon_ <= 0) why_not_ = "the ntfs-3g daemon was not found";
  }
  ~HungDrive() {
    pace_.reset();
    // Killing the driver ends the FUSE connection: every call waiting on the
    // drive fails, and the mount goes with this process's namespace.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      ::kill(daemon_, SIGCONT);
    }
    ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  HungDrive(const HungDrive&) = delete;
  HungDrive& operator=(const HungDrive&) = delete;
  bool usable() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  const fs::path& root() const { return mnt_; }
  // From now on the drive does not answer.
  void hang() { ::kill(daemon_, SIGSTOP); }
  // It answers again, the calls that waited on it included.
  void answer() { ::kill(daemon_, SIGCONT); }
  // From now on it answers late, each call within `pause` (LatePace); at
  // once again with answer_at_once().
  void answer_late(std::chrono::milliseconds pause) { pace_.emplace(daemon_, pause); }
  void answer_at_once() { pace_.reset(); }
  // The hung drive lazily unmounted (umount -l) and another, empty one mounted
  // at the same path, as a stick pulled and plugged in again or a share
  // mounted again is; the hung one's daemon stays stopped. True when made.
  bool mount_another() {
    if (::umount2(mnt_.c_str(), MNT_DETACH) != 0) return false;
    const fs::path image = image_.parent_path() / "ntfs-2.img";
    { std::ofstream(image, std::ios::binary).close(); }
    fs::resize_file(image, 8u << 20);
    const std::string make = "mkntfs -F -f -q '" + image.string() + "' >/dev/null 2>&1";
    const std::string mount = "ntfs-3g '" + image.string() + "' '" + mnt_.string() + "' >/dev/null 2>&1";
    return std::system(make.c_str()) == 0 && std::system(mount.c_str()) == 0;
  }

 private:
  // The ntfs-3g process serving this image: its command line names the image.
  pid_t find_daemon() const {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = read_text(e.path() / "cmdline");
      for (char& c : cmd)
        if (c == '\0') c = ' ';
      if (cmd.find("ntfs-3g") != std::string::npos && cmd.find(image_.string()) != std::string::npos)
        return static_cast<pid_t>(std::stol(name));
    }
    return 0;
  }

  fs::path image_, mnt_;
  pid_t daemon_ = 0;
  std::string why_not_;
  std::optional<LatePace> pace_;
};

inline const Json* member(const Json& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

inline std::string text_of(const Json* v) { return v && v->is_string() ? *v->as_string() : std::string(); }

// Whether a keyword search for `word` finds the file named `name`.
inline bool finds(WebShellProgram& p, const std::string& word, const std::string& name) {
  auto r = p.call("search.query", Json::object({{"q", Json(word)}, {"mode", Json("keyword")}}));
  return r && json_write(*r).find(name) != std::string::npos;
}

// Files of the drive indexed by keyword, as the snapshot counts them.
inline int64_t keyword_files(WebShellProgram& p) {
  auto snap = p.call("snapshot.get", Json::object());
  const Json* sum = snap ? member(*snap, "fileSummary") : nullptr;
  const Json* kw = sum ? member(*sum, "keyword") : nullptr;
  return kw && kw->as_i64() ? *kw->as_i64() : 0;
}

// Whether the log of the data folder ends a run in order.
inline bool closed_normally(const fs::path& data) {
  const std::string log = log_text(data);
  return log.find("\tClosed normally\n") != std::string::npos || log.find("\t正常关闭\n") != std::string::npos;
}

// Bytes of the files under `dir`; what cannot be read counts nothing.
inline uintmax_t bytes_under(const std::filesystem::path& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
  }
  return total;
}

}  // namespace qv::app::testing::hung
