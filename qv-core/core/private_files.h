// The data folder holds the full text of every indexed document and mail, so
// only its owner may read it: the folder and every folder in it are private to
// the owner (0700), and every file in it is readable by the owner alone (0600,
// an owner's execute bit kept for the engine's programs). Files the program
// creates there are made that way; what an earlier program left more open is
// tightened at the start. Safe from any thread; no link is ever followed.
#pragma once

#include <filesystem>
#include <sys/types.h>

namespace qv {

// The permission bits of a folder and of a file the program makes in the data folder.
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Makes `dir` and any missing folder above it, each made private to the owner
// (0700) as it is made; folders already there are left as they are. Made by
// the ordinary library call they would take the process's umask (0755 as a
// rule) until the next start tightened them. True when `dir` is a folder
// afterwards; `ec` says why not.
bool create_private_folders(const std::filesystem::path& dir, std::error_code& ec);

// Readies `dir`, a folder right inside the data folder that the program writes
// into (logs, backups): made private (0700) when missing. A link in its place,
// even one to a folder, or anything but a folder is refused (ELOOP, ENOTDIR)
// and left as it is, so nothing is ever written through it outside the data
// folder. True when `dir` is a real folder afterwards; `ec` says why not.
bool prepare_data_subfolder(const std::filesystem::path& dir, std::error_code& ec);

// Takes the group's and others' permissions off the data folder and off every
// folder and file inside it. Links are left alone and not followed; what
// cannot be opened or changed is passed over (the start goes on regardless).
// Returns how many folders and files were changed.
size_t tighten_data_folder(const std::filesystem::path& data_dir);
// The same for the data folder alone, none of its entries: once it is the
// owner's alone no other account reaches anything inside. True when it changed.
bool tighten_data_folder_itself(const std::filesystem::path& data_dir);

}  // namespace qv
