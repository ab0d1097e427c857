// File-system calls here are direct: it touches only the data folder (the library's own files).
#include "app/watchdog.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/startup_state.h"
#include "qv-core/core/catalogue.h"
#include "qv-core/core/log.h"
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

}  // namespace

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
  const std::string waited = "界面等了 " + std::to_string(limit_seconds) + " 秒还没就绪：";
  if (shell == WatchdogShell::web) {
    auto address = web_shell_address();
    std::string reason = st.ui_called.load() ? std::string("页面已经调用后台，但第一份数据一直没拿到")
                         : address ? "网页外壳已就绪，还没有页面打开它打印的地址 " + without_token(*address) +
                                       "（访问口令不写进日志）"
                                 : std::string("网页外壳还没准备好，地址还没打印出来");
    append_log_line(data_folder, "warn", "window", waited + reason + "；已在标准错误输出提示");
    show_warning_box(app_display_name(), watchdog_web_shell_text(limit_seconds, address, data_folder));
    return;
  }
  std::string reason = st.ui_called.load()    ? "界面已经调用后台，但第一份数据一直没拿到"
                       : st.setup_done.load() ? "后台已打开，界面没有调用过后台（网页没加载出来）"
                                              : "窗口框架还没建完（多半是 WebKitGTK 网页组件没起来）";
  append_log_line(data_folder, "warn", "window", waited + reason + "；已弹出提示框");
  show_warning_box(app_display_name(), watchdog_window_text(limit_seconds, data_folder));
}

void start_startup_watchdog(std::filesystem::path data_folder, uint64_t limit_seconds, WatchdogShell shell) {
  std::thread([folder = std::move(data_folder), limit_seconds, shell] {
    pthread_setname_np(pthread_self(), "qv-watchdog");
    startup_watchdog(folder, limit_seconds, shell);
  }).detach();
}

}  // namespace qv::app
