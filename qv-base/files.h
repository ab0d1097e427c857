// File-system steps every library needs to make a name durable without ever
// replacing what is already there. Single system operations; no shared state.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

namespace qv {

// Flushes a folder's entries, so a name just given or taken survives a power
// cut as well as the file's bytes do. 0 or the errno.
int fsync_folder(const std::filesystem::path& dir);

// Renames a file or a folder to a name that must not exist yet and flushes the
// folders involved. Uses the system's no-replace rename, or
// rename_no_replace_fallback where the file system refuses it. 0 or the errno:
// EEXIST (or ENOTEMPTY) when the name is taken.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The no-replace rename where the file system refuses the system's own: a file
// by a hard link then the old name removed, or, without hard links, by taking
// the name with an exclusive create and renaming over it; a folder by taking
// the name with a new empty folder and renaming over that. Fails with EEXIST
// when `to` exists; flushes the folders involved.
std::expected<void, std::error_code> rename_no_replace_fallback(const std::filesystem::path& from,
                                                                const std::filesystem::path& to);

}  // namespace qv
