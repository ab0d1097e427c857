// File-system calls here are direct: it reads only the system's own files (programs beside this one and the
// data folder).
#include "qv-core/maintenance/system_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

#include "qv-core/core/private_files.h"
#include "qv-core/core/texts.h"
#include "qv-core/core/utf16_file.h"
#include "qv-core/maintenance/engine_view.h"
#include "qv-core/platform/platform_drives.h"
#include "qv-parser/reader_process.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// Builds the environment check and turns its result into JSON or a text report. run_system_check
// walks a fixed table of items and hands each to its probe function, which fills in the finding,
// the advice and, where needed, another status than the default "ok". Facts about the machine come
// through the EnvProbes passed in, while the data folder, the PDF library and the reader program
// are looked up directly. The item texts are already in one language when the check returns, so
// the later formatting steps only arrange them. No state is kept between runs.
struct Texts {
  const char* zh;
  const char* en;
  std::string pick(bool english) const { return english ? en : zh; }
};

// Fixed texts of an item: name, what depends on it, what it needs.
struct ItemTexts {
  // The id selects the probe in run_system_check and goes unchanged into the JSON. An id changed
  // only here would fall through to the last branch there and be probed as the AI engine.
  const char* id;
  Texts name, used_by, need;
};

// Table order is the order of the items in the result, the JSON and the report. Each pair is
// Chinese first, then English. On Linux the id "webview2" covers WebKitGTK, and "vcredist" covers
// Node.js together with pdftoppm.
constexpr ItemTexts kItems[] = {
    {"os", {"Linux 系统", "Linux"}, {"整个软件", "The whole app"}, {"64 位 Linux", "64-bit Linux"}},
    {"webview2",
     {"WebKitGTK 4.1 运行组件", "WebKitGTK 4.1 Runtime"},
     {"显示软件界面", "Shows the app's interface"},
     {"任意 4.1 版本", "Any 4.1 version"}},
    {"vcredist",
     {"AI 引擎运行环境（Node.js 和 pdftoppm）", "AI Engine runtime (Node.js and pdftoppm)"},
     {"AI 引擎（OCR、按意思搜）", "AI Engine (OCR, search by meaning)"},
     {"Node.js 20 及以上（能加载 onnxruntime-node），以及 pdftoppm",
      "Node.js 20 or later (able to load onnxruntime-node), and pdftoppm"}},
    {"pdfium",
     {"PDF 读取组件（pdfium）", "PDF reader component (pdfium)"},
     {"读 PDF 里的文字", "Reads the text in PDF files"},
     {"随安装包附带", "Included with setup"}},
    {"datadir",
     {"资料库文件夹", "Library folder"},
     {"存数据库、索引和日志", "Stores the database, index and logs"},
     {"能写入", "Writable"}},
    {"disk",
     {"磁盘剩余空间", "Free disk space"},
     {"资料库 + 以后的 AI 引擎", "Library + the AI Engine later"},
     {"建议 1.5 GB 以上", "1.5 GB or more recommended"}},
    {"engine",
     {"AI 引擎（OCR + 按意思搜）", "AI Engine (OCR + search by meaning)"},
     {"识别扫描件、按意思搜", "Reads scans, search by meaning"},
     {"可选；第一次用 AI 时在软件里安装", "Optional; install it in the app the first time you use AI"}},
};

constexpr Texts kNotFound{"没找到", "Not found"};
// The engine's runtime: the first Node.js major release it is built for.
constexpr uint32_t kNodeMajor = 20;

// Both templates receive the same values, filled in by position, so their placeholders must come
// in the same order. Where the Chinese text spells the brand name out, it has no placeholder for
// it. The values are views that need to last only for the call, so a temporary such as a
// std::to_string result may be passed.
std::string t(bool english, const char* zh, const std::string& en_tmpl, std::initializer_list<std::string_view> v) {
  return english ? fill_template(en_tmpl, v) : fill_template(zh, v);
}

