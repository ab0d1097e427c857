// What the benchmarks that drive the built program share: starting it on a
// data folder of its own, reading the address of its web shell, and asking it
// through that what a person would. Header-only and without the
// program's own libraries, so such a benchmark needs nothing but the program.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

extern char** environ;

namespace qv::bench {

// A started program and where its web shell answers.
struct ShellProgram {
  pid_t pid = 0;
  int port = 0;
  std::string token;
};

// Starts `program` on the data folder `data` with no window (QV_DATA_DIR and
// QV_WEB_SHELL=0 in place of any the environment holds), its error output
// dropped, and reads its output up to the line that names the web shell's
// address and token. The error says what failed; a program started whose
// line never came is left to the caller's exit.
inline std::expected<ShellProgram, std::string> start_shell_program(const std::string& program,
                                                                    const std::filesystem::path& data) {
  int out[2];
  if (::pipe(out) != 0) return std::unexpected("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("QV_DATA_DIR=", 0) == 0 || v.rfind("QV_WEB_SHELL=", 0) == 0) continue;
    env_text.push_back(v);
  }
  env_text.push_back("QV_DATA_DIR=" + data.string());
  env_text.push_back("QV_WEB_SHELL=0");
  std::vector<char*> env;
  for (auto& v : env_text) env.push_back(v.data());
  env.push_back(nullptr);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  ShellProgram started;
  const int spawned = posix_spawn(&started.pid, prog.c_str(), &fa, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::unexpected("starting " + program);
  }
  // The one line that names the shell's address and token.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("web shell: http://127.0.0.1:", 0) == 0) break;
    line.clear();
  }
  ::close(out[0]);
  const size_t token_at = line.find("#token=");
  if (token_at == std::string::npos) return std::unexpected("no web shell line");
  started.port = std::stoi(line.substr(line.find("127.0.0.1:") + 10));
  started.token = line.substr(token_at + 7);
  return started;
}

// Asks the started program one command (`args` a JSON object's text),
// waiting at most `read_timeout` for its answer; the answer's body, or nothing
// when the command failed or no answer came.
inline std::optional<std::string> shell_call(const ShellProgram& p, const std::string& cmd, const std::string& args,
                                             std::chrono::seconds read_timeout) {
  httplib::Client client("127.0.0.1", p.port);
  client.set_read_timeout(read_timeout);
  client.set_write_timeout(std::chrono::seconds(10));
  auto r = client.Post("/qv_call", {{"X-QV-Token", p.token}}, "{\"cmd\":\"" + cmd + "\",\"args\":" + args + "}",
                       "application/json");
  if (!r || r->status != 200 || r->body.find("\"ok\":true") == std::string::npos) return std::nullopt;
  return r->body;
}

}  // namespace qv::bench
