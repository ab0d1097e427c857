// Which watched source a changed path belongs to. Office owner files, lock,
// partial-download, temporary and swap files never count; neither do the data
// folder, storage targets, or folders whose names begin with "." or "~$" below
// a source. Nested sources: the innermost wins. Pure functions of texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// A path as the watcher compares it: malformed UTF-8 as U+FFFD and every
// trailing "/" removed. Case-sensitive, as the file system is; "\" is an
// ordinary name character.
std::string path_compare_key(std::string_view path);

// True for names that change without the user's documents changing: "~$...",
// ".~lock...", "*.part", "*.crdownload", "*.tmp", "*.swp" (any letter case).
bool is_ignored_file_name(std::string_view path);

// Whether the part of `key` below `source_key` has a piece beginning with "."
// or "~$". Called only when the source key contains the key.
bool has_hidden_component(std::string_view key, std::string_view source_key);

// True when `key` is `folder` or lies below it.
bool key_contains(std::string_view folder, std::string_view key);

// (source id, compare key of its folder), in the watcher's order.
using WatchedList = std::vector<std::pair<std::string, std::string>>;

// The id of the source the changed path belongs to, or none.
std::optional<std::string> source_for_changed_path(std::string_view path, const WatchedList& watched,
                                                   const std::vector<std::string>& exclusion_keys);

}  // namespace qv
