/*
 * Keeps one process-wide warning handler behind a mutex and sends each warning to it, or to
 * standard error when none is installed.
 */
#include "qv-core/platform/platform_message_box.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace qv {
namespace {

std::mutex& handler_mu() {
  static std::mutex mu;
  return mu;
}
WarningBoxHandler& handler() {
  static WarningBoxHandler h;
  return h;
}

}  // namespace

WarningBoxHandler set_warning_box_handler(WarningBoxHandler h) {
  std::lock_guard lk(handler_mu());
  WarningBoxHandler old = std::move(handler());
  handler() = std::move(h);
  return old;
}

void show_warning_box(std::string_view caption, std::string_view text) {
  // Copied so the call runs unlocked: a box left open would otherwise block
  // `set_warning_box_handler`, and a handler calling it would deadlock.
  WarningBoxHandler h;
  {
    std::lock_guard lk(handler_mu());
    h = handler();
  }
  if (h) {
    h(caption, text);
    return;
  }
  std::string line = std::string(caption) + ": " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qv
