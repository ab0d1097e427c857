// File-system calls here are direct: desktop entries (in the home folder's ~/.local/share/applications too,
// which may lie on a share) and the files opened are looked at only as work handed to the drive gate
// (look_at_drive), and programs are found through platform_spawn's looks at PATH.
#include "qv-core/platform/platform_open.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_spawn.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// How long the opener may take to hand the file over before we stop waiting
// for its verdict and count the open as started.
constexpr std::chrono::milliseconds kOpenerWait{10'000};
// The file manager's answer on the session bus.
constexpr std::chrono::milliseconds kRevealWait{5'000};

int opener_code(int exit_code) {
  switch (exit_code) {
    case 2: return 2;   // the file does not exist
    case 3:             // a required tool is missing
    case 4: return 31;  // no program took the file
    default: return 1;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Percent-encodes a path for a file URL: controls, blank, the URL's delimiters
// and every byte outside ASCII; "/" stays.
std::string encode_path(std::string_view p, bool encode_comma) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    bool enc = c < 0x21 || c >= 0x7f || c == '"' || c == '#' || c == '%' || c == '<' || c == '>' || c == '?' ||
               c == '`' || c == '{' || c == '}' || (encode_comma && c == ',');
    if (enc) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The first argument of a desktop entry's Exec line, quotes undone.
std::string exec_program(std::string_view exec) {
  std::string out;
  size_t i = 0;
  while (i < exec.size() && exec[i] == ' ') ++i;
  if (i < exec.size() && exec[i] == '"') {
    for (++i; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      out += exec[i];
    }
  } else {
    while (i < exec.size() && exec[i] != ' ') out += exec[i++];
  }
  return out;
}

std::optional<fs::path> find_desktop_entry(const std::string& name) {
  std::vector<fs::path> dirs;
  const char* home = std::getenv("HOME");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && data_home[0] == '/') dirs.emplace_back(data_home);
  else if (home && home[0] == '/') dirs.push_back(fs::path(home) / ".local/share");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string dd = data_dirs && data_dirs[0] ? data_dirs : "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= dd.size()) {
    size_t end = dd.find(':', start);
    if (end == std::string::npos) end = dd.size();
    if (end > start) dirs.emplace_back(dd.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& d : dirs) {
    const fs::path p = d / "applications" / name;
    const bool there = look_at_drive<bool>(p, [p] {
                         std::error_code ec;
                         return fs::is_regular_file(p, ec);
                       }).value_or(false);
    if (there) return p;
  }
  return std::nullopt;
}

// Whether `path` is there, asked within the drive look's deadline: a file on a
// drive that does not answer is not there for the opener.
bool exists_within_look(const fs::path& path) {
  return look_at_drive<bool>(path, [path] {
           std::error_code ec;
           return fs::exists(path, ec);
         }).value_or(false);
}

// The canonical form of `path`, resolved within the drive look's deadline;
// none when it cannot be resolved or its drive does not answer.
std::optional<fs::path> canonical_within_look(const fs::path& path) {
  return look_at_drive<std::optional<fs::path>>(path, [path]() -> std::optional<fs::path> {
           std::error_code ec;
           fs::path c = fs::canonical(path, ec);
           if (ec) return std::nullopt;
           return c;
         }).value_or(std::nullopt);
}

}  // namespace

std::string ShellOpenError::display_text() const {
  return open_error_text(code).text + "（打开程序的代码 " + std::to_string(code) + "）";
}

std::string ShellOpenError::display_text_en() const {
  return localized_text_en(open_error_text(code)) + " (opener code " + std::to_string(code) + ")";
}

LocalizedText open_error_text(int code) {
  switch (code) {
    case 0:
    case 8: return new_keyed_text("msg.open.lowMemory", "电脑内存不够了，关掉一些软件再试");
    case 2:
    case 3: return new_keyed_text("msg.open.notFound", "找不到这个文件，可能已经被移走或删除了");
    case 5:
      return new_keyed_text("msg.open.denied", "系统不允许打开这个文件：可能是权限不够，或者被安全软件拦住了");
    case 26: return new_keyed_text("msg.open.inUse", "这个文件正被别的软件占用，先关掉那个软件再试");
    case 27:
    case 31:
      return new_keyed_text("msg.open.noApp", "电脑上没有能打开这种文件的软件，先装一个（比如 PDF 阅读器）");
    case 28:
    case 29:
    case 30: return new_keyed_text("msg.open.noResponse", "打开它的软件没有响应，稍后再试");
    default: return new_keyed_text("msg.open.failed", "桌面系统没能打开这个文件");
  }
}

std::expected<void, ShellOpenError> shell_open(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec || path.empty() || !exists_within_look(abs)) return std::unexpected(ShellOpenError{2});
  auto r = spawn_and_wait({"xdg-open", abs.string()}, kOpenerWait);
  // An opener whose exec did not happen in time lies on a drive that does not answer.
  if (!r)
    return std::unexpected(
        ShellOpenError{r.error() == ENOENT ? 31 : r.error() == ENOMEM ? 8 : r.error() == ETIMEDOUT ? 28 : 1});
  if (*r == 0 || *r == -1) return {};
  return std::unexpected(ShellOpenError{opener_code(*r)});
}

std::expected<void, ShellOpenError> shell_open_resolved(const fs::path& path) {
  return shell_open(canonical_within_look(path).value_or(path));
}

std::expected<void, BilingualText> reveal_in_file_manager(const fs::path& path) {
  fs::path target;
  if (auto c = canonical_within_look(path)) {
    target = *c;
  } else {
    std::error_code ec;
    target = fs::absolute(path, ec);
    if (ec || !exists_within_look(target))
      return std::unexpected(bilingual_text("找不到这个文件：" + path.string(), "File not found: " + path.string()));
  }
  std::string uri = "file://" + encode_path(target.string(), true);
  auto r = spawn_and_wait({"dbus-send", "--session", "--print-reply", "--reply-timeout=3000",
                           "--dest=org.freedesktop.FileManager1", "--type=method_call", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"},
                          kRevealWait);
  if (r && (*r == 0 || *r == -1)) return {};
  // No file manager answers on the session bus: the folder is opened instead,
  // and its opener's verdict is awaited as an open's is. A session that can
  // show no folder at all (a browser tab on a machine without a desktop) then
  // says so instead of reporting a folder nobody sees.
  auto opened = shell_open(target.parent_path());
  if (!opened) {
    const std::string code = std::to_string(opened.error().code);
    return std::unexpected(bilingual_text("打不开文件所在的文件夹（打开程序的代码 " + code + "）",
                                          "Could not open the folder that holds the file (opener code " + code + ")"));
  }
  return {};
}

std::optional<std::string> associated_pdf_program() {
  // xdg-mime names the desktop entry, e.g. "org.gnome.Evince.desktop".
  auto out = spawn_capture({"xdg-mime", "query", "default", "application/pdf"}, kRevealWait, 4096);
  if (!out) return std::nullopt;
  std::string name = *out;
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  auto entry = find_desktop_entry(name);
  if (!entry) return std::nullopt;
  const fs::path file = *entry;
  auto program = look_at_drive<std::optional<std::string>>(file, [file]() -> std::optional<std::string> {
                   std::ifstream in(file);
                   std::string line;
                   bool in_group = false;
                   while (std::getline(in, line)) {
                     if (!line.empty() && line[0] == '[') {
                       in_group = line == "[Desktop Entry]";
                       continue;
                     }
                     if (!in_group || line.rfind("Exec=", 0) != 0) continue;
                     return exec_program(std::string_view(line).substr(5));
                   }
                   return std::nullopt;
                 }).value_or(std::nullopt);
  if (!program) return std::nullopt;
  return find_in_path(*program);
}

PdfReaderKind pdf_reader_kind(std::string_view reader_path) {
  std::string p = lower(reader_path);
  size_t slash = p.find_last_of("/\\");
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  static const char* kBrowsers[] = {"msedge",  "chrome",           "chromium",       "brave",         "firefox",
                                    "vivaldi", "firefox-esr",      "google-chrome",  "google-chrome-stable",
                                    "microsoft-edge", "brave-browser", "chromium-browser"};
  for (const char* b : kBrowsers)
    if (name == b) return PdfReaderKind::Browser;
  if (name == "acrobat" || name == "acrord32" || name == "acrord64") return PdfReaderKind::Acrobat;
  if (name.size() >= 5 && name.rfind("foxit", 0) == 0) return PdfReaderKind::Foxit;
  if (name == "sumatrapdf") return PdfReaderKind::Sumatra;
  if (name == "evince") return PdfReaderKind::Evince;
  if (name == "okular") return PdfReaderKind::Okular;
  return PdfReaderKind::Unknown;
}

std::optional<std::string> browser_page_url(const fs::path& path, uint32_t page) {
  if (!path.is_absolute()) return std::nullopt;
  std::string url = "file://" + encode_path(path.string(), false);
  std::string out;
  for (char c : url) {
    if (c == '&') out += "%26";
    else out += c;
  }
  return out + "#page=" + std::to_string(page);
}

OpenPlan pdf_page_open_plan(const fs::path& path, std::string_view ext, uint32_t page,
                            const std::optional<std::string>& reader) {
  OpenPlan plain{std::nullopt, {path.string()}, false};
  if (ext != "pdf" || page < 2 || !reader) return plain;
  std::string n = std::to_string(page);
  std::vector<std::string> args;
  switch (pdf_reader_kind(*reader)) {
    case PdfReaderKind::Browser: {
      auto url = browser_page_url(path, page);
      if (!url) return plain;
      args = {*url};
      break;
    }
    case PdfReaderKind::Acrobat:
    case PdfReaderKind::Foxit: args = {"/A", "page=" + n, path.string()}; break;
    case PdfReaderKind::Sumatra: args = {"-page", n, path.string()}; break;
    case PdfReaderKind::Evince: args = {"-i", n, path.string()}; break;
    case PdfReaderKind::Okular: args = {"-p", n, path.string()}; break;
    case PdfReaderKind::Unknown: return plain;
  }
  return OpenPlan{*reader, std::move(args), true};
}

std::expected<bool, ShellOpenError> open_file_default_app(const fs::path& path, std::string_view ext, uint32_t page) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec || path.empty() || !exists_within_look(abs)) return std::unexpected(ShellOpenError{2});
  std::optional<std::string> reader;
  if (ext == "pdf" && page >= 2) reader = associated_pdf_program();
  OpenPlan plan = pdf_page_open_plan(abs, ext, page, reader);
  if (plan.program) {
    std::vector<std::string> argv{*plan.program};
    argv.insert(argv.end(), plan.arguments.begin(), plan.arguments.end());
    if (spawn_detached(argv)) return true;
  }
  auto r = shell_open(abs);
  if (!r) return std::unexpected(r.error());
  return false;
}

}  // namespace qv
