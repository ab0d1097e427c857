#include "qv-core/mail/mail_state.h"

#include "qv-core/platform/platform_open.h"
#include "qv-core/platform/platform_spawn.h"

namespace qv {

MailState::MailState() {
  // Web addresses go to the desktop's opener as one argument, never through a shell.
  open_url = [](const std::string& url) -> std::expected<void, int> {
    if (auto r = spawn_detached({"xdg-open", url}); !r) return std::unexpected(r.error());
    return {};
  };
  open_folder = [](const std::filesystem::path& folder) -> std::expected<void, int> {
    if (auto r = shell_open_resolved(folder); !r) return std::unexpected(r.error().code);
    return {};
  };
}

MailState& mail_state(CoreState& core) { return core.mail.get(); }

}  // namespace qv
