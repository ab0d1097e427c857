// Storage-location commands: detect removable drives, add a removable location
// bound to its device, connect, disconnect, set the default, and remove a
// location's registration (copied files always stay where they are).
#include <filesystem>
#include <mutex>

#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-core/core/helpers_json.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/commands/commands_handlers.h"
#include "qv-core/db/library.h"
#include "qv-core/core/log.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/platform/platform_drive_look.h"

namespace qv::commands {

namespace {

// The sub-folder a removable location keeps its copies in.
constexpr std::string_view kCopyFolderName = "览匣";

Reply db_fail(DbError e) { return std::unexpected(db_error_to_api_error(std::move(e))); }

// Serves storage_connect and storage_disconnect, which differ only in the status text they pass.
// The kind is read first because "baidu" and "gdrive" locations are never written: for those the
// command still succeeds, but with a notice in place of a new status.
Reply set_status(const Call& c, std::string_view status) {
  std::string id = arg_str(c.args, "id");
  {
    // Other kinds are answered inside this block. The two cloud kinds fall out of it, so their
    // notice is raised once the lock is released.
    LibraryLock lk(c.core);
    auto kind = read_storage_kind(lk.db(), id);
    if (!kind) return db_fail(kind.error());
    if (*kind != "baidu" && *kind != "gdrive") {
      auto r = db_execute(lk.db(), "UPDATE storage_location SET status=?2 WHERE id=?1", {id, status});
      if (!r) return db_fail(r.error());
      return Json(nullptr);
    }
  }
  notice(c.core, "info", "msg.storage.cloudLater", "云盘放在 2.0 版：V1.0 只有本机硬盘和 U 盘");
  return Json(nullptr);
}

}  // namespace

// Only the known targets are read under the lock. They are moved out first, so listing the drives
// and asking for free space, which can be slow, does not hold up other users of the library.
Reply storage_detect(const Call& c) {
  std::vector<std::string> targets;
  {
    LibraryLock lk(c.core);
    auto t = list_storage_targets(lk.db());
    if (!t) return db_fail(t.error());
    targets = std::move(*t);
  }
  return storage_candidates_json(targets, c.svc.list_removable_drives(),
                                 [&](const std::string& root) { return c.svc.free_disk_gb(root); });
}

// All three outcomes reply with the location's id, so adding the same folder again gives back the
// existing id instead of a second row. The checks on the folder and its device come before the
// lock is taken, and a failure there leaves the library untouched.
Reply storage_add_removable(const Call& c) {
  std::string path = arg_str(c.args, "path");
  // The folder lies on a drive that may not answer: it is looked at within the
  // drive look's deadline, and one that does not answer cannot be opened.
  const bool folder = !path.empty() && look_at_drive<bool>(path, [path] {
                                         // With the error code passed in, a path that cannot be
                                         // read gives false here instead of throwing. The path is
                                         // captured by copy, so the look does not lean on this
                                         // function's variable.
                                         std::error_code ec;
                                         return std::filesystem::is_directory(path, ec);
                                       }).value_or(false);
  if (!folder) {
    return std::unexpected(
        api_error("E_NOT_FOUND", "err.core.locationUnavailable", "这个位置打不开，U 盘是不是拔掉了？"));
  }
  // A device that yields no identity is refused before anything is written, because every later
  // check of the location compares against this value.
  std::optional<std::string> identity = c.svc.device_identity(path);
  if (!identity) return std::unexpected(device_identity_error());
  // The location is registered and looked up by this sub-folder, not by the chosen path: X becomes
  // X/览匣. Changing how it is built would make existing rows unfindable, and the same folder would
  // be added twice.
  std::string target = (std::filesystem::path(path) / kCopyFolderName).string();

  // Decided under the lock; the notice goes out after it is released.
  enum class Outcome { Confirmed, Exists, Added } outcome;
  std::string id;
  LocalizedText label;
  {
    LibraryLock lk(c.core);
    Db& db = lk.db();
    // The lookup and the insert further down share one hold of the lock, so another command taking
    // it cannot register the same target in between.
    auto found = find_storage_by_target(db, target);
    if (!found) return db_fail(found.error());
    if (*found) {
      id = **found;
      std::string key = std::string(kSettingRemovableIdentityPrefix) + id;
      std::optional<std::string> stored = setting_get_string(db, key);
      // A registered location with no stored identity adopts the device present now. Once an
      // identity is stored it is never replaced here: a different device is refused and the stored
      // value stays.
      if (!stored) {
        if (auto r = setting_put_string(db, key, *identity); !r) return db_fail(r.error());
        outcome = Outcome::Confirmed;
      } else if (*stored != *identity) {
        return std::unexpected(api_error("E_DEVICE_MISMATCH", "err.core.deviceMismatch",
                                         "这只设备与原来的不同。请插回原设备，或为新设备选择另一个存储文件夹。"));
      } else {
        outcome = Outcome::Exists;
      }
    } else {
      Json args = Json::object({{"path", Json(path)}});
      // The row keeps only the label's plain text, while the notice at the end sends the keyed
      // form.
      label = c.svc.is_on_removable_drive(path)
                  ? new_keyed_text("msg.storage.labelUsb", fill_template("U 盘 {}", {path}), args)
                  : new_keyed_text("msg.storage.labelDrive", fill_template("移动硬盘 / 文件夹 {}", {path}), args);
      id = new_id();
      int64_t now = now_ms();
      // The row and its device identity are written together: a location
      // without an identity could later accept another device.
      if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return db_fail(b.error());
      // Inserted with is_default 0, so adding a location never changes where copies go by default.
      auto ins = db_execute(db,
                            "INSERT INTO storage_location(id,workspace_id,kind,label,target,is_default,status,created_at)"
                            " VALUES(?1,?2,'removable',?3,?4,0,'ok',?5)",
                            {id, kWorkspaceId, label.text, target, now});
      if (!ins) {
        db_rollback_quietly(db);
        return db_fail(ins.error());
      }
      // A failure here also takes back the row inserted just above.
      if (auto r = setting_put_string(db, std::string(kSettingRemovableIdentityPrefix) + id, *identity); !r) {
        db_rollback_quietly(db);
        return db_fail(r.error());
      }
      if (auto r = db_commit(db); !r) return db_fail(r.error());
      outcome = Outcome::Added;
    }
  }
  // outcome has no starting value. Each branch above either sets it or returns, and a new branch
  // must do the same.
  switch (outcome) {
    case Outcome::Confirmed:
      notice(c.core, "ok", "msg.storage.confirmed", "已确认这个存储位置的设备，等待中的保存任务可以继续");
      break;
    case Outcome::Exists:
      notice(c.core, "info", "msg.storage.exists", "这个位置已经添加过了");
      break;
    case Outcome::Added:
      notice(c.core, "ok", "msg.storage.added", fill_template("已添加存储位置：{}", {label.text}),
             Json::object({{"label", serialize_keyed_text(label)}}));
      break;
  }
  return Json(id);
}

Reply storage_connect(const Call& c) { return set_status(c, "ok"); }
Reply storage_disconnect(const Call& c) { return set_status(c, "not_connected"); }

// Changes the flag of this one row and leaves the other locations' flags alone, so several can be
// set at once. That is why storage_remove counts the defaults that remain instead of assuming
// there was one.
Reply storage_set_default(const Call& c) {
  std::string id = arg_str(c.args, "id");
  bool on = arg_bool(c.args, "on");
  LibraryLock lk(c.core);
  auto r = db_execute(lk.db(), "UPDATE storage_location SET is_default=?2 WHERE id=?1 AND workspace_id=?3",
                      {id, on ? 1 : 0, kWorkspaceId});
  if (!r) return db_fail(r.error());
  return Json(nullptr);
}

// Checks, soft delete, job cancelling and the move of the default form one transaction; the log
// entry and the notice follow only after the commit. The row stays in the table with deleted_at
// set, and no file on the drive is touched.
Reply storage_remove(const Call& c) {
  std::string id = arg_str(c.args, "id");
  std::string label;
  int64_t saved = 0, cancelled = 0;
  bool default_moved = false;
  {
    LibraryLock lk(c.core);
    Db& db = lk.db();
    // The write lock is taken before the checks, so what they find still holds when the changes
    // are made.
    if (auto b = db_execute(db, "BEGIN IMMEDIATE"); !b) return db_fail(b.error());
    // Every refusal or error between BEGIN and the commit has to leave through this helper; a
    // plain return would leave the transaction open on the shared connection.
    auto fail = [&](ApiError e) -> Reply {
      db_rollback_quietly(db);
      return std::unexpected(std::move(e));
    };
    auto row = read_storage_location_summary(db, id);
    if (!row) return fail(db_error_to_api_error(row.error()));
    if (!*row) {
      return fail(api_error("E_NOT_FOUND", "err.core.storageGone", "这个存储位置已经不在了，可能已经移除过"));
    }
    if ((*row)->kind == "local") {
      return fail(api_error("E_STORAGE_LOCAL", "err.core.storageLocal", "本机资料库不能移除，它是兜底的保存位置"));
    }
    label = (*row)->label;
    auto busy = count_copies_in_progress(db, id);
    if (!busy) return fail(db_error_to_api_error(busy.error()));
    if (*busy >= 1) {
      return fail(api_error("E_STORAGE_BUSY", "err.core.storageBusy", "正在往这个位置保存文件，等保存完再移除"));
    }
    auto s = count_saved_copies_at_location(db, id);
    if (!s) return fail(db_error_to_api_error(s.error()));
    saved = *s;
    int64_t now = now_ms();
    // Clearing is_default here matters for the count further down, which should see only the other
    // locations' flags.
    if (auto r = db_execute(db, "UPDATE storage_location SET deleted_at=?2, is_default=0 WHERE id=?1", {id, now}); !r)
      return fail(db_error_to_api_error(r.error()));
    auto n = db_execute(db,
                        "UPDATE job SET status='cancelled', updated_at=?2 WHERE location_id=?1 AND kind='copy'"
                        " AND status IN ('queued','held')",
                        {id, now});
    if (!n) return fail(db_error_to_api_error(n.error()));
    // db_execute gives the number of rows changed, which here is the number of jobs cancelled.
    cancelled = *n;
    // Rows of copies that were never finished go; the 'saved' ones stay as the record of files
    // still lying at the location.
    if (auto r = db_execute(db, "DELETE FROM file_copy WHERE location_id=?1 AND status<>'saved'", {id}); !r)
      return fail(db_error_to_api_error(r.error()));
    // The summary was read before the update, so this is the flag as it was. If this location was
    // the only default, the count is 0 and the local library takes over; if another default
    // remains, the count is 1 and nothing moves.
    if ((*row)->is_default) {
      auto left = count_default_storage_locations(db);
      if (!left) return fail(db_error_to_api_error(left.error()));
      if (*left == 0) {
        auto m = db_execute(db,
                            "UPDATE storage_location SET is_default=1 WHERE workspace_id=?1 AND kind='local'"
                            " AND deleted_at IS NULL",
                            {kWorkspaceId});
        if (!m) return fail(db_error_to_api_error(m.error()));
        // True only when a local row was really updated, since the log and the reply both report
        // it.
        default_moved = *m > 0;
      }
    }
    if (auto r = db_commit(db); !r) return db_fail(r.error());
  }
  std::string moved = default_moved ? "true" : "false";
  log_activity(
      c.core, "info", "storage", std::nullopt,
      bilingual_text(
          fill_template("已移除存储位置（只删登记）：已存副本 {} 份，取消排队 {} 个，默认改回本机：{}",
                        {dec(saved), dec(cancelled), moved}),
          fill_template("Storage location removed (registration only): {} saved, {} cancelled, default changed back "
                        "to this PC: {}",
                        {count_phrase(static_cast<uint64_t>(saved), "copy", "copies"), count_phrase(static_cast<uint64_t>(cancelled), "queued task", "queued tasks"),
                         moved})));
  if (saved > 0) {
    notice(c.core, "ok", "msg.storage.removed",
           fill_template("已移除「{}」。只删了登记，已经存进去的 {} 个文件还在原处", {label, dec(saved)}),
           Json::object({{"label", Json(label)}, {"count", Json(dec(saved))}}));
  } else {
    notice(c.core, "ok", "msg.storage.removedEmpty", fill_template("已移除「{}」。这个位置里还没有存过文件", {label}),
           Json::object({{"label", Json(label)}}));
  }
  return Json::object(
      {{"saved", Json(saved)}, {"cancelled", Json(cancelled)}, {"defaultMoved", Json(default_moved)}});
}

}  // namespace qv::commands
