#include "app/watchdog.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "app/startup_state.h"
#include "qv-core/core/log.h"
#include "qv-core/platform/platform_message_box.h"

namespace qv::app {

void startup_watchdog(const std::filesystem::path& data_folder, uint64_t limit_seconds) {
  auto& st = startup_state();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (st.ui_called.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchdogPollMs));
  }
  if (st.ui_called.load() || st.core_open_failed.load()) return;
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  std::string reason = st.setup_done.load() ? "后台已打开，界面没有调用过后台（网页没加载出来）"
                                            : "窗口框架还没建完（多半是 WebView2 网页组件没起来）";
  append_log_line(data_folder, "warn", "window",
                  "界面等了 " + std::to_string(limit_seconds) + " 秒还没就绪：" + reason + "；已弹出提示框");
  show_warning_box(app_display_name(), watchdog_window_text(limit_seconds, data_folder));
}

void start_startup_watchdog(std::filesystem::path data_folder, uint64_t limit_seconds) {
  std::thread([folder = std::move(data_folder), limit_seconds] {
    pthread_setname_np(pthread_self(), "qv-watchdog");
    startup_watchdog(folder, limit_seconds);
  }).detach();
}

}  // namespace qv::app
