/*
 * Checks a library database through a private read-only SQLite connection, and opens the data
 * folder through a callback. The check reads the schema, collects the table names, then runs
 * SQLite's quick check on one table at a time and stops at the first problem, returned as a
 * localized message with its arguments. Handles and statements are owned by unique_ptr types, so
 * an early return releases them. Error text has to be copied out before that happens, because
 * SQLite keeps it on the connection.
 */
#include "qv-core/maintenance/library_diagnosis.h"

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <vector>

#include "qv-base/utf8.h"
#include "qv-core/core/health.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

struct CloseDb {
  // The v2 close tolerates statements that are still open: the connection is then freed once the
  // last of them is finalized.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// Returns a copy, since SQLite may overwrite its own buffer on the next call made on this
// connection.
std::string errmsg(sqlite3* db) { return utf8_sanitize(sqlite3_errmsg(db)); }

LocalizedText msg(std::string_view key, std::string text, Json args) {
  return new_keyed_text(key, std::move(text), std::move(args));
}

// Reads column 0 of the current row, and only when it is stored as text; the type is tested first
// because sqlite3_column_text would convert a number or blob. The length comes from
// sqlite3_column_bytes, so embedded NULs are kept.
std::optional<std::string> column_text(sqlite3_stmt* st) {
  if (sqlite3_column_type(st, 0) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(st, 0);
  if (!p) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
}

// One table's quick check; nothing when it passes.
std::optional<LocalizedText> check_table(sqlite3* db, const std::string& name) {
  // The table-valued form takes the name as a bound value, so no name can
  // change the statement.
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM pragma_quick_check(?1)", -1, &raw, nullptr) != SQLITE_OK) {
    std::string e = errmsg(db);
    return msg("msg.diag.checkStart", "不能启动表“" + name + "”的 SQLite 完整性检查：" + e,
               Json::object({{"name", name}, {"e", e}}));
  }
  StmtHandle st(raw);
  // SQLITE_TRANSIENT makes SQLite take its own copy of the name.
  if (sqlite3_bind_text(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    std::string e = errmsg(db);
    return msg("msg.diag.checkRead", "不能读取表“" + name + "”的 SQLite 完整性检查结果：" + e,
               Json::object({{"name", name}, {"e", e}}));
  }
  std::vector<std::string> rows;
  for (;;) {
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    std::optional<std::string> row = rc == SQLITE_ROW ? column_text(raw) : std::nullopt;
    // Entered for a failed step as well as for a row that is not text; only the failed step has an
    // SQLite error to show.
    if (!row) {
      std::string e = rc == SQLITE_ROW ? std::string("结果不是文本") : errmsg(db);
      // The first step is where the check starts reading pages.
      if (rows.empty() && rc != SQLITE_ROW && rc != SQLITE_CORRUPT && rc != SQLITE_NOTADB) {
        return msg("msg.diag.checkRead", "不能读取表“" + name + "”的 SQLite 完整性检查结果：" + e,
                   Json::object({{"name", name}, {"e", e}}));
      }
      return msg("msg.diag.checkInvalid", "表“" + name + "”的 SQLite 完整性检查返回无效结果：" + e,
                 Json::object({{"name", name}, {"e", e}}));
    }
    rows.push_back(std::move(*row));
  }
  // A healthy table gives the single row "ok". Finishing with no rows at all is not a pass: it
  // falls through to checkFailed with an empty detail.
  if (!rows.empty() && rows.front() == "ok") return std::nullopt;
  std::string detail;
  // Rows "a" and "b" become "a; b".
  for (size_t i = 0; i < rows.size(); ++i) detail += (i ? "; " : "") + rows[i];
  return msg("msg.diag.checkFailed", "SQLite 完整性检查未通过（表“" + name + "”）：" + detail,
             Json::object({{"name", name}, {"detail", detail}}));
}

}  // namespace

std::expected<DbCheckResult, LocalizedText> check_library_db(const fs::path& data_dir) {
  const fs::path file = data_dir / "library.db";
  const std::string shown = utf8_sanitize(file.string());
  sqlite3* raw = nullptr;
  // Read-only and without create: a missing library stays missing.
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before rc is tested, because SQLite usually hands back a handle even when opening
  // fails, and that handle must be closed too.
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    // The handle is null only when SQLite could not allocate it; the text then has to come from
    // the code alone.
    std::string e = raw ? errmsg(raw) : std::string(sqlite3_errstr(rc));
    return std::unexpected(msg("msg.diag.openReadOnly", "不能以只读方式打开 " + shown + "：" + e,
                               Json::object({{"path", shown}, {"e", e}})));
  }
  sqlite3_busy_timeout(raw, kDiagBusyTimeoutMs);

