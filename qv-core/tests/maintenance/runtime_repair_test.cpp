// The one-click runtime repair with made-up program and system folders and a
// recording process runner: what is started, how the verifier's answer is read,
// and the result texts of the installer's exit codes.
#include "qv-core/maintenance/runtime_repair.h"

#include <gtest/gtest.h>

#include <fstream>

#include "qv-core/maintenance/vcredist_verifier_script.h"
#include "qv-core/tests/db/db_test_support.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;

// The platform callbacks capture this and read the fields when they are called, so a test may
// change answer, start_error, system or platform after SetUp and the next repair sees it. Members
// are public because the case tables change them through a RuntimeRepairTest reference.
class RuntimeRepairTest : public ::testing::Test {
 public:
  void SetUp() override {
    program = dir.path() / "prog";
    system = dir.path() / "sys";
    fs::create_directories(program);
    fs::create_directories(system / "WindowsPowerShell" / "v1.0");
    // An empty shell of a file is enough here, because the fake runner starts no process. The
    // repair does look for this path: removing the folder tree yields the "not available" text in
    // the failure test.
    std::ofstream(system / "WindowsPowerShell" / "v1.0" / "powershell.exe") << "MZ";
    platform.program_folder = [this] { return program; };
    platform.system_folder = [this] { return std::optional<fs::path>(system); };
    platform.run = [this](const std::vector<std::string>& argv) -> std::expected<ProcessOutput, std::string> {
      // The call is recorded before start_error is looked at, so a start that fails still leaves
      // an entry in runs.
      runs.push_back(argv);
      if (start_error) return std::unexpected(*start_error);
      return answer;
    };
  }
  fs::path ship_installer(const fs::path& sub) {
    fs::create_directories(program / sub);
    fs::path p = program / sub / "vc_redist.x64.exe";
    std::ofstream(p) << "MZ";
    return p;
  }
  ScratchDir dir;
  fs::path program, system;
  RepairPlatform platform;
  std::vector<std::vector<std::string>> runs;
  ProcessOutput answer;
  std::optional<std::string> start_error;
};

TEST_F(RuntimeRepairTest, RefusesUnknownItemsAndMissingInstallersWithoutStartingAnything) {
  // Ids are compared exactly: the empty id is refused, and so is the right word in capitals.
  for (const char* id : {"webview2", "", "VCREDIST"}) {
    auto r = repair_vcredist(id, false, platform);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string("不认识的修复项：") + id);
  }
  auto en = repair_vcredist("webview2", true, platform);
  EXPECT_EQ(en.error(), "Unknown repair item: webview2");
  // This id is known, so the repair goes on to look for the installer. No test step has shipped
  // one, and it stops there.
  auto none = repair_vcredist("vcredist", true, platform);
  EXPECT_EQ(none.error(),
            "The VC++ installer that comes with setup was not found. Download it from "
            "https://aka.ms/vs/17/release/vc_redist.x64.exe.");
  EXPECT_TRUE(runs.empty());
  // This machine has no Windows system folder: the repair does not apply here.
  auto real = repair_vcredist("vcredist", false, system_repair_platform());
  EXPECT_EQ(real.error(), "一键修复在这里不适用：AI 引擎用的是系统的 Node.js。请用系统的软件包管理器安装 nodejs"
                          "（20 及以上）和 poppler-utils，再到“系统设置 → 运行环境”点“重新检查”。");
}

