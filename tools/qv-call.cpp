// qv-call [--data DIR] CMD [ARGS_JSON]
//
// Opens the core on a data folder the way the program does (DIR, else
// QV_DATA_DIR, else the default folder), runs one command through the same door
// the shells use, and prints the answer: the value's JSON and exit 0, or the
// error's JSON and exit 1. Exit 2 for a usage error, a folder the running
// program holds, or a core that cannot be opened.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/command_target.h"
#include "qv-base/json_read.h"
#include "qv-core/platform/platform_instance.h"
#include "qv-core/platform/platform_paths.h"

namespace {

int usage() {
  std::fputs("usage: qv-call [--data DIR] CMD [ARGS_JSON]\n", stderr);
  return 2;
}

void print_line(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fputc('\n', f);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::filesystem::path data = qv::default_data_dir();
  if (const char* env = std::getenv("QV_DATA_DIR")) data = env;
  size_t i = 0;
  if (i < args.size() && args[i] == "--data") {
    if (i + 1 >= args.size()) return usage();
    data = args[i + 1];
    i += 2;
  }
  if (i >= args.size() || args.size() - i > 2) return usage();
  // As the program does: the engine runs in a folder of its own.
  if (data.is_relative()) {
    std::error_code ec;
    if (auto absolute = std::filesystem::absolute(data, ec); !ec) data = absolute.lexically_normal();
  }
  std::string cmd = args[i];
  qv::Json call_args = qv::Json::object();
  if (i + 1 < args.size()) {
    auto parsed = qv::json_value_from_str(args[i + 1]);
    if (!parsed) {
      print_line(stderr, "qv-call: ARGS_JSON: " + parsed.error().message);
      return 2;
    }
    call_args = std::move(*parsed);
  }
  // The program and this tool never work on one library at the same time.
  if (!qv::acquire_single_instance(data, false)) {
    print_line(stderr, "qv-call: the program is running on " + data.string());
    return 2;
  }
  auto target = qv::app::open_command_target(data);
  if (!target) {
    print_line(stderr, qv::json_write(target.error().to_json()));
    qv::stop_instance_listener();
    return 2;
  }
  auto answer = (*target)->call(cmd, call_args);
  (*target)->shutdown();
  qv::stop_instance_listener();
  if (answer) {
    print_line(stdout, qv::json_write(*answer));
    return 0;
  }
  print_line(stdout, qv::json_write(answer.error().to_json()));
  return 1;
}
