// The pieces of the UI snapshot that the file commands share with it, the
// least behaviour of the snapshot's services, and the default source labels.
// Every function here runs on the caller's connection under the connection
// lock the caller holds; none keeps state.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "qv-core/db/library.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_drives.h"
#include "qv-core/platform/platform_known_folders.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/state/snapshot.h"
#include "qv-core/core/texts.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Clamps a count read as a signed number into the u32 the records carry.
uint32_t clamp_u32(int64_t n) {
  // Both bounds are tested in the signed 64-bit type before the cast: -1 gives 0, and
  // 5,000,000,000 gives 4,294,967,295, where a bare cast would wrap it to 705,032,704.
  if (n < 0) return 0;
  return n > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(n);
}

ApiError db_api(DbError e) { return db_error_to_api_error(std::move(e)); }

// The newer Office extension of a legacy one; empty when there is none.
std::string_view newer_format_ext(std::string_view ext) {
  // The match is exact, so "DOC" finds nothing. The views returned point at string literals and
  // outlive the call.
  if (ext == "doc") return "docx";
  if (ext == "xls") return "xlsx";
  if (ext == "ppt") return "pptx";
  return {};
}

// The path with its last component's extension replaced; the separators of
// either desktop are honoured, so a stored Windows path keeps its form.
std::string with_extension(const std::string& path, std::string_view ext) {
  size_t sep = path.find_last_of("/\\");
  size_t start = sep == std::string::npos ? 0 : sep + 1;
  size_t dot = path.find_last_of('.');
  // A dot counts only after the first character of the last component. "C:\a.b\old.doc" with
  // "docx" gives "C:\a.b\old.docx", while "/a.b/old" has its last dot in a folder name and ".doc"
  // starts with its dot, so both keep their whole text and gain the new extension at the end.
  std::string out = (dot != std::string::npos && dot > start) ? path.substr(0, dot) : path;
  out += '.';
  out += ext;
  return out;
}

// The comparison form of a folder path: trailing separators removed.
std::string trimmed_path_key(std::string_view p) {
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  // A bare "/" ends up empty and "C:\" becomes "C:", so the result serves for comparing with
  // another such key, not for opening a folder.
  return std::string(p);
}

// Resolves links in the part of the path that exists, then trims the result. The look captures its
// own copy of the path and so does not depend on the caller's string. A resolving error falls back
// to the path as given, as a missing answer does.
std::string canonical_compare_key(const std::string& p) {
  // The path may lie on a drive that does not answer: then its own form counts.
  auto c = look_at_drive<std::string>(p, [p] {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::path(p), ec);
    return ec ? p : r.string();
  });
  return trimmed_path_key(c.value_or(p));
}

}  // namespace

// The extension must be filled in before this runs, since it decides what is cut from the name.
// Offline replaces whatever state was read, "legacy" included, so mark_has_new_format passes over
// such an item.
void finish_file_item(FileItem& item, bool offline) {
  item.name = name_without_ext(item.name, item.ext);
  if (offline) item.state = "offline";
}

// Columns are read by position, so a query using this reader must select these fourteen values in
// this order. Column 13 is not kept in the item; it only decides whether the state becomes
// "offline".
FileItem read_file_item_row(DbRow& r) {
  FileItem f;
  f.id = r.text(0);
  f.source_id = r.text(1);
  f.name = r.text(2);
  f.ext = r.text(3);
  f.path = r.text(4);
  // The floor at 0 comes before the unsigned cast, which would turn a negative size into a huge
  // one.
  f.size_kb = static_cast<uint64_t>(std::max<int64_t>(0, size_kb(r.i64(5))));
  f.modified_at = r.i64(6);
  f.pages = r.u32(7);
  f.needs_ocr = r.flag(8);
  f.state = r.text(9);
  f.error = decode_localized_json(r.opt_text(10));
  f.err_code = r.opt_text(11);
  f.retries = r.u32(12);
  finish_file_item(f, r.text(13) == "offline");
  return f;
}

