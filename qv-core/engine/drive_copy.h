// A copy of a file that lies on a drive which may stop answering (a kit on a
// USB drive, a scanned page in a source folder on a network share) onto the
// data folder's drive. Every look at the original, its open, its metadata and
// each block read, goes through the bounded drive look, so the caller waits on
// that drive at most the look's deadline at a time and hears "not answering"
// instead of being held; writing the copy happens on the caller's thread. Any
// thread; never while holding the library lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace qv {

// Bytes read per look: a slow USB stick reads them well within the deadline.
inline constexpr size_t kDriveCopyBlock = 1u << 20;

// The error text of a file whose drive did not answer.
inline constexpr std::string_view kDriveNotAnsweringText = "文件所在的磁盘没有响应";

struct DriveCopy {
  enum class Status {
    Copied,        // `to` holds the whole file
    NotAnswering,  // the original's drive did not answer a look
    ReadFailed,    // the original could not be opened or read, or is not a regular file (`error`)
    WrongSize,     // the original is not of the size asked for
    WriteFailed,   // the copy could not be written (`error`)
  };
  Status status = Status::ReadFailed;
  int error = 0;
};

// Copies `from` to `to` (created 0600, replaced when present, fsynced). With
// `bytes`, an original of another size is not copied. `progress` hears the
// length of every block written. A copy not made leaves no `to` behind.
DriveCopy copy_from_drive(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::optional<uint64_t> bytes = std::nullopt,
                          const std::function<void(uint64_t)>& progress = {});

}  // namespace qv
