// The maintenance commands through the dispatcher with the services the
// assembly installs: the environment check of this machine, the library check
// of the core's own library, and a repair this system cannot run.
#include <gtest/gtest.h>

#include "qv-core/assembly/core_services.h"
#include "qv-core/maintenance/maintenance_install.h"
#include "qv-core/tests/commands/commands_fixture.h"

namespace qv::testing {
namespace {

class MaintenanceCommands : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    CoreServices s = default_core_services();
    install_maintenance(s);
    svc.run_system_check = s.command.run_system_check;
    svc.repair_vcredist = s.command.repair_vcredist;
    svc.describe_vcredist_exit = s.command.describe_vcredist_exit;
    svc.check_library_db = s.command.check_library_db;
  }
};

TEST_F(MaintenanceCommands, EnvironmentCheckLibraryCheckAndRepair) {
  ASSERT_TRUE(call("settings.set_lang", R"({"lang":"en"})").has_value());
  auto check = call("env.check");
  ASSERT_TRUE(check.has_value());
  const JsonArray& items = *check->find("items")->as_array();
  std::vector<std::string> ids;
  uint64_t problems = 0;
  for (const auto& it : items) {
    ids.push_back(*it.find("id")->as_string());
    std::string status = *it.find("status")->as_string();
    problems += status == "missing" || status == "old";
    EXPECT_TRUE(it.find("fix")->is_null());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"os", "webview2", "vcredist", "pdfium", "datadir", "disk", "engine"}));
  EXPECT_EQ(check->find("problems")->as_u64(), problems);
  EXPECT_EQ(*items[4].find("found")->as_string(), "Writable (" + dir.path().string() + ")");

  auto db_check = call("diag.check");
  ASSERT_TRUE(db_check.has_value()) << json_write(db_check.error().to_json());
  EXPECT_EQ(json_write(*db_check), R"({"database":")" + (dir.path() / "library.db").string() + R"(","result":"ok"})");
  EXPECT_EQ(logs().back().msg, "Read-only database integrity check passed");

  // The VC++ repair has nothing to run on this system: the answer says so.
  EXPECT_EQ(text("env.fix", R"({"id":"vcredist"})"),
            R"(ERR {"code":"E_ENV_FIX","msg":"One-click repair does not apply here: the AI Engine runs on the system's Node.js. Install nodejs (20 or later) and poppler-utils with the system's package manager, then click Check again under Settings → System check."})");
}

}  // namespace
}  // namespace qv::testing
