// Where the AI engine's files are and whether the engine counts as installed.
//
// The engine program (the package with `qv_engine/main.mjs`) ships beside the
// executable; everything an installation brings (the runtime entry
// `python/python.exe`, which on Linux is a link to the system's Node.js, and
// the models) lies under the data folder's `engine`. Nothing else builds these
// paths. Pure functions, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "qv-core/commands/command_services.h"

namespace qv {

struct CoreState;

// The name stored with every vector and in the install marker: the engine's
// weighted word vectors, never to be mixed with another model's.
inline constexpr const char* kEmbedModelName = "qv-lexplain-256";

struct EnginePaths {
  std::filesystem::path root;          // <data>/engine
  std::filesystem::path python_exe;    // root/python/python.exe
  std::filesystem::path package_root;  // holds qv_engine/main.mjs
  std::filesystem::path models_dir;    // root/models
  bool require_marker = true;
};

// The layout under `data_dir`, the package looked for beside `program_dir`
// (empty: the folder of the running executable).
EnginePaths engine_paths(const std::filesystem::path& data_dir, const std::filesystem::path& program_dir = {});
// The program folder the engine is found beside: the core's own when set
// (tests), else the folder of the running executable; empty when unknown.
std::filesystem::path engine_program_folder(CoreState& core);
// The installed test: runtime entry, package entry, the OCR models and (when
// required) the install marker all exist as files. Reads no content.
bool engine_files_present(const EnginePaths& paths);
// Checked before every start: the runtime entry is still the link the
// installation made to a program outside `data_dir`. The part that differs
// (the entry, or the file inside the data folder it leads to), or none.
std::optional<std::filesystem::path> runtime_entry_changed(const EnginePaths& paths,
                                                           const std::filesystem::path& data_dir);
// engine_files_present of the core's data folder (and the core's program folder).
bool engine_installed(CoreState& core);
// Creates `root` and writes installed.json: {"at":<unix ms>,"model":"<model>"};
// then everything in `root` is made private (qv-core/core/private_files.h).
Answer<void> write_install_marker(const std::filesystem::path& root);
// The error text of an engine whose files are present but whose marker is not.
std::string install_marker_missing_text();
ApiError io_error_to_api_error(const std::error_code& ec);

}  // namespace qv
