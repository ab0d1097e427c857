/*
 * Makes sure the folder saved mail is written to is covered by the library's index. The live
 * sources are read first and compared with the folder as normalised keys. The first source that
 * equals or contains the folder gets a scan queued; if there is none, the folder becomes a source
 * of its own, and the success or failure of that addition is logged.
 */
#include "qv-core/mail/mail_save_folder.h"

#include "qv-core/core/log.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/texts.h"
#include "qv-core/mail/mail_accounts.h"
#include "qv-core/platform/platform_default_folders.h"

namespace qv {

std::string mail_folder_key(std::string_view path) {
  std::string k(path);
  for (char& c : k)
    if (c == '\\') c = '/';
  while (!k.empty() && k.back() == '/') k.pop_back();
  return k;
}

void register_mail_save_folder(CoreState& core, const std::string& save_dir) {
  const std::string key = mail_folder_key(save_dir);
  // Copied out so that the library lock covers only the query; it is released before add_source is
  // called and taken again only to queue a scan.
  std::vector<std::pair<std::string, std::string>> sources;
  {
    LibraryLock lk(core);
    auto st = db_prepare(lk.db(), "SELECT id, path FROM source WHERE workspace_id=?1 AND deleted_at IS NULL");
    if (!st) return;
    const DbValue ws[] = {kMailWorkspace};
    if (!st->bind(ws)) return;
    for (;;) {
      auto has = st->step();
      if (!has || !*has) break;
      DbRow r(*st);
      std::pair<std::string, std::string> row{r.text(0), r.text(1)};
      if (r.ok()) sources.push_back(std::move(row));
    }
  }
  const CommandServices& svc = core_services(core).command;
  for (const auto& [id, path] : sources) {
    const std::string source_key = mail_folder_key(path);
    // The added slash keeps siblings apart: "/a/mail" covers "/a/mail/x" but not "/a/mail2". A
    // source at "/" has the empty key, so it covers every absolute path.
    if (key == source_key || key.starts_with(source_key + "/")) {
      {
        LibraryLock lk(core);
        (void)svc.enqueue_scan(lk.db(), id, new_keyed_text("msg.batch.mailSaved", "扫描 新保存的邮件"));
      }
      mark_state_changed(core);
      return;
    }
  }
  const LocalizedText label = mail_folder_label();
  Candidate c;
  c.label = label.text;
  c.label_key = label.key;
  c.label_args = Json::object();
  c.path = save_dir;
  auto added = svc.add_source(core, c);
  if (added) {
    log_activity(core, "info", "mail", std::nullopt,
                 bilingual_text("邮件保存文件夹已加进索引管理：" + save_dir,
                                "Mail save folder added to Index Manager: " + save_dir));
    return;
  }
  const ApiError& e = added.error();
  std::string en = e.msg;
  if (e.key) {
    if (auto t = translate_message(*e.key, e.args)) en = *t;
  }
  log_activity(core, "warn", "mail", e.code,
               bilingual_text("邮件保存文件夹没能加进索引管理：" + e.msg,
                              "Could not add the mail save folder to Index Manager: " + en));
}

}  // namespace qv
