// File-system calls here are direct: it runs in a command-line mode before any window (--install-engine);
// the engine files it writes are the data folder's.
#include "qv-core/engine/folder_install.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "qv-base/json.h"
#include "qv-base/utf8.h"
#include "qv-core/core/private_files.h"
#include "qv-core/core/core.h"
#include "qv-core/core/texts.h"
#include "qv-core/engine/engine_paths.h"
#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/kits.h"
#include "qv-core/engine/unpack.h"
#include "qv-core/platform/platform_release.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// Output of the test run kept per stream; more is read and dropped so the
// runtime never blocks on a full pipe.
constexpr size_t kTestRunKeep = 1u << 20;

// The separator goes before each item but the first: "a" and "b" with "、" give "a、b", and an empty
// list gives an empty text.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

// Part seconds are cut off, so 59.9 s reads as 59. The steady clock does not move when the system
// time is changed.
uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

// The runtime is Node.js: the script loads ONNX Runtime from the engine package
// and opens a session on each recognition model, then prints "ok" and the
// runtime's version. Paths go in as JSON string literals, so no path can change
// the script.
std::string test_script(const EnginePaths& paths) {
  const std::string pkg = json_write(Json((paths.package_root / "package.json").string()));
  const std::string det = json_write(Json((paths.models_dir / "ocr" / "ch_PP-OCRv4_det_infer.onnx").string()));
  const std::string rec = json_write(Json((paths.models_dir / "ocr" / "ch_PP-OCRv4_rec_infer.onnx").string()));
  // createRequire looks the module up from the package's own package.json, not from the current
  // folder. The models open one after the other; if either fails, its message goes to stderr and
  // the exit code is 1, which install_engine_from_folder reads.
  return "const ort = require('node:module').createRequire(" + pkg + ")('onnxruntime-node');\n"
         "const open = (m) => ort.InferenceSession.create(m, { executionProviders: ['cpu'] });\n"
         "open(" + det + ").then(() => open(" + rec + ")).then(\n"
         "  () => console.log('ok', ort.env.versions.common),\n"
         "  (e) => { console.error(String(e && e.message || e)); process.exit(1); });\n";
}

// When started is false only start_error is filled. After a timeout exit_code stays -1, so
// timed_out has to be looked at first.
struct TestRun {
  bool started = false;
  std::string start_error;
  bool timed_out = false;
  int exit_code = -1;
  std::string out, err;
};