// For each item in state "legacy", looks for a live row whose path is the same but for the newer
// extension: "/a/plan.doc" asks for "/a/plan.docx". Only the library is asked, not the disk. On a
// database error the items already handled keep their marks.
Answer<void> mark_has_new_format(Db& db, std::vector<FileItem>& items) {
  std::optional<DbStmt> st;
  for (auto& item : items) {
    if (item.state != "legacy") continue;
    std::string_view newer = newer_format_ext(item.ext);
    if (newer.empty()) continue;
    // Prepared at the first item that needs it, so a list without legacy files costs no statement.
    if (!st) {
      auto p = db_prepare(db, "SELECT 1 FROM file WHERE workspace_id=?1 AND deleted_at IS NULL AND LOWER(path)=LOWER(?2)");
      if (!p) return std::unexpected(db_api(std::move(p.error())));
      st.emplace(std::move(*p));
    } else {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come before the bind.
      sqlite3_reset(st->handle());
    }
    const DbValue params[] = {kWorkspaceId, with_extension(item.path, newer)};
    if (auto b = st->bind(params); !b) return std::unexpected(db_api(std::move(b.error())));
    auto has = st->step();
    if (!has) return std::unexpected(db_api(std::move(has.error())));
    item.has_new_format = *has;
  }
  return {};
}

Answer<std::vector<FileCopyItem>> list_file_copies(Db& db, const std::string& file_id) {
  // The three error columns travel as one JSON array because decode_localized_json takes a single
  // text. Copies at a deleted location are left out. SQLite sorts NULL lowest, so under DESC the
  // copies without a saved time come last, and the id settles ties.
  static constexpr std::string_view kSql =
      "SELECT id,file_id,location_id,status,progress,json_array(error,error_key,error_args),dest_path,saved_at\n"
      "FROM file_copy WHERE workspace_id=?1 AND file_id=?2\n"
      "AND location_id IN (SELECT id FROM storage_location WHERE workspace_id=?1 AND deleted_at IS NULL)\n"
      "ORDER BY saved_at DESC, id";
  auto rows = db_query_list(db, kSql, {kWorkspaceId, file_id}, [](DbRow& r) {
    FileCopyItem c;
    c.id = r.text(0);
    c.file_id = r.text(1);
    c.location_id = r.text(2);
    c.status = r.text(3);
    c.progress = r.u32(4);
    c.error = decode_localized_json(r.opt_text(5));
    c.dest_path = r.opt_text(6);
    c.saved_at = r.opt_i64(7);
    return c;
  });
  if (!rows) return std::unexpected(db_api(std::move(rows.error())));
  return std::move(*rows);
}

// The first case that holds decides: an install under way, then a fault, then an installed engine,
// then the last job's failure. A fault therefore hides an installed engine, and both a fault and a
// failed job keep the status "not_installed" and add an error to it.
Answer<Engine> read_engine_status(CoreState& core, Db& db, const CommandServices& services,
                                  const SnapshotServices& parts) {
  const EngineInstallProgress progress = parts.engine_install_progress(core);
  auto installing = count_active_engine_installs(db);
  if (!installing) return std::unexpected(db_api(std::move(installing.error())));

  Engine e;
  e.status = "not_installed";
  e.size_mb = services.engine_download_size_mb(core);
  if (services.engine_parts) e.parts = services.engine_parts(core);
  // The first look for a kit runs in the background; the broadcaster pushes
  // again when its answer comes (it counts the cache's answers), so a snapshot
  // built before then asks for nothing more.
  // Until that first look has answered, whether a kit is there is unknown.
  const bool kit_known = !parts.offline_kit_answers || parts.offline_kit_answers() > 0;
  // Asked after the answer count is read. In the other order, an answer arriving between the two
  // calls could make a "no" taken before it look known.
  const bool kit = parts.offline_kit_available();
  e.offline_kit = kit_known ? std::optional<bool>(kit) : std::nullopt;

  if (*installing >= 1 || progress.running) {
    e.status = "installing";
    // A done count past the total (a record caught between two updates) shows as complete.
    uint64_t pct = progress.total == 0 ? 0 : std::min<uint64_t>(100, progress.done * 100 / progress.total);
    // The division rounds down: 3 of 8 gives 37, while 9 of 8 gives 112 and is held at 100. An
    // unknown total of 0 shows 0.
    e.progress = static_cast<uint32_t>(pct);
    if (!progress.stage.empty()) e.stage = progress.stage;
    if (!progress.stage_id.empty()) e.stage_id = progress.stage_id;
    return e;
  }
  if (auto fault = parts.engine_fault(core)) {
    e.error = std::move(*fault);
    return e;
  }
  if (services.engine_installed(core)) {
    e.status = "ready";
    e.progress = 100;
    e.offline_kit = false;
    return e;
  }
  auto last = read_last_engine_install_job(db);
  if (!last) return std::unexpected(db_api(std::move(last.error())));
  // No earlier job, or a last job with another status, leaves a plain "not_installed" without an
  // error.
  if (*last && (*last)->status == "failed") {
    if (auto msg = decode_localized_json((*last)->error_json)) {
      e.error = std::move(*msg);
    } else {
      e.error = new_keyed_text("msg.engine.notFinished", "安装没有完成");
    }
  }
  return e;
}

