// A drive that takes every read and never answers it: a FUSE file system
// served from this process that answers the looks (lookup, attributes, open)
// and keeps each read it is handed. A process reading its one file is then held
// in the kernel as a reader on an unplugged-in-use drive is, past SIGKILL:
// the request was taken, so the kernel waits for its answer. Closing the
// drive (or its end) fails every held read, and the process goes on to die.
// Needs root and /dev/fuse; otherwise `usable()` is false and says why.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qv::parser::test {

class HeldReadDrive {
 public:
  // The one file, its name and size.
  static constexpr const char* kFileName = "held.txt";
  static constexpr uint64_t kFileSize = 1 << 20;

  explicit HeldReadDrive(const std::filesystem::path& mnt) : mnt_(mnt) {
    std::filesystem::create_directories(mnt_);
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      why_not_ = "no /dev/fuse here";
      return;
    }
    const std::string opts = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                             ",group_id=" + std::to_string(::getgid());
    if (::mount("qv-held", mnt_.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      why_not_ = "no FUSE mount can be made here (root is needed): " + std::string(std::strerror(errno));
      ::close(fd_);
      fd_ = -1;
      return;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    server_ = std::thread([this] { serve(); });
  }
  ~HeldReadDrive() { close(); }
  HeldReadDrive(const HeldReadDrive&) = delete;
  HeldReadDrive& operator=(const HeldReadDrive&) = delete;

  bool usable() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  std::string file() const { return (mnt_ / kFileName).string(); }
  // Reads taken and never answered so far.
  int held_reads() const { return held_.load(); }

  // The drive goes: every held read fails and nothing more reaches it.
  void close() {
    if (fd_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    server_.join();
    ::close(wake_);
    ::close(fd_);  // ends the connection: the kernel fails what it still waits for
    fd_ = -1;
    ::umount2(mnt_.c_str(), MNT_DETACH);
  }

 private:
  static constexpr uint64_t kRoot = FUSE_ROOT_ID;
  static constexpr uint64_t kFile = 2;

  fuse_attr attr_of(uint64_t node) const {
    fuse_attr a{};
    a.ino = node;
    a.nlink = node == kRoot ? 2 : 1;
    a.mode = node == kRoot ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    a.size = node == kRoot ? 0 : kFileSize;
    a.blocks = (a.size + 511) / 512;
    a.uid = ::getuid();
    a.gid = ::getgid();
    a.blksize = 4096;
    return a;
  }

  void reply(uint64_t unique, int error, const void* body = nullptr, size_t size = 0) {
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header h{static_cast<uint32_t>(out.size()), -error, unique};
    std::memcpy(out.data(), &h, sizeof h);
    if (size) std::memcpy(out.data() + sizeof h, body, size);
    (void)!::write(fd_, out.data(), out.size());
  }

  void serve() {
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 20));
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == ENOENT) continue;
        return;
      }
      if (static_cast<size_t>(n) < sizeof(fuse_in_header)) continue;
      fuse_in_header in;
      std::memcpy(&in, buf.data(), sizeof in);
      const char* arg = buf.data() + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_in init;
          std::memcpy(&init, arg, sizeof init);
          fuse_init_out out{};
          out.major = FUSE_KERNEL_VERSION;
          out.minor = FUSE_KERNEL_MINOR_VERSION;
          out.max_readahead = init.max_readahead;
          out.max_write = 4096;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_LOOKUP: {
          if (in.nodeid != kRoot || std::strcmp(arg, kFileName) != 0) {
            reply(in.unique, ENOENT);
            break;
          }
          fuse_entry_out out{};
          out.nodeid = kFile;
          out.attr = attr_of(kFile);
          out.entry_valid = out.attr_valid = 60;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out out{};
          out.attr = attr_of(in.nodeid);
          out.attr_valid = 60;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
          fuse_open_out out{};
          out.fh = 1;
          reply(in.unique, 0, &out, sizeof out);
          break;
        }
        case FUSE_READ:
          // Taken, never answered.
          held_.fetch_add(1);
          break;
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
          reply(in.unique, 0);
          break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
          break;  // no answer is expected
        default:
          reply(in.unique, ENOSYS);
          break;
      }
    }
  }

  std::filesystem::path mnt_;
  std::string why_not_;
  int fd_ = -1;
  int wake_ = -1;
  std::thread server_;
  std::atomic<int> held_{0};
};

}  // namespace qv::parser::test
