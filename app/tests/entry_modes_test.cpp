// The command-line modes of the real program: exit codes, texts and files.
#include <gtest/gtest.h>

#include "app/entry_modes.h"
#include "app/tests/program_runner.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;

// UTF-16LE file content back to UTF-8 (BMP only, as the reports are).
std::string from_utf16le(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    unsigned u = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

TEST(LangOption, OnlyATrailingPairIsTakenOff) {
  struct Case {
    std::vector<std::string> args;
    size_t left;
    bool english;
  };
  const Case cases[] = {
      {{"p", "--lang", "en"}, 1, true},
      {{"p", "--lang", "EN"}, 1, true},
      {{"p", "--lang", "en-US"}, 1, true},
      {{"p", "--lang", "english"}, 1, true},
      {{"p", "--lang", "e"}, 1, false},
      {{"p", "--lang", "zh-CN"}, 1, false},
      {{"p", "--lang", "fr"}, 1, false},
      {{"p", "--lang", "en", "--self-check"}, 4, false},  // not at the end: an ordinary argument
      {{"p", "--lang"}, 2, false},                        // no code after it: nothing taken off
      {{"p"}, 1, false},
  };
  for (const auto& c : cases) {
    auto r = strip_lang_option(c.args);
    EXPECT_EQ(r.args.size(), c.left) << c.args.back();
    EXPECT_EQ(r.english, c.english) << c.args.back();
  }
}

TEST(SameFile, ComparesTheProgramWithTheGivenFile) {
  Scratch s;
  auto env = isolated_env(s);
  std::string self = read_text(program_path());
  ASSERT_GT(self.size(), 1000u);
  std::string flipped = self;
  flipped[flipped.size() / 2] ^= 1;
  write_text(s / "copy", self);
  write_text(s / "flipped", flipped);
  write_text(s / "longer", self + "x");

  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"--same-file", program_path()}, 0},
      {{"--same-file", (s / "copy").string()}, 0},
      {{"--same-file", (s / "flipped").string()}, 1},
      {{"--same-file", (s / "longer").string()}, 1},
      // It comes before every other mode.
      {{"--self-check", "--same-file", (s / "flipped").string()}, 1},
      {{"--install-engine", "x", "--same-file", (s / "copy").string()}, 0},
  };
  for (const auto& c : cases) {
    auto r = run_program(c.args, env);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
}

TEST(SameFile, UnreadableFileExitsWithTwoAndSaysWhy) {
  Scratch s;
  auto env = isolated_env(s);
  for (auto args : {std::vector<std::string>{"--same-file"},
                    std::vector<std::string>{"--same-file", (s / "missing").string()}}) {
    auto r = run_program(args, env);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("读不了：", 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
}

TEST(InstallEngine, UsageErrorsExitWithTwoAndTheirLine) {
  Scratch s;
  auto env = isolated_env(s);
  fs::create_directories(s / "kit");
  write_text(s / "afile", "x");
  const std::string only = "离线安装参数不合法：只接受 --qv-engine-install <离线组件目录> [记录路径]\n";
  const std::string use = "离线安装参数不合法：请使用 --qv-engine-install <离线组件目录> [记录路径]\n";
  const std::string missing = "离线安装参数不合法：离线组件目录不存在\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--install-engine"}, only},
      {{"--qv-engine-install"}, only},
      {{"--install-engine", (s / "kit").string(), "log", "extra"}, only},
      {{"--self-check", "--install-engine", (s / "kit").string()}, use},
      {{"a", "b", "--qv-engine-install"}, use},
      {{"--install-engine", (s / "afile").string()}, missing},
      {{"--install-engine", (s / "nowhere").string()}, missing},
  };
  for (const auto& c : cases) {
    auto r = run_program(c.args, env);
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

TEST(InstallEngine, LangPairIsTakenOffBeforeCountingAndChoosesTheReportLanguage) {
  Scratch s;
  auto env = isolated_env(s);
  env["QV_DATA_DIR"] = (s / "custom").string();
  fs::create_directories(s / "kit");
  auto en = run_program({"--install-engine", (s / "kit").string(), (s / "log-en.txt").string(), "--lang", "en"}, env);
  EXPECT_EQ(en.code, 1);
  std::string bytes = read_text(s / "log-en.txt");
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(from_utf16le(bytes.substr(2)).rfind("[Not installed] ", 0), 0u);

  auto zh = run_program({"--qv-engine-install", (s / "kit").string(), (s / "log-zh.txt").string()}, env);
  EXPECT_EQ(zh.code, 1);
  EXPECT_EQ(from_utf16le(read_text(s / "log-zh.txt").substr(2)).rfind("[未装好] ", 0), 0u);
}

// The kit the build assembles beside the program installs the engine into the
// data folder the program runs with (QV_DATA_DIR here), with the real runtime's
// test run; the report is printed and kept as UTF-16LE. A second run finds it
// installed.
TEST(InstallEngine, TheBuildKitInstallsIntoTheDataFolderTheProgramRunsWith) {
  Scratch s;
  auto env = isolated_env(s);
  env["QV_DATA_DIR"] = (s / "custom").string();
  const fs::path kit = fs::path(program_path()).parent_path() / "engine-kit";
  auto r = run_program({"--install-engine", kit.string(), (s / "log.txt").string()}, env);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("从 " + kit.string() + " 安装 AI 引擎：4 个文件，共 ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n  解压完成\n  试运行通过：Node.js 运行环境、计算组件（onnxruntime "), std::string::npos) << r.out;
  const std::string log = from_utf16le(read_text(s / "log.txt").substr(2));
  EXPECT_NE(log.find("\r\n  解压完成\r\n"), std::string::npos) << log;
  const fs::path engine = s / "custom" / "engine";
  EXPECT_TRUE(fs::exists(engine / "installed.json"));
  EXPECT_TRUE(fs::exists(engine / "models" / "ocr" / "ch_PP-OCRv4_rec_infer.onnx"));
  EXPECT_FALSE(fs::exists(s / "data-home" / "com.quarvel.odsk" / "engine"));
  // Private from the start, as the rest of the data folder, not only after the
  // next start of the program.
  for (fs::recursive_directory_iterator it(engine), end; it != end; ++it) {
    if (it->is_symlink()) continue;
    EXPECT_EQ(it->status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << it->path();
  }

  auto again = run_program({"--install-engine", kit.string(), "--lang", "en"}, env);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "The AI Engine is already installed; no need to reinstall\n");
}

