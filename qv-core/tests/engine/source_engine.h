// The engine program of the source tree, installed into a test core's data
// folder as the kit installs it: the runtime entry links to the system's
// Node.js, the OCR model files exist, the marker is written, and the core's
// file steps reach the real engine instead of a fixture's stand-ins.
#pragma once

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qv-core/assembly/core_services.h"
#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/tests/engine/listed_files.h"

namespace qv::testing {

// Whether scripts/bootstrap installed the engine's packages in the source tree.
inline bool source_engine_packages_present() {
  return std::filesystem::exists(std::filesystem::path(QV_SOURCE_DIR) / "engine" / "node_modules");
}

inline void install_source_engine(CoreState& core, JobServices& jobs) {
  namespace fs = std::filesystem;
  const fs::path source(QV_SOURCE_DIR);
  core.engine.get().program_dir = source;
  const EnginePaths paths = engine_paths(core.data_dir, source);
  fs::create_directories(paths.python_exe.parent_path());
  fs::create_symlink("/usr/bin/node", paths.python_exe);
  fs::create_directories(paths.models_dir / "ocr");
  for (const char* f : {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx"})
    std::ofstream(paths.models_dir / "ocr" / f).put('\n');
  // The stand-in models are the ones the start check trusts; the package is
  // the source tree's, checked against the list the program carries.
  core.engine.get().trusted_kit_manifest = list_of(paths.root, files_under(paths.root, "models/ocr"));
  ASSERT_TRUE(write_install_marker(paths.root).has_value());
  jobs.engine_installed = [](CoreState& c) { return engine_installed(c); };
  jobs.embed_file = [](CoreState& c, const std::string& id, const VectorCommitCheck& check) {
    return embed_file(c, id, check);
  };
}

}  // namespace qv::testing
