// The scan walk and the file-type rules: turns one source folder into the list
// of files the library is to hold, under the user's `Rules`, and publishes its
// running counts into the core's scan-progress map. The walk never touches the
// database and never fails: a folder it cannot list is reported, never taken
// for an empty one (see walk.cpp). A walk stopped by shutdown or by its own
// stop flag says so and hands back no entries, so a caller can never mistake a
// cut-short tree for files that vanished.
//
// Safe to run on several worker threads at once for different sources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/core/core.h"
#include "qv-core/core/index_params.h"
#include "qv-core/platform/platform_drives.h"

namespace qv {

// What a file's extension makes of it under the rules.
enum class FileKind : uint8_t { Document = 0, Office = 1, Image = 2, LegacyOffice = 3, NotCollected = 255 };

// Thread name of a walk run beside its caller (the kernel keeps 15 bytes).
inline constexpr const char* kWalkThread = "qv-walk";

// Largest file collected while the large-file rule is on (200 MiB).
inline constexpr uint64_t kLargeFileLimit = 209'715'200;

// Windows attribute bits this system still speaks of: hidden, system, and the
// marks of a cloud placeholder whose content is not on the local disk.
inline constexpr uint32_t kAttrHidden = 0x2;
inline constexpr uint32_t kAttrSystem = 0x4;
inline constexpr uint32_t kPlaceholderAttributes = 0x441000;  // offline, recall on open, recall on data access

// One collected file.
struct ScanEntry {
  std::string path;     // the root as passed, then each folder name and the file name; valid UTF-8
  std::string name;     // last component
  std::string ext;      // lower_extension(path)
  uint64_t size = 0;
  int64_t mtime = 0;    // Unix ms; 0 before 1970
  // The file's identity beside its size and time, where its drive keeps it
  // across mounts (`file_identity_holds`): its number and the time of its last
  // change (Unix ns). A file put in place of another of the same size and
  // time is told apart by them. 0 and 0 where the drive does not keep them.
  uint64_t ino = 0;
  int64_t ctime = 0;
  bool online = false;  // content not on the local disk
  uint8_t kind = 0;     // FileKind code 0..3
};

// A folder (or a file) the walk could not read: what lies at or below `path`
// is unknown, not gone.
struct UnlistedPath {
  std::string path;  // as the entries would carry it
  int err = 0;       // errno
};

// A folder holding files or folders whose names are not valid UTF-8: the
// library keeps paths as text, and such a name as text names no file, so they
// are left out (a left-out folder with its tree) and told once per folder.
struct UntextedNames {
  std::string folder;  // as the entries would carry it
  uint32_t count = 0;  // names left out in it
};

struct ScanWalkResult {
  std::vector<ScanEntry> entries;
  uint32_t ignored = 0;  // files looked at and not collected
  bool stopped = false;  // a stop flag cut the walk short; entries is then empty
  std::vector<UnlistedPath> unlisted;
  std::vector<UntextedNames> untexted;
};

// Where the walk publishes its counts: the source's pair in the core's
// scan-progress map. A null core publishes nowhere.
struct ScanWalkProgress {
  std::string source_id;
  std::shared_ptr<CoreState> core;
};

// What tests set; the scan job passes the defaults.
struct WalkOptions {
  // The mount table that tells which folders lie directly below a drive root.
  DriveRoots drives;
  // Read the Windows attribute bits from the extended attribute user.qv.attrs
  // (hex). Honoured only in the test build.
  bool test_attrs = false;
  // Told of every progress publication, after it is stored.
  std::function<void(uint32_t discovered, uint32_t ignored)> on_publish;
  // Told of each folder just before it is listed, on the thread listing it
  // (the same lifetime rule as `on_publish`).
  std::function<void(const std::string& folder)> on_folder;
  // A second stop flag beside the core's: set when this walk's source is removed.
  const std::atomic<bool>* stop = nullptr;
  // When set, the walk runs on a thread of its own and the caller waits for it
  // only while this answers false, asked about every 100 ms with the folder
  // the walk is in at that moment, and while no stop flag is set. Each drive
  // mounted below the root (as the mount table tells) is walked apart, on a
  // thread of its own, once a look at its mount point answers. A part given
  // up for its drive tells its top as unlisted (ETIMEDOUT) with none of its
  // entries, so nothing there is taken for deleted, while the other parts'
  // entries are handed back; a walk given up for a stop says it stopped. Either way its thread is left to end when the drive answers
  // and publishes nothing more. `on_publish` is then called on that thread and
  // must stay valid as long as it runs.
  std::function<bool(const std::string& folder)> give_up;
};

// `excluded`: folders left out with their tree wherever the walk meets them.
// Each is compared by its key resolved on its own drive, through a bounded
// look: one whose drive does not answer is compared by its path as given, so
// a hung drive elsewhere never holds the walk of this one.
ScanWalkResult walk_source_folder(const std::string& root, const Rules& rules,
                                  const std::vector<std::string>& excluded, bool read_cloud_contents,
                                  ScanWalkProgress progress);
// Whether a change at `path`, at or below the source folder `root`, is one a
// scan could take in under the rules: a folder, or a file whose extension is
// collected, with no folder on the way the walk leaves out by its name (a
// hidden one, a developer folder).
bool walk_could_take_in(std::string_view root, std::string_view path, bool is_folder, const Rules& rules);
// Whether `path` is `under` itself or lies below it.
bool is_at_or_below(std::string_view path, std::string_view under);
ScanWalkResult walk_source_folder(const std::string& root, const Rules& rules,
                                  const std::vector<std::string>& excluded, bool read_cloud_contents,
                                  ScanWalkProgress progress, const WalkOptions& options);

// The lower-cased text after the last "." of the last component; "" when the
// name has none or its only "." is the first character.
std::string lower_extension(std::string_view path);
// The FileKind code of a lower-case extension, 255 when not collected under the rules.
uint8_t file_kind_for_ext(std::string_view ext, const Rules& rules);
// Exactly "doc", "xls" or "ppt".
bool is_legacy_office_ext(std::string_view ext);
// A name that begins with "." or "~$", or attribute bits hidden or system.
bool is_hidden_entry(std::string_view name, std::optional<uint32_t> attrs);
// "AppData" anywhere; a tree of the Linux system (/usr, /proc, /lib64, ...)
// directly below "/"; "lost+found" or a Windows system folder name directly
// below a drive root ("/" or a mount point of the table).
bool is_system_folder(std::string_view path, const DriveRoots& drives = {});
// Whether the file's content is not on the local disk: a placeholder mark,
// else (unless the contents are to be read) a file on a cloud drive.
bool is_online_only_file(const std::string& path, bool read_cloud_contents);
// Stores (discovered, ignored) for the source and marks the state changed.
void publish_scan_progress(const ScanWalkProgress& progress, uint32_t discovered, uint32_t ignored);
// The setting "rules", all on when missing or unreadable.
Rules read_scan_rules(CoreState& core);

// The Windows attribute bits of a file as the test build plants them (hex in
// the extended attribute user.qv.attrs, link not followed); none outside the
// test build, when QV_TEST_FILE_ATTRS is unset and `force` is false, or when
// there is no such attribute.
std::optional<uint32_t> test_file_attributes(const std::string& path, bool force = false);
// True in the test build (its label carries the test marker).
bool is_test_build();

}  // namespace qv
