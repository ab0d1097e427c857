// The check of what the engine is about to run, made before every start: the
// engine package's files (its code, modules and native libraries) and the
// model files of the data folder against the sizes and digests the program
// carries, never against anything kept in the folders they run from. A file
// that differs, a file missing from the package, or an entry the package's
// list does not name (a module planted where Node would find it first)
// refuses the start.
//
// Hashing every file at every start would cost seconds (hundreds of MB of
// models and native libraries), so a file is hashed again only when its
// stamp (device, inode, size, modification and change time) differs from the
// one it had when it last matched its digest. The change time cannot be set
// back by a process of the user's: any write, rename or attribute change moves
// it, so an unchanged stamp is an unchanged file. The stamps are kept in the
// library, outside the engine's folders.
//
// Pure file reading on the caller's thread; the caller holds the engine lock
// and no library lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/engine/engine_paths.h"

namespace qv {

// The package's files with their sizes and digests, made by the build from the
// package it ships (qv-core/engine/list_engine_package.py).
extern const std::string_view kEnginePackageList;

// The stamps of files that last matched their digests: path -> stamp text
// ("device inode size mtime ctime sha256").
using EngineFileStamps = std::map<std::string, std::string>;

// The first file of what would run that differs from the lists (the package's
// list under `paths.package_root`, the kit manifest's model files under
// `paths.root`), or none. A model file that is not there is left to the
// engine's own check of its models: nothing runs from it. `stamps` is read as
// the known stamps and left holding the stamps of the files checked now.
// Once `stop` is raised the check ends before the next file with the package's
// folder as its answer, `stamps` untouched: the caller tells a stop apart.
std::optional<std::filesystem::path> engine_file_differs(const EnginePaths& paths, std::string_view package_list,
                                                         std::string_view kit_manifest, EngineFileStamps& stamps,
                                                         const std::atomic<bool>* stop = nullptr);

// The stamps' form in the library, and back (an unreadable text reads as none).
std::string engine_stamps_text(const EngineFileStamps& stamps);
EngineFileStamps engine_stamps_from_text(std::string_view text);

}  // namespace qv
