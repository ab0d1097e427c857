// The environment check on a seeded data folder with fixed probe answers and a
// fixed clock: the item list, the problem count and the report in both languages.
#include "qv-core/maintenance/system_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "qv-core/core/texts.h"
#include "qv-core/maintenance/engine_view.h"
#include "qv-core/tests/db/db_test_support.h"
#include "qv-core/tests/unprivileged.h"

namespace qv::testing {
namespace {
namespace fs = std::filesystem;

// The defaults describe a machine without problems, so a test changes just the answer it is about.
// A plain struct also lets the table test copy it for each case.
struct FakeMachine {
  OsProbe os{"Debian GNU/Linux 12 (bookworm)", "x86_64"};
  std::optional<std::string> webkit = "2.48.1";
  // The second answer is left empty, and the runtime item still reads as present in the exact
  // reports. An unanswered probe is thus not counted as a failure, unlike onnx_loads set to false.
  EngineRuntimeProbe runtime{"20.19.2", std::nullopt, true};
  fs::path program;
  std::optional<uint64_t> free_bytes = 12'340'000'000;

  // The callbacks hold a pointer to this object, so it must outlive the EnvProbes made from it.
  // reader_confinement and engine_confinement stay unset, and without them the items carry no
  // confinement text, which the exact reports depend on.
  EnvProbes probes() const {
    EnvProbes p;
    p.os = [this] { return os; };
    p.webkit_version = [this] { return webkit; };
    p.engine_runtime = [this](const std::optional<fs::path>&) { return runtime; };
    p.program_folder = [this] { return program; };
    p.free_bytes = [this](const fs::path&) { return free_bytes; };
    p.local_time = [] { return std::string("2026-03-01 09:05:07"); };
    return p;
  }
};

class SystemCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.program = dir.path() / "prog";
    fs::create_directories(m.program / "pdfium");
    std::ofstream(m.program / "pdfium" / "libpdfium.so") << "elf";
    std::ofstream(m.program / "pdfium" / "qv-doc-reader") << "elf";
    fs::permissions(m.program / "pdfium" / "qv-doc-reader", fs::perms::owner_all);
    // The folder and its parent are deliberately not created: making them is part of what the
    // check does.
    data = dir.path() / "home" / "com.quarvel.odsk";
  }
  // The result refers into c, so c has to live as long as it is used. Passing a temporary works
  // where the field is read within the same full expression, as in the EXPECT_EQ lines below.
  const SystemCheckItem& item(const SystemCheck& c, std::string_view id) {
    for (const auto& it : c.items)
      if (it.id == id) return it;
    ADD_FAILURE() << "no item " << id;
    // ADD_FAILURE does not leave the function, so something must be returned. The first item lets
    // the test run on to its other checks and relies on the list not being empty.
    return c.items.front();
  }
  ScratchDir dir;
  FakeMachine m;
  fs::path data;
};

