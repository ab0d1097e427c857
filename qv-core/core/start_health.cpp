// File-system calls here are direct: it touches only the data folder (the library's own files).
// The first step of the start: the data folder, its temporary areas and the
// library's health.
#include <system_error>

#include "qv-core/core/health.h"
#include "qv-core/core/private_files.h"
#include "qv-core/core/start_steps.h"
#include "qv-core/core/texts.h"

namespace qv {

std::expected<LibraryHealth, ApiError> check_and_repair_library(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(api_error_no_key("E_IO", ec.message()));
  // Before anything is read or written: a folder an earlier program left open
  // to other accounts is closed first. The folder itself is enough to shut
  // them out; its entries are tightened once, when the core is open.
  tighten_data_folder_itself(data_dir);

  if (auto r = remove_mail_temp_dir(data_dir); !r) {
    return std::unexpected(api_error("E_IO", "err.core.mailTempCleanupFailed",
                                     fill_template("无法清理邮件临时区：{}", {r.error()}),
                                     Json::object({{"e", r.error()}})));
  }

  remove_ocr_copies(data_dir);

  // Read before the health check, which marks this run as running.
  const bool unclean_exit = std::filesystem::exists(std::filesystem::symlink_status(data_dir / ".running", ec));
  auto health = check_library_health(data_dir);
  if (!health) return std::unexpected(api_error_no_key("E_DB_RECOVER", health.error()));
  return LibraryHealth{.recovered = std::move(*health), .unclean_exit = unclean_exit};
}

}  // namespace qv
