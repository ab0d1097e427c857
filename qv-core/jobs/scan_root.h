// Whether a source's folder is there to be scanned, judged the same way by the
// scan and by the availability monitor. A folder missing is away; so is a
// folder that was a drive's mount point when the source was last scanned and
// now lies on its parent folder's drive: the drive went and left behind the
// bare folder it was mounted on (a fixed mount point such as /mnt/x stays as
// an empty folder). Read as emptied, such a folder would lose every file row
// of the source, and every file would be read again once the drive is back.
// A folder that was never a mount point is judged by being a folder alone,
// and one with another drive mounted on it now is simply scanned: only "was a
// mount point, is one no more" means the drive is away.
//
// What the last successful scan found is kept in the `setting` table under
// "source.drive.<source id>". The functions on the library run on the
// caller's connection, held under the library lock; the rest are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/db/db.h"
#include "qv-core/platform/platform_drives.h"

namespace qv {

// The drive a source's folder lay on when it was last scanned.
struct SourceDrive {
  uint64_t device = 0;
  bool mount_point = false;  // its device differed from its parent folder's
  bool operator==(const SourceDrive&) const = default;
};

// The setting key of the source's mark.
std::string source_drive_key(std::string_view source_id);
// The mark's stored text ("<device> mount" or "<device> folder") and back;
// none for a text that is not one.
std::string source_drive_text(const SourceDrive& drive);
std::optional<SourceDrive> parse_source_drive(std::string_view text);

// What a scan that found the folder as `now` keeps.
SourceDrive source_drive_of(const FolderNow& now);

// Whether `now`, a folder, is the bare mount point its drive left: the folder
// was a mount point at the last scan (`last`), is on another device than
// then, and is on its parent folder's device. False without a mark, for a
// folder that was no mount point, and when a device cannot be told.
bool drive_left_bare_folder(const std::optional<SourceDrive>& last, const FolderNow& now);

// Whether the source's folder is there for a scan: a folder now, not left bare by its drive.
bool source_folder_there(const std::optional<SourceDrive>& last, const FolderNow& now);

// The source's mark; none when it has none or it cannot be read.
std::optional<SourceDrive> read_source_drive(Db& db, std::string_view source_id);
// Keeps `drive` as the source's mark.
DbResult<void> keep_source_drive(Db& db, std::string_view source_id, const SourceDrive& drive);

}  // namespace qv