void probe_os(SystemCheckItem& it, bool english, const EnvProbes& p) {
  OsProbe os = p.os();
  std::string name = os.pretty_name.empty() ? "Linux" : os.pretty_name;
  std::string machine = os.machine.empty() ? "?" : os.machine;
  // Any Linux the program was built for runs it; there is no "too old" here.
  it.found = t(english, "{}（{}）", "{} ({})", {name, machine});
}

void probe_webkit(SystemCheckItem& it, bool english, const EnvProbes& p) {
  // Any version string is enough to pass; it is shown and not compared, in line with the "any 4.1
  // version" text in the table.
  if (auto v = p.webkit_version()) {
    it.found = t(english, "已有，版本 {}", "Present, version {}", {*v});
    return;
  }
  it.status = "missing";
  it.found = kNotFound.pick(english);
  it.advice = t(english,
                "请用系统的软件包管理器安装 libwebkit2gtk-4.1-0（例如 sudo apt install libwebkit2gtk-4.1-0），装完再打开览匣。",
                "Install libwebkit2gtk-4.1-0 with the system's package manager (for example sudo apt install "
                "libwebkit2gtk-4.1-0), then open {} again.",
                {brand_name_en()});
}

// What the AI engine is held to on this machine, in words: each layer in
// force, or that it runs unconfined.
std::string engine_confinement_words(bool english, const std::string& layers) {
  // Splits the comma-separated list and translates the tokens it knows, in the order they come.
  // For "seccomp,landlock4" the English result is "; AI Engine confinement: system calls refused,
  // Landlock version 4 (reads only the system's files and its own)".
  std::vector<std::string> parts;
  std::string_view rest = layers;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // Without a comma, find gives npos and substr takes the whole rest, so the last token needs no
    // case of its own; the next line then empties the rest and ends the loop.
    const std::string_view token = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (token == "namespaces") parts.push_back(t(english, "独立命名空间（无网络）", "namespaces of its own (no network)", {}));
    if (token == "no_new_privs") parts.push_back(t(english, "不能提权", "no new privileges", {}));
    if (token == "seccomp") parts.push_back(t(english, "系统调用限制", "system calls refused", {}));
    // The version number is glued to the word, so this token is matched by its prefix and whatever
    // follows it becomes the number shown.
    if (token.starts_with("landlock"))
      parts.push_back(t(english, "Landlock 第 {} 版（只能读系统和自己的文件）",
                        "Landlock version {} (reads only the system's files and its own)",
                        {token.substr(std::string_view("landlock").size())}));
  }
  // Reached for an empty list and also when no token was recognised, so a newly reported layer
  // needs a branch above before it shows up in the text.
  if (parts.empty())
    return t(english, "；AI 引擎没有隔离（这台电脑的系统不支持）", "; AI Engine not confined (this system offers no confinement)", {});
  std::string joined;
  for (const std::string& s : parts) joined += (joined.empty() ? "" : (english ? ", " : "、")) + s;
  return t(english, "；AI 引擎的隔离：{}", "; AI Engine confinement: {}", {joined});
}

void probe_engine_runtime(SystemCheckItem& it, bool english, const EnvProbes& p,
                          const std::optional<fs::path>& package) {
  // The checks run from the most basic need upwards and report only the first gap: Node.js
  // present, recent enough, able to load the module, then pdftoppm. Each gap falls through to the
  // shared advice at the end; only the complete case returns early, with its advice left empty.
  EngineRuntimeProbe r = p.engine_runtime(package);
  if (!r.node_version) {
    it.status = "missing";
    it.found = t(english, "没找到 Node.js", "Node.js not found", {});
  } else if (!version_at_least(*r.node_version, kNodeMajor, 0)) {
    it.status = "old";
    it.found = t(english, "Node.js 版本 {}（太旧）", "Node.js version {} (too old)", {*r.node_version});
  } else if (r.onnx_loads && !*r.onnx_loads) {
    it.status = "missing";
    it.found = t(english, "Node.js {} 加载不了 onnxruntime-node", "Node.js {} cannot load onnxruntime-node",
                 {*r.node_version});
  } else if (!r.pdftoppm) {
    it.status = "missing";
    it.found = t(english, "Node.js {} 已有，但没找到 pdftoppm", "Node.js {} present, but pdftoppm not found",
                 {*r.node_version});
  } else {
    it.found = t(english, "已有，Node.js {} 和 pdftoppm", "Present, Node.js {} and pdftoppm", {*r.node_version});
    // The confinement probe may be unset, so it is tested before the call; without it the finding
    // simply ends after the versions.
    if (p.engine_confinement) it.found += engine_confinement_words(english, p.engine_confinement());
    return;
  }
  // System packages are the package manager's job: no one-click repair here.
  it.advice = t(english,
                "请用系统的软件包管理器安装 nodejs（20 及以上）和 poppler-utils（例如 sudo apt install nodejs "
                "poppler-utils），装完回到览匣点“重新检查”。不装也能管理文件和按关键词搜索。",
                "Install nodejs (20 or later) and poppler-utils with the system's package manager (for example sudo "
                "apt install nodejs poppler-utils), then click Check again in {}. File management and keyword search "
                "work without them.",
                {brand_name_en()});
}

