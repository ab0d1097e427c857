// An NTFS image mounted through ntfs-3g, the driver most external drives are
// read and written with, whose daemon can be stopped: the drive then hangs as
// an unplugged-in-use or stale drive does, and every call that touches it waits
// until the daemon goes on. Unavailable where the mount cannot be made (no
// driver, no FUSE device, no right to mount).
#pragma once

#include <signal.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::testing {

class NtfsDrive {
 public:
  explicit NtfsDrive(const std::filesystem::path& dir) : image_(dir / "ntfs.img"), mnt_(dir / "mnt") {
    std::filesystem::create_directories(mnt_);
    { std::ofstream(image_, std::ios::binary).close(); }
    std::filesystem::resize_file(image_, 8 * 1024 * 1024);
    const std::string make = "mkntfs -F -f -q '" + image_.string() + "' >/dev/null 2>&1";
    const std::string mount = "ntfs-3g '" + image_.string() + "' '" + mnt_.string() + "' >/dev/null 2>&1";
    mounted_ = std::system(make.c_str()) == 0 && std::system(mount.c_str()) == 0;
  }
  ~NtfsDrive() {
    if (!mounted_) return;
    (void)signal_daemon(SIGCONT);
    ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  NtfsDrive(const NtfsDrive&) = delete;
  NtfsDrive& operator=(const NtfsDrive&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return mnt_; }
  // The drive stops answering, and answers again: its daemon stopped and let go on.
  bool hang() { return signal_daemon(SIGSTOP); }
  bool answer() { return signal_daemon(SIGCONT); }
  // Its daemon ends: the mount stays, and every call on it fails at once
  // ("Transport endpoint is not connected"), as a FUSE drive whose daemon
  // died does.
  bool die() {
    (void)signal_daemon(SIGCONT);
    return signal_daemon(SIGKILL);
  }

 private:
  // The ntfs-3g process serving this image: its command line names the image.
  bool signal_daemon(int sig) const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process that ends while it is read fails the read (no such
      // process): copied through the stream, that only ends the copy, where
      // reading the buffer directly would throw out of the destructor.
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      std::string cmd = text.str();
      for (char& c : cmd)
        if (c == '\0') c = ' ';
      if (cmd.find("ntfs-3g") != std::string::npos && cmd.find(image_.string()) != std::string::npos)
        return ::kill(static_cast<pid_t>(std::stol(name)), sig) == 0;
    }
    return false;
  }

  std::filesystem::path image_, mnt_;
  bool mounted_ = false;
};

}  // namespace qv::testing
