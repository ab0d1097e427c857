/*
 * Carries out the mail commands: dispatch_mail_command picks a handler by name, and the handler
 * reads its own JSON arguments and answers with Json or an ApiError. Handlers take the library
 * lock in short blocks and let it go before they contact a mail server, open something on the
 * desktop or run a check. Those that change accounts or settings push the mail state afterwards.
 * Checks go through run_mail_check without waiting, so a command never queues behind a running
 * pass.
 */
#include "qv-core/mail/mail_commands.h"

#include <filesystem>

#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-core/core/log.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/mail/mail_check.h"
#include "qv-core/mail/mail_issues.h"
#include "qv-core/mail/mail_originals.h"
#include "qv-core/mail/mail_settings.h"
#include "qv-core/mail/mail_state.h"
#include "qv-core/mail/mail_view.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_open.h"
#include "qv-core/records/command_records.h"
#include "qv-core/state/on_demand.h"
#include "qv-mail/text.h"

namespace qv {

namespace {

namespace fs = std::filesystem;

// A named text argument; any other type, or a missing key, is the empty text.
std::string text_arg(const Json& args, std::string_view name) {
  const Json* v = args.is_object() ? args.find(name) : nullptr;
  return v && v->is_string() ? *v->as_string() : std::string();
}

Json check_list(const std::vector<MailCheckView>& checks) {
  JsonArray a;
  for (const auto& c : checks) a.push_back(serialize_mail_check_view(c));
  return Json(std::move(a));
}

ApiError busy_error() {
  return api_error("E_MAIL_BUSY", "err.mail.emailCheckInProgress", "邮件正在检查，请等这次完成后再试。");
}

ApiError bad_saved_folder() {
  return api_error("E_BAD_ARGS", "err.mail.invalidSavedEmailFolder", "只能打开览匣保存邮件的文件夹");
}

Answer<Json> mail_state_answer(CoreState& core) {
  auto p = build_mail_state(core);
  if (!p) return std::unexpected(p.error());
  return serialize_mail_state_payload(*p);
}

Answer<Json> set_ai(CoreState& core, const Json& args) {
  const Json* on_arg = args.is_object() ? args.find("on") : nullptr;
  // Only a real `true` turns summaries on; a missing key, a text or a number counts as off.
  const bool on = on_arg && on_arg->is_bool() && *on_arg->as_bool();
  const std::string id = text_arg(args, "id");
  // Only turning on needs a usable provider; turning off works without one. A provider setting
  // that cannot be read is treated like none chosen.
  if (on) {
    std::optional<std::string> provider;
    {
      LibraryLock lk(core);
      if (auto p = read_llm_provider(lk.db()); p) provider = *p;
    }
    if (!provider || (*provider != "deepseek" && *provider != "openai")) {
      return std::unexpected(api_error("E_NO_LLM", "err.mail.aiModelNotSelected",
                                       "先在“系统设置 → 大模型”里选好 ChatGPT 或 DeepSeek，再打开 AI 摘要。"));
    }
  }
  {
    LibraryLock lk(core);
    // An id that matches no account changes no row and still gets the normal answer; only a
    // database error is reported.
    auto up = db_execute(lk.db(), "UPDATE mail_account SET ai=?1, updated_at=?2 WHERE id=?3 AND workspace_id=?4",
                         {on ? 1 : 0, std::max<int64_t>(0, now_ms()), id, kMailWorkspace});
    if (!up) return std::unexpected(db_error_to_api_error(up.error()));
  }
  push_mail_state(core);
  return Json();
}

// Opens a folder only if it passes three gates: the form of the path, a stored message saved at
// that path, and a look at the drive that finds a folder there.
Answer<Json> reveal(CoreState& core, const Json& args) {
  const std::string path = text_arg(args, "path");
  {
    LibraryLock lk(core);
    const fs::path p(path);
    bool dotdot = false;
    // Compares whole path parts, so "/a/../b" is refused while a folder named "a..b" passes.
    for (const auto& part : p)
      if (part == "..") dotdot = true;
    if (path.empty() || !p.is_absolute() || dotdot) return std::unexpected(bad_saved_folder());
    // The path comes from the caller, so it must match a place the library has recorded for saved
    // messages; otherwise this command could open just about any folder.
    auto n = count_messages_saved_at(lk.db(), path);
    if (!n) return std::unexpected(db_error_to_api_error(n.error()));
    if (*n == 0) return std::unexpected(bad_saved_folder());
  }
  // The saved folder may lie on a drive that does not answer: it is looked at
  // with the library let go, within the drive look's deadline, and a folder
  // that cannot be reached is not there.
  enum class Seen { Missing, Folder, Other };
  // The path is captured by copy, so the look does not lean on this call's variables. No answer
  // within the deadline gives no value, which value_or turns into Missing.
  const Seen seen = look_at_drive<Seen>(path, [path] {
                      std::error_code ec;
                      const auto st = fs::status(path, ec);
                      if (ec || !fs::exists(st)) return Seen::Missing;
                      return fs::is_directory(st) ? Seen::Folder : Seen::Other;
                    }).value_or(Seen::Missing);
  if (seen == Seen::Missing)
    return std::unexpected(
        api_error("E_NOT_FOUND", "err.mail.mailFolderMissing", "这个文件夹不在了（可能被你移走或删掉了）。"));
  if (seen == Seen::Other) return std::unexpected(bad_saved_folder());
  auto opened = mail_state(core).open_folder(fs::path(path));
  if (opened) return Json();
  const int code = opened.error();
  // The opener's code becomes one readable reason, used both in the log line and as the error's
  // argument "e".
  const LocalizedText reason = open_error_text(code);
  log_activity(core, "warn", "mail", "E_OPEN",
               bilingual_text(fill_template("打不开文件夹：{}：{}", {path, reason.text}),
                              fill_template("Cannot open folder: {}: {}", {path, localized_text_en(reason)})));
  ApiError e = api_error("E_OPEN", "err.mail.folderOpenFailed", "打不开文件夹：" + reason.text,
                         Json::object({{"e", reason.text}}));
  return std::unexpected(api_error_with_arg(std::move(e), "e", reason));
}

// The caller names only a mailbox kind; the address to open comes from mail_help_page, not from
// the arguments.
Answer<Json> open_help(CoreState& core, const Json& args) {
  auto read = authorization_help_args_from_json_value(args);
  if (!read) {
    return std::unexpected(api_error("E_BAD_ARGS", "err.mail.helpEmailTypeRequired",
                                     "打开官方帮助只需邮箱类型，请重新点击帮助按钮。"));
  }
  auto page = mail_help_page(read->kind);
  if (!page) {
    return std::unexpected(api_error("E_BAD_ARGS", "err.mail.helpLinkUnavailable",
                                     "这个邮箱没有预设的官方帮助链接，请按界面说明操作。"));
  }
  // The last gate before the desktop opener: a page with any other scheme is refused here, even
  // though it comes from the program's own table of kinds.
  if (!page->starts_with("https://")) {
    return std::unexpected(
        api_error("E_BAD_ARGS", "err.mail.helpAddressMisconfigured", "官方帮助地址配置有误，请稍后重试。"));
  }
  if (!mail_state(core).open_url(*page)) {
    return std::unexpected(api_error("E_OPEN", "err.mail.systemBrowserRequestFailed",
                                     "未能请求系统打开浏览器。请检查默认浏览器，或把下方官方网址复制到浏览器地址栏。"));
  }
  return Json::object({{"opened", true}});
}

Answer<Json> open_original(CoreState& core, const Json& args) {
  // Finding the link is left to locate_original_link, whose error goes back unchanged; the browser
  // is asked only once there is a link.
  auto link = locate_original_link(core, args);
  if (!link) return std::unexpected(link.error());
  if (!mail_state(core).open_url(*link)) {
    return std::unexpected(api_error("E_OPEN", "err.mail.browserOpenFailed",
                                     "无法打开浏览器。请确认默认浏览器可用后重试；览匣没有打开原邮件。"));
  }
  return Json::object({{"opened", true}});
}

Answer<Json> check_now(CoreState& core, const Json& args) {
  const Json* m = args.is_object() ? args.find("manual") : nullptr;
  // Manual unless the argument is exactly `false`: an empty object and {"manual": "no"} both give
  // a manual check.
  const bool manual = !(m && m->is_bool() && !*m->as_bool());
  // Does not wait for a running pass: the answer is then an empty list, where retry_account
  // reports busy instead.
  auto checks = run_mail_check(core, manual, std::nullopt, std::nullopt, false);
  if (!checks) return std::unexpected(checks.error());
  return check_list(*checks);
}

}  // namespace

// A failed test is a normal answer with ok=false, not an ApiError. Missing text keys become null,
// while the args are objects in every case, so the receiver need not test their type.
Json mail_test_reply(const MailIssue& issue) {
  auto key = [](const std::optional<std::string>& k) { return k ? Json(*k) : Json(); };
  return Json::object({{"ok", false},
                       {"msg", issue.err.text},
                       {"msgKey", key(issue.err.key)},
                       {"msgArgs", issue.err.args.is_object() ? issue.err.args : Json::object()},
                       {"fix", issue.fix.text},
                       {"fixKey", key(issue.fix.key)},
                       {"fixArgs", issue.fix.args.is_object() ? issue.fix.args : Json::object()}});
}

Answer<Json> test_account(CoreState& core, const Json& args) {
  auto c = read_new_account(args);
  if (!c) return std::unexpected(c.error());
  // Runs before any session is made, so an account that fails the precheck causes no connection.
  // Only the password's length is handed over, not the password.
  if (auto issue = precheck_new_account(core, c->account, c->password.size())) return mail_test_reply(*issue);
  auto session = make_account_session(core, c->account, c->password);
  c->password.wipe();
  auto opened = session->open();
  // Logs out whether or not the open succeeded, and the session is gone before any reply or log
  // text is built.
  session->logout();
  session.reset();
  if (!opened) {
    // The advice depends on the mailbox kind as well as on the error, so both are passed on.
    const MailIssue issue = mail_issue_for_imap_error(c->account.kind, opened.error());
    log_activity(core, "info", "mail", std::nullopt,
                 bilingual_text(fill_template("测试连接 {} 没成功：{}", {c->account.address, issue.err.text}),
                                fill_template("Connection test for {} failed: {}",
                                              {c->account.address, localized_text_en(issue.err)})));
    return mail_test_reply(issue);
  }
  return Json::object({{"ok", true},
                       {"msg", "连接成功：已用只读方式打开收件箱，然后马上退出。没有改动任何邮件。"},
                       {"msgKey", "msg.mail.ok.connected"},
                       {"msgArgs", Json::object()},
                       {"inbox", uint64_t{opened->exists}}});
}

Answer<Json> add_account(const std::shared_ptr<CoreState>& core_ptr, const Json& args) {
  CoreState& core = *core_ptr;
  auto c = read_new_account(args);
  if (!c) return std::unexpected(c.error());
  // The same precheck as in test_account, but here a failure is an ApiError: nothing was added,
  // and the message joins the reason ("why") and the remedy ("fix").
  if (auto issue = precheck_new_account(core, c->account, c->password.size())) {
    ApiError e = api_error("E_MAIL_ADD", "msg.mail.addFailed", issue->err.text + issue->fix.text,
                           Json::object({{"fix", issue->fix.text}, {"why", issue->err.text}}));
    e = api_error_with_arg(std::move(e), "why", issue->err);
    return std::unexpected(api_error_with_arg(std::move(e), "fix", issue->fix));
  }
  // Made before the row exists because the password is stored under this id first. If storing
  // fails, no account row is left without its password.
  const std::string id = "mail_" + new_id();
  if (auto stored = store_mail_app_password(core, id, c->password); !stored) {
    return std::unexpected(api_error("E_MAIL_CRED", "err.mail.appPasswordSaveFailed",
                                     "授权码没能存进系统密钥环或本程序自己的加密存储：" + stored.error(),
                                     Json::object({{"e", stored.error()}})));
  }
  c->password.wipe();
  const int64_t now = std::max<int64_t>(0, now_ms());
  // Declared outside the lock's block so that a failed insert is cleaned up after the library is
  // let go.
  DbResult<int64_t> ins = 0;
  {
    LibraryLock lk(core);
    // A new account starts with AI summaries off and status 'never', which stays until its first
    // turn is recorded; ?8 fills both created_at and updated_at.
    ins = db_execute(lk.db(),
                          "INSERT INTO mail_account(id,workspace_id,user_id,kind,address,host,port,ai,status,created_at,"
                          "updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,0,'never',?8,?8)",
                          {id, kMailWorkspace, "local_user", c->account.kind, c->account.address, c->account.host,
                           int64_t{c->account.port}, now});
  }
  if (!ins) {
    // The id is never used again, so the entry would only be a stray secret.
    delete_mail_app_password(core, id);
    return std::unexpected(db_error_to_api_error(ins.error()));
  }
  const LocalizedText label = mail_kind_label(c->account.kind);
  log_activity(core, "info", "mail", std::nullopt,
               bilingual_text(fill_template("添加邮箱：{}（{}）", {c->account.address, label.text}),
                              fill_template("Mailbox added: {} ({})", {c->account.address, localized_text_en(label)})));
  // The new account is shown before its first check starts. Whether that check could be started is
  // ignored, so the caller gets the id in both cases.
  push_mail_state(core);
  (void)start_first_mail_check(core_ptr, id);
  return Json::object({{"id", id}});
}

Answer<Json> remove_account(CoreState& core, const Json& args) {
  const std::string id = text_arg(args, "id");
  int64_t changed = 0;
  {
    LibraryLock lk(core);
    const int64_t now = std::max<int64_t>(0, now_ms());
    // The row is only marked as deleted. Since rows already marked are skipped, a second removal
    // changes 0 rows and keeps the first deletion time.
    auto up = db_execute(lk.db(),
                         "UPDATE mail_account SET deleted_at=?1, updated_at=?1 WHERE id=?2 AND workspace_id=?3 AND "
                         "deleted_at IS NULL",
                         {now, id, kMailWorkspace});
    if (!up) return std::unexpected(db_error_to_api_error(up.error()));
    changed = *up;
  }
  // Reached only after the update went through, so a database error leaves the account with its
  // password. It also runs when no row changed, which clears an entry an earlier removal may have
  // left.
  delete_mail_app_password(core, id);
  // Logs real removals only; repeating the command or naming an unknown id adds no line.
  if (changed > 0) {
    log_activity(core, "info", "mail", std::nullopt,
                 bilingual_text("已断开一个邮箱账户；邮件索引和本地副本已保留",
                                "Disconnected a mail account; the mail index and local copies are kept"));
  }
  push_mail_state(core);
  return Json();
}

Answer<Json> retry_account(CoreState& core, const Json& args) {
  const Json* v = args.is_object() ? args.find("accountId") : nullptr;
  const std::string id = v && v->is_string() ? mail::trim(*v->as_string()) : std::string();
  if (id.empty()) {
    return std::unexpected(api_error("E_BAD_ARGS", "err.mail.retryAccountIdMissing", "缺少要重试的邮箱账户编号"));
  }
  {
    LibraryLock lk(core);
    // Asked first because run_mail_check answers an unknown account with an empty list, which the
    // caller could not tell from a paused program.
    auto n = count_mail_account_by_id(lk.db(), id);
    if (!n) return std::unexpected(db_error_to_api_error(n.error()));
    if (*n == 0) {
      return std::unexpected(
          api_error("E_NOT_FOUND", "err.mail.emailAccountNotFound", "找不到这个邮箱账户。请刷新页面后再试。"));
    }
  }
  MailState& ms = mail_state(core);
  if (ms.checking.load()) return std::unexpected(busy_error());
  auto checks = run_mail_check(core, true, id, std::nullopt, false);
  if (!checks) return std::unexpected(checks.error());
  // A pass may have started after the first look at the flag, and then run_mail_check returns an
  // empty list. The flag tells that case from other empty results, such as a pause, which go back
  // as they are.
  if (checks->empty() && ms.checking.load()) return std::unexpected(busy_error());
  return check_list(*checks);
}

Answer<Json> set_mail_settings(CoreState& core, const Json& args) {
  {
    // Load, change and store happen under one lock, so two commands at once cannot overwrite each
    // other's fields. A key that is absent or of the wrong type leaves its setting as it was.
    LibraryLock lk(core);
    MailSettings s = load_mail_settings(lk.db());
    const Json* v = args.is_object() ? args.find("saveDir") : nullptr;
    if (v && v->is_string()) {
      std::string dir = mail::trim(*v->as_string());
      if (dir.empty()) {
        // Any early return leaves the stored settings untouched, as the only write is at the end:
        // a good saveDir sent with an interval of 20 saves neither.
        return std::unexpected(api_error("E_BAD_ARGS", "err.mail.saveFolderEmpty", "保存文件夹不能是空的"));
      }
      s.save_dir = std::move(dir);
    }
    v = args.is_object() ? args.find("interval") : nullptr;
    // as_u64 gives no value for a negative number, so -15 is passed over like a missing key, while
    // 20 is refused below.
    if (v && v->is_int() && v->as_u64()) {
      const uint64_t n = *v->as_u64();
      // 0 is the manual-only choice, which the scheduler reads as "start no automatic pass".
      if (n != 0 && n != 15 && n != 30 && n != 60) {
        return std::unexpected(api_error("E_BAD_ARGS", "err.mail.invalidCheckInterval",
                                         "检查间隔只能选 15、30、60 分钟或只手动"));
      }
      s.interval = static_cast<uint32_t>(n);
    }
    for (auto [name, field] : {std::pair<const char*, uint32_t*>{"autoDays", &s.auto_days},
                               std::pair<const char*, uint32_t*>{"manualDays", &s.manual_days}}) {
      v = args.is_object() ? args.find(name) : nullptr;
      // Out-of-range day counts are clamped rather than refused, unlike the interval.
      if (v && v->is_int() && v->as_u64()) *field = clamp_mail_days(*v->as_u64());
    }
    // An array replaces the whole list and an empty one clears it. Entries are trimmed and
    // lowercased, so " Finance " is stored as "finance"; blanks and non-texts are dropped without
    // an error.
    v = args.is_object() ? args.find("vip") : nullptr;
    if (v && v->is_array()) {
      std::vector<std::string> vip;
      for (const Json& e : *v->as_array()) {
        if (!e.is_string()) continue;
        std::string entry = mail::lower(mail::trim(*e.as_string()));
        if (entry.empty()) continue;
        if (!vip.empty() && vip.back() == entry) continue;
        vip.push_back(std::move(entry));
      }
      s.vip = std::move(vip);
    }
    if (auto put = setting_put_mail(lk.db(), kSettingMail, s); !put) {
      return std::unexpected(db_error_to_api_error(put.error()));
    }
  }
  // Pushed after the lock's block has ended and only when the write succeeded.
  push_mail_state(core);
  return Json();
}

// Names are matched exactly, and an unknown one comes back inside the error. Only add_account gets
// the shared pointer, which it passes on to the first check it starts; the others work on the
// plain reference during the call.
Answer<Json> dispatch_mail_command(const std::shared_ptr<CoreState>& core_ptr, const std::string& name,
                                   const Json& args) {
  CoreState& core = *core_ptr;
  if (name == "mail.test") return test_account(core, args);
  if (name == "mail.state") return mail_state_answer(core);
  if (name == "mail.set_settings") return set_mail_settings(core, args);
  if (name == "mail.set_ai") return set_ai(core, args);
  if (name == "mail.reveal") return reveal(core, args);
  if (name == "mail.check_now") return check_now(core, args);
  if (name == "mail.open_help") return open_help(core, args);
  if (name == "mail.retry_account") return retry_account(core, args);
  if (name == "mail.open_original") return open_original(core, args);
  if (name == "mail.remove_account") return remove_account(core, args);
  if (name == "mail.add_account") return add_account(core_ptr, args);
  return std::unexpected(api_error("E_BAD_CMD", "err.core.unknownCommand", "未知命令：" + name,
                                   Json::object({{"other", name}})));
}

}  // namespace qv
