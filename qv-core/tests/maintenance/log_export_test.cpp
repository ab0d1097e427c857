// The log export: argument checks, the exports folder rule, the file's exact
// lines in both languages, names taken in one millisecond, and — through the
// command — that a key set by the page never reaches an export.
#include "qv-core/maintenance/log_export.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qv-core/core/exports_dir.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/maintenance/maintenance_install.h"
#include "qv-core/tests/commands/commands_fixture.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;

// Runs export_logs on fixed entries with fixed timestamps, so that file names and contents can be
// compared byte for byte. The plain tests pass the data folder, arguments, entries, language flag
// and time directly, and cover refusals, written text, the exports folder and the name counter.
// The last test goes through the dispatcher instead, with the installed service and the core's own
// log, and searches the resulting file for a stored key. Files are read back in binary mode, so
// line ends are compared as written.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One entry per level in ascending time, so the filters all, warn and error keep 3, 2 and 1 of
// them. Only the second has a code, and the third holds quotes and a tab to exercise JSON
// escaping.
const std::vector<LogEntry> kEntries = {
    {1000, "info", "core", std::nullopt, "开始扫描"},
    {2000, "warn", "core", std::string("E_DB_CHECK"), "数据库检查失败：第 3 页坏了"},
    {3000, "error", "engine", std::nullopt, "engine \"stopped\"\tnow"},
};

TEST(LogExport, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  ScratchDir dir;
  // The refusals have an order: arguments that are not an object, then unknown fields, then the
  // level. The row with both a path and the level BAD reports the parameters, not the level.
  // Levels are case-sensitive, and an explicit null is refused although a missing level is
  // accepted further down.
  struct Case {
    const char* args;
    const char* key;
  } cases[] = {
      {R"([])", "err.logs.logExportMustBeObject"},
      {R"("all")", "err.logs.logExportMustBeObject"},
      {R"({"level":"all","path":"/tmp/x"})", "err.logs.invalidLogExportParameters"},
      {R"({"path":"/tmp/x","level":"BAD"})", "err.logs.invalidLogExportParameters"},
      {R"({"level":"ALL"})", "err.logs.invalidLogLevel"},
      {R"({"level":null})", "err.logs.invalidLogLevel"},
      {R"({"level":1})", "err.logs.invalidLogLevel"},
      {R"({"level":""})", "err.logs.invalidLogLevel"},
  };
  for (const auto& c : cases) {
    auto r = export_logs(dir.path(), J(c.args), kEntries, false, 5);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error().code, "E_BAD_REQUEST") << c.args;
    EXPECT_EQ(r.error().key.value_or(""), c.key) << c.args;
  }
  // One check after the loop is enough: had any refused call created the folder, it would still be
  // there.
  EXPECT_FALSE(fs::exists(dir.path() / "exports"));
}

TEST(LogExport, WritesTheFilteredEntriesUnderExactHeadersInBothLanguages) {
  ScratchDir dir;
  // The false asks for Chinese text, and the last argument is the time that goes into the file
  // name, followed by a three-digit counter starting at 000.
  auto zh = export_logs(dir.path(), J(R"({"level":"warn"})"), kEntries, false, 1700000000123);
  ASSERT_TRUE(zh.has_value()) << zh.error().msg;
  fs::path zh_file = dir.path() / "exports" / "览匣核心日志_1700000000123_000.txt";
  EXPECT_EQ(zh->path, zh_file.string());
  EXPECT_EQ(zh->count, 2u);
  EXPECT_EQ(zh->first_at, 2000);
  EXPECT_EQ(zh->last_at, 3000);
  // The whole file is compared. An entry without a code has no code field at all, Chinese text
  // stays unescaped, and the tab is written as a backslash and a t.
  EXPECT_EQ(read_all(zh_file),
            "# 览匣核心日志导出\n"
            "# 实际范围：本次运行内存中当前保留的核心日志；最多保留 300 条；不读取旧日志文件\n"
            "# 筛选：warn（警告和错误）\n"
            "# 实际记录：2 条\n"
            "# 时间范围（Unix 毫秒）：2000 至 3000\n"
            "# 以下每行是一条真实日志记录的 JSON。日志可能含文件路径、错误信息等内容。\n"
            R"({"at":2000,"level":"warn","src":"core","code":"E_DB_CHECK","msg":"数据库检查失败：第 3 页坏了"})" "\n"
            R"({"at":3000,"level":"error","src":"engine","msg":"engine \"stopped\"\tnow"})" "\n");

  // The same millisecond again: the next name, the first file untouched.
  auto en = export_logs(dir.path(), Json(nullptr), {}, true, 1700000000123);
  ASSERT_TRUE(en.has_value()) << en.error().msg;
  // The English name differs from the Chinese one, so it gets 000 even for the same millisecond.
  // The next Chinese export meets its own earlier file and moves on to 001.
  fs::path en_file = dir.path() / "exports" / (brand_name_en() + " core log_1700000000123_000.txt");
  EXPECT_EQ(en->path, en_file.string());
  // A null argument is accepted as the level all. With no entries there is no first time either,
  // which the header shows as none.
  EXPECT_EQ(en->count, 0u);
  EXPECT_FALSE(en->first_at.has_value());
  EXPECT_EQ(read_all(en_file),
            "# " + brand_name_en() + " core log export\n"
            "# Scope: core logs kept in memory for this run; at most 300 entries; old log files are not read\n"
            "# Filter: all (everything)\n"
            "# Entries: 0\n"
            "# Time range (Unix ms): none to none\n"
            "# Each line below is the JSON of one real log entry. Logs may contain file paths, error messages and "
            "similar details.\n");
  auto again = export_logs(dir.path(), J("{}"), kEntries, false, 1700000000123);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fs::path(again->path).filename().string(), "览匣核心日志_1700000000123_001.txt");
  EXPECT_EQ(again->count, 3u);
  auto errors_only = export_logs(dir.path(), J(R"({"level":"error"})"), kEntries, false, 7);
  ASSERT_TRUE(errors_only.has_value());
  EXPECT_EQ(errors_only->count, 1u);
  // With a single entry left, firstAt and lastAt are both 3000. The level in the answer is the
  // filter that was asked for.
  EXPECT_EQ(json_write(log_export_result_to_json_value(*errors_only)),
            R"({"count":1,"firstAt":3000,"lastAt":3000,"level":"error","path":")" + errors_only->path +
                R"(","scope":"本次运行内存中当前保留的核心日志；最多保留 300 条；不读取旧日志文件"})");
}

