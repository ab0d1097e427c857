// File-system calls here are direct: it reads only the system's own files (os-release, /proc/self/exe, and
// the free room of the data folder).
#include "qv-core/platform/platform_env_probes.h"
#include "qv-core/platform/platform_confine.h"

#include <dlfcn.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <chrono>
#include <fstream>

#include "qv-base/clock.h"
#include "qv-core/core/helpers.h"
#include "qv-core/platform/platform_spawn.h"
#include "qv-parser/reader_process.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// A helper program that answers a version question within this time is
// present; one that hangs is treated as absent rather than holding the check.
constexpr std::chrono::milliseconds kVersionRunLimit{5000};
// Loading onnxruntime-node reads a large native library; a cold disk can take a while.
constexpr std::chrono::milliseconds kOnnxLoadLimit{20000};
constexpr size_t kVersionOutputCap = 256;

std::string unquote_os_release(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return v;
}

}  // namespace

OsProbe probe_os(const fs::path& os_release) {
  OsProbe out;
  std::ifstream in(os_release);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      out.pretty_name = unquote_os_release(line.substr(12));
      break;
    }
  }
  struct utsname u{};
  if (uname(&u) == 0) out.machine = u.machine;
  return out;
}

std::optional<std::string> probe_webkit_version() {
  // Never closed: unloading a GTK library from a running process is unsafe,
  // and the desktop window loads the same library anyway.
  void* lib = dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return std::nullopt;
  using VersionFn = unsigned (*)();
  auto major = reinterpret_cast<VersionFn>(dlsym(lib, "webkit_get_major_version"));
  auto minor = reinterpret_cast<VersionFn>(dlsym(lib, "webkit_get_minor_version"));
  auto micro = reinterpret_cast<VersionFn>(dlsym(lib, "webkit_get_micro_version"));
  if (!major || !minor || !micro) return std::nullopt;
  return std::to_string(major()) + "." + std::to_string(minor()) + "." + std::to_string(micro());
}

EngineRuntimeProbe probe_engine_runtime(const std::optional<fs::path>& engine_package) {
  EngineRuntimeProbe out;
  if (auto v = spawn_capture({"node", "--version"}, kVersionRunLimit, kVersionOutputCap)) {
    std::string t = *v;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    if (!t.empty() && (t.front() == 'v' || t.front() == 'V')) t.erase(0, 1);
    if (!t.empty()) out.node_version = t;
  }
  if (out.node_version && engine_package) {
    fs::path module = *engine_package / "node_modules" / "onnxruntime-node";
    // The module path is an argument of the script, never part of its text.
    auto r = spawn_and_wait({"node", "-e", "require(process.argv[1])", module.string()}, kOnnxLoadLimit);
    out.onnx_loads = r && *r == 0;
  }
  auto p = spawn_and_wait({"pdftoppm", "-v"}, kVersionRunLimit);
  out.pdftoppm = p && *p == 0;
  return out;
}

fs::path program_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

std::optional<uint64_t> probe_free_bytes(const fs::path& path) {
  std::error_code ec;
  fs::path p = path;
  while (!p.empty() && !fs::exists(p, ec)) {
    fs::path parent = p.parent_path();
    if (parent == p) return std::nullopt;
    p = parent;
  }
  if (p.empty()) return std::nullopt;
  struct statvfs st{};
  if (statvfs(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

std::optional<std::string> probe_reader_confinement(const fs::path& reader) {
  // Asked with the folders a reading reader hides, so "hidden" is as it will be.
  std::vector<std::string> argv = {reader.string(), "--confinement"};
  for (std::string& a : parser::reader_folder_arguments()) argv.push_back(std::move(a));
  auto out = spawn_capture(argv, kVersionRunLimit, kVersionOutputCap);
  if (!out) return std::nullopt;
  std::string line = *out;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

EnvProbes system_env_probes() {
  EnvProbes p;
  p.os = [] { return probe_os(); };
  p.webkit_version = probe_webkit_version;
  p.engine_runtime = probe_engine_runtime;
  p.program_folder = program_folder;
  p.free_bytes = probe_free_bytes;
  p.local_time = [] { return local_time_text(now_ms(), "%Y-%m-%d %H:%M:%S"); };
  p.reader_confinement = probe_reader_confinement;
  // A child confined as the engine is and ended at once: the layers this
  // kernel gives, whatever the engine's own folders.
  p.engine_confinement = [] { return confinement_tokens(probe_confinement({{"/usr"}, {"/dev/null"}, {}})); };
  return p;
}

}  // namespace qv