// Every document is read in the reader program beside the PDF library; without
// it none is read at all, so the item names it.
bool reader_program_beside(const fs::path& dir) {
  // Looks in the pdfium subfolder first and then beside the program, and asks for execute
  // permission, because a reader that is present but cannot be run is of no use.
  for (const fs::path& cand : {dir / "pdfium" / parser::kReaderProgramName, dir / parser::kReaderProgramName})
    if (::access(cand.c_str(), X_OK) == 0) return true;
  return false;
}

// Call this only after reader_program_beside has returned true: the fallback path is returned
// without a test of its own. Both functions try the subfolder first, so they agree on which copy
// is meant.
fs::path reader_program_at(const fs::path& dir) {
  const fs::path beside = dir / "pdfium" / parser::kReaderProgramName;
  return ::access(beside.c_str(), X_OK) == 0 ? beside : dir / parser::kReaderProgramName;
}

// What the document reader is held to on this machine, in words: each layer it
// reports, or that it runs unconfined. A layer the kernel lacks is left out.
std::string confinement_words(bool english, const std::optional<std::string>& layers) {
  // No value and an empty list mean different things: here the reader gave no answer at all, while
  // an empty list further down means that it answered and named no layer.
  if (!layers) return t(english, "；读取程序的隔离：没有回答", "; reader confinement: no answer", {});
  struct Word {
    std::string_view token;
    Texts text;
  };
  // Tokens that map to one fixed phrase. Landlock is not among them because its token carries a
  // version number and has to be taken apart below.
  static constexpr Word kWords[] = {
      {"namespaces", {"独立命名空间（无网络）", "namespaces of its own (no network)"}},
      {"hidden", {"资料库和密钥文件夹已隐藏", "library and key folders hidden"}},
      {"no_new_privs", {"不能提权", "no new privileges"}},
      {"seccomp", {"系统调用白名单", "system-call allow list"}},
  };
  std::vector<std::string> parts;
  std::string_view rest = *layers;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view token = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    for (const Word& w : kWords) {
      // The phrases follow the order of the reported tokens, not the order of the table. A token
      // found in neither place adds nothing.
      if (token == w.token) parts.emplace_back(w.text.pick(english));
    }
    if (token.starts_with("landlock")) {
      parts.push_back(t(english, "Landlock 第 {} 版（只读）", "Landlock version {} (read only)",
                        {token.substr(std::string_view("landlock").size())}));
    }
  }
  if (parts.empty()) return t(english, "；读取程序没有隔离（这台电脑的系统不支持）", "; reader not confined (this system offers no confinement)", {});
  std::string joined;
  for (const std::string& s : parts) joined += (joined.empty() ? "" : (english ? ", " : "、")) + s;
  return t(english, "；读取程序的隔离：{}", "; reader confinement: {}", {joined});
}

