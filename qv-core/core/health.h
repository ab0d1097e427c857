// The library's health at start-up: the run marker `.running`, the integrity
// check, moving a damaged library aside into `broken-wal-shm` and restoring the
// newest sound backup; also the data-folder checks that run before the library
// is opened (the mail temporary area, `diagnose_data_dir`).
//
// Only real damage moves a library aside: a file that is not a database, a
// corrupt one, or one failing the integrity check. A file that is locked, that
// the program may not open, or that sits on a full or failing disk is reported
// as a failure and left where it is, since restoring a day-old backup over an
// intact library would lose data. These functions run on the opening thread
// before the core holds any connection; they keep no state.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/records/localized_text.h"
#include "qv-core/records/status_records.h"

namespace qv {

// The integrity check's wait for a busy file.
inline constexpr int kHealthBusyTimeoutMs = 3'000;
// A failed integrity check's report is cut after this many characters.
inline constexpr size_t kHealthDetailMaxChars = 300;

// What a look at one library file found.
struct LibraryFileCheck {
  enum class Verdict {
    Sound,
    Damaged,  // not a database, corrupt, or the integrity check failed
    InUse,    // locked or busy: another connection holds it
    Failed,   // could not be examined (permission, missing, disk, memory)
  };
  Verdict verdict = Verdict::Sound;
  std::string detail;  // the database's text; empty when sound
};

// Opens the file read-write without creating it (3 s busy wait), counts its
// schema and, when `full`, runs "PRAGMA quick_check".
LibraryFileCheck check_library_file(const std::filesystem::path& path, bool full);

// Healthy (nothing), repaired (the recovery record) or a failure text. Runs the
// full check only when `.running` was left by an unclean exit; writes
// `.running` with "1" in every case that does not fail.
std::expected<std::optional<DbRecoveredInfo>, std::string> check_library_health(
    const std::filesystem::path& data_dir);

// Deletes `.running`; errors are ignored.
void remove_running_marker(const std::filesystem::path& data_dir);

// Removes `mail-b-tmp` of the data folder with its contents; a missing folder is
// success. Links inside it, or the folder itself when it is a link, are removed
// as links: nothing outside the data folder is ever deleted through them.
std::expected<void, std::string> remove_mail_temp_dir(const std::filesystem::path& data_dir);

// The folder of the data folder where OCR reads its copies of pictures that lie
// on another drive.
inline constexpr std::string_view kOcrCopyFolder = "ocr-copy";

// Removes `ocr-copy` of the data folder with what it holds: copies of the
// person's pictures that a run ended by a crash left behind. Only one process
// opens a data folder, so none of them is in use. Errors are ignored: the next
// OCR of a file on another drive removes what is left.
void remove_ocr_copies(const std::filesystem::path& data_dir);

// The data folder's canonical path, or the problem as a localized message.
std::expected<std::string, LocalizedText> diagnose_data_dir(const std::filesystem::path& data_dir);

}  // namespace qv
