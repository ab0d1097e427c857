#include "qv-core/assembly/assembly.h"

#include "qv-core/ai/ai_install.h"
#include "qv-core/core/private_files.h"
#include "qv-core/mail/mail_b.h"
#include "qv-core/platform/credentials.h"
#include "qv-parser/reader_process.h"
#include "qv-core/engine/engine_install.h"
#include "qv-core/jobs/jobs_install.h"
#include "qv-core/mail/mail_install.h"
#include "qv-core/maintenance/maintenance_install.h"
#include "qv-core/platform/platform_install.h"
#include "qv-core/smart/smart_install.h"
#include "qv-core/sources/sources_install.h"

namespace qv {

std::shared_ptr<CoreServices> assemble_core_services() {
  auto s = std::make_shared<CoreServices>(default_core_services());
  // Each subsystem in turn, one line each; a later one may use what an earlier
  // one filled.
  install_sources(*s);
  install_jobs(*s);
  install_engine(*s);
  install_ai(*s);
  install_smart(*s);
  install_mail(*s);
  install_maintenance(*s);

  // The desktop last: its offline-kit check takes the kit finder as the
  // subsystems above left it.
  install_platform(*s);
  return s;
}

std::expected<std::shared_ptr<CoreState>, ApiError> open_assembled_core(const std::filesystem::path& data_dir) {
  // No document reader sees the library, its copies or the credential key:
  // their folders are hidden from it, the mail attachment area it reads from
  // shown again. Told before the start (whose work may start readers) and
  // again after it, once the data folder and that area are surely there.
  auto hide_from_readers = [&data_dir] {
    std::error_code ec;
    const std::filesystem::path data = std::filesystem::absolute(data_dir, ec);
    if (ec) return;
    const std::filesystem::path mail_area = data / kMailTempDirName;
    (void)prepare_data_subfolder(mail_area, ec);
    parser::set_reader_private_folders({data.string(), default_credential_key_file().parent_path().string()},
                                       {mail_area.string()});
  };
  hide_from_readers();
  auto core = open_core(data_dir, assemble_core_services());
  if (core) hide_from_readers();
  return core;
}

}  // namespace qv