void probe_pdfium(SystemCheckItem& it, bool english, const EnvProbes& p) {
  fs::path dir = p.program_folder();
  // The first library file found settles the item, since both outcomes inside the loop return. The
  // code after the loop therefore runs only when neither place has the library.
  for (const fs::path& cand : {dir / "libpdfium.so", dir / "pdfium" / "libpdfium.so"}) {
    std::error_code ec;
    if (!fs::is_regular_file(cand, ec)) continue;
    // The library alone is not enough. Without a reader program the item is "missing" too, but
    // with a text that names the reader and both folders searched, so the two gaps can be told
    // apart.
    if (reader_program_beside(dir)) {
      it.found = t(english, "已有（{}）", "Present ({})", {cand.string()});
      if (p.reader_confinement) it.found += confinement_words(english, p.reader_confinement(reader_program_at(dir)));
      return;
    }
    const std::string reader(parser::kReaderProgramName);
    it.status = "missing";
    it.found = t(english, "没找到读取程序 {}（找过：{}；{}）", "Reader program {} not found (looked in: {}; {})",
                 {reader, (dir / "pdfium").string(), dir.string()});
    it.advice = t(english, "文件只能按文件名搜索，读不出内容。请重新运行览匣安装包修复（数据不受影响）。",
                  "Files can only be found by name; their contents cannot be read. Run the {} setup again to repair "
                  "it (your data is not affected).",
                  {brand_name_en()});
    return;
  }
  it.status = "missing";
  it.found = kNotFound.pick(english);
  it.advice = t(english, "PDF 文件只能按文件名搜索。请重新运行览匣安装包修复（数据不受影响）。",
                "PDF files can only be found by file name. Run the {} setup again to repair it (your data is not "
                "affected).",
                {brand_name_en()});
}

// Finds out by doing: creates the folder if needed, then creates, writes, closes and deletes a
// small file. A failure at any of these steps counts as not writable, which also catches a full
// disk or a read-only mount that permission bits would not show.
bool data_folder_writable(const fs::path& dir) {
  std::error_code ec;
  // create_directories returns true only when it created something. For a folder that already
  // exists it gives false without an error, so the permissions of an existing folder are left
  // alone.
  const bool made = fs::create_directories(dir, ec);
  if (ec) return false;
  // Made here, it is private from the start, as the program makes it.
  if (made) tighten_data_folder_itself(dir);
  fs::path tmp = dir / kEnvCheckTempName;
  // O_TRUNC lets a test file left by an interrupted run be reused, and O_NOFOLLOW makes the open
  // fail if a symbolic link has that name, so no file elsewhere gets truncated.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, "ok", 2) == 2;
  // close stands first in the expression so that it runs even after a failed write; the other way
  // round, the short-circuit would leak the descriptor. Its result counts because some file
  // systems report a write error only on close.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // A file that can be written but not deleted also makes the folder count as unwritable.
  return ::unlink(tmp.c_str()) == 0;
}

void probe_datadir(SystemCheckItem& it, bool english, const fs::path& dir) {
  if (data_folder_writable(dir)) {
    it.found = t(english, "可以写入（{}）", "Writable ({})", {dir.string()});
    return;
  }
  it.status = "missing";
  it.found = t(english, "写不进去（{}）", "Cannot write ({})", {dir.string()});
  it.advice = t(english, "可能被杀毒软件或权限设置拦住了。请检查这个文件夹的权限，或联系电脑管理员。",
                "Antivirus software or permission settings may be blocking it. Check this folder's permissions, or "
                "ask the computer's administrator.",
                {});
}

