// The saved-copy commands and opening a saved copy.
#include "qv-core/mail/mail_b_copy_commands.h"

#include <sys/stat.h>

#include "qv-base/utf8.h"
#include "qv-core/jobs/drive_wait.h"
#include "qv-core/mail/mail_b_copy.h"
#include "qv-core/mail/mail_b_copy_stage.h"
#include "qv-core/mail/mail_state.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_run_beside.h"
#include "qv-core/platform/platform_open.h"
#include "qv-mail/zone_mark.h"

namespace qv {

MailIndexState::MailIndexState() {
  write_zone_mark = [](const std::filesystem::path& file) { return mail::write_zone_mark(file); };
  open_copy = [](const std::filesystem::path& file) -> std::expected<void, int> {
    auto r = shell_open_resolved(file);
    if (!r) return std::unexpected(r.error().code);
    return {};
  };
}

Answer<void> check_copy_args(const Json& args, std::initializer_list<std::string_view> allowed) {
  const JsonObject* o = args.as_object();
  if (!o)
    return std::unexpected(
        api_error("E_BAD_ARGS", "err.mailcopy.invalidSaveCopyParameters", "邮件收藏参数必须是编号对象"));
  for (const auto& [key, value] : *o) {
    bool known = false;
    for (std::string_view a : allowed) known = known || key == a;
    if (!known)
      return std::unexpected(api_error("E_BAD_ARGS", "err.mailcopy.unregisteredSaveCopyParameters",
                                       "邮件收藏不接收文件路径或其他未登记参数"));
  }
  return {};
}

Answer<std::string> read_copy_id_arg(const Json& args, std::string_view name) {
  const Json* v = args.find(name);
  if (v && v->is_string()) {
    const std::string_view t = trim_white_space(*v->as_string());
    bool ok = !t.empty() && t.size() <= kMaxCopyIdBytes;
    for (char c : t) {
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == ':' || c == '_');
    }
    if (ok) return std::string(t);
  }
  return std::unexpected(api_error("E_BAD_ARGS", "err.mail.validNameRequired", "缺少有效的 " + std::string(name),
                                   Json::object({{"name", Json(std::string(name))}})));
}

namespace {

// Thread name of the check of a copy before it opens (the kernel keeps 15 bytes).
constexpr const char* kOpenCopyCheckThread = "qv-mail-open";

enum class CopyCheck { Invalid, MainFileInvalid };

// Checks the copy's files and its original once more on the location's drive,
// beside the command's thread: a drive that stops answering (or is known not
// to) gives the check up, and the copy is one whose files cannot be verified.
// Runs with no lock held; touches only the drive and what it captured.
std::expected<std::filesystem::path, CopyCheck> check_copy_on_its_drive(CoreState& core,
                                                                        const std::filesystem::path& target,
                                                                        const Manifest& manifest) {
  auto work = [target, manifest](BesideRun&) -> std::expected<std::filesystem::path, CopyCheck> {
    if (!verify_complete_copy(target, manifest)) return std::unexpected(CopyCheck::Invalid);
    const ManifestPart* eml = find_original_eml(manifest.parts);
    std::optional<std::filesystem::path> dest;
    if (eml) dest = verify_copied_part(target, *eml);
    if (!dest) return std::unexpected(CopyCheck::MainFileInvalid);
    return *dest;
  };
  // One bounded look first: a drive that does not answer (or is known not
  // to, at once) costs the command no more than the look's deadline.
  const bool answers = look_at_drive<bool>(target, [target] {
                         struct stat st;
                         return ::stat(target.c_str(), &st) == 0;
                       }).value_or(false);
  if (!answers) return std::unexpected(CopyCheck::Invalid);
  auto drive_hangs = give_up_when_drive_hangs();
  auto r = run_beside<std::expected<std::filesystem::path, CopyCheck>>(
      kOpenCopyCheckThread, std::make_shared<BesideRun>(), work,
      [drive_hangs, at = target.string()]() mutable { return drive_hangs(at); }, BesideStops{&core.stop, nullptr});
  if (r.end == BesideEnd::Done && r.value) return std::move(*r.value);
  return std::unexpected(CopyCheck::Invalid);
}

}  // namespace

Answer<Json> open_saved_copy(CoreState& core, std::string_view copy_id) {
  auto copy = load_copy_with_location(core, copy_id);
  if (!copy) return std::unexpected(copy.error());
  if (copy->status != "complete" && copy->status != "historical")
    return std::unexpected(
        api_error("E_COPY_INCOMPLETE", "err.mailcopy.savedCopyNotVerified", "邮件收藏尚未完整验证，不能打开。"));
  auto dest = check_copy_on_its_drive(core, std::filesystem::path(copy->location_target), copy->manifest);
  if (!dest && dest.error() == CopyCheck::Invalid)
    return std::unexpected(api_error("E_COPY_INVALID", "err.mailcopy.savedCopyInvalid",
                                     "邮件收藏文件缺少、已变更或路径不安全，不能打开。"));
  if (!dest)
    return std::unexpected(
        api_error("E_COPY_INVALID", "err.mailcopy.savedCopyMainFileInvalid", "邮件收藏主文件无法验证，不能打开。"));
  if (!mail_state(core).index.open_copy(*dest))
    return std::unexpected(
        api_error("E_OPEN", "err.mailcopy.savedCopyOpenFailed", "无法打开已经验证的邮件收藏副本。"));
  return Json(nullptr);
}

Answer<Json> dispatch_mail_copy_command(const std::shared_ptr<CoreState>& core, const std::string& name,
                                        const Json& args) {
  // A running copy whose thread is gone would otherwise wait for ever.
  (void)fail_orphaned_copies(*core, false);
  if (name == "mail.b_favorite") {
    if (auto c = check_copy_args(args, {"sourceId", "locationId"}); !c) return std::unexpected(c.error());
    auto source = read_copy_id_arg(args, "sourceId");
    if (!source) return std::unexpected(source.error());
    auto location = read_copy_id_arg(args, "locationId");
    if (!location) return std::unexpected(location.error());
    return start_saved_copy(core, *source, *location);
  }
  if (name == "mail.b_retry_favorite" || name == "mail.b_cancel_favorite" || name == "mail.b_open_copy") {
    if (auto c = check_copy_args(args, {"copyId"}); !c) return std::unexpected(c.error());
    auto id = read_copy_id_arg(args, "copyId");
    if (!id) return std::unexpected(id.error());
    if (name == "mail.b_retry_favorite") return retry_saved_copy(core, *id);
    if (name == "mail.b_cancel_favorite") return cancel_saved_copy(*core, *id);
    return open_saved_copy(*core, *id);
  }
  return std::unexpected(api_error("E_BAD_CMD", "err.mailcopy.unknownSavedCopyCommand", "未知的邮件收藏命令"));
}

}  // namespace qv