  auto catalogue_error = [&](std::string_view key, std::string_view zh) {
    std::string e = errmsg(raw);
    return msg(key, std::string(zh) + e, Json::object({{"e", e}}));
  };
  {
    sqlite3_stmt* s = nullptr;
    // Opening does not read the file yet. Preparing this query loads the schema, so a file that is
    // not a database is reported here as an unreadable catalogue.
    if (sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM sqlite_master", -1, &s, nullptr) != SQLITE_OK)
      return std::unexpected(catalogue_error("msg.diag.readCatalog", "不能读取数据库目录："));
    StmtHandle st(s);
    if (sqlite3_step(s) != SQLITE_ROW)
      return std::unexpected(catalogue_error("msg.diag.readCatalog", "不能读取数据库目录："));
  }
  std::vector<std::string> tables;
  {
    sqlite3_stmt* s = nullptr;
    // Virtual tables are left out by their CREATE text. A row whose sql is NULL is left out too,
    // since NULL NOT LIKE yields NULL.
    if (sqlite3_prepare_v2(raw, "SELECT name FROM sqlite_master WHERE type='table' AND sql NOT LIKE '%VIRTUAL TABLE%'",
                           -1, &s, nullptr) != SQLITE_OK)
      return std::unexpected(catalogue_error("msg.diag.readTables", "不能读取数据库表目录："));
    StmtHandle st(s);
    for (;;) {
      int step = sqlite3_step(s);
      if (step == SQLITE_DONE) break;
      std::optional<std::string> name = step == SQLITE_ROW ? column_text(s) : std::nullopt;
      if (!name) {
        // A step that fails before any name was read means the list itself is unreadable; a later
        // failure, or a name that is not text, is reported as an invalid entry.
        if (tables.empty() && step != SQLITE_ROW)
          return std::unexpected(catalogue_error("msg.diag.readTables", "不能读取数据库表目录："));
        std::string e = step == SQLITE_ROW ? std::string("表名不是文本") : errmsg(raw);
        return std::unexpected(msg("msg.diag.badTableName", "数据库表目录包含无效名称：" + e, Json::object({{"e", e}})));
      }
      tables.push_back(std::move(*name));
    }
  }
  // The names were gathered first, so the catalogue statement is already finalized when the checks
  // run. With no tables the loop does nothing and the result is "ok".
  for (const auto& name : tables) {
    if (auto problem = check_table(raw, name)) return std::unexpected(std::move(*problem));
  }
  return DbCheckResult{shown, "ok"};
}

std::expected<std::string, std::pair<std::string, LocalizedText>> open_data_folder(const fs::path& data_dir,
                                                                                  const FolderOpener& opener) {
  auto folder = diagnose_data_dir(data_dir);
  if (!folder) return std::unexpected(std::pair(std::string(), folder.error()));
  // The log and the page both show the opener's message, not its raw code.
  if (auto r = opener(*folder); !r) return std::unexpected(std::pair(std::string(), open_error_text(r.error().code)));
  return *folder;
}

}  // namespace qv
