// Path keys and containment tests: whether two folder paths name the same
// folder, whether a path lies below a folder, and whether a file about to be
// read still lies inside its source folder. Keys are case-sensitive here, as
// the file system is: "/d/Docs" and "/d/docs" are two folders, and "\" is an
// ordinary name character. Pure functions of their arguments and of the file
// system at the moment of the call; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The comparison key of a path: its resolved form (links resolved) when it
// resolves, else the path exactly as passed; malformed UTF-8 as U+FFFD; every
// trailing "/" removed.
std::string canonical_path_key(std::string_view path);
// The key of the path exactly as passed, nothing resolved: what
// canonical_path_key gives for a path that does not resolve.
std::string path_key_as_given(std::string_view path);

// True when the key of `path` lies strictly below the key of `folder`
// ("/data/old" in "/data"; "/database" is not; a folder is not inside itself).
bool is_strictly_inside(std::string_view path, std::string_view folder);

// False when the path itself is a symbolic link; true when there is no root or
// either side cannot be resolved; otherwise whether the resolved path begins
// with the resolved root component by component.
bool is_inside_root(std::string_view path, const std::optional<std::string>& root);

// The text with each %NAME% whose variable is set (and valid UTF-8) replaced by
// its value; every other "%" stays as written.
std::string expand_env_refs(std::string_view text);

// A mount-point text as a folder text ending in one backslash: trimmed, outer
// quotes removed, "/" as "\", lower-cased; "" gives "\" and a lone letter "g:\".
std::string normalize_mount_point(std::string_view text);

// Full Unicode lower case of UTF-8 text (malformed bytes as U+FFFD).
std::string lower_unicode_text(std::string_view text);

}  // namespace qv
