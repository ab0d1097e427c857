// A core for the smart-folder tests: the command fixture's migrated library and
// keyword index, with this subsystem's services installed, plus one-line ways
// to add sources and files, index their text and read member rows back.
#pragma once

#include <map>
#include <string>

#include "qv-core/assembly/core_services.h"
#include "qv-core/smart/smart_install.h"
#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-search/indexing.h"

namespace qv::testing {

class SmartTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    CoreServices s = default_core_services();
    s.command = svc;
    install_smart(s);
    svc = s.command;
    services = s;
    add_source("s1");
  }

  void add_source(const std::string& id, const std::string& path = "") {
    exec(db(), "INSERT INTO source(id,workspace_id,label,path,status,created_by,created_at) "
               "VALUES(?1,'ws_personal',?1,?2,'ok','local_user',1)",
         {id, path.empty() ? "/data/" + id : path});
  }
  // A live file of source s1 (unless given), with its name indexed and, when
  // given, its text on page 1.
  void add_file(const std::string& id, const std::string& name, const std::string& text = "",
                const std::string& ext = "txt", int64_t mtime = 1, int64_t created_at = 1,
                const std::string& source = "s1", const std::string& path = "") {
    exec(db(), "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,created_at,updated_at) "
               "VALUES(?1,'ws_personal',?2,?3,?4,?5,10,?6,'keyword',?7,?7)",
         {id, source, path.empty() ? "/data/" + id : path, name, ext, mtime, created_at});
    search::DocumentInput doc{"ws_personal", id, name, {}};
    if (!text.empty()) doc.pages = {{text, 1}};
    ASSERT_TRUE(search::index_document(*core->keyword_index, doc).has_value());
  }
  void delete_file(const std::string& id) {
    exec(db(), "UPDATE file SET deleted_at=5 WHERE id=?1", {id});
  }
  // The new folder's id; fails the test when the create fails.
  std::string create(std::string_view name, std::string_view rule_json) {
    Json args = Json::object({{"name", std::string(name)}, {"rule", J(rule_json)}});
    auto r = dispatch_command(core, svc, "smart.create", args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : json_write(r.error().to_json()));
    if (!r) return "";
    const Json* id = r->find("id");
    return id && id->as_string() ? *id->as_string() : "";
  }
  // file id -> stored reason text
  std::map<std::string, std::string> members(const std::string& folder) {
    std::map<std::string, std::string> out;
    auto rows = db_query_list(db(), "SELECT file_id, why FROM smart_member WHERE folder_id=?1", {folder},
                              [](DbRow& r) { return std::pair(r.text(0), r.text(1)); });
    EXPECT_TRUE(rows.has_value());
    if (rows) {
      for (auto& [f, w] : *rows) out[f] = w;
    }
    return out;
  }
  // A member row no rule gives (its file does not exist): it survives only
  // updates that leave the folder's other rows alone.
  void plant_member(const std::string& folder) {
    exec(db(), "INSERT OR REPLACE INTO smart_member(workspace_id,folder_id,file_id,why,added_at) "
               "VALUES('ws_personal',?1,'planted','{}',1)",
         {folder});
  }
  std::string cmd(std::string_view name, const Json& args) {
    auto r = dispatch_command(core, svc, name, args);
    return r ? json_write(*r) : "ERR " + json_write(r.error().to_json());
  }

  CoreServices services;
};

}  // namespace qv::testing
