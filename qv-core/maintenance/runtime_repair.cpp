// File-system calls here are direct: it reads only the system's own files (the program's own folder).
#include "qv-core/maintenance/runtime_repair.h"

#include "qv-base/utf8.h"
#include "qv-core/core/texts.h"
#include "qv-core/maintenance/vcredist_verifier_script.h"
#include "qv-core/platform/platform_env_probes.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// The fixed beginning of the verifier's Chinese failure line: the repair never
// passes -Lang, so a failed check always starts this way.
constexpr std::string_view kVerifierFailureMarker = "VC++ 安装资源认证失败";

std::string pick(bool english, std::string zh, std::string en) { return english ? std::move(en) : std::move(zh); }

}  // namespace

// With no system folder, repair_vcredist answers before it looks for an installer. `run` still has
// to be callable, and gives an error if it is reached.
RepairPlatform system_repair_platform() {
  RepairPlatform p;
  p.program_folder = program_folder;
  p.system_folder = [] { return std::optional<fs::path>{}; };
  p.run = [](const std::vector<std::string>&) -> std::expected<ProcessOutput, std::string> {
    return std::unexpected(std::string("no Windows PowerShell on this system"));
  };
  return p;
}

// "redist" wins when both places have the file. A path that cannot be examined counts as absent,
// because the error code overload does not throw.
std::optional<fs::path> find_vcredist_installer(const fs::path& program_folder) {
  for (const fs::path& cand : {program_folder / "redist" / "vc_redist.x64.exe",
                               program_folder / "resources" / "redist" / "vc_redist.x64.exe"}) {
    std::error_code ec;
    if (fs::exists(cand, ec)) return cand;
  }
  return std::nullopt;
}

// Works by code point, not by byte, since the curly quotes take several bytes in UTF-8. The
// character is doubled as itself: a'b becomes a''b, and U+2019 becomes two U+2019.
std::string powershell_single_quoted(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t cp = utf8_next(text, pos);
    std::string_view unit = text.substr(start, pos - start);
    out += unit;
    if (cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B)) out += unit;
  }
  return out;
}

std::string vcredist_verifier_command(const std::string& installer_path) {
  std::string cmd = "& {\n";
  // The script is wrapped in a block called with "&", so the parameters after the brace reach it
  // as its own. The line break before the brace keeps it from being swallowed if the script ends
  // in a comment.
  cmd += vcredist_verifier_script();
  cmd += "\n} -Path '" + powershell_single_quoted(installer_path) + "' -ExpectedSha256 '" +
         std::string(kVcredistSha256) + "' -Run -Elevate -Arguments '" +
         powershell_single_quoted(kVcredistArguments) + "'";
  return cmd;
}