TEST_F(RuntimeRepairTest, StartsWindowsPowerShellWithTheVerifierAndQuotedInstallerPath) {
  // The first folder wins when both hold an installer.
  ship_installer(fs::path("resources") / "redist");
  // The redist copy is made second and still wins, so the choice comes from the search order and
  // not from which file was there first.
  fs::path installer = ship_installer("redist");
  EXPECT_EQ(find_vcredist_installer(program), installer);
  answer = {3010, "", ""};
  auto r = repair_vcredist("vcredist", false, platform);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->ok);
  EXPECT_TRUE(r->reboot);
  EXPECT_EQ(r->code, 3010);
  ASSERT_EQ(runs.size(), 1u);
  const auto& argv = runs[0];
  // One program path, six switches and one command text make 1 + 6 + 1 = 8 arguments, which is why
  // the slice below runs from begin + 1 to end - 1.
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(argv[0], (system / "WindowsPowerShell" / "v1.0" / "powershell.exe").string());
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end() - 1),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-Command"}));
  std::string script(vcredist_verifier_script());
  // The script is wrapped in a script block called with &, so that -Path, -ExpectedSha256 and the
  // rest bind to its parameters although the whole thing travels as a single -Command text.
  EXPECT_EQ(argv[7], "& {\n" + script + "\n} -Path '" + installer.string() + "' -ExpectedSha256 '" +
                         std::string(kVcredistSha256) + "' -Run -Elevate -Arguments '/install /quiet /norestart'");
  // The search covers the embedded script as well as the arguments after it, so neither may
  // contain this text.
  EXPECT_EQ(argv[7].find("-Lang"), std::string::npos);
}

TEST_F(RuntimeRepairTest, QuoteCharactersThatCloseAPowerShellStringAreDoubled) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\it's\\vc.exe", "C:\\it''s\\vc.exe"},
      {"\u2018a\u2019b\u201Ac\u201Bd", "\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201Bd"},
      {"\u201Cdouble\u201D ok", "\u201Cdouble\u201D ok"},  // double quotes do not close a single-quoted text
      {"plain", "plain"},
  };
  // PowerShell also accepts the typographic marks U+2018 to U+201B as single quotes, so each is
  // doubled by repeating itself: it's becomes it''s, and a U+2019 becomes two U+2019.
  for (const auto& c : cases) EXPECT_EQ(powershell_single_quoted(c.in), c.out) << c.in;
  // A path with a closing quote cannot break out of the -Path argument.
  fs::path odd = program / "redist" / "x'; Remove-Item C:\\ -Recurse; '";
  fs::create_directories(odd);
  // Only the folder exists, not the installer file. The verifier call still returns a value, so
  // looking for the file is left to find_vcredist_installer and the script.
  auto code = run_vcredist_verifier(odd / "vc_redist.x64.exe", false, platform);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(runs.back()[7].find("-Path '" + powershell_single_quoted((odd / "vc_redist.x64.exe").string()) + "'"),
            std::string::npos);
  EXPECT_EQ(runs.back()[7].find("x'; Remove"), std::string::npos);
}

TEST_F(RuntimeRepairTest, VerifierFailuresAndPlatformGapsBecomeTexts) {
  fs::path installer = ship_installer("redist");
  struct Case {
    const char* what;
    std::function<void(RuntimeRepairTest&)> set;
    const char* zh;
  };
  // The cases run in order on one fixture and their changes add up. start_error is still set when
  // PowerShell and then the system folder disappear, so getting the later texts shows that both
  // are checked before a process is started.
  const Case cases[] = {
      {"check failed", [](RuntimeRepairTest& t) { t.answer = {1, "", "VC++ 安装资源认证失败：SHA-256 与受信任清单不匹配。"}; },
       "VC++ 安装资源没有通过 SHA-256、Microsoft 签名或证书链认证；未发起安装或 UAC。"},
      {"cannot start", [](RuntimeRepairTest& t) { t.start_error = "权限不够"; }, "无法启动受控 VC++ 认证器：权限不够"},
      {"no PowerShell", [](RuntimeRepairTest& t) { fs::remove_all(t.system / "WindowsPowerShell"); },
       "Windows PowerShell 不可用，已停止 VC++ 修复。"},
      {"no system folder", [](RuntimeRepairTest& t) { t.platform.system_folder = [] { return std::optional<fs::path>{}; }; },
       "一键修复在这里不适用：AI 引擎用的是系统的 Node.js。请用系统的软件包管理器安装 nodejs"
       "（20 及以上）和 poppler-utils，再到“系统设置 → 运行环境”点“重新检查”。"},
  };
  for (const auto& c : cases) {
    c.set(*this);
    auto r = repair_vcredist("vcredist", false, platform);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.zh) << c.what;
  }
  // A PowerShell that refuses the command without the failure line: not installed, code 1.
  start_error.reset();
  // Running SetUp again restores the PowerShell file and the callbacks that the cases above
  // replaced. The shipped installer is still in the program folder.
  SetUp();
  // The exit code is 1, as in the "check failed" case, but the text lacks the fixed beginning of a
  // failed check. The outcome is therefore a result with ok false and not an error.
  answer = {1, "", "The term '&' is not recognized"};
  auto refused = repair_vcredist("vcredist", true, platform);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->code, 1);
  // A path that is not valid text is not handed over.
  auto bad = run_vcredist_verifier(program / "redist" / "\xFF\xFE.exe", true, platform);
  EXPECT_EQ(bad.error(), "The VC++ installer path could not be converted safely. Repair stopped.");
  // These three bytes are valid UTF-8 for U+FFFD, the replacement character. A path holding it has
  // probably lost its real name in a conversion, so it is refused like invalid bytes.
  EXPECT_EQ(run_vcredist_verifier(program / "\xEF\xBF\xBD.exe", false, platform).error(),
            "VC++ 安装程序路径无法安全转换，已停止修复。");
}