// Compares no identities itself: any identity found at the target counts as a changed device, so
// the caller must already know that the expected one is not there. With no device found there is
// no note.
std::optional<LocalizedText> removable_location_note(
    bool identity_missing, const std::string& target,
    const std::function<std::optional<std::string>(const std::string&)>& device_identity) {
  if (identity_missing)
    return new_keyed_text("msg.storage.needConfirm",
                          "升级后需要确认设备。在“添加存储位置”中重新选择这个文件夹。确认前不会自动续存。");
  if (device_identity(target))
    return new_keyed_text("msg.storage.deviceChanged",
                          "这个位置的设备身份已变化。请插回原设备，系统不会向另一只设备自动保存。");
  return std::nullopt;
}

// The target itself need not exist; its parent must be a directory and the device must be the
// expected one. Without an expected identity the answer is no, and so it is for a bare name such
// as "backup", which has no parent.
bool storage_target_ok(const std::string& target, const std::optional<std::string>& expected,
                       const std::function<std::optional<std::string>(const std::string&)>& device_identity) {
  if (!expected) return false;
  fs::path parent = fs::path(target).parent_path();
  if (parent.empty()) return false;
  // A drive that does not answer is as good as unplugged.
  const auto is_dir = look_at_drive<bool>(parent, [parent] {
    struct stat st;
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
  if (!is_dir || !*is_dir) return false;
  auto id = device_identity(target);
  // An identity that cannot be read counts as a mismatch.
  return id && *id == *expected;
}

Answer<std::vector<TaskItem>> count_mail_copy_tasks(Db& db) {
  static constexpr std::string_view kSql =
      "SELECT status,COUNT(*) FROM mail_b_copy WHERE workspace_id=?1 AND status IN "
      "('queued','running','partial_failed','failed','cancelled','complete') GROUP BY status ORDER BY status";
  auto rows = db_query_list(db, kSql, {kWorkspaceId}, [](DbRow& r) {
    TaskItem t;
    std::string status = r.text(0);
    uint32_t n = clamp_u32(r.i64(1));
    t.id = "mail_b_summary:" + status;
    t.kind = "mail_favorite";
    t.title = LocalizedText{"邮件收藏", std::nullopt, Json::object()};
    // Two stored statuses become "failed", so the list can hold two failed tasks; the id keeps the
    // stored status and tells them apart. Three partial_failed rows give total 3 and failed 3.
    // Queued and running rows fill only the total.
    t.status = status == "complete" ? "done" : status == "partial_failed" ? "failed" : status;
    t.total = n;
    if (status == "complete") t.done = n;
    if (status == "failed" || status == "partial_failed") t.failed = n;
    if (status == "cancelled") t.cancelled = n;
    t.note = LocalizedText{"在邮件收藏任务区查看每封邮件的进度、取消或重试。", std::nullopt, Json::object()};
    return t;
  });
  if (!rows) return std::unexpected(db_api(std::move(rows.error())));
  return std::move(*rows);
}

namespace {

struct KnownLabel {
  std::string_view label, key;
  KnownFolderId id;
};
constexpr KnownLabel kKnownLabels[] = {
    {"文档", "msg.source.docs", KnownFolderId::Documents},
    {"桌面", "msg.source.desktop", KnownFolderId::Desktop},
    {"下载", "msg.source.downloads", KnownFolderId::Downloads},
};

const KnownLabel* known_label_of(const std::string& label) {
  for (const auto& k : kKnownLabels) {
    if (label == k.label) return &k;
  }
  return nullptr;
}

}  // namespace

// Compares paths as text, without resolving links. On a removable source only the drive's own
// label counts, and the two fixed labels below match whatever the path is.
std::optional<LocalizedText> source_label_without_drive(const std::string& label, const std::string& path,
                                                        bool removable) {
  if (removable) {
    LocalizedText l = removable_drive_label(path);
    if (l.text == label) return l;
    return std::nullopt;
  }
  if (label == "览匣邮件") return new_keyed_text("msg.source.mailFolder", "览匣邮件");
  if (label == "我的笔记") return new_keyed_text("msg.source.notes", "我的笔记");
  const KnownLabel* k = known_label_of(label);
  if (!k) return std::nullopt;
  auto folder = kept_known_folder_path(k->id);
  if (!folder) return std::nullopt;
  if (trimmed_path_key(path) == trimmed_path_key(folder->string())) return new_keyed_text(k->key, label);
  return std::nullopt;
}

// The text comparison goes first, so paths are resolved only when it fails. If Documents is a link
// to /data/docs and the source is stored as /data/docs, the texts differ but the resolved paths
// agree.
std::optional<LocalizedText> default_source_label(const std::string& label, const std::string& path, bool removable) {
  if (auto keyed = source_label_without_drive(label, path, removable)) return keyed;
  if (removable) return std::nullopt;
  const KnownLabel* k = known_label_of(label);
  if (!k) return std::nullopt;
  auto folder = known_folder_path(k->id);
  if (!folder) return std::nullopt;
  // The same folder through a link: only resolving both paths tells.
  if (canonical_compare_key(path) == canonical_compare_key(folder->string())) return new_keyed_text(k->key, label);
  return std::nullopt;
}

SnapshotServices default_snapshot_services() {
  SnapshotServices s;
  s.build_task_list = [](Db&, CoreState&, const ScanProgressCopy&) { return Answer<std::vector<TaskItem>>(); };
  s.count_mail_copies_by_status = count_mail_copy_tasks;
  s.read_saved_mail_marks = [](Db&, const std::vector<FileItem>&) {
    return Answer<std::function<void(std::vector<FileItem>&)>>([](std::vector<FileItem>&) {});
  };
  s.list_smart_folders = [](Db&) { return Answer<std::vector<Json>>(); };
  s.notes_source_id = [](Db& db) -> std::optional<std::string> {
    // Built once, at the first call, and shared by later ones; C++ makes this initialization safe
    // between threads.
    static const CoreHooks hooks = default_core_hooks();
    auto r = hooks.notes_source_id(db);
    // A failed lookup is reported as no notes source, so its error does not reach the caller.
    return r ? *r : std::nullopt;
  };
  s.source_label = default_source_label;
  s.source_label_without_drive = source_label_without_drive;
  s.engine_install_progress = [](CoreState&) { return EngineInstallProgress{}; };
  s.engine_fault = [](CoreState&) { return std::optional<LocalizedText>{}; };
  s.offline_kit_available = [] { return false; };
  return s;
}

namespace {
std::mutex g_snapshot_services_mu;
std::shared_ptr<const SnapshotServices> g_snapshot_services;
}  // namespace


}  // namespace qv
