// The folders offered when the user sets up the library: the user's Documents,
// Desktop and Downloads folders and every mounted removable drive, each with a
// rough file count so the user sees how much work it brings.
//
// Nothing here fails: missing folders are left out, unreadable parts of a tree
// are skipped. No state, no locks; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qv-core/records/command_records.h"
#include "qv-core/records/localized_text.h"
#include "qv-core/platform/platform_drives.h"

namespace qv {

// The cap of every estimate the page is offered: enough to tell a small folder
// from a big one without walking a whole drive while the page waits.
inline constexpr uint32_t kEstimateFileCap = 3000;
// How deep an estimate looks below its folder (the folder itself is depth 0).
inline constexpr int kEstimateMaxDepth = 6;
// The most directory handles one estimate keeps open at once.
inline constexpr int kEstimateMaxOpenDirs = 10;

// One of the user's own folders offered as a source.
struct KnownFolder {
  LocalizedText label;                        // Chinese text, catalogue key, no args
  std::optional<std::filesystem::path> path;  // none when the session names none
  std::string id;                             // candidate id
  bool recommended = false;                   // pre-selected in the offer
};

// Documents (c_docs), Desktop (c_desktop), Downloads (c_downloads), in that order.
std::vector<KnownFolder> known_folders();

// The candidate with its label text, key and args replaced by the keyed text's.
Candidate candidate_with_label(Candidate c, const LocalizedText& label);

// Files under the folder: entries that are neither folders nor links, found
// without following links below the start (the start itself is followed),
// no deeper than kEstimateMaxDepth; unreadable entries are skipped. Stops as
// soon as the count reaches the cap (so a cap of 0 answers 1 when there is any
// file). A missing path gives 0, a file gives 1. A drive that stops answering
// ends the count, within the drive look's deadline, with what was counted.
uint32_t count_files_capped(const std::filesystem::path& path, uint32_t cap);
// The same count, none when the drive stopped answering before it was done:
// an answer the person is shown must not pass a drive it could not look at
// for an empty folder.
std::optional<uint32_t> count_files_answered(const std::filesystem::path& path, uint32_t cap);
// The same count, or why there is none: ETIMEDOUT when the drive stopped
// answering before it was done, else the error of a folder that is there but
// cannot be read (EIO from a failing disk, EACCES). A missing folder counts 0.
std::expected<uint32_t, int> count_files_checked(const std::filesystem::path& path, uint32_t cap);

// The known folders that are existing directories (links followed), then the
// removable drives as c_usb0, c_usb1, ... in mount-point order; each with its
// estimate. An empty list is a valid answer.
std::vector<Candidate> list_candidates(const DriveRoots& roots = {});

}  // namespace qv
