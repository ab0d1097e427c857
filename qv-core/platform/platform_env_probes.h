// What the environment check asks of the machine: the system's name, the
// desktop web view library, the AI engine's system runtime, the program folder,
// free space and the local time. The check reads the machine only through an
// `EnvProbes` record, so tests hand it a record of fixed answers.
//
// `system_env_probes` answers from this Linux machine. Every probe turns its own
// failures into an empty answer and never throws; each may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qv {

// PRETTY_NAME of /etc/os-release (empty when unreadable) and the kernel's
// machine name (`uname -m`).
struct OsProbe {
  std::string pretty_name;
  std::string machine;
};

// The AI engine's system runtime: the Node.js version ("20.19.2", none when no
// `node` answers), whether it loaded onnxruntime-node (none when there was no
// engine package to load it from, or no node), and whether `pdftoppm` answers.
struct EngineRuntimeProbe {
  std::optional<std::string> node_version;
  std::optional<bool> onnx_loads;
  bool pdftoppm = false;
};

struct EnvProbes {
  std::function<OsProbe()> os;
  // "major.minor.micro" of the WebKitGTK 4.1 library that loads; none when it does not.
  std::function<std::optional<std::string>()> webkit_version;
  // The engine package folder (holding node_modules/onnxruntime-node) when one is installed.
  std::function<EngineRuntimeProbe(const std::optional<std::filesystem::path>& engine_package)> engine_runtime;
  // The folder of the running executable; empty when it cannot be read.
  std::function<std::filesystem::path()> program_folder;
  // Bytes free to this user on the volume of the path or its nearest existing
  // ancestor; none when that cannot be read (unknown is not the same as small).
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_bytes;
  // The local time as "%Y-%m-%d %H:%M:%S".
  std::function<std::string()> local_time;
  // The confinement the document reader program takes on this machine, as it
  // names it ("namespaces,hidden,no_new_privs,seccomp,landlock7", "none");
  // none when it does not answer. Unset: not asked.
  std::function<std::optional<std::string>(const std::filesystem::path& reader)> reader_confinement;
  // The confinement the AI engine takes on this machine, in the same words
  // ("namespaces,no_new_privs,seccomp,landlock7", "none"). Unset: not asked.
  std::function<std::string()> engine_confinement;
};

EnvProbes system_env_probes();

// The individual probes of `system_env_probes`, for callers that need one.
OsProbe probe_os(const std::filesystem::path& os_release = "/etc/os-release");
std::optional<std::string> probe_webkit_version();
EngineRuntimeProbe probe_engine_runtime(const std::optional<std::filesystem::path>& engine_package);
std::filesystem::path program_folder();
std::optional<uint64_t> probe_free_bytes(const std::filesystem::path& path);
std::optional<std::string> probe_reader_confinement(const std::filesystem::path& reader);

}  // namespace qv
