// File-system calls here are direct: it touches only the data folder (the library's own files).
// The activity log, its log files and the notice push.
#include "qv-core/core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "qv-base/clock.h"
#include "qv-core/core/core.h"
#include "qv-core/core/private_files.h"

namespace qv {

namespace fs = std::filesystem;

LogFile& LogFile::operator=(LogFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    cut_ = o.cut_;
    o.fd_ = -1;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool LogFile::write_line(std::string_view line) {
  if (fd_ < 0) return false;
  std::string whole;
  if (cut_) {
    whole.reserve(line.size() + 1);
    whole += '\n';
    whole += line;
    line = whole;
  }
  // One write a line, so that lines of other writers of the file (the shell's
  // own, another process on the same data folder) fall between whole lines.
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // what was written before stays cut (or whole)
    cut_ = line[static_cast<size_t>(n) - 1] != '\n';
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// One field of a log line: a file name or an error text may hold a line break
// or a tab; written raw, it would split the entry or shift its fields.
void append_field(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

LogEntry make_entry(std::string_view level, std::string_view src, std::optional<std::string_view> code,
                    std::string msg) {
  LogEntry e;
  e.at = now_ms();
  e.level = std::string(level);
  e.src = std::string(src);
  if (code) e.code = std::string(*code);
  e.msg = std::move(msg);
  return e;
}

}  // namespace

std::string log_line(const LogEntry& e) {
  std::string out = std::to_string(e.at);
  out += '\t';
  append_field(out, e.level);
  out += '\t';
  append_field(out, e.src);
  out += '\t';
  if (e.code) append_field(out, *e.code);
  out += '\t';
  append_field(out, e.msg);
  out += '\n';
  return out;
}

std::optional<LogFile> open_log_file(const fs::path& data_dir) {
  std::error_code ec;
  fs::path dir = data_dir / "logs";
  // The data folder may be missing when the start writes its first line; a
  // link planted for the logs folder or the file is never written through.
  if (!create_private_folders(data_dir, ec) || !prepare_data_subfolder(dir, ec)) return std::nullopt;
  fs::path current = dir / kLogFileName;
  struct stat st{};
  if (::lstat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kLogRotateBytes) {
    // A failed move keeps appending to the oversized file.
    fs::rename(current, dir / kOldLogFileName, ec);
  }
  // Readable by the owner alone, like everything in the data folder.
  const int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return std::nullopt;
  return LogFile(fd);
}

void append_log_line(const fs::path& data_dir, std::string_view level, std::string_view src, std::string_view text) {
  auto file = open_log_file(data_dir);
  if (!file) return;
  file->write_line(log_line(make_entry(level, src, std::nullopt, std::string(text))));
}

void ActivityLog::set_file(std::optional<LogFile> file) {
  std::lock_guard lock(file_mu_);
  file_ = std::move(file);
}

void ActivityLog::append(LogEntry entry) {
  {
    std::lock_guard lock(file_mu_);
    // A failed write drops the line from the file; the entry stays in the list.
    if (file_) file_->write_line(log_line(entry));
  }
  std::lock_guard lock(list_mu_);
  list_.push_back(std::move(entry));
  if (list_.size() > kLogListLimit) list_.erase(list_.begin(), list_.begin() + (list_.size() - kLogListLimit));
}

std::vector<LogEntry> ActivityLog::entries() const {
  std::lock_guard lock(list_mu_);
  return list_;
}

void log_activity(CoreState& core, std::string_view level, std::string_view src, std::optional<std::string_view> code,
                  const BilingualText& text) {
  std::string msg = text.pick(core.english.load());
  log_activity_text(core, level, src, code, std::move(msg));
}

void log_activity_text(CoreState& core, std::string_view level, std::string_view src,
                       std::optional<std::string_view> code, std::string text) {
  core.log.append(make_entry(level, src, code, std::move(text)));
  core.state_changed.store(true);
}

void push_notice(CoreState& core, std::string_view kind, LocalizedText message) {
  NoticePayload payload;
  payload.kind = std::string(kind);
  payload.text = std::move(message.text);
  payload.key = std::move(message.key);
  payload.args = message.args.is_object() ? std::move(message.args) : Json::object();
  std::lock_guard lock(core.notice_mu);
  if (core.notice_sink) core.notice_sink(payload);
}

bool mark_state_changed(CoreState& core) { return core.state_changed.exchange(true); }

std::string watchdog_window_text(uint64_t seconds, const fs::path& data_dir) {
  std::string logs = (data_dir / "logs").string();
  std::string n = std::to_string(seconds);
  std::string out;
  out += "览匣的界面等了 " + n + " 秒，还没有显示出来。\n\n";
  out += "常见原因是窗口用来显示界面的网页组件 WebKitGTK 没能起来（没装好、版本不对，或显卡驱动出了问题）。"
         "可以按顺序试试：\n";
  out += "1. 关掉览匣，再重新打开；\n";
  out += "2. 用系统的软件包管理器确认 libwebkit2gtk-4.1-0 已经装好并且是最新的，再打开；\n";
  out += "3. 重启电脑后再打开。\n\n";
  out += "如果还是这样，请把下面这个文件夹里的日志发给开发者：\n";
  out += logs + "\n\n";
  out += "这个提示只说明界面没起来，你的资料和索引不受影响。";
  out += "\n\n";
  out += "The app window has not appeared after " + n + " seconds.\n\n";
  out +=
      "This is usually because WebKitGTK, the web component the window shows the interface with, did not start (it "
      "is missing, the wrong version, or the graphics driver has a problem). Try these steps in order:\n";
  out += "1. Close the app and open it again.\n";
  out +=
      "2. Make sure libwebkit2gtk-4.1-0 is installed and up to date with the system's package manager, then open the "
      "app again.\n";
  out += "3. Restart your computer, then open the app again.\n\n";
  out += "If this keeps happening, send the logs in this folder to the developer:\n";
  out += logs + "\n\n";
  out += "This message only means the window did not appear. Your data and index are not affected.";
  return out;
}

std::string watchdog_web_shell_text(uint64_t seconds, const std::optional<std::string>& address,
                                    const fs::path& data_dir) {
  std::string logs = (data_dir / "logs").string();
  std::string n = std::to_string(seconds);
  std::string out;
  if (address) {
    out += "览匣的网页外壳等了 " + n + " 秒，还没有页面打开它打印的地址：\n" + *address + "\n\n";
    out += "请在这台电脑的浏览器里打开这个地址（地址里带着访问口令，只在这台电脑上能用）。"
           "如果页面已经打开却什么也没显示，请刷新页面，或关掉览匣再重新打开。\n\n";
  } else {
    out += "览匣的网页外壳等了 " + n + " 秒，还没有页面打开它；它的地址还没打印出来，准备好后会打印在标准输出上。\n\n";
  }
  out += "如果还是这样，请把下面这个文件夹里的日志发给开发者：\n";
  out += logs + "\n\n";
  out += "这个提示只说明还没有页面打开，你的资料和索引不受影响。";
  out += "\n\n";
  if (address) {
    out += "The web shell has waited " + n + " seconds, and no page has opened the address it printed yet:\n" +
           *address + "\n\n";
    out +=
        "Open this address in a browser on this computer (it carries the access token and works only here). If a "
        "page is open but shows nothing, reload it, or close the app and start it again.\n\n";
  } else {
    out += "The web shell has waited " + n +
           " seconds, and no page has opened it yet. Its address is not printed yet; it appears on standard output "
           "once the web shell is ready.\n\n";
  }
  out += "If this keeps happening, send the logs in this folder to the developer:\n";
  out += logs + "\n\n";
  out += "This message only means no page has opened yet. Your data and index are not affected.";
  return out;
}

std::string app_display_name() { return "览匣 / " + brand_name_en(); }

}  // namespace qv
