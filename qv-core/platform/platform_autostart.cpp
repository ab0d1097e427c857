// File-system calls here are direct: it reads only the system's own files (/proc/self/exe) and the data
// folder's marker; the desktop's autostart entry lies in the home folder, which may be a share, so the
// program's entry points (sync, launch check, state, set) read and write it as work handed to the drive gate,
// keyed by the drive that really holds it.
// The XDG autostart entry as the start-with-session mechanism.
#include "qv-core/platform/platform_autostart.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <sstream>

#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_instance.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

bool marker_present(const fs::path& data_folder) {
  std::error_code ec;
  return fs::is_regular_file(data_folder / kAutostartMarker, ec);
}

std::string self_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Quoting inside a double-quoted Exec argument: ", `, $ and \ take a backslash;
// % is doubled because the session expands %-codes.
std::string exec_quote(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// Desktop-entry string values escape \, line breaks and tabs.
std::string entry_escape(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string entry_unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      switch (n) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += n;
      }
    } else {
      out += v[i];
    }
  }
  return out;
}

// The keys of the [Desktop Entry] group, first occurrence of each.
std::optional<std::vector<std::pair<std::string, std::string>>> read_entry() {
  std::ifstream in(autostart_entry_path());
  if (!in) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> keys;
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    while (!k.empty() && k.back() == ' ') k.pop_back();
    std::string v = line.substr(eq + 1);
    size_t b = v.find_first_not_of(' ');
    v = b == std::string::npos ? std::string() : v.substr(b);
    keys.emplace_back(std::move(k), std::move(v));
  }
  return keys;
}

std::optional<std::string> entry_key(const std::vector<std::pair<std::string, std::string>>& keys, std::string_view k) {
  for (const auto& [key, v] : keys)
    if (key == k) return v;
  return std::nullopt;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string write_error(int e) {
  return "写不进桌面的自动启动文件夹（错误码 " + std::to_string(e) + "）。请检查这个文件夹能否写入。";
}

}  // namespace

fs::path autostart_entry_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && home[0] ? home : "/") / ".config";
  }
  return base / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

std::string autostart_command() { return exec_quote(self_exe()) + " --autostart"; }

std::optional<std::string> read_run_value() {
  auto keys = read_entry();
  if (!keys) return std::nullopt;
  auto exec = entry_key(*keys, "Exec");
  if (!exec) return std::nullopt;
  return entry_unescape(*exec);
}

std::expected<void, std::string> write_run_value(const std::string& command) {
  fs::path path = autostart_entry_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(write_error(ec.value()));
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=览匣\n"
      "Exec=" + entry_escape(command) + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(write_error(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return std::unexpected(write_error(e));
    }
    done += static_cast<size_t>(n);
  }
  fsync(fd);
  close(fd);
  // The entry is ours alone: replacing the old one is the point of the write.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return std::unexpected(write_error(e));
  }
  return {};
}

std::expected<void, std::string> delete_run_value() {
  fs::path path = autostart_entry_path();
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("从桌面的自动启动文件夹里删不掉（错误码 " + std::to_string(errno) + "）");
  return {};
}

bool startup_approved_disabled() {
  auto keys = read_entry();
  if (!keys) return false;
  auto hidden = entry_key(*keys, "Hidden");
  auto enabled = entry_key(*keys, "X-GNOME-Autostart-enabled");
  return (hidden && lower_ascii(*hidden) == "true") || (enabled && lower_ascii(*enabled) == "false");
}

namespace {

void sync_autostart_here(const fs::path& data_folder) {
  auto run = read_run_value();
  if (marker_present(data_folder)) {
    std::string cmd = autostart_command();
    if (!run || *run != cmd) (void)write_run_value(cmd);
  } else {
    std::error_code ec;
    if (run || fs::exists(autostart_entry_path(), ec)) (void)delete_run_value();
  }
}

// Runs `work` as a look at the drive holding the autostart entry: the home
// folder's settings may lie on a share that does not answer. False when the
// drive did not answer within the look's deadline.
bool on_entry_drive(std::function<void()> work) {
  return run_drive_look(drive_key_of(autostart_entry_path()), std::move(work));
}

constexpr const char* kSyncThread = "qv-autostart";

}  // namespace

void sync_autostart(const fs::path& data_folder) {
  (void)on_entry_drive([data_folder] { sync_autostart_here(data_folder); });
}

bool maybe_sync_autostart(const fs::path& data_folder, bool custom_data_folder) {
  if (custom_data_folder) return false;
  // The start's main thread waits for no drive: the entry is put in step beside.
  try {
    std::thread([data_folder] {
      pthread_setname_np(pthread_self(), kSyncThread);
      sync_autostart(data_folder);
    }).detach();
  } catch (const std::system_error&) {
  }
  return true;
}

bool autostart_launch_allowed(const fs::path& data_folder) {
  if (marker_present(data_folder)) return true;
  // The program ends right after: the leftover entry is removed within the
  // look's deadline, or left for the next start when its drive does not answer.
  sync_autostart(data_folder);
  return false;
}

namespace {

AutostartState autostart_state_here(const fs::path& data_folder) {
  AutostartState s;
  s.supported = true;
  s.wanted = marker_present(data_folder);
  auto run = read_run_value();
  bool disabled = startup_approved_disabled();
  std::string cmd = autostart_command();
  if (run && *run == cmd) {
    s.on = s.wanted && !disabled;
    s.blocked = s.wanted && disabled;
  } else if (s.wanted) {
    s.on = false;
    s.blocked = run.has_value() && disabled;
  }
  s.blocker = "";
  s.command = run.value_or("");
  return s;
}

std::expected<AutostartState, std::string> set_autostart_here(const fs::path& data_folder, bool on) {
  fs::path marker = data_folder / kAutostartMarker;
  if (on) {
    std::error_code ec;
    fs::create_directories(data_folder, ec);
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(std::string("记不下开机启动的设置：") + std::strerror(errno));
    ssize_t w = write(fd, "1", 1);
    int e = w == 1 ? 0 : errno;
    close(fd);
    if (e) return std::unexpected(std::string("记不下开机启动的设置：") + std::strerror(e));
    auto wr = write_run_value(autostart_command());
    if (!wr) return std::unexpected(wr.error());
  } else {
    unlink(marker.c_str());
    auto del = delete_run_value();
    if (!del) return std::unexpected(del.error());
  }
  return autostart_state_here(data_folder);
}

}  // namespace

AutostartState autostart_state(const fs::path& data_folder) {
  auto answer = std::make_shared<std::optional<AutostartState>>();
  if (on_entry_drive([answer, data_folder] { *answer = autostart_state_here(data_folder); }) && *answer)
    return **answer;
  // The entry's drive does not answer: the wish alone is known.
  AutostartState s;
  s.supported = true;
  s.wanted = marker_present(data_folder);
  s.blocker = "";
  return s;
}

std::expected<AutostartState, std::string> set_autostart(const fs::path& data_folder, bool on) {
  auto answer = std::make_shared<std::optional<std::expected<AutostartState, std::string>>>();
  if (on_entry_drive([answer, data_folder, on] { *answer = set_autostart_here(data_folder, on); }) && *answer)
    return **answer;
  return std::unexpected(std::string("记不下开机启动的设置：桌面的自动启动文件夹所在的磁盘没有响应"));
}

}  // namespace qv
