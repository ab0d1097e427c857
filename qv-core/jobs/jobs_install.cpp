/*
 * Stores the job subsystem's entry points as callables in the services record; nothing runs here,
 * the work starts only when a stored callable is invoked.
 */
#include "qv-core/jobs/jobs_install.h"

#include "qv-core/assembly/core_services.h"
#include "qv-core/jobs/steps.h"
#include "qv-core/jobs/task_list.h"

namespace qv {

void install_jobs(CoreServices& services) {
  // The by-value shared pointer gives the call its own share of the core, and the move hands it on
  // without another reference count.
  services.background.run_next_job = [](std::shared_ptr<CoreState> core) { run_next_job(std::move(core)); };
  services.background.run_keyword_writer = [](std::shared_ptr<CoreState> core) {
    run_keyword_writer(std::move(core));
  };
  services.background.monitor_source_availability = [](std::shared_ptr<CoreState> core) {
    monitor_source_availability(std::move(core));
  };
  services.snapshot.build_task_list = build_task_list;
}

}  // namespace qv
