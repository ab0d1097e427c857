// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
// The least behaviour of every operation the command handlers ask for, used
// until the owning subsystem installs its own, and the LLM test-state setter.
#include "qv-core/state/snapshot.h"
#include "qv-core/commands/command_services.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/db/library.h"
#include "qv-core/jobs/queue_commands.h"
#include "qv-core/state/on_demand.h"
#include "qv-core/platform/platform_autostart.h"
#include "qv-core/platform/platform_spawn.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-search/keyword_search.h"
#include "qv-search/synonyms.h"

namespace qv {

Json serialize_task_cancel_result(const TaskCancelResult& r) {
  return Json::object({{"cancelled", Json(r.cancelled)}, {"running", Json(r.running)}, {"kept", Json(r.kept)}});
}

Json serialize_saved_note_file(const SavedNoteFile& f) {
  return Json::object({{"path", Json(f.path)}, {"name", Json(f.name)}, {"title", Json(f.title)},
                       {"created", Json(f.created)}});
}

// env_fix sends this as its whole reply: `code` is the repair's raw numeric result and `msg` the
// text in the interface language, while the activity log gets the Chinese description separately.
Json serialize_repair_result(const RepairResult& r) {
  return Json::object({{"ok", Json(r.ok)}, {"reboot", Json(r.reboot)}, {"code", Json(r.code)}, {"msg", Json(r.msg)}});
}

// Status, message and model list change together under `llm_test_mu`, so a reader holding the same
// lock cannot see a new status beside the models or message of an earlier test.
void set_llm_test_state(CoreState& core, std::string status) {
  std::lock_guard lk(core.llm_test_mu);
  LlmTestState& s = core.llm_test;
  s.status = std::move(status);
  s.message.reset();
  s.models.clear();
}

// The single source of this wording. Members that fail with an `ApiError` return it whole through
// `unavailable`; those that fail with plain text take only its `msg`.
ApiError not_available_error() { return api_error_no_key("E_UNAVAILABLE", "这项功能在当前版本里还不能用"); }

namespace {

template <class T>
Answer<T> unavailable() {
  return std::unexpected(not_available_error());
}

// Three outcomes: a database failure is an error, a missing row is a success holding an empty
// optional, and a found row becomes a page item. Callers must check both layers before using the
// item.
Answer<std::optional<FileItem>> read_file_item_default(Db& db, const std::string& id) {
  auto row = read_file_detail_row(db, id);
  if (!row) return std::unexpected(db_error_to_api_error(row.error()));
  if (!*row) return std::optional<FileItem>{};
  const FileDetailRow& r = **row;
  FileItem f;
  f.id = r.id;
  f.source_id = r.source_id;
  // The extension is cut from the name because it travels separately in `ext`.
  f.name = name_without_ext(r.name, r.ext);
  f.ext = r.ext;
  f.path = r.path;
  // Clamped before the cast: a negative size would wrap in the unsigned type, -1 becoming
  // 18446744073709551615.
  f.size_kb = static_cast<uint64_t>(std::max<int64_t>(0, size_kb(r.size)));
  f.modified_at = r.mtime;
  f.pages = r.pages;
  f.needs_ocr = r.needs_ocr;
  // An offline source overrides the file's own state, so an already processed file still shows as
  // "offline" while its source is away.
  f.state = r.source_status == "offline" ? "offline" : r.state;
  f.error = decode_localized_json(r.error_json);
  f.err_code = r.err_code;
  f.retries = r.retries;
  // The same marks the file list carries; the saved-mail marks are added by the mail subsystem.
  std::vector<FileItem> one{std::move(f)};
  // The marking works on a list and edits it in place, hence the one-element vector. `f` has been
  // moved into it, so from here on only `one` holds the item.
  if (auto marked = mark_has_new_format(db, one); !marked) return std::unexpected(marked.error());
  return std::optional<FileItem>(std::move(one.front()));
}

// Copies come back grouped in the order of `ids`, and an id given twice contributes its copies
// twice. The first failing query drops what was gathered so far; an empty `ids` gives an empty
// list without touching the database.
Answer<std::vector<FileCopyItem>> list_file_copies_default(Db& db, const std::vector<std::string>& ids) {
  std::vector<FileCopyItem> out;
  for (const auto& id : ids) {
    auto rows = list_file_copies(db, id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (auto& c : *rows) out.push_back(std::move(c));
  }
  return out;
}

// Answers every name of a family whose subsystem is not in this build as unknown.
Answer<Json> unknown_in_family(CoreState&, const std::string& name, const Json&) {
  return std::unexpected(unknown_command_error(name));
}

// Maps an opener's numeric result to a page message. A missing code becomes -1, which matches no
// case and so ends at the general "msg.open.failed" text.
LocalizedText open_error_text_default(std::optional<int64_t> code) {
  int64_t c = code.value_or(-1);
  if (c == 0 || c == 8) return new_keyed_text("msg.open.lowMemory", "电脑内存不够了，关掉一些软件再试");
  if (c == 2 || c == 3) return new_keyed_text("msg.open.notFound", "找不到这个文件，可能已经被移走或删除了");
  if (c == 5)
    return new_keyed_text("msg.open.denied", "系统不允许打开这个文件：可能是权限不够，或者被安全软件拦住了");
  if (c == 26) return new_keyed_text("msg.open.inUse", "这个文件正被别的软件占用，先关掉那个软件再试");
  if (c == 27 || c == 31)
    return new_keyed_text("msg.open.noApp", "电脑上没有能打开这种文件的软件，先装一个（比如 PDF 阅读器）");
  // The range lies between the two codes tested just above: 27 and 31 have already returned, so
  // 28, 29 and 30 land here.
  if (c >= 28 && c <= 30) return new_keyed_text("msg.open.noResponse", "打开它的软件没有响应，稍后再试");
  return new_keyed_text("msg.open.failed", "桌面系统没能打开这个文件");
}

// Success speaks for the launch only; the exit status of xdg-open is not looked at here. A failed
// launch carries the errno text and no numeric code, so `open_error_text_default` answers it with
// the general message.
std::expected<void, OpenFailure> xdg_open(const std::string& path) {
  auto r = spawn_detached({"xdg-open", path});
  if (!r) return std::unexpected(OpenFailure{std::strerror(r.error()), std::nullopt});
  return {};
}

// The identity of the volume holding `path`: its file-system UUID when
// /dev/disk/by-uuid names the device, else the file-system id.
std::optional<std::string> device_identity_default(const std::string& path) {
  struct stat st;
  // `stat` follows symbolic links, so the identity belongs to the volume the path really leads to.
  // A path that cannot be reached has no identity.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::error_code ec;
  // With `ec` passed, a missing by-uuid folder yields an empty walk instead of an exception, and
  // control falls through to the file-system id.
  for (const auto& e : std::filesystem::directory_iterator("/dev/disk/by-uuid", ec)) {
    struct stat dev;
    // Entries are links named by UUID, and `stat` resolves each to its device node. The node's own
    // number is `st_rdev`, while `st_dev` of the path is the device it lives on; equality means
    // this device holds the path. Volumes without a block device, such as tmpfs, match nothing.
    if (::stat(e.path().c_str(), &dev) == 0 && S_ISBLK(dev.st_mode) && dev.st_rdev == st.st_dev)
      return "linux:uuid:" + e.path().filename().string();
  }
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  char buf[40];
  // Zero-padded to 16 hex digits, so an id of 0x1a2b gives "linux-fsid:0000000000001a2b": 27
  // characters plus the terminator, within the buffer. The prefix differs from the UUID form, so
  // the two kinds cannot compare equal.
  std::snprintf(buf, sizeof buf, "linux-fsid:%016llx", static_cast<unsigned long long>(vfs.f_fsid));
  return std::string(buf);
}

double free_disk_gb_default(const std::string& root) {
  struct statvfs vfs;
  // 0 stands both for a full volume and for one that could not be queried.
  if (::statvfs(root.c_str(), &vfs) != 0) return 0;
  // `f_bavail` counts blocks open to ordinary users, in units of `f_frsize`. Converting to double
  // first avoids integer overflow. For example, 3,000,000 blocks of 4096 bytes are 11.444 GB,
  // rounded below to 11.4.
  double gb = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / (1024.0 * 1024.0 * 1024.0);
  return std::round(gb * 10) / 10;
}

}  // namespace

// Every member must be set, because calling an empty `std::function` throws
// `std::bad_function_call`. A new member of `CommandServices` therefore needs a default here too.
CommandServices default_command_services() {
  CommandServices s;
  s.enqueue_copies = enqueue_copies;
  s.retry_failed_copies = retry_failed_copies;
  s.rebuild_index = rebuild_index;
  s.retry_failed_files = retry_failed_files;
  s.start_keyword_rebuild = start_keyword_rebuild;
  s.cancel_task = cancel_task;
  s.resume_task = resume_task;
  s.set_ai_enabled = set_ai_enabled;
  s.enqueue_ai_work = enqueue_ai_work;
  s.enqueue_engine_install = enqueue_engine_install;
  s.enqueue_scan = enqueue_scan;

  s.add_source = [](CoreState&, const Candidate&) { return unavailable<bool>(); };
  // Succeeds without doing anything, so a command that asks for a rescan does not fail on that
  // step.
  s.rescan_all_sources = [](CoreState&, RescanReason) -> Answer<void> { return {}; };
  s.is_cloud_drive_path = [](const std::string&) { return false; };
  s.list_candidates = [](CoreState&) { return Answer<Json>(Json::array()); };
  // Counts regular files below `path` and stops at `cap`: with a cap of 1000, a result of 1000
  // means "1000 or more". Folders closed to the user are skipped.
  s.count_files_capped = [](const std::string& path, uint64_t cap) -> uint64_t {
    std::error_code ec;
    uint64_t n = 0;
    if (path.empty()) return 0;
    std::filesystem::recursive_directory_iterator it(path, std::filesystem::directory_options::skip_permission_denied,
                                                     ec);
    // A failed step forward ends the walk, and the count so far is returned.
    for (; !ec && it != std::filesystem::recursive_directory_iterator() && n < cap; it.increment(ec)) {
      // An entry that cannot be examined counts as no file. Its error does not stop the loop,
      // since `increment` resets `ec` before the condition reads it.
      if (it->is_regular_file(ec)) ++n;
    }
    return n;
  };
  s.classify_drop = [](CoreState&, const Json&) { return unavailable<Json>(); };
  s.list_files = [](CoreState&, const Json&) { return unavailable<Json>(); };
  s.refresh_smart_folder = [](CoreState&, const std::string&) -> Answer<void> { return {}; };
  s.get_note = [](CoreState&, const std::string&) { return unavailable<Json>(); };
  s.save_note = [](CoreState&, const std::string&, const std::string&, const std::string&) {
    return unavailable<SavedNoteFile>();
  };
  s.delete_note = [](CoreState&, const std::string&) { return unavailable<std::string>(); };
  s.note_folders = [](CoreState&) { return unavailable<Json>(); };
  s.read_file_item = read_file_item_default;
  s.list_file_copies = list_file_copies_default;

  s.build_snapshot = [](CoreState& c) { return snapshot_reply(c); };

  s.handle_smart_command = unknown_in_family;
  s.recompute_smart_folders = [](CoreState&) { return Answer<void>(); };
  s.find_duplicates = [](CoreState&) { return unavailable<Json>(); };
  s.purge_removed_source_smart_rows = [](CoreState&, const std::string&) {};

  // This member receives the shared core while `unknown_in_family` takes a plain reference, so it
  // needs an adapter; the smart-folder and mail-index members match its signature and take it
  // directly.
  s.dispatch_mail_command = [](const std::shared_ptr<CoreState>& core, const std::string& name, const Json& args) {
    return unknown_in_family(*core, name, args);
  };
  s.dispatch_mail_copy_command = [](const std::shared_ptr<CoreState>& core, const std::string& name,
                                    const Json& args) { return unknown_in_family(*core, name, args); };
  s.dispatch_mail_index_command = unknown_in_family;

  s.check_engine = [](CoreState&) { return unavailable<Json>(); };
  // The order decides the answer: closing down wins over AI being switched off, and
  // "not_installed" is given only when neither applies. engine_warm passes the word on unchanged.
  s.warm_up_engine = [](CoreState& core) -> std::string {
    if (core.stop.load()) return "stopping";
    if (!core.ai_on.load()) return "ai_off";
    return "not_installed";
  };
  s.engine_installed = [](CoreState&) { return false; };
  s.has_engine_fault = [](CoreState&) { return false; };
  s.reset_engine_process = [](CoreState&) {};
  s.find_offline_kits = [] { return std::vector<std::string>{}; };
  s.engine_download_size_mb = [](CoreState&) { return uint32_t{0}; };
  // No error here lets engine_install go on to queue its job; returning one would end that command
  // before anything is queued.
  s.engine_kit_missing = [](CoreState&) { return std::optional<ApiError>{}; };
  s.engine_parts = [](CoreState&) { return std::vector<EnginePart>{}; };
  s.search_by_meaning = [](CoreState&, const std::string&, uint32_t, uint32_t) {
    return unavailable<std::vector<MeaningHit>>();
  };
  s.run_search = [](CoreState&, const std::string&, const std::string&) { return unavailable<SearchResult>(); };
  s.pick_answer_passages = [](CoreState&, const std::string&, const std::string&, uint32_t) {
    return unavailable<std::vector<AnswerPassage>>();
  };
  s.answer_from_passages = [](CoreState&, const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::vector<AnswerPassage>&,
                              bool) -> std::expected<std::string, std::string> {
    return std::unexpected(not_available_error().msg);
  };

  // Shared ownership is handed on, so the background test can keep the core alive after the
  // command has returned.
  s.start_llm_connection_test = [](std::shared_ptr<CoreState> core, const std::string& provider, bool english) {
    qv::start_llm_connection_test(std::move(core), provider, english);
  };
  s.prepare_tool_run = [](CoreState&, const Json&) { return unavailable<Json>(); };
  s.summarize_file = [](CoreState&, const Json&) { return unavailable<Json>(); };
  s.generate_report = [](CoreState&, const Json&) { return unavailable<Json>(); };
  s.export_report = [](CoreState&, const Json&) { return unavailable<Json>(); };

  s.get_file_index_info = [](Db&, const std::string&) { return unavailable<Json>(); };
  s.sample_performance = [](CoreState&) { return std::optional<PerfSample>{}; };
  s.check_library_db = [](const std::filesystem::path&) -> std::expected<DbCheckResult, LocalizedText> {
    return std::unexpected(LocalizedText{"数据库检查在当前版本里还不能用", std::nullopt, Json::object()});
  };
  s.open_data_folder =
      [](const std::filesystem::path&) -> std::expected<std::string, std::pair<std::string, LocalizedText>> {
    // The first half of the pair is the detail of a failed request; it stays empty because no
    // request was made.
    return std::unexpected(std::pair(std::string(), LocalizedText{not_available_error().msg, std::nullopt, Json::object()}));
  };
  s.run_system_check = [](const std::filesystem::path&, bool) { return unavailable<Json>(); };
  s.repair_vcredist = [](const std::string&, bool) -> std::expected<RepairResult, std::string> {
    return std::unexpected(not_available_error().msg);
  };
  // Hands the code back with `ok` false and no text, for 0 as well. env_fix asks for it only after
  // a repair has returned a result and the interface is English.
  s.describe_vcredist_exit = [](int64_t code, bool) { return RepairResult{false, false, code, ""}; };
  s.export_logs = [](const std::filesystem::path&, const Json&, const std::vector<LogEntry>&, bool) {
    return unavailable<Json>();
  };
  auto update = [](CoreState&, const Json&) { return unavailable<Json>(); };
  // Each assignment copies the callable, so one of the six can later be replaced without affecting
  // the others.
  s.update_get = s.update_set = s.update_skip = s.update_check = s.update_download = s.update_install = update;

  s.autostart_state = [](const std::filesystem::path& dir) { return autostart_state(dir); };
  s.set_autostart = [](const std::filesystem::path& dir, bool on) { return set_autostart(dir, on); };
  s.list_removable_drives = [] { return std::vector<std::string>{}; };
  s.free_disk_gb = free_disk_gb_default;
  s.device_identity = device_identity_default;
  s.is_on_removable_drive = [](const std::string&) { return false; };
  // True for paths made only of slashes, such as "/" or "//"; "/mnt" and the empty path give
  // false.
  s.is_volume_root = [](const std::string& p) { return !p.empty() && p.find_first_not_of('/') == std::string::npos; };
  s.open_file_default_app = [](const std::string& path, const std::string&,
                               uint32_t) -> std::expected<bool, OpenFailure> {
    auto r = xdg_open(path);
    if (!r) return std::unexpected(r.error());
    // false is still a success: the file was handed to the desktop, but the page number was not
    // passed on.
    return false;
  };
  // Opens the containing folder without selecting the file: "/a/b.pdf" opens "/a".
  s.reveal_in_file_manager = [](const std::string& path) {
    return xdg_open(std::filesystem::path(path).parent_path().string());
  };
  s.open_error_text = open_error_text_default;

  s.credentials = [](CoreState& core) { return open_default_credential_store(core.data_dir); };
  return s;
}

}  // namespace qv