// Sorts free space into three bands of decimal gigabytes (1e9 bytes). With 200,000,000 bytes the
// item is "missing", with 1,200,000,000 it is "warn", and with exactly 1,500,000,000 it stays
// "ok", because both limits are compared with a strict less-than.
void probe_disk(SystemCheckItem& it, bool english, const EnvProbes& p, const fs::path& dir) {
  std::optional<uint64_t> bytes = p.free_bytes(dir);
  double gb = bytes ? bytes_to_gb_1dp(*bytes) : 0.0;
  it.found = t(english, "剩余 {} GB", "{} GB free", {gb_text(gb)});
  // Only an unknown amount passes unjudged: a known amount that rounds to 0 is a
  // full disk, not a missing figure.
  // Judged on the exact amount; the text shows it rounded.
  double exact_gb = bytes ? static_cast<double>(*bytes) / 1e9 : 0.0;
  // The lower limit has to be tested first, since an amount below it is also below the recommended
  // one and would otherwise get only the milder note.
  if (bytes && exact_gb < kDiskTooLowGb) {
    it.status = "missing";
    it.advice = t(english, "空间太少，资料库可能写不进去。请清理一下磁盘。",
                  "Too little space; the Library may not be able to save data. Please free up some disk space.", {});
  } else if (bytes && exact_gb < kDiskRecommendedGb) {
    it.status = "warn";
    it.advice = t(english, "日常使用够了；以后装 AI 引擎需要约 1 GB，到时可能不够。",
                  "Enough for daily use; the AI Engine needs about 1 GB later and may not fit.", {});
  }
}

void probe_engine(SystemCheckItem& it, bool english, const fs::path& dir, const std::optional<fs::path>& package) {
  if (package) {
    it.found = t(english, "已装好（重装览匣也会保留，不重新下载）",
                 "Installed (kept when {} is reinstalled; not downloaded again)", {brand_name_en()});
    return;
  }
  // "info" and not "missing", because the engine is optional; this keeps it out of the problem
  // count, so a machine without it can still be reported as ready.
  it.status = "info";
  it.found = t(english, "还没装（约 {} MB：OCR 模型和文字向量，从离线组件安装，用这台电脑的 Node.js 运行）",
               "Not installed (about {} MB: OCR models and text vectors, installed from the offline components and run "
               "by this computer's Node.js)",
               {std::to_string(engine_download_mb(dir))});
  it.advice = t(english, "不装也能管理文件、按关键词和同义词搜索。要用 AI 时，到“系统设置 → AI 引擎”点“安装”。",
                "File management and keyword and synonym search work without it. To use AI, go to Settings → AI "
                "Engine and click Install.",
                {});
}

// Reads one version part strictly: after blanks are trimmed, the whole text has to be digits. "20"
// gives 20, while "20-rc", an empty part and a number too large for 32 bits give 0.
uint32_t parse_part(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// A status not listed here gets the "Info" tag, so a new status value needs its own line to stand
// out in the report.
const char* tag(const std::string& status, bool english) {
  if (status == "ok") return english ? "[OK]" : "【正常】";
  if (status == "old") return english ? "[Outdated]" : "【版本旧】";
  if (status == "warn") return english ? "[Note]" : "【提醒】";
  if (status == "missing") return english ? "[Missing]" : "【缺少】";
  return english ? "[Info]" : "【说明】";
}

}  // namespace

// For "v20.11.1" against 20.0 the prefix is dropped, the major part is 20 and the minor part 11,
// so the answer is true. The minor part matters only when the majors are equal: "22" passes and
// "18.19" fails. Anything after the second dot is ignored.
bool version_at_least(std::string_view text, uint32_t major, uint32_t minor) {
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  size_t d1 = text.find('.');
  uint32_t got_major = parse_part(text.substr(0, d1));
  uint32_t got_minor = 0;
  if (d1 != std::string_view::npos) {
    std::string_view rest = text.substr(d1 + 1);
    got_minor = parse_part(rest.substr(0, rest.find('.')));
  }
  return got_major == major ? got_minor >= minor : got_major > major;
}

std::string gb_text(double gb) {
  // Works in whole tenths so that rounding happens once, before the split. 12.34 becomes 123 and
  // prints "12.3"; 4.97 becomes 50 and prints "5" without a decimal.
  long long tenths = std::llround(gb * 10.0);
  if (tenths % 10 == 0) return std::to_string(tenths / 10);
  return std::to_string(tenths / 10) + "." + std::to_string(std::llabs(tenths % 10));
}

