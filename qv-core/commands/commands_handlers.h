// The inline command handlers the dispatcher's table points at, grouped by
// area in the commands_*.cpp files. Each reads its arguments leniently,
// takes the library lock only around its database work, and pushes notices
// and log entries after releasing it.
#pragma once

#include <memory>

#include "qv-base/json.h"
#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"

namespace qv::commands {

using Reply = std::expected<Json, ApiError>;

// Everything one handler call needs.
struct Call {
  const std::shared_ptr<CoreState>& core_ptr;
  CoreState& core;
  const CommandServices& svc;
  const Json& args;
};

// settings, index and AI
Reply ai_get(const Call& c);
Reply ai_set_enabled(const Call& c);
Reply settings_set_lang(const Call& c);
Reply settings_set_watch(const Call& c);
Reply settings_set_speed(const Call& c);
Reply index_pause(const Call& c);
Reply index_set_params(const Call& c);
Reply index_search_params(const Call& c);
Reply index_remove_source(const Call& c);
Reply index_set_cloud_body(const Call& c);
Reply index_rebuild_keywords(const Call& c);

// storage locations
Reply storage_detect(const Call& c);
Reply storage_add_removable(const Call& c);
Reply storage_connect(const Call& c);
Reply storage_disconnect(const Call& c);
Reply storage_set_default(const Call& c);
Reply storage_remove(const Call& c);

// LLM
Reply llm_set(const Call& c);
Reply llm_set_key(const Call& c);
Reply llm_test(const Call& c);
Reply llm_answer(const Call& c);

// files: open, reveal, search and lookups
Reply files_open(const Call& c);
Reply files_reveal(const Call& c);
Reply search_query(const Call& c);
Reply files_get(const Call& c);
Reply files_get_many(const Call& c);
// Merges hits of one file into one (kept in the first hit's place).
std::vector<SearchHit> merge_file_hits(std::vector<SearchHit> hits);
std::string strip_markers(std::string_view text);

// commands that hand the work on and tell the user with a notice
Reply fs_add_folder(const Call& c);
Reply index_add_sources(const Call& c);
Reply index_rescan(const Call& c);
Reply index_rebuild(const Call& c);
Reply index_retry_failed(const Call& c);
Reply tasks_cancel(const Call& c);
Reply tasks_resume(const Call& c);
Reply files_save_copies(const Call& c);
Reply note_save(const Call& c);
Reply note_delete(const Call& c);
Reply syn_add(const Call& c);
Reply syn_remove(const Call& c);
Reply syn_toggle(const Call& c);
Reply syn_reset(const Call& c);

// engine, diagnostics and maintenance
Reply engine_install(const Call& c);
Reply engine_warm(const Call& c);
Reply engine_check(const Call& c);
Reply env_check(const Call& c);
Reply env_fix(const Call& c);
Reply diag_check(const Call& c);
Reply diag_open_dir(const Call& c);
Reply logs_export(const Call& c);
Reply autostart_get(const Call& c);
Reply autostart_set(const Call& c);
Reply perf_get(const Call& c);
Reply files_index_info(const Call& c);

// shared helpers
// The effective interface language under the library lock.
std::string effective_language(CoreState& core);
// A notice with a key.
void notice(CoreState& core, std::string_view kind, std::string_view key, std::string text,
            Json args = Json::object());

}  // namespace qv::commands
