// File-system calls here are direct: it touches only the data folder (the library's own files).
// Start-up health check, recovery from a damaged library, the mail temporary
// area and the data-folder check.
#include "qv-core/core/health.h"

#include <sqlite3.h>

#include <system_error>

#include "qv-base/utf8.h"
#include "qv-core/core/backup.h"
#include "qv-core/db/sqlite_room.h"
#include "qv-core/core/helpers.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLibraryFiles[] = {"library.db", "library.db-wal", "library.db-shm"};

LibraryFileCheck::Verdict verdict_of(int code) {
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return LibraryFileCheck::Verdict::Damaged;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return LibraryFileCheck::Verdict::InUse;
    default:
      // Permission, a missing file, a full or failing disk, memory: nothing
      // says the file itself is damaged.
      return LibraryFileCheck::Verdict::Failed;
  }
}

// The first `max` characters of a UTF-8 text.
std::string cut_chars(const std::string& text, size_t max) {
  size_t pos = 0;
  for (size_t n = 0; n < max && pos < text.size(); ++n) utf8_next(text, pos);
  return text.substr(0, pos);
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

LibraryFileCheck check_library_file(const fs::path& path, bool full) {
  sqlite3* db = nullptr;
  auto fail = [&](int code) {
    LibraryFileCheck out{verdict_of(code), db ? sqlite_message_with_room(db) : sqlite3_errstr(code)};
    sqlite3_close_v2(db);
    return out;
  };
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return fail(rc);
  sqlite3_extended_result_codes(db, 1);
  // Looking must not change what is looked at: closing the last connection
  // would otherwise checkpoint the WAL into the main file and delete it, and a
  // damaged library is to be moved aside with its WAL as it was found.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(db, kHealthBusyTimeoutMs);

  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  if (rc != SQLITE_ROW) {
    int code = sqlite3_errcode(db);
    sqlite3_finalize(st);
    return fail(code);
  }
  sqlite3_finalize(st);
  st = nullptr;

  if (full) {
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite3_errcode(db));
    std::vector<std::string> rows;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      rows.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    if (rc != SQLITE_DONE) {
      int code = sqlite3_errcode(db);
      sqlite3_finalize(st);
      return fail(code);
    }
    sqlite3_finalize(st);
    if (rows.empty() || rows.front() != "ok") {
      std::string detail;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (i) detail += "; ";
        detail += rows[i];
      }
      sqlite3_close_v2(db);
      return LibraryFileCheck{LibraryFileCheck::Verdict::Damaged, cut_chars(detail, kHealthDetailMaxChars)};
    }
  }
  sqlite3_close_v2(db);
  return LibraryFileCheck{LibraryFileCheck::Verdict::Sound, ""};
}

std::expected<std::optional<DbRecoveredInfo>, std::string> check_library_health(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path marker = data_dir / ".running";
  const fs::path library = data_dir / "library.db";
  const bool unclean = fs::exists(fs::symlink_status(marker, ec));

  std::optional<DbRecoveredInfo> repaired;
  if (fs::exists(fs::symlink_status(library, ec))) {
    LibraryFileCheck check = check_library_file(library, unclean);
    switch (check.verdict) {
      case LibraryFileCheck::Verdict::Sound:
      case LibraryFileCheck::Verdict::InUse:
        break;
      case LibraryFileCheck::Verdict::Failed:
        return std::unexpected(std::move(check.detail));
      case LibraryFileCheck::Verdict::Damaged: {
        const fs::path broken_root = data_dir / "broken-wal-shm";
        fs::path broken = broken_root / backup_stamp();
        // A second recovery within the same second gets a folder of its own,
        // so the files moved aside first are never replaced.
        for (int n = 2; fs::exists(fs::symlink_status(broken, ec)); ++n)
          broken = broken_root / (backup_stamp() + "-" + std::to_string(n));
        fs::create_directories(broken, ec);
        if (ec) return std::unexpected(error_text(ec));
        for (std::string_view name : kLibraryFiles) {
          const fs::path from = data_dir / name;
          if (!fs::exists(fs::symlink_status(from, ec))) continue;
          if (auto moved = move_file_no_replace(from, broken / name); !moved) return std::unexpected(moved.error());
        }
        DbRecoveredInfo info;
        info.kind = "reset";
        info.broken_dir = broken.string();
        info.detail = std::move(check.detail);
        if (auto backup = first_sound_backup(list_backups(data_dir))) {
          if (auto copied = copy_file_durably(backup->path, library); !copied) return std::unexpected(copied.error());
          info.kind = "restored";
          info.backup_at = backup->mtime_ms;
        }
        repaired = std::move(info);
        break;
      }
    }
  }
  if (auto written = write_file_replacing(marker, "1"); !written) return std::unexpected(written.error());
  return repaired;
}

void remove_running_marker(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / ".running", ec);
}

std::expected<void, std::string> remove_mail_temp_dir(const fs::path& data_dir) {
  return remove_tree_no_follow(data_dir / "mail-b-tmp");
}

void remove_ocr_copies(const fs::path& data_dir) { (void)remove_tree_no_follow(data_dir / kOcrCopyFolder); }

std::expected<std::string, LocalizedText> diagnose_data_dir(const fs::path& data_dir) {
  const std::string shown = data_dir.string();
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) {
    return std::unexpected(new_keyed_text("msg.diag.noDataDir", "览匣数据目录不存在：" + shown,
                                          Json::object({{"path", shown}})));
  }
  fs::path canonical = fs::canonical(data_dir, ec);
  if (ec) {
    std::string e = error_text(ec);
    return std::unexpected(new_keyed_text("msg.diag.dataDirAccess", "不能访问览匣数据目录 " + shown + "：" + e,
                                          Json::object({{"path", shown}, {"e", e}})));
  }
  return canonical.string();
}

}  // namespace qv
