// The engine installation job's body: the components brought into place (kits
// on drives first, then the download), unpacked, the install marker written and
// the fresh engine asked for a health report, with the stage and bytes shown as
// the installation's progress. Runs on one job-worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/engine/download.h"
#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/manifest.h"
#include "qv-core/platform/platform_drives.h"

namespace qv {

struct CoreState;

// What the installation installs from; the product passes the defaults.
struct EngineInstallSetup {
  std::string_view manifest = kEngineKitManifest;
  DownloadPolicy policy = product_download_policy();
  DriveRoots drives;
  std::chrono::milliseconds health_timeout{120000};
};

// The whole job: "E_CANCELLED" (a pause or the close) keeps every file for the
// next run; any other error removes installed.json, so a failed installation
// never counts as installed.
Answer<void> run_engine_install_job(CoreState& core, const EngineInstallSetup& setup = {});
// Fetch, unpack, marker, health: the first error ends it.
Answer<void> install_engine_components(CoreState& core, const std::vector<DownloadItem>& items, uint64_t total,
                                       const std::vector<std::string>& kits, const EnginePaths& paths,
                                       const EngineInstallSetup& setup);

}  // namespace qv