// Starts the script, collects both outputs until they end, then waits for the exit, all against
// one deadline. Every path after a successful start either sees the child exited or kills and
// reaps it.
TestRun run_test(const EnginePaths& paths, std::chrono::milliseconds limit) {
  TestRun r;
  PipedSpawnOptions o;
  o.argv = {paths.python_exe.string(), "-e", test_script(paths)};
  std::error_code ec;
  // The error_code form does not throw when the current folder cannot be read.
  o.cwd = fs::current_path(ec);
  o.env = scrub_child_env(current_environment());
  auto child = spawn_piped(o);
  if (!child) {
    r.start_error = std::generic_category().message(child.error());
    return r;
  }
  r.started = true;
  ::close(child->stdin_fd);
  // Both pipes are read at once: a runtime that fills one while the other is
  // waited on would never end.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A closed stream is marked -1: poll ignores negative descriptors, and the loop ends when both
  // are -1.
  int fds[2] = {child->stdout_fd, child->stderr_fd};
  std::string* sinks[2] = {&r.out, &r.err};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // Waits for what is left of the limit but at most 250 ms, which also keeps the value within an
    // int: 100 ms left waits 100, five minutes left waits 250.
    const int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 250)));
    // After an interrupted poll revents is still 0 for both, so the round reads nothing and the
    // deadline is looked at again.
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up must lead to a read as well: there may be data left in the pipe, and only a read
      // of 0 bytes shows the end.
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      // With 1,048,000 bytes kept, room is 576 of the 1,048,576 allowed; a read of 4096 then adds
      // 576 and drops the rest. Once full, room is 0 and reading goes on.
      const size_t room = kTestRunKeep - std::min(kTestRunKeep, sinks[i]->size());
      sinks[i]->append(buf, std::min(room, static_cast<size_t>(got)));
    }
  }
  // Closes what a timeout or a failed poll left open.
  for (int& fd : fds)
    if (fd >= 0) ::close(fd);
  std::lock_guard lk(child->process->mu);
  if (r.timed_out) {
    kill_and_reap_locked(*child->process);
    return r;
  }
  // Both streams ended: the process is ending; wait for it within the limit.
  while (!child_exited_locked(*child->process)) {
    // A process can close both outputs and keep running, so the deadline holds here too.
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      kill_and_reap_locked(*child->process);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int st = child->process->wait_status.value_or(-1);
  // The wait status is encoded, so the exit code has to be taken out of it. A runtime ended by a
  // signal, or one without a status, gives -1 and so fails the test.
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Used to pick the reason out of error output: "first\nError: x\r\n\n" gives "Error: x". Text with
// only blank lines gives an empty string.
std::string last_non_blank_line(const std::string& text) {
  std::string last;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line(text.data() + pos, (eol == std::string::npos ? text.size() : eol) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view t = trim_white_space(line);
    if (!t.empty()) last = std::string(t);
    if (eol == std::string::npos) break;
    pos = eol + 1;
  }
  return last;
}

ApiError test_run_error(const std::string& last) {
  return api_error("E_ENGINE", "err.ai.engineTestRunFailed",
                   fill_template("AI 引擎试运行没通过：{}。常见原因是缺 Node.js 或版本太旧，可在览匣“系统设置 → 运行环境”查看 AI 引擎运行环境后，再点“安装 AI 引擎”",
                                 {last}),
                   Json::object({{"last", Json(last)}}));
}

// A path that is missing or cannot be examined counts as no regular file; nothing is thrown.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

ApiError offline_missing_error(const std::vector<std::string>& names) {
  const std::string text = join(names, "、");
  return api_error("E_OFFLINE_MISSING", "err.ai.offlineComponentsIncomplete",
                   fill_template("U 盘离线组件不完整：缺少或损坏 {}。安装器不会联网下载；请打开览匣，在“系统设置 → 运行环境”点“安装 AI 引擎”。",
                                 {text}),
                   Json::object({{"names", Json(text)}}));
}

// The order matters: the kit is checked for completeness before any engine file is touched, then
// files are copied, unpacked and tried out. The install marker is written last, so a failure on
// the way leaves none from this run. A repeated call keeps the files that already verify.
Answer<void> install_engine_from_folder(const fs::path& data_dir, const fs::path& kit, bool english,
                                        const std::function<void(std::string)>& line,
                                        const FolderInstallSetup& setup) {
  const EnginePaths paths = engine_paths(data_dir, setup.program_dir);
  // Installed before the program's first start, the data folder is made here,
  // private from the start as the program makes it.
  std::error_code made_ec;
  // create_directories returns true only if it made a folder, so one that already existed keeps
  // its permissions.
  if (fs::create_directories(data_dir, made_ec)) tighten_data_folder_itself(data_dir);
  if (engine_files_present(paths)) {
    line(english ? "The AI Engine is already installed; no need to reinstall" : "AI 引擎已经装好，不用重装");
    return {};
  }
  auto items = engine_download_items(paths, setup.manifest);
  if (!items) return std::unexpected(items.error());
  const std::vector<std::string> kits{kit.string()};
  std::vector<std::string> missing;
  for (const auto& it : *items) {
    const std::string name = utf8_sanitize(it.dest.filename().string());
    // All missing names are gathered before returning, so the person learns of them in one
    // message.
    if (!name.empty() && !kit_file_available(it, kits)) missing.push_back(name);
  }
  if (!missing.empty()) return std::unexpected(offline_missing_error(missing));

  uint64_t total = 0;
  for (const auto& it : *items) total += it.bytes;
  const std::string count = std::to_string(items->size());
  const std::string count_en = count_phrase(static_cast<uint64_t>(items->size()), "file", "files");
  // Decimal megabytes, rounded down: 1,999,999 bytes show as 1.
  const std::string mb = std::to_string(total / 1000000);
  const auto start = std::chrono::steady_clock::now();
  line(english ? fill_template("Installing the AI Engine from {}: {}, {} MB in total", {kit.string(), count_en, mb})
               : fill_template("从 {} 安装 AI 引擎：{} 个文件，共 {} MB", {kit.string(), count, mb}));

  for (const auto& it : *items) {
    const fs::path marker = it.dest.string() + ".ok";
    // A file left by an earlier attempt is used again only after it verifies; a missing ".ok"
    // beside it is then made, empty.
    if (regular_file(it.dest) && verify_component_file(it, it.dest)) {
      if (!regular_file(marker)) std::ofstream(marker, std::ios::binary | std::ios::trunc);
      continue;
    }
    std::error_code ec;
    // A failed removal is passed over: the next call overwrites ec, so the test below is about the
    // folder alone.
    fs::remove(it.dest, ec);
    fs::create_directories(it.dest.parent_path(), ec);
    if (ec) return std::unexpected(io_error_to_api_error(ec));
    // The kit was complete a moment ago, but a stick can be pulled out or fail to read, so the
    // same error is given here with the one name.
    if (!copy_from_offline_kit(it, kits, it.dest.string() + ".part", [](uint64_t) {}))
      return std::unexpected(offline_missing_error({utf8_sanitize(it.dest.filename().string())}));
  }
  const std::string secs = std::to_string(whole_seconds_since(start));
  line(english ? fill_template("  Copied and verified ({}, all match the official ones; took {} s)", {count_en, secs})
               : fill_template("  复制并校验完成（{} 个文件全部与官方一致；用时 {} 秒）", {count, secs}));

  if (auto u = unpack_engine_components(paths, *items); !u) return u;
  line(english ? "  Unpacked" : "  解压完成");

  const TestRun run = run_test(paths, setup.test_run_limit);
  if (!run.started) return std::unexpected(python_start_error(run.start_error));
  if (run.timed_out) return std::unexpected(test_run_error("试运行超过 300 秒没有结束"));
  const std::string out(trim_white_space(utf8_sanitize(run.out)));
  // Both signs are needed: exit code 0 and an output that starts with "ok". Otherwise the last
  // line of error output is given as the reason.
  if (run.exit_code != 0 || !out.starts_with("ok"))
    return std::unexpected(test_run_error(last_non_blank_line(utf8_sanitize(run.err))));

  if (auto m = write_install_marker(paths.root); !m) return m;
  // The script prints "ok" and the version on one line; with the "ok" taken off and the blanks
  // trimmed, the version is left for the message.
  std::string_view version = out;
  while (version.starts_with("ok")) version.remove_prefix(2);
  const std::string v(trim_white_space(version));
  line(english ? fill_template("  Test run passed: the Node.js runtime, the compute component (onnxruntime {}) and the "
                               "OCR models all load",
                               {v})
               : fill_template("  试运行通过：Node.js 运行环境、计算组件（onnxruntime {}）和 OCR 模型都能正常加载", {v}));
  const std::string total_secs = std::to_string(whole_seconds_since(start));
  line(english ? fill_template("AI Engine installed; {} s in total", {total_secs})
               : fill_template("AI 引擎安装完成，共用时 {} 秒", {total_secs}));
  return {};
}

}  // namespace qv