// Each precondition is tested before anything starts, and a failed one returns its own message. A
// returned number is the exit code of the finished run, which may still stand for a failed
// installation.
std::expected<int32_t, std::string> run_vcredist_verifier(const fs::path& installer, bool english,
                                                          const RepairPlatform& platform) {
  std::string path = installer.string();
  // The path travels inside command text, so it must be valid UTF-8. U+FFFD is refused as well,
  // because it usually marks bytes already lost in a conversion, and the path could then name a
  // different file.
  if (!utf8_valid(path) || path.find("\xEF\xBF\xBD") != std::string::npos) {
    return std::unexpected(pick(english, "VC++ 安装程序路径无法安全转换，已停止修复。",
                                "The VC++ installer path could not be converted safely. Repair stopped."));
  }
  std::string command = vcredist_verifier_command(path);
  std::optional<fs::path> system = platform.system_folder();
  if (!system || system->empty()) {
    return std::unexpected(pick(english, "无法定位 Windows 系统目录，已停止 VC++ 修复。",
                                "Could not find the Windows system folder. VC++ repair stopped."));
  }
  // The full path is used so that no search path decides which powershell.exe runs.
  fs::path shell = *system / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  std::error_code ec;
  if (!fs::exists(shell, ec)) {
    return std::unexpected(pick(english, "Windows PowerShell 不可用，已停止 VC++ 修复。",
                                "Windows PowerShell is not available. VC++ repair stopped."));
  }
  // The whole command is one argument; with no shell between, only PowerShell's own quoting rules
  // apply to it.
  auto r = platform.run({shell.string(), "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                         "-Command", command});
  if (!r) {
    return std::unexpected(english ? fill_template("Could not start the VC++ verifier: {}", {r.error()})
                                   : fill_template("无法启动受控 VC++ 认证器：{}", {r.error()}));
  }
  // Tested before the exit code is used, so a failed authentication is not explained to the user
  // as an installer result. The output is sanitized first because it may not be valid UTF-8.
  if (utf8_sanitize(r->err).find(kVerifierFailureMarker) != std::string::npos) {
    return std::unexpected(pick(english, "VC++ 安装资源没有通过 SHA-256、Microsoft 签名或证书链认证；未发起安装或 UAC。",
                                "The VC++ installer failed the SHA-256, Microsoft signature or certificate chain "
                                "check. Nothing was installed and no permission prompt was shown."));
  }
  return r->exit_code;
}

std::expected<RepairResult, std::string> repair_vcredist(const std::string& id, bool english,
                                                         const RepairPlatform& platform) {
  if (id != "vcredist") {
    return std::unexpected(english ? fill_template("Unknown repair item: {}", {id})
                                   : fill_template("不认识的修复项：{}", {id}));
  }
  // Without a Windows system folder the VC++ installer has nothing to run on:
  // the engine's runtime is the system's Node.js, which the package manager keeps.
  if (!platform.system_folder()) {
    return std::unexpected(pick(english,
                                "一键修复在这里不适用：AI 引擎用的是系统的 Node.js。请用系统的软件包管理器安装 nodejs"
                                "（20 及以上）和 poppler-utils，再到“系统设置 → 运行环境”点“重新检查”。",
                                "One-click repair does not apply here: the AI Engine runs on the system's Node.js. "
                                "Install nodejs (20 or later) and poppler-utils with the system's package manager, "
                                "then click Check again under Settings → System check."));
  }
  auto installer = find_vcredist_installer(platform.program_folder());
  if (!installer) {
    return std::unexpected(
        english ? fill_template("The VC++ installer that comes with setup was not found. Download it from {}.",
                                {kVcredistDownloadUrl})
                : fill_template("没找到安装包附带的 VC++ 安装程序。请到 {} 下载安装。", {kVcredistDownloadUrl}));
  }
  auto code = run_vcredist_verifier(*installer, english, platform);
  // Refusals and start failures stay errors. Once there is an exit code, even a failed
  // installation is returned as a normal result.
  if (!code) return std::unexpected(code.error());
  return describe_vcredist_exit(*code, english);
}

// Turns an installer exit code into the flags and text for the user. `ok` and `reboot` are set
// only where they apply and otherwise keep their defaults.
RepairResult describe_vcredist_exit(int64_t code, bool english) {
  RepairResult r;
  r.code = code;
  if (code == 0) {
    r.ok = true;
    r.msg = pick(english, "VC++ 运行库装好了。", "The VC++ runtime is installed.");
  } else if (code == 1638) {
    r.ok = true;
    r.msg = pick(english, "电脑上已经有更新版本的 VC++ 运行库，不用再装。",
                 "A newer version of the VC++ runtime is already installed. Nothing to do.");
  } else if (code == 1641 || code == 3010) {
    r.ok = true;
    r.reboot = true;
    r.msg = pick(english, "VC++ 运行库装好了，需要重启电脑后生效。",
                 "The VC++ runtime is installed. Restart the computer to finish.");
  } else if (code == 1223 || code == 1602 || code == -2147023673) {
    r.msg = pick(english, "你在 Windows 权限确认里点了“否”，这次没有安装。需要时再点一次“一键修复”就行。",
                 "You clicked No in the Windows permission prompt, so nothing was installed. Click Fix again when you "
                 "are ready.");
  } else {
    std::string c = std::to_string(code);
    r.msg = english ? fill_template("The VC++ runtime was not installed (code {}). Restart the computer and try "
                                    "again. If it still fails, download it from {}.",
                                    {c, kVcredistDownloadUrl})
                    : fill_template("VC++ 运行库没装上（代码 {}）。可以先重启电脑再试；仍不行请到 {} 下载安装。",
                                    {c, kVcredistDownloadUrl});
  }
  return r;
}

}  // namespace qv