TEST_F(SystemCheckTest, ReportIsExactInBothLanguages) {
  // One problem is expected from two departures: the absent WebKitGTK counts, while 1.2 GB of free
  // space is a note and does not.
  m.webkit.reset();
  m.free_bytes = 1'200'000'000;
  SystemCheck en = run_system_check(data, true, m.probes());
  EXPECT_EQ(en.problems, 1u);
  const std::string& brand = brand_name_en();
  std::string pdf = (m.program / "pdfium" / "libpdfium.so").string();
  // The size of the kit this build installs, as the check reads it.
  const std::string kit_mb = std::to_string(engine_download_mb(data));
  // The expected report takes this number from the same function as the check, so a wrong size
  // would match on both sides. This bound is the independent test of it.
  ASSERT_LT(std::stoul(kit_mb), 100u);
  // The whole text is compared, which fixes the order of the items, the CRLF line ends and the
  // eight-space indent. A "What to do" line follows the items marked Missing, Note or Info and is
  // left out for the OK ones.
  EXPECT_EQ(format_system_check_report(en, true),
            brand + " · Environment check report\r\n"
            "Checked at: 2026-03-01 09:05:07\r\n"
            "Result: items that need attention: 1. Open " + brand +
            " and go to Settings → System check to see why; click Fix where it is offered.\r\n"
            "\r\n"
            "[OK] Linux: Debian GNU/Linux 12 (bookworm) (x86_64)\r\n"
            "        Used for: The whole app; needs: 64-bit Linux\r\n"
            "[Missing] WebKitGTK 4.1 Runtime: Not found\r\n"
            "        Used for: Shows the app's interface; needs: Any 4.1 version\r\n"
            "        What to do: Install libwebkit2gtk-4.1-0 with the system's package manager (for example sudo apt "
            "install libwebkit2gtk-4.1-0), then open " + brand + " again.\r\n"
            "[OK] AI Engine runtime (Node.js and pdftoppm): Present, Node.js 20.19.2 and pdftoppm\r\n"
            "        Used for: AI Engine (OCR, search by meaning); needs: Node.js 20 or later (able to load "
            "onnxruntime-node), and pdftoppm\r\n"
            "[OK] PDF reader component (pdfium): Present (" + pdf + ")\r\n"
            "        Used for: Reads the text in PDF files; needs: Included with setup\r\n"
            "[OK] Library folder: Writable (" + data.string() + ")\r\n"
            "        Used for: Stores the database, index and logs; needs: Writable\r\n"
            "[Note] Free disk space: 1.2 GB free\r\n"
            "        Used for: Library + the AI Engine later; needs: 1.5 GB or more recommended\r\n"
            "        What to do: Enough for daily use; the AI Engine needs about 1 GB later and may not fit.\r\n"
            "[Info] AI Engine (OCR + search by meaning): Not installed (about " + kit_mb +
                " MB: OCR models and text vectors, installed from the offline components and run by this computer's "
                "Node.js)\r\n"
            "        Used for: Reads scans, search by meaning; needs: Optional; install it in the app the first time "
            "you use AI\r\n"
            "        What to do: File management and keyword and synonym search work without it. To use AI, go to "
            "Settings → AI Engine and click Install.\r\n");

  // The data folder was made, and its test file is gone again.
  EXPECT_TRUE(fs::is_directory(data));
  // The check proves that the folder is writable by creating a file in it, so a leftover would
  // litter the user's library.
  EXPECT_FALSE(fs::exists(data / ".envcheck.tmp"));

  // Free space stays at 1.2 GB. The conclusion changes to "all ready" although the report still
  // carries a note, because it follows the problem count.
  m.webkit = "2.48.1";
  SystemCheck zh = run_system_check(data, false, m.probes());
  EXPECT_EQ(zh.problems, 0u);
  EXPECT_EQ(format_system_check_report(zh, false),
            "览匣 · 运行环境检查报告\r\n"
            "检查时间：2026-03-01 09:05:07\r\n"
            "结论：全部就绪，可以直接使用。\r\n"
            "\r\n"
            "【正常】Linux 系统：Debian GNU/Linux 12 (bookworm)（x86_64）\r\n"
            "        用途：整个软件；要求：64 位 Linux\r\n"
            "【正常】WebKitGTK 4.1 运行组件：已有，版本 2.48.1\r\n"
            "        用途：显示软件界面；要求：任意 4.1 版本\r\n"
            "【正常】AI 引擎运行环境（Node.js 和 pdftoppm）：已有，Node.js 20.19.2 和 pdftoppm\r\n"
            "        用途：AI 引擎（OCR、按意思搜）；要求：Node.js 20 及以上（能加载 onnxruntime-node），以及 pdftoppm\r\n"
            "【正常】PDF 读取组件（pdfium）：已有（" + pdf + "）\r\n"
            "        用途：读 PDF 里的文字；要求：随安装包附带\r\n"
            "【正常】资料库文件夹：可以写入（" + data.string() + "）\r\n"
            "        用途：存数据库、索引和日志；要求：能写入\r\n"
            "【提醒】磁盘剩余空间：剩余 1.2 GB\r\n"
            "        用途：资料库 + 以后的 AI 引擎；要求：建议 1.5 GB 以上\r\n"
            "        怎么办：日常使用够了；以后装 AI 引擎需要约 1 GB，到时可能不够。\r\n"
            "【说明】AI 引擎（OCR + 按意思搜）：还没装（约 " + kit_mb +
                " MB：OCR 模型和文字向量，从离线组件安装，用这台电脑的 Node.js 运行）\r\n"
            "        用途：识别扫描件、按意思搜；要求：可选；第一次用 AI 时在软件里安装\r\n"
            "        怎么办：不装也能管理文件、按关键词和同义词搜索。要用 AI 时，到“系统设置 → AI 引擎”点“安装”。\r\n");

  // The JSON takes the item texts as the run made them, so a Chinese run gives Chinese values
  // under the same keys.
  Json j = serialize_system_check(zh);
  EXPECT_EQ(j.find("problems")->as_u64(), 0u);
  EXPECT_EQ(*j.find("checkedAt")->as_string(), "2026-03-01 09:05:07");
  const Json& first = (*j.find("items")->as_array())[0];
  EXPECT_EQ(*first.find("usedBy")->as_string(), "整个软件");
  // The key is present with a null value when there is no fix, so a reader of the JSON finds the
  // same keys on such an item.
  EXPECT_TRUE(first.find("fix")->is_null());
}

