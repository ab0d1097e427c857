// Whether a source's folder is there to be scanned: see scan_root.h.
#include "qv-core/jobs/scan_root.h"

#include <charconv>

#include "qv-core/core/settings.h"

namespace qv {

namespace {

// Makes a mark from the device numbers of a folder and its parent, keeps it as text in the
// settings, and weighs it against a new look at the folder. The path is source_drive_of, then
// keep_source_drive; later read_source_drive, whose result goes with a fresh FolderNow into
// source_folder_there. A mark that is absent or unreadable comes back as none, and the folder is
// then judged by being a folder alone.
constexpr std::string_view kSourceDrivePrefix = "source.drive.";
constexpr std::string_view kMountWord = " mount";
constexpr std::string_view kFolderWord = " folder";

}  // namespace

std::string source_drive_key(std::string_view source_id) {
  return std::string(kSourceDrivePrefix) + std::string(source_id);
}

std::string source_drive_text(const SourceDrive& drive) {
  return std::to_string(drive.device) + std::string(drive.mount_point ? kMountWord : kFolderWord);
}

std::optional<SourceDrive> parse_source_drive(std::string_view text) {
  SourceDrive drive;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), drive.device);
  // A number past 64 bits sets `ec`; an empty text or one with a leading sign or space fails too.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  const std::string_view rest(end, static_cast<size_t>(text.data() + text.size() - end));
  if (rest == kMountWord) drive.mount_point = true;
  else if (rest != kFolderWord) return std::nullopt;
  return drive;
}

SourceDrive source_drive_of(const FolderNow& now) {
  // A device of 0 is one that could not be told, so it makes no mount point.
  return SourceDrive{now.device, now.device != 0 && now.parent_device != 0 && now.device != now.parent_device};
}

bool drive_left_bare_folder(const std::optional<SourceDrive>& last, const FolderNow& now) {
  if (!last || !last->mount_point || !now.folder) return false;
  if (now.device == 0 || now.parent_device == 0) return false;
  // The drive it was mounted from is still there (a file system whose
  // device number holds across its mounts).
  if (now.device == last->device) return false;
  // With a mark of device 66, now 5 under parent 5 is true; now 70 under parent 5 is another
  // mounted drive, so false.
  return now.device == now.parent_device;
}

bool source_folder_there(const std::optional<SourceDrive>& last, const FolderNow& now) {
  return now.folder && !drive_left_bare_folder(last, now);
}

std::optional<SourceDrive> read_source_drive(Db& db, std::string_view source_id) {
  auto text = setting_get_string(db, source_drive_key(source_id));
  if (!text) return std::nullopt;
  return parse_source_drive(*text);
}

DbResult<void> keep_source_drive(Db& db, std::string_view source_id, const SourceDrive& drive) {
  auto r = setting_put_string(db, source_drive_key(source_id), source_drive_text(drive));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace qv
