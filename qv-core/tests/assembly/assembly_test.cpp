// The assembly: every core opened through it runs with the subsystems'
// members, not the defaults, and keeps a record of its own.
#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "qv-core/assembly/assembly.h"
#include "qv-core/tests/db/db_test_support.h"

namespace qv {
namespace {

using testing::ScratchDir;

// Whether two callables hold different targets (an installed member replaced
// the default's lambda).
template <class F>
bool replaced(const std::function<F>& installed, const std::function<F>& fallback) {
  // target_type() yields the type of the stored callable, and two lambda expressions never share a
  // closure type, so the default's lambda and an installed one compare unequal. An empty installed
  // function fails the first test and counts as not replaced. An empty fallback reports
  // typeid(void), so anything installed over it counts as replaced.
  return installed && installed.target_type() != fallback.target_type();
}

// Opens two cores through the assembly, then sets the first core's members against a fresh set of
// defaults, one table row per member. Installing another member calls for a row here, otherwise
// its loss would go unnoticed by this test.
TEST(Assembly, OpenedCoresRunTheInstalledMembers) {
  ScratchDir a;
  ScratchDir b;
  // The two cores use separate scratch folders, so neither open depends on what the other wrote.
  auto first = open_assembled_core(a.path());
  auto second = open_assembled_core(b.path());
  // These must be ASSERTs: the lines below dereference both results, which is undefined when an
  // expected holds an error.
  ASSERT_TRUE(first.has_value()) << first.error().msg;
  ASSERT_TRUE(second.has_value()) << second.error().msg;
  // Each core keeps its own record.
  ASSERT_TRUE((*first)->services);
  // Compares the two handles, not their contents: a record is made of std::function members, which
  // have no equality between themselves. Sharing one record between cores would let a change made
  // for one reach the other.
  EXPECT_NE((*first)->services, (*second)->services);

  // Read back through the opened core rather than from a new assembly, so the table shows what
  // this core really runs with.
  const CoreServices& got = core_services(**first);
  const CoreServices fallback = default_core_services();
  // The comparison is made while the array is being built, so a row carries just its label and the
  // outcome. The label is written by hand and must name the same member as the two arguments
  // beside it.
  struct Member {
    const char* name;
    bool replaced;
  } const members[] = {
      // The desktop.
      {"list_candidates", replaced(got.command.list_candidates, fallback.command.list_candidates)},
      {"list_removable_drives", replaced(got.command.list_removable_drives, fallback.command.list_removable_drives)},
      {"free_disk_gb", replaced(got.command.free_disk_gb, fallback.command.free_disk_gb)},
      {"open_file_default_app", replaced(got.command.open_file_default_app, fallback.command.open_file_default_app)},
      {"reveal_in_file_manager", replaced(got.command.reveal_in_file_manager, fallback.command.reveal_in_file_manager)},
      {"autostart_state", replaced(got.command.autostart_state, fallback.command.autostart_state)},
      {"detect_offline_kit", replaced(got.on_demand.detect_offline_kit, fallback.on_demand.detect_offline_kit)},
      // Sources and watching.
      {"add_source", replaced(got.command.add_source, fallback.command.add_source)},
      {"list_files", replaced(got.command.list_files, fallback.command.list_files)},
      {"classify_drop", replaced(got.command.classify_drop, fallback.command.classify_drop)},
      {"run_folder_watcher", replaced(got.background.run_folder_watcher, fallback.background.run_folder_watcher)},
      // Jobs.
      {"run_next_job", replaced(got.background.run_next_job, fallback.background.run_next_job)},
      {"build_task_list", replaced(got.snapshot.build_task_list, fallback.snapshot.build_task_list)},
      // The AI engine.
      {"check_engine", replaced(got.command.check_engine, fallback.command.check_engine)},
      {"engine_request", replaced(got.on_demand.engine_request, fallback.on_demand.engine_request)},
      {"search_by_meaning", replaced(got.command.search_by_meaning, fallback.command.search_by_meaning)},
      {"jobs.ocr_file", replaced(got.jobs.ocr_file, fallback.jobs.ocr_file)},
      // Smart folders and duplicates.
      {"find_duplicates", replaced(got.command.find_duplicates, fallback.command.find_duplicates)},
      {"jobs.match_file_to_smart_folders",
       replaced(got.jobs.match_file_to_smart_folders, fallback.jobs.match_file_to_smart_folders)},
      // Mail.
      {"dispatch_mail_command", replaced(got.command.dispatch_mail_command, fallback.command.dispatch_mail_command)},
      {"run_mail_scheduler", replaced(got.background.run_mail_scheduler, fallback.background.run_mail_scheduler)},
      {"dispatch_mail_index_command",
       replaced(got.command.dispatch_mail_index_command, fallback.command.dispatch_mail_index_command)},
      {"jobs.embed_pending_mail_targets",
       replaced(got.jobs.embed_pending_mail_targets, fallback.jobs.embed_pending_mail_targets)},
      {"recover_interrupted_copies",
       replaced(got.hooks.recover_interrupted_copies, fallback.hooks.recover_interrupted_copies)},
      {"dispatch_mail_copy_command",
       replaced(got.command.dispatch_mail_copy_command, fallback.command.dispatch_mail_copy_command)},
      {"run_mail_copy_job", replaced(got.on_demand.run_mail_copy_job, fallback.on_demand.run_mail_copy_job)},
      {"settle_unfinished_copy",
       replaced(got.on_demand.settle_unfinished_copy, fallback.on_demand.settle_unfinished_copy)},
      {"remove_copy_stage_dir", replaced(got.on_demand.remove_copy_stage_dir, fallback.on_demand.remove_copy_stage_dir)},
      {"release_active_copy", replaced(got.on_demand.release_active_copy, fallback.on_demand.release_active_copy)},
      // Maintenance.
      {"run_system_check", replaced(got.command.run_system_check, fallback.command.run_system_check)},
      {"export_logs", replaced(got.command.export_logs, fallback.command.export_logs)},
      // Retrieval and answers.
      {"answer_from_passages", replaced(got.command.answer_from_passages, fallback.command.answer_from_passages)},
      {"run_search", replaced(got.command.run_search, fallback.command.run_search)},
      {"pick_answer_passages", replaced(got.command.pick_answer_passages, fallback.command.pick_answer_passages)},
      {"prepare_tool_run", replaced(got.command.prepare_tool_run, fallback.command.prepare_tool_run)},
      {"summarize_file", replaced(got.command.summarize_file, fallback.command.summarize_file)},
      {"generate_report", replaced(got.command.generate_report, fallback.command.generate_report)},
      {"export_report", replaced(got.command.export_report, fallback.command.export_report)},
      {"test_llm_connection", replaced(got.on_demand.test_llm_connection, fallback.on_demand.test_llm_connection)},
  };
  // EXPECT rather than ASSERT, so a single run names all the members still at their defaults
  // instead of stopping at the first.
  for (const auto& m : members) EXPECT_TRUE(m.replaced) << m.name;

  // And they run: the free space of the data folder's file system is known.
  EXPECT_GT(got.command.free_disk_gb(a.path().string()), 0.0);
}

// The open runs the hooks of the record it is given and keeps that record.
TEST(Assembly, TheOpenRunsAndKeepsTheGivenHooks) {
  // Opens the same folder twice with one record: the first open finds no source, the second finds
  // the one inserted in between.
  ScratchDir dir;
  auto services = assemble_core_services();
  // Declared before either core because the hook below captures it by reference. Locals are
  // destroyed in reverse order, so both cores are gone before this vector is.
  std::vector<RescanReason> rescans;
  // The hook has to be set before open_core, since the start-up rescan happens during the open. It
  // notes the reason and returns success without scanning, so the made-up path '/docs' is never
  // read through it.
  services->hooks.rescan_all_sources = [&](CoreState&, RescanReason why) -> std::expected<void, ApiError> {
    rescans.push_back(why);
    return {};
  };
  // The start-up rescan runs only for a library that has sources.
  {
    // This core lives only inside the block, so it is closed before the same folder is opened
    // again. Its open adds nothing to rescans, as the library has no source yet.
    auto core = open_core(dir.path(), services);
    ASSERT_TRUE(core.has_value());
    // The temporary LibraryLock lives until the end of the full statement, so the insert runs
    // under the lock, which is released at the semicolon.
    testing::exec(LibraryLock(**core).db(),
                  "INSERT INTO source(id,workspace_id,label,path,created_by,created_at) "
                  "VALUES('s1','ws_personal','Docs','/docs','local_user',1)");
  }
  // Same folder and same record as before, but now the source row is there, so this open calls the
  // hook.
  auto core = open_core(dir.path(), services);
  ASSERT_TRUE(core.has_value());
  // Equality of the handles shows that the core holds the very record passed in, not a copy with
  // the same members.
  EXPECT_EQ((*core)->services, services);
  // One entry covers both opens: none from the empty library, one Startup from the second. A
  // rescan on the first open would make it two, and a skipped one would leave the vector empty.
  EXPECT_EQ(rescans, std::vector<RescanReason>{RescanReason::Startup});
}

}  // namespace
}  // namespace qv