// An empty kit: nothing installed, and the log names what is missing.
TEST(InstallEngine, AnEmptyKitIsRefusedNamingTheMissingFiles) {
  Scratch s;
  auto env = isolated_env(s);
  fs::create_directories(s / "kit");
  auto r = run_program({"--install-engine", (s / "kit").string(), (s / "log.txt").string()}, env);
  EXPECT_EQ(r.code, 1);
  const std::string log = from_utf16le(read_text(s / "log.txt").substr(2));
  EXPECT_EQ(log.rfind("[未装好] U 盘离线组件不完整：缺少或损坏 ch_PP-OCRv4_det_infer.onnx、ch_PP-OCRv4_rec_infer.onnx、", 0), 0u)
      << log;
  EXPECT_FALSE(fs::exists(s / "data-home" / "com.quarvel.odsk" / "engine" / "installed.json"));
}

// Lines of the printed report that start with one of the tags.
int tagged_lines(const std::string& report, std::initializer_list<std::string_view> tags) {
  int n = 0;
  size_t pos = 0;
  while (pos < report.size()) {
    size_t eol = report.find("\r\n", pos);
    std::string_view line(report.data() + pos, (eol == std::string::npos ? report.size() : eol) - pos);
    for (auto t : tags) n += line.starts_with(t) ? 1 : 0;
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  return n;
}

TEST(SelfCheck, PrintsTheReportWritesItAsUtf16AndExitsWithTheProblemCount) {
  Scratch s;
  auto env = isolated_env(s);
  env["QV_DATA_DIR"] = (s / "custom").string();
  write_text(s / "report.txt", "old content that must be replaced entirely, not appended to");

  auto en = run_program({"--self-check", (s / "report.txt").string(), "--lang", "en-US"}, env);
  EXPECT_NE(en.out.find("Environment check report\r\n"), std::string::npos) << en.out;
  // Seven items, and the exit code counts exactly those that need attention.
  EXPECT_EQ(tagged_lines(en.out, {"[OK] ", "[Missing] ", "[Outdated] ", "[Note] ", "[Info] "}), 7) << en.out;
  int problems = tagged_lines(en.out, {"[Missing] ", "[Outdated] "});
  EXPECT_EQ(en.code, problems) << en.out;
  if (problems == 0) {
    EXPECT_NE(en.out.find("Result: all ready, you can start using it.\r\n"), std::string::npos);
  } else {
    EXPECT_NE(en.out.find("Result: items that need attention: " + std::to_string(problems) + "."), std::string::npos);
  }
  // The examined folder is the one the program runs with: QV_DATA_DIR here,
  // as for the engine installation.
  fs::path data = s / "custom";
  EXPECT_NE(en.out.find("[OK] Library folder: Writable (" + data.string() + ")\r\n"), std::string::npos) << en.out;
  std::string bytes = read_text(s / "report.txt");
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::string text = from_utf16le(bytes.substr(2));
  EXPECT_EQ(text + "\n", en.out);

  auto zh = run_program({"--autostart", "--self-check"}, env);  // self-check wins over --autostart
  EXPECT_EQ(zh.out.rfind("览匣 · 运行环境检查报告\r\n检查时间：", 0), 0u) << zh.out;
  EXPECT_EQ(zh.code, tagged_lines(zh.out, {"【缺少】", "【版本旧】"})) << zh.out;
  EXPECT_EQ(zh.code, problems);

  // A report path in a missing folder: still printed, same exit code.
  auto missing = run_program({"--self-check", (s / "no" / "such" / "r.txt").string(), "--lang", "zh"}, env);
  EXPECT_EQ(missing.code, problems);
  EXPECT_EQ(missing.out.rfind("览匣 · 运行环境检查报告", 0), 0u);
  EXPECT_FALSE(fs::exists(s / "data-home" / "com.quarvel.odsk"));
  EXPECT_FALSE(fs::exists(s / "no"));

  // Without QV_DATA_DIR the check makes the default data folder, private from
  // the start as the program makes it.
  env.erase("QV_DATA_DIR");
  auto plain = run_program({"--self-check"}, env);
  const fs::path home = s / "data-home" / "com.quarvel.odsk";
  ASSERT_TRUE(fs::is_directory(home)) << plain.out;
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::mask, fs::perms::owner_all);
}

