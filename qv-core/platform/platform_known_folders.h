// The user's Desktop, Documents and Downloads folders as the desktop session
// names them (XDG user directories). The session's settings file lies in the
// home folder, which may be a share that stops answering, so it is read only
// through a drive look on a thread of its own and its answer kept: asking is
// never a read and never a wait. Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "qv-core/platform/platform_drive_look.h"

namespace qv {

enum class KnownFolderId { Desktop, Documents, Downloads };

// The folder from $XDG_CONFIG_HOME/user-dirs.dirs (XDG_DESKTOP_DIR,
// XDG_DOCUMENTS_DIR, XDG_DOWNLOAD_DIR), else the usual default under $HOME
// (Desktop, Documents, Downloads). None when HOME is unknown or the entry names
// the home folder itself (the session's way of switching the folder off). The
// folder need not exist. Answers what the last look at the file found for this
// HOME and XDG_CONFIG_HOME, or the default while none has answered; a look is
// started beside when there is none yet or the kept one is older than
// kKnownFoldersLookAgain. Reads nothing and waits for nothing: safe under the
// library lock and on the start's main thread.
std::optional<std::filesystem::path> known_folder_path(KnownFolderId id);

// The same answer without starting a look: for a snapshot, which starts no
// thread; the looks other work starts keep the answer fresh.
std::optional<std::filesystem::path> kept_known_folder_path(KnownFolderId id);

// How long a look's answer stands before the next ask looks again: the
// session's folders change seldom, and a settings drive that does not answer
// is asked no more often than this.
inline constexpr std::chrono::seconds kKnownFoldersLookAgain{60};

// Looks at the session's settings again, for the current HOME and
// XDG_CONFIG_HOME, on a thread of its own, and waits at most `deadline` for
// the answer: true when this look answered and its answer is kept. A drive
// whose look is still stuck is not looked at again (false at once), and the
// last answer stays. For work that may wait a drive look's deadline (commands
// outside the library lock, the availability monitor, a new library's first
// naming of its folders); never under the library lock.
bool look_up_known_folders(std::chrono::milliseconds deadline = kDriveLookDeadline);

}  // namespace qv
