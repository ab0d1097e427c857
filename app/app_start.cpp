#include "app/app_start.h"

#include <cstdio>
#include <cstdlib>

#include "app/entry_modes.h"
#include "app/startup_state.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/platform/platform_autostart.h"
#include "qv-core/platform/platform_message_box.h"

namespace qv::app {

std::shared_ptr<CommandTarget> open_core_for_shell(const StartOptions& opts, std::vector<BilingualText>& pending) {
  std::error_code ec;
  std::filesystem::create_directories(opts.data_folder, ec);
  if (ec || opts.data_folder.empty()) {
    std::string msg = "览匣启动失败：资料目录建不起来：" + opts.data_folder.string() + "：" +
                      (ec ? ec.message() : std::string("路径为空")) + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::exit(kExitShellFailed);
  }
  if (!maybe_sync_autostart(opts.data_folder, opts.custom_data_folder))
    pending.push_back(bilingual_text("换了资料目录（QV_DATA_DIR）：不改开机自启登记",
                                     "Custom data folder (QV_DATA_DIR): the desktop session's autostart entry is not changed"));
  auto target = open_command_target(opts.data_folder);
  if (!target) {
    const ApiError& e = target.error();
    startup_state().core_open_failed.exchange(true);
    append_log_line(opts.data_folder, "error", "core", "资料库打不开（" + e.code + "）：" + e.msg);
    show_warning_box(app_display_name(), startup_failure_text(e, opts.data_folder));
    std::exit(kExitUsage);
  }
  return *target;
}

void finish_setup(CommandTarget& target, const std::vector<BilingualText>& pending) {
  target.start_background();
  for (const auto& line : pending) target.log_info("window", line);
  startup_state().setup_done.exchange(true);
}

}  // namespace qv::app