// A data folder named relative to the folder the program starts in is the
// same folder for the engine, which runs in a folder of its own: the engine
// installed there passes its check and gives a document its vectors.
TEST(InstallEngine, ARelativeDataFolderHoldsAnEngineThatWorks) {
  Scratch s;
  // Started in the scratch folder, with the data folder named from there.
  const fs::path relative = "custom";
  auto env = isolated_env(s);
  env["QV_DATA_DIR"] = relative.string();
  const fs::path kit = fs::path(program_path()).parent_path() / "engine-kit";
  auto r = run_program({"--install-engine", kit.string()}, env, program_path(), s.root());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(fs::exists(s / "custom" / "engine" / "installed.json"));

  WebShellProgram p(s, relative, program_path(), s.root());
  ASSERT_TRUE(p.started()) << p.process().err();
  auto check = p.call("engine.check", Json::object(), std::chrono::seconds(600));
  EXPECT_TRUE(check) << check.error() << "\n"
                     << log_text(s / "custom") << "threads:\n"
                     << threads_of(p.process().pid()) << user_stacks_of(p.process().pid());
  write_text(s / "docs" / "otter.txt", "a note about river otters and their dens");
  ASSERT_TRUE(p.call("fs.add_folder", Json::object({{"path", Json((s / "docs").string())}})));
  LibraryFile lib(s / "custom");
  EXPECT_TRUE(wait_until([&] { return lib.one("SELECT state FROM file WHERE name='otter.txt'") == "semantic"; },
                         std::chrono::seconds(120)))
      << lib.one("SELECT group_concat(kind||' '||status||' '||ifnull(error,''),'; ') FROM job");
  lib.close();
  p.process().signal(SIGTERM);
  const auto code = p.process().wait(std::chrono::seconds(60));
  EXPECT_EQ(code, 0) << p.process().err() << (code ? "" : "threads:\n" + threads_of(p.process().pid()));
}

TEST(Autostart, LaunchWithTheWishSwitchedOffRemovesTheEntryAndOpensNothing) {
  Scratch s;
  auto env = isolated_env(s);
  fs::path entry = s / "config" / "autostart" / "com.quarvel.odsk.desktop";
  write_text(entry, "[Desktop Entry]\nType=Application\nExec=\"/old/quarvel\" --autostart\n");
  fs::path data = s / "data-home" / "com.quarvel.odsk";

  auto r = run_program({"--autostart"}, env);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_NE(log_text(data).find("开机自动启动：已在览匣里关闭，这次不打开窗口"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "library.db"));  // no core was opened
}

}  // namespace
}  // namespace qv::app