TEST(RuntimeRepairExit, ExitCodesMapToResults) {
  struct Case {
    // Wide and signed, because the table also holds a negative code: -2147023673 is 0x800704C7
    // read as a signed 32-bit number, the HRESULT form of 1223, and gets the same text as 1223.
    int64_t code;
    bool ok, reboot;
    const char* en;
  } cases[] = {
      {0, true, false, "The VC++ runtime is installed."},
      {1638, true, false, "A newer version of the VC++ runtime is already installed. Nothing to do."},
      {1641, true, true, "The VC++ runtime is installed. Restart the computer to finish."},
      {3010, true, true, "The VC++ runtime is installed. Restart the computer to finish."},
      {1223, false, false,
       "You clicked No in the Windows permission prompt, so nothing was installed. Click Fix again when you are ready."},
      {1602, false, false,
       "You clicked No in the Windows permission prompt, so nothing was installed. Click Fix again when you are ready."},
      {-2147023673, false, false,
       "You clicked No in the Windows permission prompt, so nothing was installed. Click Fix again when you are ready."},
      {1603, false, false,
       "The VC++ runtime was not installed (code 1603). Restart the computer and try again. If it still fails, "
       "download it from https://aka.ms/vs/17/release/vc_redist.x64.exe."},
  };
  // The original code is kept in the result even where several codes share one text, so 1641 and
  // 3010 can still be told apart.
  for (const auto& c : cases) {
    RepairResult r = describe_vcredist_exit(c.code, true);
    EXPECT_EQ(r.ok, c.ok) << c.code;
    EXPECT_EQ(r.reboot, c.reboot) << c.code;
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.msg, c.en);
  }
  EXPECT_EQ(describe_vcredist_exit(1603, false).msg,
            "VC++ 运行库没装上（代码 1603）。可以先重启电脑再试；仍不行请到 "
            "https://aka.ms/vs/17/release/vc_redist.x64.exe 下载安装。");
}

TEST(VerifierScript, IsStoredWithAByteOrderMarkAndHandedOverWithout) {
  std::string_view stored = vcredist_verifier_script_stored();
  std::string_view used = vcredist_verifier_script();
  EXPECT_TRUE(stored.starts_with("\xEF\xBB\xBF"));
  // The mark is three bytes long. It has to go because the script is placed after "& {" in the
  // command, where a mark would be a stray character in the middle of the text.
  EXPECT_EQ(stored.substr(3), used);
  EXPECT_TRUE(used.starts_with("[CmdletBinding()]"));
  // The repair recognises a failed check by this fixed beginning.
  EXPECT_NE(used.find("'VC++ 安装资源认证失败：'"), std::string_view::npos);
  // The script itself insists on exactly 64 hexadecimal digits for the expected hash, so a
  // constant of another length or with other characters would be turned down.
  EXPECT_NE(used.find("^[A-Fa-f0-9]{64}$"), std::string_view::npos);
}

}  // namespace
}  // namespace qv::testing
