// Process entry: records the start, builds the application context, runs the
// command-line modes that end without a window, keeps one instance per data
// folder, starts the start-up watchdog and hands over to a shell.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/entry_modes.h"
#include "app/page_files.h"
#include "app/shells.h"
#include "app/startup_state.h"
#include "app/watchdog.h"
#include "qv-base/drive_guard.h"
#include "qv-base/json.h"
#include "qv-core/core/log.h"
#include "qv-core/core/texts.h"
#include "qv-core/platform/platform_autostart.h"
#include "qv-core/platform/platform_instance.h"

namespace {

using namespace qv::app;

// Stack of the one-off thread that builds the application context.
constexpr size_t kContextStackBytes = 8u * 1024 * 1024;

// The application context is the compiled-in configuration and page table; its
// build checks that the entry document decodes.
void* build_context(void* ok) {
  const EmbeddedAsset* index = resolve_page_file("/index.html");
  *static_cast<bool*>(ok) = index && decode_page_file(*index).has_value();
  return nullptr;
}

bool context_builds() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  bool ok = false;
  pthread_t t;
  if (pthread_create(&t, &attr, build_context, &ok) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
  return ok;
}

// How long a start waits for an earlier instance of the same data folder that
// no longer answers, or whose close a drive holds: one that is closing lets
// its claim go at the end of its shutdown, which its bounded waits keep to a
// few seconds. One that answers it is closing is waited for longer (the
// claim's own bound).
constexpr std::chrono::milliseconds kClosingWait{10'000};

// Says why this start ends: in the log (Chinese, as the entry's other
// lines), and on standard error and, for a start from the desktop, in a box:
// in both languages unless --lang chose one, since the library's language
// setting cannot be read here.
void tell_start_ends(const std::filesystem::path& data, std::string_view level, const std::string& zh,
                     const std::string& en, const LangOption& lang, bool box) {
  qv::append_log_line(data, std::string(level), "core", zh);
  const std::string text = !lang.chosen ? zh + "\n" + en : lang.english ? en : zh;
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (box) show_desktop_notice(text);
}

// The catalogue's English text of `key` (its {{d}} filled with `detail`).
std::string english(std::string_view key, const std::string& detail = {}) {
  return qv::translate_message(key, qv::Json::object({{"d", qv::Json(detail)}})).value_or(std::string(key));
}

// An earlier instance kept the data folder: still opening it after a few
// seconds, closing through kClosingWait, or at no socket this start can
// reach. The words name a drive only when the earlier one said a drive that
// does not answer holds its closing; one that said it was closing is still
// closing; one this start cannot reach is not said to be broken; one that
// answered nothing does not answer (frozen, say).
void tell_earlier_kept_the_library(const std::filesystem::path& data, qv::InstanceClaim claim, const LangOption& lang,
                                   bool box) {
  std::string zh, en;
  std::string_view level = "warn";
  switch (claim) {
    case qv::InstanceClaim::other_starting:
      level = "info";
      zh = "这个资料库上一次打开的览匣窗口还在打开资料库（检查或升级资料库可能要一分钟以上），打开后它的窗口会出来；"
           "这次启动就到这里。";
      en = english("err.core.instanceStillOpening");
      break;
    case qv::InstanceClaim::other_unreachable:
      zh = "这个资料库已经在一个览匣里开着，但这次启动联系不上它（它在另一个会话里、是别的用户的服务，或是旧版本的览匣）。"
           "这次没有打开；请用开着它的那个窗口，或者先把那个关掉。";
      en = english("err.core.instanceUnreachable");
      break;
    case qv::InstanceClaim::other_held_by_drive:
      zh = "这个资料库上一次打开的览匣窗口还没关完：它用到的一个磁盘没有响应。这次没有打开；"
           "等那个磁盘恢复响应（或把它拔掉）后再打开览匣。";
      en = "The app's earlier window on this library is still closing: a drive it was using does not answer. The app "
           "did not open this time; open it again once that drive answers (or is unplugged).";
      break;
    case qv::InstanceClaim::other_closing:
      zh = "这个资料库上一次打开的览匣窗口还没关完。这次没有打开；过一会儿再打开览匣。";
      en = "The app's earlier window on this library is still closing. The app did not open this time; open it again "
           "in a moment.";
      break;
    default:
      zh = "这个资料库已经有一个览匣窗口开着，但它没有响应。这次没有打开；把那个窗口关掉（或结束它）后再打开览匣。";
      en = "The app's earlier window on this library does not answer. The app did not open this time; close that "
           "window (or end it) and open the app again.";
      break;
  }
  tell_start_ends(data, level, zh, en, lang, box);
}

// QV_WEB_SHELL as a port number; none when unset, -1 when not a port.
std::optional<int> web_shell_port() {
  const char* v = std::getenv("QV_WEB_SHELL");
  if (!v) return std::nullopt;
  char* end = nullptr;
  long p = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || p < 0 || p > 65535) return -1;
  return static_cast<int>(p);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask and the one
  // waiter takes the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT).
  block_stop_signals();
  mark_process_start();
  if (!context_builds()) {
    std::fputs("览匣启动失败：程序内置的界面文件在创建时出错\n", stderr);
    return kExitShellFailed;
  }
  LangOption lang = strip_lang_option(std::vector<std::string>(argv, argv + argc));
  const auto& args = lang.args;

  if (auto code = run_same_file_mode(args)) return *code;
  std::filesystem::path data = data_folder_from_env();
  if (auto code = run_install_engine_mode(args, lang.english)) return *code;
  if (auto code = run_self_check_mode(args, lang.english)) return *code;
  // From here the start's main thread must not wait on a drive other than the
  // data folder's (checked in the test build).
  qv::drive_guard::set_data_folder(data);
  qv::drive_guard::Marked main_thread(qv::drive_guard::Role::StartMain);

  bool autostart = false;
  for (size_t i = 1; i < args.size(); ++i) autostart = autostart || args[i] == "--autostart";
  if (autostart && !qv::autostart_launch_allowed(data)) {
    qv::append_log_line(data, "info", "core",
                        "开机自动启动：已在览匣里关闭，这次不打开窗口；桌面自动启动文件夹里残留的览匣启动项已清掉");
    return kExitOk;
  }

  auto web_port = web_shell_port();
  if (web_port && *web_port < 0) {
    std::fputs("览匣启动失败：QV_WEB_SHELL 应当是端口号（0 表示随便挑一个）\n", stderr);
    return kExitShellFailed;
  }
  watch_claim_for_test();
  switch (const qv::InstanceClaim claim = qv::claim_single_instance(data, !autostart, kClosingWait)) {
    case qv::InstanceClaim::first:
      // From here a stop marks this instance closing at once and ends it in
      // order.
      arm_stop_signals();
      break;
    case qv::InstanceClaim::other_answered:
      qv::append_log_line(data, "info", "core",
                          autostart ? "开机自动启动：已经有一个览匣开着，这次不再打开第二个"
                                    : "这个资料库已经有一个览匣开着，已把它的窗口拿到前面，这次不再打开第二个");
      return kExitOk;
    case qv::InstanceClaim::other_starting:
      // Not a failure: the earlier start shows its window once it serves.
      tell_earlier_kept_the_library(data, claim, lang, !web_port && !autostart);
      return kExitOk;
    case qv::InstanceClaim::other_closing:
    case qv::InstanceClaim::other_held_by_drive:
    case qv::InstanceClaim::other_not_answering:
    case qv::InstanceClaim::other_unreachable:
      tell_earlier_kept_the_library(data, claim, lang, !web_port && !autostart);
      return kExitFailed;
  }
  // The library is opened only under the data folder's lock (taken by the
  // claim; here when the claim could not take it): without it two programs
  // could open one library.
  // A lock file that cannot be written (a link in its place, a read-only
  // file) ends the start with words, never a start without the lock.
  if (auto lock = qv::write_instance_lock(data); !lock) {
    if (qv::data_folder_exists(data)) {
      tell_start_ends(data, "error",
                      "览匣没有打开：资料库的占用标记写不进去（" + lock.error() +
                          "）。没有它，第二个览匣可能同时打开同一个资料库。把这个文件删掉或改好（它应当是览匣能写的普通文件）"
                          "后再打开览匣。",
                      english("err.core.instanceLockUnusable", lock.error()), lang, !web_port);
      return end_process(kExitShellFailed);
    }
  }
  hold_start_for_test();
  start_startup_watchdog(data, startup_watchdog_seconds(autostart),
                         web_port ? WatchdogShell::web : WatchdogShell::desktop);

  ShellOptions opts;
  opts.start.data_folder = data;
  opts.start.custom_data_folder = data_folder_is_custom();
  opts.autostart = autostart;
  if (web_port) return end_process(run_web_shell(opts, *web_port));
  if (!desktop_shell_available()) {
    std::fputs("览匣启动失败：这个版本没有桌面窗口；设置 QV_WEB_SHELL=0 用网页外壳\n", stderr);
    return end_process(kExitShellFailed);
  }
  return end_process(run_desktop_shell(opts));
}