TEST(LogExport, ExportsFolderMustBeARealFolderAndNamesRunOut) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "elsewhere");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* key;
  } cases[] = {
      {"file", [](const fs::path& e) { std::ofstream(e) << "x"; }, "err.logs.exportDirNotFolder"},
      {"link to a folder", [&](const fs::path& e) { fs::create_directory_symlink(dir.path() / "elsewhere", e); },
       "err.logs.exportDirIsLink"},
      {"dangling link", [](const fs::path& e) { fs::create_symlink("/nonexistent/qv", e); }, "err.logs.exportDirIsLink"},
  };
  for (const auto& c : cases) {
    fs::path exports = dir.path() / "exports";
    // Clears what the previous case left. On a link this removes the link and not its target, and
    // on the first pass there is nothing to remove, which is not an error.
    fs::remove(exports);
    c.make(exports);
    auto r = export_logs(dir.path(), J("{}"), kEntries, false, 1);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code, "E_LOG_EXPORT") << c.what;
    EXPECT_EQ(r.error().key.value_or(""), c.key) << c.what;
    EXPECT_EQ(*r.error().args.find("path")->as_string(), exports.string());
  }
  // The link pointed here, so an empty folder shows that no export was written through it.
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  // Removes the dangling link of the last case, so that a real folder can be created under this
  // name below.
  fs::remove(dir.path() / "exports");
  // A data folder that is gone is not made again.
  auto gone = prepare_exports_dir(dir.path() / "missing");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().key.value_or(""), "err.logs.exportDirCreateFailed");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  // All thousand names of one millisecond taken.
  fs::create_directories(dir.path() / "exports");
  for (int i = 0; i < 1000; ++i) {
    char name[64];
    // The 42 must match the time passed to export_logs below, and %03d yields 000 to 999, which is
    // every name the export may try.
    std::snprintf(name, sizeof name, "览匣核心日志_42_%03d.txt", i);
    std::ofstream(dir.path() / "exports" / name) << "";
  }
  auto full = export_logs(dir.path(), J("{}"), kEntries, false, 42);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().key.value_or(""), "err.logs.exportFileNameExhausted");
  EXPECT_EQ(full.error().msg, "不能创建日志导出文件：已连续遇到 1000 个同名文件");
  // The count is passed as a JSON string, not as a number.
  EXPECT_EQ(json_write(*full.error().args.find("count")), R"("1000")");
}

class LogExportCommand : public CommandsTest {};

TEST_F(LogExportCommand, ExportHoldsTheLogButNoSecret) {
  CoreServices s = default_core_services();
  install_maintenance(s);
  // Only the export service is replaced; the llm commands below run on what the fixture set up.
  svc.export_logs = s.command.export_logs;
  const std::string key = "sk-very-secret-key-5566";
  ASSERT_TRUE(call("llm.set", R"({"provider":"deepseek","model":"chat"})").has_value());
  ASSERT_TRUE(call("llm.set_key", "{\"key\":\"" + key + "\"}").has_value());
  // Gives the export a known line to find. Without it, a file lacking the key could simply be a
  // file lacking the log.
  log_activity(*core, "warn", "core", "E_DB_CHECK", bilingual_text("检查失败", "check failed"));
  // Taken after the llm calls and the entry above, so it covers all that the export has to hold at
  // level all.
  size_t logged = logs().size();
  auto r = call("logs.export", R"({"level":"all"})");
  ASSERT_TRUE(r.has_value()) << json_write(r.error().to_json());
  EXPECT_EQ(r->find("count")->as_u64(), logged);
  std::string body = read_all(*r->find("path")->as_string());
  EXPECT_NE(body.find(R"("code":"E_DB_CHECK","msg":"检查失败")"), std::string::npos) << body;
  EXPECT_EQ(body.find(key), std::string::npos);
  // Looks for the last four characters of the key right before a closing quote, which would also
  // catch a shortened form such as one ending in 5566.
  EXPECT_EQ(body.find("5566\""), std::string::npos);
  EXPECT_EQ(logs().size(), logged);  // the export itself logs nothing
  // The command refuses a path chosen by the caller, just as the direct call does.
  EXPECT_EQ(text("logs.export", R"({"level":"all","path":"/etc"})").rfind("ERR ", 0), 0u);
}

}  // namespace
}  // namespace qv::testing
