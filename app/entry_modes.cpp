// File-system calls here are direct: it runs in a command-line mode before any window.
#include "app/entry_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "app/command_target.h"
#include "qv-base/utf8.h"
#include "qv-core/platform/platform_paths.h"
#include "qv-core/core/texts.h"
#include "qv-core/core/utf16_file.h"
#include "qv-core/engine/folder_install.h"
#include "qv-core/maintenance/system_check.h"

namespace qv::app {
namespace fs = std::filesystem;
namespace {

// Read size of the byte-wise comparison.
constexpr size_t kCompareChunk = 65536;

void write_stderr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

void write_stdout(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

bool is_install_option(const std::string& a) { return a == "--install-engine" || a == "--qv-engine-install"; }

}  // namespace

LangOption strip_lang_option(std::vector<std::string> args) {
  LangOption out;
  size_t n = args.size();
  if (n >= 2 && args[n - 2] == "--lang") {
    std::string code = args[n - 1];
    for (char& c : code)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.english = code.size() >= 2 && code.compare(0, 2, "en") == 0;
    out.chosen = true;
    args.resize(n - 2);
  }
  out.args = std::move(args);
  return out;
}

std::expected<bool, std::error_code> same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  auto size_a = fs::file_size(a, ec);
  if (ec) return std::unexpected(ec);
  auto size_b = fs::file_size(b, ec);
  if (ec) return std::unexpected(ec);
  if (size_a != size_b) return false;
  std::ifstream fa(a, std::ios::binary);
  if (!fa) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
  std::ifstream fb(b, std::ios::binary);
  if (!fb) return std::unexpected(std::error_code(errno ? errno : EIO, std::generic_category()));
  std::vector<char> ba(kCompareChunk), bb(kCompareChunk);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    std::streamsize n = fa.gcount();
    if (n == 0) {
      if (fa.bad()) return std::unexpected(std::error_code(EIO, std::generic_category()));
      return true;
    }
    fb.read(bb.data(), n);
    if (fb.gcount() != n) return std::unexpected(std::make_error_code(std::errc::io_error));
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(n)) != 0) return false;
  }
}

fs::path default_data_folder() { return app_data_dir(); }

bool data_folder_is_custom() { return std::getenv("QV_DATA_DIR") != nullptr; }

fs::path data_folder_from_env() {
  const char* v = std::getenv("QV_DATA_DIR");
  if (!v) return default_data_folder();
  // Made absolute here, once: the engine and other helper programs run in
  // folders of their own, where a path relative to the start folder names
  // nothing.
  const fs::path given(v);
  if (given.is_absolute()) return given;
  std::error_code ec;
  fs::path absolute = fs::absolute(given, ec);
  return ec ? given : absolute.lexically_normal();
}

std::optional<int> run_same_file_mode(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--same-file") continue;
    fs::path other = i + 1 < args.size() ? fs::path(args[i + 1]) : fs::path();
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) self.clear();
    auto r = same_file(self, other);
    if (!r) {
      write_stderr("读不了：" + r.error().message() + "\n");
      return kExitUsage;
    }
    return *r ? kExitOk : kExitFailed;
  }
  return std::nullopt;
}

std::optional<int> run_install_engine_mode(const std::vector<std::string>& args, bool english) {
  if (args.size() < 2) return std::nullopt;
  if (!is_install_option(args[1])) {
    for (size_t i = 2; i < args.size(); ++i) {
      if (is_install_option(args[i])) {
        write_stderr("离线安装参数不合法：请使用 --qv-engine-install <离线组件目录> [记录路径]\n");
        return kExitUsage;
      }
    }
    return std::nullopt;
  }
  if (args.size() != 3 && args.size() != 4) {
    write_stderr("离线安装参数不合法：只接受 --qv-engine-install <离线组件目录> [记录路径]\n");
    return kExitUsage;
  }
  fs::path folder = args[2];
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    write_stderr("离线安装参数不合法：离线组件目录不存在\n");
    return kExitUsage;
  }
  // The installation works on the data folder the program runs with
  // (QV_DATA_DIR when set), so the engine it installs is the one a start from
  // the same environment finds. Every line is printed and kept for the log
  // file, which also receives the failure line.
  std::vector<std::string> lines;
  auto emit = [&lines](std::string line) {
    write_stdout(line + "\n");
    lines.push_back(std::move(line));
  };
  auto installed = install_engine_from_folder(data_folder_from_env(), folder, english, emit);
  if (!installed)
    lines.push_back(english ? "[Not installed] " + api_error_text_en(installed.error())
                            : "[未装好] " + installed.error().msg);
  if (args.size() == 4) {
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\r\n" : "") + lines[i];
    (void)write_utf16_text_file(joined, args[3]);
  }
  return installed ? kExitOk : kExitFailed;
}

std::optional<int> run_self_check_mode(const std::vector<std::string>& args, bool english) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--self-check") continue;
    // The data folder the program runs with (QV_DATA_DIR when set), as the
    // engine installation uses: the check looks at the library and engine a
    // start from the same environment would use.
    SystemCheck check = run_system_check(data_folder_from_env(), english, system_env_probes());
    // A report that cannot be saved changes neither the printout nor the exit code.
    if (i + 1 < args.size()) (void)write_system_check_report(check, args[i + 1], english);
    write_stdout(format_system_check_report(check, english) + "\n");
    return static_cast<int>(check.problems);
  }
  return std::nullopt;
}


}  // namespace qv::app