TEST_F(SystemCheckTest, ProbeAnswersDecideStatusAndProblems) {
  struct Case {
    const char* what;
    std::function<void(FakeMachine&)> set;
    // The ids name a slot in the list and not the component: here "webview2" is the WebKitGTK item
    // and "vcredist" the Node.js and pdftoppm item.
    const char* id;
    const char* status;
    const char* found_en;
  };
  // Sizes are decimal gigabytes rounded to one place: 250,000,000 bytes is 0.25 and shows as 0.3,
  // 240,000,000 shows as 0.2, and 40,000,000 is 0.04 and shows as 0. An unknown size also shows as
  // 0 but has status ok, so the text alone does not tell the two apart. The recommended 1.5 GB
  // itself is already enough.
  const Case cases[] = {
      {"nearly full disk is never ok", [](FakeMachine& f) { f.free_bytes = 40'000'000; }, "disk", "missing",
       "0 GB free"},
      {"unknown free space passes", [](FakeMachine& f) { f.free_bytes.reset(); }, "disk", "ok", "0 GB free"},
      {"0.25 GB", [](FakeMachine& f) { f.free_bytes = 250'000'000; }, "disk", "missing", "0.3 GB free"},
      {"0.24 GB", [](FakeMachine& f) { f.free_bytes = 240'000'000; }, "disk", "missing", "0.2 GB free"},
      {"1.2 GB", [](FakeMachine& f) { f.free_bytes = 1'200'000'000; }, "disk", "warn", "1.2 GB free"},
      {"1.5 GB", [](FakeMachine& f) { f.free_bytes = 1'500'000'000; }, "disk", "ok", "1.5 GB free"},
      {"no WebKitGTK", [](FakeMachine& f) { f.webkit.reset(); }, "webview2", "missing", "Not found"},
      {"no node", [](FakeMachine& f) { f.runtime.node_version.reset(); }, "vcredist", "missing",
       "Node.js not found"},
      {"node 18", [](FakeMachine& f) { f.runtime.node_version = "18.19.0"; }, "vcredist", "old",
       "Node.js version 18.19.0 (too old)"},
      {"onnxruntime-node does not load", [](FakeMachine& f) { f.runtime.onnx_loads = false; }, "vcredist",
       "missing", "Node.js 20.19.2 cannot load onnxruntime-node"},
      {"no pdftoppm", [](FakeMachine& f) { f.runtime.pdftoppm = false; }, "vcredist", "missing",
       "Node.js 20.19.2 present, but pdftoppm not found"},
      {"no machine name", [](FakeMachine& f) { f.os = {"", ""}; }, "os", "ok", "Linux (?)"},
  };
  for (const auto& c : cases) {
    // Each case works on its own copy, so changes do not add up. The probes are taken from f and
    // not from m, since the callbacks read the object they were made from.
    FakeMachine f = m;
    c.set(f);
    SystemCheck r = run_system_check(data, true, f.probes());
    const SystemCheckItem& it = item(r, c.id);
    EXPECT_EQ(it.status, c.status) << c.what;
    EXPECT_EQ(it.found, c.found_en) << c.what;
    bool problem = std::string_view(c.status) == "missing" || std::string_view(c.status) == "old";
    // The count is exactly 1 or 0 because the rest of the machine is in order. Status "warn" is
    // shown but not counted.
    EXPECT_EQ(r.problems, problem ? 1u : 0u) << c.what;
    // Advice goes with every status here other than ok, so the 1.2 GB warning must have some too.
    EXPECT_EQ(it.advice.empty(), std::string_view(c.status) == "ok") << c.what;
    EXPECT_FALSE(it.fix.has_value()) << c.what;
  }
}

TEST_F(SystemCheckTest, PdfLibraryBesideTheProgramWinsAndAbsenceIsMissing) {
  // Both libraries exist now, this one and the one from SetUp, and the path in the text tells
  // which was taken. The reader program is still in the pdfium folder.
  std::ofstream(m.program / "libpdfium.so") << "elf";
  EXPECT_EQ(item(run_system_check(data, true, m.probes()), "pdfium").found,
            "Present (" + (m.program / "libpdfium.so").string() + ")");
  // The program folder itself is gone, not just the library, so the search has to cope with a
  // folder that does not exist.
  fs::remove_all(m.program);
  SystemCheck none = run_system_check(data, false, m.probes());
  const SystemCheckItem& it = item(none, "pdfium");
  EXPECT_EQ(it.status, "missing");
  EXPECT_EQ(it.found, "没找到");
}

// The PDF item says what the reader program is held to, as the reader names
// its layers, in both languages; the reader asked is the one beside the library.
TEST_F(SystemCheckTest, ThePdfItemNamesTheReadersConfinement) {
  const std::string pdf = (m.program / "pdfium" / "libpdfium.so").string();
  struct Case {
    // No value means that the reader gave no answer, which is a different text from the answer
    // "none", where it did reply and has no confinement.
    std::optional<std::string> layers;
    std::string en, zh;
  };
  // The comma-separated names are translated one by one in the order given, and the digits after
  // landlock go into the text as the version: "no_new_privs,seccomp" gives two phrases,
  // "landlock7" gives "Landlock version 7".
  const Case cases[] = {
      {"namespaces,hidden,no_new_privs,seccomp,landlock7",
       "; reader confinement: namespaces of its own (no network), library and key folders hidden, no new privileges, "
       "system-call allow list, Landlock version 7 (read only)",
       "；读取程序的隔离：独立命名空间（无网络）、资料库和密钥文件夹已隐藏、不能提权、系统调用白名单、Landlock 第 7 版（只读）"},
      {"no_new_privs,seccomp", "; reader confinement: no new privileges, system-call allow list",
       "；读取程序的隔离：不能提权、系统调用白名单"},
      {"none", "; reader not confined (this system offers no confinement)", "；读取程序没有隔离（这台电脑的系统不支持）"},
      {std::nullopt, "; reader confinement: no answer", "；读取程序的隔离：没有回答"},
  };
  for (const Case& c : cases) {
    EnvProbes p = m.probes();
    fs::path asked;
    // Captures by reference are fine here because p, asked and c all live until the end of this
    // loop step. The path is copied out so that it can be compared after the runs.
    p.reader_confinement = [&](const fs::path& reader) {
      asked = reader;
      return c.layers;
    };
    // The confinement text is appended to the usual "Present" text, so even "none" or a missing
    // answer leaves the item present.
    EXPECT_EQ(item(run_system_check(data, true, p), "pdfium").found, "Present (" + pdf + ")" + c.en);
    EXPECT_EQ(item(run_system_check(data, false, p), "pdfium").found, "已有（" + pdf + "）" + c.zh);
    EXPECT_EQ(asked, m.program / "pdfium" / "qv-doc-reader");
  }
}

// The engine runtime's item says what the AI engine is held to on this
// machine, in both languages.
TEST_F(SystemCheckTest, TheEngineRuntimeItemNamesTheEnginesConfinement) {
  struct Case {
    std::string layers, en, zh;
  };
  // The layer names are those of the reader, but some phrases differ: seccomp reads as "system
  // calls refused" here and as an allow list there, and Landlock names which files may be read.
  // The two wordings must not be merged.
  const Case cases[] = {
      {"namespaces,no_new_privs,seccomp,landlock6",
       "; AI Engine confinement: namespaces of its own (no network), no new privileges, system calls refused, "
       "Landlock version 6 (reads only the system's files and its own)",
       "；AI 引擎的隔离：独立命名空间（无网络）、不能提权、系统调用限制、Landlock 第 6 版（只能读系统和自己的文件）"},
      {"no_new_privs", "; AI Engine confinement: no new privileges", "；AI 引擎的隔离：不能提权"},
      {"none", "; AI Engine not confined (this system offers no confinement)", "；AI 引擎没有隔离（这台电脑的系统不支持）"},
  };
  for (const Case& c : cases) {
    EnvProbes p = m.probes();
    // This probe takes no path, unlike the one for the reader, and its answer is a plain string.
    p.engine_confinement = [&] { return c.layers; };
    EXPECT_EQ(item(run_system_check(data, true, p), "vcredist").found, "Present, Node.js 20.19.2 and pdftoppm" + c.en);
    EXPECT_EQ(item(run_system_check(data, false, p), "vcredist").found, "已有，Node.js 20.19.2 和 pdftoppm" + c.zh);
  }
}

// Every document is read by the reader program beside the PDF library: a
// library without it is no help, and the item names what is missing.
TEST_F(SystemCheckTest, TheReaderProgramMissingBesideThePdfLibraryIsNamed) {
  // The library stays in place, so the item can fail for no other reason than the absent reader.
  fs::remove(m.program / "pdfium" / "qv-doc-reader");
  for (bool english : {false, true}) {
    SystemCheck r = run_system_check(data, english, m.probes());
    const SystemCheckItem& it = item(r, "pdfium");
    EXPECT_EQ(it.status, "missing");
    EXPECT_NE(it.found.find("qv-doc-reader"), std::string::npos) << it.found;
    // The folder is part of the text so that the user can see where the program was expected.
    EXPECT_NE(it.found.find((m.program / "pdfium").string()), std::string::npos) << it.found;
    EXPECT_FALSE(it.advice.empty());
    EXPECT_EQ(r.problems, 1u);
  }
}

TEST_F(SystemCheckTest, UnwritableDataFolderIsAProblemAndKeepsNoTestFile) {
  // A file where the folder should be: the folder cannot be made.
  fs::path blocked = dir.path() / "file-not-folder";
  std::ofstream(blocked) << "x";
  SystemCheck r = run_system_check(blocked / "com.quarvel.odsk", true, m.probes());
  const SystemCheckItem& it = item(r, "datadir");
  EXPECT_EQ(it.status, "missing");
  EXPECT_EQ(it.found, "Cannot write (" + (blocked / "com.quarvel.odsk").string() + ")");
  EXPECT_EQ(r.problems, 1u);
  // A read-only folder: checked in a child as an ordinary user, since modes do
  // not bind root.
  fs::create_directories(data);
  // Mode 0500 lets the owner list and enter the folder but not create files in it. The folder
  // exists already, so it is the write test that must fail and not its creation.
  ASSERT_EQ(chmod(data.c_str(), 0500), 0);
  // A failed EXPECT in the child would not reach this process, so the checks are folded into one
  // bool and come back as the status, with 0 for success.
  const int status = run_unprivileged(dir.path(), [&] {
    SystemCheck ro = run_system_check(data, false, m.probes());
    return item(ro, "datadir").found == "写不进去（" + data.string() + "）" && ro.problems == 1u &&
           !fs::exists(data / ".envcheck.tmp");
  });
  // Write permission is given back so that the folder's contents can be removed again when the
  // test is over.
  chmod(data.c_str(), 0700);
  EXPECT_EQ(status, 0) << "the read-only data folder was not reported, or kept its test file";
  EXPECT_FALSE(fs::exists(data / ".envcheck.tmp"));
}

TEST(SystemCheckRules, VersionAtLeastReadsLooseVersionTexts) {
  struct Case {
    const char* text;
    uint32_t major, minor;
    bool want;
  } cases[] = {
      {"v14.40", 14, 40, true}, {"15", 14, 40, true},      {"14", 14, 40, false},   {"abc", 0, 0, true},
      {"abc", 0, 1, false},     {"20.19.2", 20, 0, true},  {"19.9.0", 20, 0, false}, {"Vv14.39.1", 14, 40, false},
      {" 20 . 1", 20, 1, true},
  };
  // The numbers are compared from the left: "15" passes for 14.40 because the higher major
  // decides, while "14" fails because an absent minor counts as 0. Leading v letters and spaces
  // are skipped, and a text without digits counts as 0.0, so "abc" meets 0.0 but not 0.1.
  for (const auto& c : cases) EXPECT_EQ(version_at_least(c.text, c.major, c.minor), c.want) << c.text;
  // A zero after the point is dropped, which is why the disk item says "0 GB free" and not "0.0".
  EXPECT_EQ(gb_text(5.0), "5");
  EXPECT_EQ(gb_text(12.3), "12.3");
  EXPECT_EQ(gb_text(0.0), "0");
}

}  // namespace
}  // namespace qv::testing
