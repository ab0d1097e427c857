// File-system calls here are direct: it touches only the data folder (the library's own files).
#include "app/watchdog.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/startup_state.h"
#include "qv-core/core/catalogue.h"
#include "qv-core/core/log.h"
#include "qv-core/platform/platform_lang.h"
#include "qv-core/platform/platform_message_box.h"

namespace qv::app {
namespace {

std::mutex& address_mu() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string>& address_slot() {
  static std::optional<std::string> address;
  return address;
}

// The address without its token: the log is meant to be sent to the developer,
// and the token opens the library to anyone on this computer.
std::string without_token(std::string_view address) { return std::string(address.substr(0, address.find('#'))); }

std::atomic<int>& noted_language() {
  static std::atomic<int> lang{-1};  // -1 not noted, 0 Chinese, 1 English
  return lang;
}

// The program's language: the interface's once the library told it, else the
// system's, which is the interface's own until the user chooses.
bool program_english() {
  const int noted = noted_language().load();
  if (noted >= 0) return noted == 1;
  return system_ui_language() == "en";
}

}  // namespace

void note_interface_language(bool english) { noted_language().store(english ? 1 : 0); }

uint64_t startup_watchdog_seconds(bool autostart) {
  const char* v = std::getenv("QV_TEST_WATCHDOG_SECONDS");
  if (v && build_label().find("测试版") != std::string_view::npos) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end != v && *end == '\0' && n >= 1 && n <= kWatchdogAutostartSeconds) return n;
  }
  return autostart ? kWatchdogAutostartSeconds : kWatchdogSeconds;
}

void note_web_shell_address(std::string address) {
  std::lock_guard lk(address_mu());
  address_slot() = std::move(address);
}

std::optional<std::string> web_shell_address() {
  std::lock_guard lk(address_mu());
  return address_slot();
}

void startup_watchdog(const std::filesystem::path& data_folder, uint64_t limit_seconds, WatchdogShell shell) {
  auto& st = startup_state();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  // The first screen is there once the page has its first snapshot; a call
  // alone is not enough, since that snapshot may be the call that never answers.
  if (wait_first_snapshot(deadline)) return;
  if (st.first_snapshot_logged.load() || st.core_open_failed.load()) return;
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  const bool english = program_english();
  const std::string n = std::to_string(limit_seconds);
  // The log line is in the program's language, as every line of its log.
  auto line = [&](const std::string& zh_reason, const std::string& en_reason, bool box) {
    return english ? "The interface has waited " + n + " s and is not ready: " + en_reason +
                         (box ? "; a message box was shown" : "; a notice went to standard error")
                   : "界面等了 " + n + " 秒还没就绪：" + zh_reason + (box ? "；已弹出提示框" : "；已在标准错误输出提示");
  };
  if (shell == WatchdogShell::web) {
    auto address = web_shell_address();
    const std::string shown = address ? without_token(*address) : std::string();
    const std::string text =
        st.ui_called.load()
            ? line("页面已经调用后台，但第一份数据一直没拿到", "the page called the program but never had its first data",
                   false)
        : address ? line("网页外壳已就绪，还没有页面打开它打印的地址 " + shown + "（访问口令不写进日志）",
                         "the web shell is ready, and no page has opened the address it printed, " + shown +
                             " (the access token is not logged)",
                         false)
                  : line("网页外壳还没准备好，地址还没打印出来", "the web shell is not ready yet; its address is not printed",
                         false);
    append_log_line(data_folder, "warn", "window", text);
    show_warning_box(app_display_name(), watchdog_web_shell_text(limit_seconds, address, data_folder));
    return;
  }
  const std::string text =
      st.ui_called.load()    ? line("界面已经调用后台，但第一份数据一直没拿到",
                                    "the interface called the program but never had its first data", true)
      : st.setup_done.load() ? line("后台已打开，界面没有调用过后台（网页没加载出来）",
                                    "the program is open and the interface never called it (the page did not load)", true)
                             : line("窗口框架还没建完（多半是 WebKitGTK 网页组件没起来）",
                                    "the window is not built yet (most likely the WebKitGTK web component did not start)",
                                    true);
  append_log_line(data_folder, "warn", "window", text);
  show_warning_box(app_display_name(), watchdog_window_text(limit_seconds, data_folder));
}

void start_startup_watchdog(std::filesystem::path data_folder, uint64_t limit_seconds, WatchdogShell shell) {
  std::thread([folder = std::move(data_folder), limit_seconds, shell] {
    pthread_setname_np(pthread_self(), "qv-watchdog");
    startup_watchdog(folder, limit_seconds, shell);
  }).detach();
}

}  // namespace qv::app
