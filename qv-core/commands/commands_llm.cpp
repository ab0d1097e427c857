// LLM commands: the profile, the API key in the credential store, the
// connection test and answers from library passages. The key itself never
// reaches the library, a log or a reply: only its hint does.
#include <chrono>
#include <mutex>

#include "qv-base/clock.h"
#include "qv-base/utf8.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/commands/commands_handlers.h"
#include "qv-core/core/secret_wipe.h"
#include "qv-core/db/library.h"
#include "qv-core/core/log.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/core/texts.h"

namespace qv::commands {

namespace {

// Passages an answer may use: at least one, and few enough to keep a request small.
constexpr uint32_t kMinSnippets = 1;
constexpr uint32_t kMaxSnippets = 10;

// Clamps in 64 bits and narrows afterwards, so a huge number cannot wrap into the range: 0 gives
// 1, 25 gives 10, and 4294967297 gives 10, where narrowing first would give 1.
uint32_t bound_snippets(uint64_t n) {
  return static_cast<uint32_t>(std::clamp<uint64_t>(n, kMinSnippets, kMaxSnippets));
}

Reply db_fail(DbError e) { return std::unexpected(db_error_to_api_error(std::move(e))); }

// The hint of the key stored for `provider`; nothing when none is stored or
// the store cannot be read.
std::optional<std::string> stored_key_hint(CredentialStore& store, const std::string& provider) {
  auto key = store.read(kCredentialService, llm_credential_user(provider));
  if (!key || !*key || (*key)->empty()) return std::nullopt;
  return key_hint_from_key(std::move(**key));
}

}  // namespace

// A partial update: a missing argument leaves its field as stored. The row is read, changed and
// written back under one hold of the library lock, so another command that takes the lock cannot
// change the profile in between.
Reply llm_set(const Call& c) {
  std::optional<std::string> provider = arg_opt_str(c.args, "provider");
  std::optional<std::string> model = arg_opt_str(c.args, "model");
  std::optional<uint64_t> max_snippets = arg_whole(c.args, "maxSnippets");
  // The store is asked before the library lock is taken: it may be slow or ask the user.
  std::optional<std::string> new_hint;
  if (provider && *provider != "none") new_hint = stored_key_hint(*c.svc.credentials(c.core), *provider);

  LibraryLock lk(c.core);
  LlmProfileRow p = read_llm_profile(lk.db());
  // Model, hint and test result belong to the old provider and go with it. Switching without
  // naming a model leaves the model empty, and llm_answer then refuses with E_LLM_MODEL. Naming
  // the current provider again changes none of them.
  if (provider && *provider != p.provider) {
    p.model.clear();
    set_llm_test_state(c.core, "untested");
    p.key_hint = *provider == "none" ? std::nullopt : new_hint;
    p.provider = *provider;
  }
  // Comes after the provider change, which clears the model; the other way round, a model sent
  // along with a new provider would be lost.
  if (model) p.model = *model;
  if (max_snippets) p.max_snippets = bound_snippets(*max_snippets);
  auto r = db_execute(lk.db(),
                      "INSERT INTO llm_profile(id,workspace_id,provider,model,key_hint,max_snippets,updated_at)"
                      " VALUES('default',?1,?2,?3,?4,?5,?6)"
                      " ON CONFLICT(id) DO UPDATE SET provider=excluded.provider, model=excluded.model,"
                      " key_hint=excluded.key_hint, max_snippets=excluded.max_snippets, updated_at=excluded.updated_at",
                      {kWorkspaceId, p.provider, p.model, p.key_hint, p.max_snippets, now_ms()});
  if (!r) return db_fail(r.error());
  return Json(nullptr);
}

// Saves the key for the current provider, or deletes it when the key is empty. The credential
// store and the library share no transaction, so the store is changed first, the profile second,
// and a failed profile write undoes the first step. The library lock is not held while the store
// works.
Reply llm_set_key(const Call& c) {
  std::string key = arg_str(c.args, "key");
  LlmProfileRow p;
  {
    LibraryLock lk(c.core);
    p = read_llm_profile(lk.db());
  }
  if (p.provider == "none") {
    wipe(key);
    return std::unexpected(api_error("E_BAD_REQUEST", "err.core.aiModelNotSelected", "先选择 ChatGPT 或 DeepSeek"));
  }
  auto store = c.svc.credentials(c.core);
  const std::string user = llm_credential_user(p.provider);
  // Kept so a failed profile write can put the store back as it was.
  auto previous = store->read(kCredentialService, user);
  auto stored = key.empty() ? store->remove(kCredentialService, user) : store->write(kCredentialService, user, key);
  if (!stored) {
    wipe(key);
    return std::unexpected(credential_save_error(stored.error()));
  }
  // Noted before the key is moved from: after that, its emptiness could no longer tell saving from
  // deleting.
  bool saved = !key.empty();
  std::optional<std::string> hint;
  if (saved) hint = key_hint_from_key(std::move(key));
  wipe(key);
  DbResult<int64_t> r;
  {
    LibraryLock lk(c.core);
    // The conflict branch leaves the row's provider and snippet limit alone. The model is emptied,
    // so llm_answer wants a new choice after a key change, and a deleted key clears the hint too.
    r = db_execute(lk.db(),
                   "INSERT INTO llm_profile(id,workspace_id,provider,model,key_hint,max_snippets,updated_at)"
                   " VALUES('default',?1,?2,?3,?4,?5,?6)"
                   " ON CONFLICT(id) DO UPDATE SET model=excluded.model, key_hint=excluded.key_hint,"
                   " updated_at=excluded.updated_at",
                   {kWorkspaceId, p.provider, "", hint, p.max_snippets, now_ms()});
  }
  if (!r) {
    // Three cases: an earlier key is written back, a known absence is restored by removing the
    // entry, and after a failed earlier read the store is left alone, as nothing is known to
    // restore. The undo's own outcome is ignored; the caller gets the database error.
    if (previous && *previous) {
      (void)store->write(kCredentialService, user, **previous);
      wipe(**previous);
    } else if (previous) {
      (void)store->remove(kCredentialService, user);
    }
    return db_fail(r.error());
  }
  if (previous && *previous) wipe(**previous);
  set_llm_test_state(c.core, "untested");
  log_activity(c.core, "info", "llm", std::nullopt,
               saved ? bilingual_text("API Key 已存入系统密钥环或本程序自己的加密存储（数据库只留末 4 位）",
                                      "API key saved in the system keyring or the program's own encrypted store (the "
                                      "database keeps only the last 4 characters)")
                     : bilingual_text("API Key 已从系统密钥环或本程序自己的加密存储删除（数据库未保存明文）",
                                      "API key deleted from the system keyring or the program's own encrypted store "
                                      "(the database never stored it in plain text)"));
  return Json(nullptr);
}

Reply llm_test(const Call& c) {
  LlmProfileRow p;
  {
    LibraryLock lk(c.core);
    p = read_llm_profile(lk.db());
  }
  bool english = effective_language(c.core) == "en";
  // Set before the test starts, so it cannot overwrite a state the test sets. The reply carries no
  // test result.
  set_llm_test_state(c.core, "testing");
  mark_state_changed(c.core);
  c.svc.start_llm_connection_test(c.core_ptr, p.provider, english);
  return Json(nullptr);
}

// Each precondition has its own error, and all are checked before answer_from_passages is called:
// AI switched on, a provider, a key, a model, then passages that exist and hold no mail.
Reply llm_answer(const Call& c) {
  if (!c.core.ai_on.load()) {
    return std::unexpected(
        api_error("E_AI_OFF", "err.core.aiFeaturesDisabled", "AI 功能已关闭，请先在系统设置中打开"));
  }
  std::string q = arg_str(c.args, "q");
  LlmProfileRow p;
  {
    LibraryLock lk(c.core);
    p = read_llm_profile(lk.db());
  }
  if (p.provider == "none") {
    return std::unexpected(api_error("E_LLM_OFF", "err.core.aiModelDisabled",
                                     "还没开启大模型（默认不使用）。到系统设置 → 大模型里选 ChatGPT 或 DeepSeek"));
  }
  auto stored = c.svc.credentials(c.core)->read(kCredentialService, llm_credential_user(p.provider));
  if (!stored || !*stored || (*stored)->empty()) return std::unexpected(api_key_missing_error());
  std::string key = std::move(**stored);
  WipeOnExit wipe_key{key};
  if (p.model.empty()) {
    return std::unexpected(
        api_error("E_LLM_MODEL", "err.core.connectionTestRequired", "先点“测试连接”，再选一个模型"));
  }
  std::string mode = c.svc.engine_installed(c.core) ? "semantic" : "keyword";
  // The stored limit is bounded again on use, so a row holding 0 or 50 still asks for 1 or 10
  // passages.
  auto passages = c.svc.pick_answer_passages(c.core, q, mode, bound_snippets(p.max_snippets));
  if (!passages) return std::unexpected(passages.error());
  // One mail passage refuses the whole answer instead of being left out. The check stands before
  // the log entry below, so names of mail passages do not get into it.
  for (const auto& ps : *passages) {
    if (ps.from_mail) {
      return std::unexpected(api_error(
          "E_MAIL_LLM_UNAUTHORIZED", "err.core.emailContentUnauthorized",
          "邮件索引内容未获发送给大模型的授权。览匣没有发送任何邮件正文或附件文字。"));
    }
  }
  if (passages->empty()) {
    return std::unexpected(api_error("E_NO_SOURCE", "err.core.noSourceTextFound",
                                     "没搜到相关的原文，大模型没有可以参考的内容。换个说法再试试"));
  }
  // Counts characters, not bytes, of the question and the passage texts; file names are not
  // included. A question of 20 characters with passages of 300 and 450 gives 770, shown in the log
  // and returned as sentChars.
  uint64_t sent = utf8_length(q);
  std::string names_cn, names_en;
  for (size_t i = 0; i < passages->size(); ++i) {
    const auto& ps = (*passages)[i];
    sent += utf8_length(ps.text);
    names_cn += (i ? "、" : "") + ps.name;
    names_en += (i ? ", " : "") + ps.name;
  }
  uint64_t count = passages->size();
  // Logged before the request, so a request that fails still leaves a record of what was handed
  // over and to whom.
  log_activity(c.core, "info", "llm", std::nullopt,
               bilingual_text(fill_template("AI 总结回答：发给 {}（{}）——问题「{}」+ {} 段原文，共 {} 字；来自：{}",
                                            {p.provider, p.model, q, dec(count), dec(sent), names_cn}),
                              fill_template("AI summary answer: sent to {} ({}): question \"{}\" + {}, {} in total; from: {}",
                                            {p.provider, p.model, q, count_phrase(count, "passage", "passages"),
                                             count_phrase(sent, "character", "characters"), names_en})));
  auto started = std::chrono::steady_clock::now();
  bool english = effective_language(c.core) == "en";
  auto answer = c.svc.answer_from_passages(c.core, p.provider, p.model, key, q, *passages, english);
  if (!answer) return std::unexpected(llm_answer_error(c.core, answer.error()));
  // Whole seconds, cut off rather than rounded: 2.9 s is logged as 2. The steady clock keeps a
  // change of the system time out of the figure.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::string s = dec(static_cast<uint64_t>(secs));
  log_activity(c.core, "info", "llm", std::nullopt,
               bilingual_text(fill_template("AI 总结回答完成，用时 {} 秒", {s}),
                              fill_template("AI summary answer done in {} s", {s})));
  Json sources = Json::array();
  for (size_t i = 0; i < passages->size(); ++i) {
    const auto& ps = (*passages)[i];
    // Numbered from 1 in the order the passages were handed to answer_from_passages. Passages are
    // not merged by file here, so a file that supplied two of them is listed twice.
    sources.push(Json::object({{"n", Json(static_cast<uint64_t>(i + 1))},
                               {"fileId", Json(ps.file_id)},
                               {"name", Json(ps.name)},
                               {"page", Json(ps.page)},
                               {"path", Json(ps.path)},
                               {"via", Json(ps.via)}}));
  }
  return Json::object({{"answer", Json(*answer)},
                       {"provider", Json(p.provider)},
                       {"model", Json(p.model)},
                       {"sentChars", Json(sent)},
                       {"sources", std::move(sources)}});
}

}  // namespace qv::commands
