// File-system calls here are direct: it runs only as work handed to the drive gate (the session's settings
// file is read in a look keyed by the drive that really holds it).
// The session's folders, read through a drive look and kept. The settings file
// lies in the home folder, and a home on a share (a network home, dotfiles
// linked to a NAS) may stop answering: a read there holds its thread for as
// long as the share hangs. So no caller reads it: a look on a thread of its
// own reads it, and callers take the kept answer.
#include "qv-core/platform/platform_known_folders.h"

#include <pthread.h>

#include <array>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace qv {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLookThread = "qv-user-dirs";

const char* var_name(KnownFolderId id) {
  switch (id) {
    case KnownFolderId::Desktop: return "XDG_DESKTOP_DIR";
    case KnownFolderId::Documents: return "XDG_DOCUMENTS_DIR";
    case KnownFolderId::Downloads: return "XDG_DOWNLOAD_DIR";
  }
  return "";
}

const char* default_name(KnownFolderId id) {
  switch (id) {
    case KnownFolderId::Desktop: return "Desktop";
    case KnownFolderId::Documents: return "Documents";
    case KnownFolderId::Downloads: return "Downloads";
  }
  return "";
}

constexpr std::array<KnownFolderId, 3> kIds = {KnownFolderId::Desktop, KnownFolderId::Documents,
                                               KnownFolderId::Downloads};

size_t index_of(KnownFolderId id) { return static_cast<size_t>(id); }

// One value of user-dirs.dirs: "$HOME/rest" or "/absolute", in double quotes,
// with backslash escapes.
std::optional<fs::path> parse_value(std::string_view v, const fs::path& home) {
  if (v.size() < 2 || v.front() != '"') return std::nullopt;
  size_t end = v.rfind('"');
  if (end == 0) return std::nullopt;
  std::string raw;
  for (size_t i = 1; i < end; ++i) {
    if (v[i] == '\\' && i + 1 < end) ++i;
    raw += v[i];
  }
  if (raw.rfind("$HOME", 0) == 0) {
    std::string rest = raw.substr(5);
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    return rest.empty() ? home : home / rest;
  }
  if (!raw.empty() && raw.front() == '/') return fs::path(raw);
  return std::nullopt;
}

// What the settings are read for: the environment at the moment of asking.
struct Where {
  fs::path home, file;
  bool operator==(const Where&) const = default;
};

std::optional<Where> where_now() {
  const char* home_env = std::getenv("HOME");
  if (!home_env || home_env[0] != '/') return std::nullopt;
  fs::path home = fs::path(home_env).lexically_normal();
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path config = xdg && xdg[0] == '/' ? fs::path(xdg) : home / ".config";
  return Where{home, config / "user-dirs.dirs"};
}

using Entries = std::array<std::optional<fs::path>, kIds.size()>;

// The file's entries; runs only inside a look at the file's drive. A missing
// file names none.
Entries read_entries(const Where& w) {
  Entries out;
  std::ifstream in(w.file);
  std::string line;
  while (in && std::getline(in, line)) {
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    for (KnownFolderId id : kIds) {
      const std::string prefix = std::string(var_name(id)) + "=";
      if (line.compare(b, prefix.size(), prefix) != 0) continue;
      out[index_of(id)] = parse_value(std::string_view(line).substr(b + prefix.size()), w.home);
    }
  }
  return out;
}

// The kept answer and the look under way. Never destroyed: a look left in a
// hung drive may end while the process exits.
struct Kept {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Where> answered_for;  // what `entries` was read for
  Entries entries;
  std::optional<Where> looking_for;  // a look under way, for this
  std::optional<Where> asked_for;    // the last look started, for this
  std::chrono::steady_clock::time_point asked_at{};
  uint64_t answers = 0;  // looks that answered
};

Kept& kept() {
  static Kept* const k = new Kept;
  return *k;
}

// Looks at the file once and keeps what it says; ends within the look's
// deadline whatever the drive does. A drive whose look is still stuck is not
// looked at again: the answer is then "not answered" at once.
void look_once(const Where& w) {
  pthread_setname_np(pthread_self(), kLookThread);
  auto answer = std::make_shared<std::optional<Entries>>();
  // Keyed by the drive that really holds the file: a link to a share is the share's.
  const bool ended = run_drive_look(drive_key_of(w.file), [answer, w] { *answer = read_entries(w); });
  Kept& k = kept();
  std::lock_guard lk(k.mu);
  if (ended && *answer) {
    k.answered_for = w;
    k.entries = **answer;
    ++k.answers;
  }
  if (k.looking_for == w) k.looking_for.reset();
  k.cv.notify_all();
}

// Under k.mu: starts a look for `w` beside unless one is under way or one for
// the same settings started within kKnownFoldersLookAgain (`always`: whatever
// the time).
void start_look(Kept& k, const Where& w, bool always) {
  if (k.looking_for) return;
  const auto now = std::chrono::steady_clock::now();
  if (!always && k.asked_for == w && now - k.asked_at < kKnownFoldersLookAgain) return;
  k.looking_for = w;
  k.asked_for = w;
  k.asked_at = now;
  try {
    std::thread(look_once, w).detach();
  } catch (const std::system_error&) {
    k.looking_for.reset();
  }
}

std::optional<fs::path> resolved(KnownFolderId id, const Where& w, const std::optional<fs::path>& found) {
  fs::path p = found ? *found : w.home / default_name(id);
  p = p.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string h = w.home.string();
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (s == h) return std::nullopt;
  return fs::path(s);
}

}  // namespace

namespace {

std::optional<fs::path> kept_answer(KnownFolderId id, bool look) {
  const auto w = where_now();
  if (!w) return std::nullopt;
  std::optional<fs::path> found;
  {
    Kept& k = kept();
    std::lock_guard lk(k.mu);
    if (look) start_look(k, *w, false);
    if (k.answered_for == *w) found = k.entries[index_of(id)];
  }
  return resolved(id, *w, found);
}

}  // namespace

std::optional<fs::path> known_folder_path(KnownFolderId id) { return kept_answer(id, true); }

std::optional<fs::path> kept_known_folder_path(KnownFolderId id) { return kept_answer(id, false); }

bool look_up_known_folders(std::chrono::milliseconds deadline) {
  const auto w = where_now();
  if (!w) return false;
  Kept& k = kept();
  std::unique_lock lk(k.mu);
  // The look under way may have read the file before a change this caller
  // knows of: it ends within its own deadline, and this caller's look follows.
  if (k.looking_for) k.cv.wait_for(lk, deadline, [&] { return !k.looking_for; });
  const uint64_t before = k.answers;
  start_look(k, *w, true);
  k.cv.wait_for(lk, deadline, [&] { return k.looking_for != *w; });
  return k.answers != before && k.answered_for == *w;
}

}  // namespace qv