SystemCheck run_system_check(const fs::path& data_dir, bool english, const EnvProbes& probes) {
  SystemCheck out;
  // Looked up once and shared by the runtime probe and the engine item, so both judge the same
  // package within a run.
  std::optional<fs::path> package = installed_engine_package(data_dir);
  for (const ItemTexts& def : kItems) {
    SystemCheckItem it;
    it.id = def.id;
    it.name = def.name.pick(english);
    it.used_by = def.used_by.pick(english);
    it.need = def.need.pick(english);
    std::string_view id = def.id;
    // The last branch has no test of its own and takes every remaining id. A new table entry needs
    // its own branch here, or it is filled in as the AI engine.
    if (id == "os") probe_os(it, english, probes);
    else if (id == "webview2") probe_webkit(it, english, probes);
    else if (id == "vcredist") probe_engine_runtime(it, english, probes, package);
    else if (id == "pdfium") probe_pdfium(it, english, probes);
    else if (id == "datadir") probe_datadir(it, english, data_dir);
    else if (id == "disk") probe_disk(it, english, probes, data_dir);
    else probe_engine(it, english, data_dir, package);
    // "warn" and "info" stay out of the count, which decides between "all ready" and "needs
    // attention" in the report's summary.
    if (it.status == "old" || it.status == "missing") ++out.problems;
    out.items.push_back(std::move(it));
  }
  // Taken after the last probe, so the time marks the end of the check.
  out.checked_at = probes.local_time();
  return out;
}

Json serialize_system_check(const SystemCheck& check) {
  Json items = Json::array();
  for (const auto& it : check.items) {
    // "fix" is written as null when unset, so each item has the same set of keys.
    items.push(Json::object({{"id", Json(it.id)},
                             {"name", Json(it.name)},
                             {"status", Json(it.status)},
                             {"found", Json(it.found)},
                             {"need", Json(it.need)},
                             {"usedBy", Json(it.used_by)},
                             {"advice", Json(it.advice)},
                             {"fix", it.fix ? Json(*it.fix) : Json(nullptr)}}));
  }
  return Json::object(
      {{"items", std::move(items)}, {"problems", Json(check.problems)}, {"checkedAt", Json(check.checked_at)}});
}

// The language given here has to match the one used for run_system_check. The item texts were
// chosen back then, and this flag changes only the headings, tags and labels around them.
std::string format_system_check_report(const SystemCheck& check, bool english) {
  const std::string problems = std::to_string(check.problems);
  std::string out;
  auto line = [&out](const std::string& s) { out += s + "\r\n"; };
  if (english) {
    line(fill_template("{} · Environment check report", {brand_name_en()}));
    line("Checked at: " + check.checked_at);
    // The summary depends on the problem count alone, so it can say that all is ready while single
    // items further down still carry a note with advice.
    line(check.problems > 0 ? fill_template("Result: items that need attention: {}. Open {} and go to Settings → "
                                            "System check to see why; click Fix where it is offered.",
                                            {problems, brand_name_en()})
                            : "Result: all ready, you can start using it.");
  } else {
    line("览匣 · 运行环境检查报告");
    line("检查时间：" + check.checked_at);
    line(check.problems > 0
             ? fill_template("结论：有 {} 项需要处理。打开览匣后，在“系统设置 → 运行环境”里可以看到原因，能修的点“一键修复”。",
                             {problems})
             : "结论：全部就绪，可以直接使用。");
  }
  line("");
  for (const auto& it : check.items) {
    if (english) {
      line(fill_template("{} {}: {}", {tag(it.status, true), it.name, it.found}));
      line(fill_template("        Used for: {}; needs: {}", {it.used_by, it.need}));
      // Advice is empty for items that passed, and the line is then left out altogether.
      if (!it.advice.empty()) line("        What to do: " + it.advice);
    } else {
      line(fill_template("{}{}：{}", {tag(it.status, false), it.name, it.found}));
      line(fill_template("        用途：{}；要求：{}", {it.used_by, it.need}));
      if (!it.advice.empty()) line("        怎么办：" + it.advice);
    }
  }
  return out;
}

std::expected<void, std::error_code> write_system_check_report(const SystemCheck& check, const fs::path& path,
                                                               bool english) {
  // Saves the same text that format_system_check_report returns, and hands a write error back to
  // the caller unchanged.
  return write_utf16_text_file(format_system_check_report(check, english), path);
}

}  // namespace qv
