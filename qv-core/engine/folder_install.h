// Installing the AI engine from a kit folder without the window and without the
// network (the `--install-engine` option): the kit is checked to hold every
// component, the files are copied and verified into the engine folders,
// unpacked, proved by a test run of the installed runtime, and the install
// marker is written. Progress goes out as text lines through a callback. Runs on
// the caller's thread before any core exists; takes no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/commands/command_services.h"
#include "qv-core/engine/manifest.h"

namespace qv {

struct FolderInstallSetup {
  std::string_view manifest = kEngineKitManifest;
  // The folder the engine package is looked for beside; empty: the executable's.
  std::filesystem::path program_dir;
  // A test run still going after this is killed and fails the installation.
  std::chrono::milliseconds test_run_limit{300000};
};

// "E_OFFLINE_MISSING" naming the files (joined by "、") the kit lacks or holds damaged.
ApiError offline_missing_error(const std::vector<std::string>& names);
// The whole installation; the first error ends it and no line follows it.
Answer<void> install_engine_from_folder(const std::filesystem::path& data_dir, const std::filesystem::path& kit,
                                        bool english, const std::function<void(std::string)>& line,
                                        const FolderInstallSetup& setup = {});

}  // namespace qv
