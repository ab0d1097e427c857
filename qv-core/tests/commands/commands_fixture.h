// A core on a scratch data folder for the command tests: a migrated library,
// the keyword index on the same file, the activity log, a notice sink that
// records every notice, an in-memory credential store, and services whose
// desktop-facing members record instead of starting programs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qv-core/tests/db/db_test_support.h"
#include "qv-base/json_read.h"
#include "qv-core/commands/dispatch.h"
#include "qv-core/core/log.h"
#include "qv-core/records/mail_records.h"
#include "qv-search/search_index.h"

namespace qv::testing {

inline Json J(std::string_view text) {
  auto v = json_value_from_str(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core = std::make_shared<CoreState>();
    core->data_dir = dir.path();
    LibraryLock(*core).db() = open_migrated(dir.db_path());
    auto idx = search::search_index_open(dir.db_path().string());
    ASSERT_TRUE(idx.has_value());
    core->keyword_index = std::move(idx->index);
    core->log.set_file(open_log_file(dir.path()));
    set_notice_sink(*core, [this](const NoticePayload& n) { notices.push_back(n); });
    svc = default_command_services();
    svc.credentials = [this](CoreState&) { return creds; };
    svc.open_file_default_app = [this](const std::string& path, const std::string& ext,
                                       uint32_t page) -> std::expected<bool, OpenFailure> {
      opened.push_back(path + "|" + ext + "|" + std::to_string(page));
      if (open_fails) return std::unexpected(OpenFailure{"no program", 31});
      return ext == "pdf";
    };
    svc.reveal_in_file_manager = [this](const std::string& path) -> std::expected<void, OpenFailure> {
      opened.push_back("reveal|" + path);
      return {};
    };
    svc.open_data_folder =
        [](const std::filesystem::path& d) -> std::expected<std::string, std::pair<std::string, LocalizedText>> {
      return d.string();
    };
    svc.autostart_state = [](const std::filesystem::path&) { return AutostartState{}; };
    svc.set_autostart = [](const std::filesystem::path&, bool on) -> std::expected<AutostartState, std::string> {
      AutostartState s;
      s.wanted = s.on = on;
      s.command = on ? "\"/bin/qv\" --autostart" : "";
      return s;
    };
  }

  CommandReply call(std::string_view cmd, std::string_view args = "{}") {
    return dispatch_command(core, svc, cmd, J(args));
  }
  // The reply value's JSON, or "ERR " and the error's JSON.
  std::string text(std::string_view cmd, std::string_view args = "{}") {
    auto r = call(cmd, args);
    return r ? json_write(*r) : "ERR " + json_write(r.error().to_json());
  }
  std::string notice_text(size_t i) const {
    return i < notices.size() ? notice_payload_to_json(notices[i]) : "<none>";
  }
  std::vector<LogEntry> logs() const { return core->log.entries(); }
  // The library connection, held for the statement it is passed into: work a
  // command leaves running in the background may be using it meanwhile.
  LockedDb db() { return LockedDb(*core); }

  ScratchDir dir;
  std::shared_ptr<CoreState> core;
  CommandServices svc;
  std::shared_ptr<MemoryCredentialStore> creds = std::make_shared<MemoryCredentialStore>();
  std::vector<NoticePayload> notices;
  std::vector<std::string> opened;
  bool open_fails = false;
};

}  // namespace qv::testing
