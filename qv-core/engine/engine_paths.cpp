// File-system calls here are direct: it touches only the data folder (the library's own files).
#include "qv-core/engine/engine_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "qv-base/clock.h"
#include "qv-base/json.h"
#include "qv-core/core/core.h"
#include "qv-core/core/private_files.h"
#include "qv-core/engine/engine_state.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The program's own folder, read once: its file does not move while it runs,
// and the snapshot asks for it several times a build.
fs::path own_program_dir() {
  static const fs::path dir = [] {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !self.has_parent_path()) return fs::path{};
    return self.parent_path();
  }();
  return dir;
}

fs::path package_entry(const fs::path& package_root) { return package_root / "qv_engine" / "main.mjs"; }

}  // namespace

fs::path engine_program_folder(CoreState& core) {
  const fs::path set = core.engine.get().program_dir;
  return set.empty() ? own_program_dir() : set;
}

EnginePaths engine_paths(const fs::path& data_dir, const fs::path& program_dir) {
  EnginePaths p;
  p.root = data_dir / "engine";
  p.python_exe = p.root / "python" / "python.exe";
  p.models_dir = p.root / "models";
  const fs::path prog = program_dir.empty() ? own_program_dir() : program_dir;
  const fs::path candidates[] = {prog / "engine", prog / "resources" / "engine", prog / ".." / "engine"};
  p.package_root = candidates[0];
  for (const fs::path& c : candidates) {
    if (is_file(package_entry(c))) {
      p.package_root = c;
      break;
    }
  }
  p.require_marker = true;
  return p;
}

bool engine_files_present(const EnginePaths& p) {
  // The OCR models stand where the embedding model's files would: the hashed
  // vectors need no model file, recognition does.
  return is_file(p.python_exe) && is_file(package_entry(p.package_root)) &&
         is_file(p.models_dir / "ocr" / "ch_PP-OCRv4_det_infer.onnx") &&
         is_file(p.models_dir / "ocr" / "ch_PP-OCRv4_rec_infer.onnx") &&
         (!p.require_marker || is_file(p.root / "installed.json"));
}

// What is about to run is what the installation put there: the runtime entry
// is the link it made to a program outside the data folder, never a file or a
// link into the data folder, which anything that once wrote there could have
// left to run at every start. Checked before every start; the first part that
// differs, or none.
std::optional<fs::path> runtime_entry_changed(const EnginePaths& paths, const fs::path& data_dir) {
  struct stat st{};
  if (::lstat(paths.python_exe.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return paths.python_exe;
  std::error_code ec;
  fs::path target = fs::read_symlink(paths.python_exe, ec);
  if (ec) return paths.python_exe;
  if (target.is_relative()) target = paths.python_exe.parent_path() / target;
  const fs::path real = fs::weakly_canonical(target, ec);
  const fs::path data = fs::weakly_canonical(data_dir, ec);
  if (ec) return paths.python_exe;
  const auto [d, r] = std::mismatch(data.begin(), data.end(), real.begin(), real.end());
  if (d == data.end()) return real;  // inside the data folder
  return std::nullopt;
}

bool engine_installed(CoreState& core) {
  // Without its runtime entry no engine is installed, whatever else is there:
  // asked first, so a library without the engine, which the snapshot asks
  // about at every build, costs one look rather than a search for the package.
  if (!is_file(core.data_dir / "engine" / "python" / "python.exe")) return false;
  return engine_files_present(engine_paths(core.data_dir, core.engine.get().program_dir));
}

ApiError io_error_to_api_error(const std::error_code& ec) { return api_error_no_key("E_IO", ec.message()); }

Answer<void> write_install_marker(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(io_error_to_api_error(ec));
  JsonText t;
  t.begin_object().field("at", Json(now_ms())).field("model", Json(kEmbedModelName)).end_object();
  std::ofstream f(root / "installed.json", std::ios::binary | std::ios::trunc);
  if (f) f << t.str();
  if (f) f.flush();
  if (!f) return std::unexpected(io_error_to_api_error(std::error_code(errno ? errno : EIO, std::generic_category())));
  f.close();
  // The installation's last step: what it made through helpers that keep the
  // usual permissions (folders, markers, unpacked files) is the owner's alone
  // now, as the rest of the data folder, not only after the next start.
  tighten_data_folder(root);
  return {};
}

std::string install_marker_missing_text() { return "AI 引擎安装标记缺失。请点击“重新安装”修复。"; }

}  // namespace qv
