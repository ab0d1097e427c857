// A drive of its own (/dev/shm) standing in for one that stops answering: a
// folder made there, and a look at its mount held stuck, as a look at a hung
// mount is, until released (at the latest when this ends). What lies there can
// still be touched directly, so a test sees whether a step went around the look.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "qv-core/platform/platform_drive_look.h"

namespace qv::testing {

class HeldDrive {
 public:
  HeldDrive() {
    if (mount_point_of(std::string(kMount) + "/x") != kMount) return;
    std::string tmpl = std::string(kMount) + "/qv-held-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    folder_ = tmpl;
  }
  ~HeldDrive() {
    release();
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  HeldDrive(const HeldDrive&) = delete;
  HeldDrive& operator=(const HeldDrive&) = delete;

  // Empty when there is no drive of its own to stand for a hung one.
  const std::filesystem::path& folder() const { return folder_; }

  // Holds a look at the drive stuck; true when the drive now counts as not answering.
  bool hold() {
    auto released = released_;
    (void)look_at_mount<int>(
        kMount,
        [released] {
          while (!released->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return 0;
        },
        std::chrono::milliseconds(10));
    return drive_look_stuck(kMount);
  }
  // Lets the held look end and waits (at most 30 s) until the drive answers again.
  void release() {
    released_->store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (drive_look_stuck(kMount) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    released_ = std::make_shared<std::atomic<bool>>(false);
  }

 private:
  static constexpr const char* kMount = "/dev/shm";
  std::filesystem::path folder_;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qv::testing
