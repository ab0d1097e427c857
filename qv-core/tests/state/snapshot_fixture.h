// A core on a scratch data folder for the snapshot, event and thread tests: the
// command fixture's core with desktop facts the test controls (free space,
// device identities, engine files) and small helpers that seed library rows.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "qv-core/tests/commands/commands_fixture.h"
#include "qv-core/state/snapshot.h"
#include "qv-core/core/texts.h"

namespace qv::testing {

// Runs snapshot builds on a scratch core whose outside facts are plain fields. SetUp installs
// callbacks in svc and parts that capture this and read the fields when called, so a test can
// change identities, engine_files, install or fault between two builds without installing anything
// again. The svc.build_snapshot hook goes through build() too, so commands and tests see the same
// result. The add_ helpers write rows directly with SQL and take times as plain numbers, which
// keeps orderings predictable.
class SnapshotTest : public CommandsTest {
 public:
  void SetUp() override {
    CommandsTest::SetUp();
    svc.free_disk_gb = [](const std::string&) { return 12.5; };
    // A path missing from identities yields nullopt, which differs from a device whose identity is
    // an empty string.
    svc.device_identity = [this](const std::string& path) -> std::optional<std::string> {
      auto it = identities.find(path);
      if (it == identities.end()) return std::nullopt;
      return it->second;
    };
    svc.engine_download_size_mb = [](CoreState&) { return uint32_t{1536}; };
    svc.engine_installed = [this](CoreState&) { return engine_files; };
    svc.credentials = [this](CoreState&) {
      ++credential_reads;
      return creds;
    };
    // This assignment replaces the whole set, so the overrides below have to follow it or they
    // would be lost.
    parts = default_snapshot_services();
    // Just one label is translated; any other, such as "Docs", gives nullopt.
    parts.source_label = [](const std::string& label, const std::string&, bool) -> std::optional<LocalizedText> {
      if (label == "我的笔记") return new_keyed_text("msg.source.notes", "我的笔记");
      return std::nullopt;
    };
    parts.engine_install_progress = [this](CoreState&) { return install; };
    parts.engine_fault = [this](CoreState&) { return fault; };
    svc.build_snapshot = [this](CoreState&) -> Answer<Json> {
      auto s = build();
      if (!s) return std::unexpected(s.error());
      return gui_snapshot_json(*s);
    };
  }

  // Refreshes at most once: if refresh() reports a change, the second build replaces the first
  // result, even an error.
  Answer<GuiSnapshot> build() {
    auto s = build_gui_snapshot(*core, svc, parts);
    // The availability monitor's turn stands here: what the build asked of
    // the drives is answered, and a build again reads the new answers.
    if (core->drive_answers.refresh()) s = build_gui_snapshot(*core, svc, parts);
    return s;
  }
  GuiSnapshot built() {
    auto s = build();
    EXPECT_TRUE(s.has_value()) << (s ? "" : json_write(s.error().to_json()));
    // EXPECT lets the test go on after a failure, so an empty snapshot is returned rather than
    // reading a value that is not there.
    return s ? *s : GuiSnapshot{};
  }

  // The counts are fixed at 7 discovered and 2 ignored for each source.
  void add_source(std::string_view id, std::string_view label, std::string_view path, std::string_view status = "ok",
                  int64_t created = 1, bool removable = false) {
    exec(db(),
         "INSERT INTO source(id,workspace_id,label,path,removable,status,discovered,ignored,created_by,created_at)"
         " VALUES(?1,'ws_personal',?2,?3,?4,?5,7,2,'local_user',?6)",
         {id, label, path, removable, status, created});
  }
  // The path is made from the source id, not from the source row's own path: source "s" and name
  // "a.txt" give "/lib/s/a.txt".
  void add_file(std::string_view id, std::string_view source, std::string_view name, std::string_view ext,
                int64_t size, int64_t mtime, std::string_view state = "keyword", int64_t retries = 0,
                std::optional<int64_t> deleted = std::nullopt) {
    exec(db(),
         "INSERT INTO file(id,workspace_id,source_id,path,name,ext,size,mtime,state,retries,created_at,updated_at,"
         "deleted_at) VALUES(?1,'ws_personal',?2,?3,?4,?5,?6,?7,?8,?9,1,1,?10)",
         {id, source, "/lib/" + std::string(source) + "/" + std::string(name), name, ext, size, mtime, state, retries,
          deleted});
  }
  // A value in deleted marks the location as deleted but leaves its row in the table.
  void add_location(std::string_view id, std::string_view kind, std::string_view target, std::string_view status,
                    int64_t created, std::optional<std::string> note = std::nullopt,
                    std::optional<int64_t> deleted = std::nullopt) {
    exec(db(),
         "INSERT INTO storage_location(id,workspace_id,kind,label,target,is_default,status,note,created_at,deleted_at)"
         " VALUES(?1,'ws_personal',?2,?3,?4,0,?5,?6,?7,?8)",
         {id, kind, "L-" + std::string(id), target, status, note, created, deleted});
  }
  // Without saved_at the column is null, as for a copy still uploading. No file or location row is
  // created here.
  void add_copy(std::string_view id, std::string_view file, std::string_view location, std::string_view status,
                std::optional<int64_t> saved_at = std::nullopt) {
    exec(db(),
         "INSERT INTO file_copy(id,workspace_id,file_id,location_id,status,progress,saved_at)"
         " VALUES(?1,'ws_personal',?2,?3,?4,0,?5)",
         {id, file, location, status, saved_at});
  }
  // The text is stored as given, so a string value needs its own JSON quotes.
  void set_setting(std::string_view key, std::string_view json) {
    exec(db(), "INSERT OR REPLACE INTO setting(workspace_id,key,value) VALUES('ws_personal',?1,?2)", {key, json});
  }

  SnapshotServices parts;
  std::map<std::string, std::string> identities;
  bool engine_files = false;
  EngineInstallProgress install;
  std::optional<LocalizedText> fault;
  int credential_reads = 0;
};

}  // namespace qv::testing
