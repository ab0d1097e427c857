// A folder of every kind of document, added to the real program through its
// web shell: each file ends in its state, the task list shows the parse task
// part done on the way, a word of each format is found, and a run killed with
// SIGKILL mid-way is finished by the next start with nothing lost or doubled.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "app/tests/program_runner.h"
#include "qv-base/json.h"
#include "qv-base/json_read.h"
#include "qv-parser/tests/support.h"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using namespace std::chrono_literals;
namespace px = qv::parser::test;

// Enough plain notes that the run lasts long enough to be seen part done and
// to be killed in the middle; few enough to keep the test short.
constexpr int kNotes = 240;

// The end state of one file of the folder; an empty word is searched for by nothing.
struct Expected {
  std::string name;
  std::string state;
  std::string err_code;  // empty: none
  std::string word;
};

std::string xlsx(const std::string& cell) {
  return px::make_zip({{"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Fruit\" sheetId=\"1\" "
                                           "r:id=\"rId1\"/></sheets></workbook>"},
                       {"xl/_rels/workbook.xml.rels", px::rels_xml({{"rId1", "/worksheet", "worksheets/sheet1.xml"}})},
                       {"xl/sharedStrings.xml", "<sst><si><t>" + cell + "</t></si></sst>"},
                       {"xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v>"
                                                    "</c><c r=\"B1\"><v>12</v></c></row></sheetData></worksheet>"}});
}

std::string pptx(const std::string& text) {
  return px::make_zip(
      {{"ppt/presentation.xml", "<p:presentation xmlns:p=\"p\" xmlns:r=\"r\"><p:sldIdLst><p:sldId id=\"256\" "
                                "r:id=\"rId1\"/></p:sldIdLst></p:presentation>"},
       {"ppt/_rels/presentation.xml.rels", px::rels_xml({{"rId1", "/slide", "slides/slide1.xml"}})},
       {"ppt/slides/slide1.xml", "<p:sld xmlns:a=\"a\" xmlns:p=\"p\"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r>"
                                 "<a:t>" + text + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>"}});
}

// Writes the folder and answers what each file must end as.
std::vector<Expected> make_folder(const fs::path& docs) {
  // "今天买了新鲜的榴莲和芒果，味道很好。" in GB18030.
  const std::string gb18030 =
      "\xbd\xf1\xcc\xec\xc2\xf2\xc1\xcb\xd0\xc2\xcf\xca\xb5\xc4\xc1\xf1\xc1\xab\xba\xcd\xc3\xa2\xb9\xfb\xa3\xac\xce\xb6"
      "\xb5\xc0\xba\xdc\xba\xc3\xa1\xa3";
  const std::string para = "Quarterly orchard notes about the harvest and the market prices this season. ";
  px::PdfFixture report{{para + "persimmon\n" + para, para + "second page " + para}, "Orchard", "Grower"};
  px::PdfFixture secret{{para + "hidden"}, "", "", true};
  const std::vector<std::pair<Expected, std::string>> files = {
      {{"plain.txt", "keyword", "", "papaya"}, "A shopping list: papaya, bread and milk.\n"},
      {{"gbk.txt", "keyword", "", "榴莲"}, gb18030 + gb18030},
      {{"notes.md", "keyword", "", "quince"}, "# Jam\n\nBoil the **quince** slowly.\n"},
      {{"memo.docx", "keyword", "", "tamarind"},
       px::make_docx("<w:p><w:r><w:t>Buy tamarind paste for the kitchen</w:t></w:r></w:p>")},
      {{"sheet.xlsx", "keyword", "", "kumquat"}, xlsx("kumquat crates")},
      {{"slides.pptx", "keyword", "", "rambutan"}, pptx("rambutan season review")},
      {{"report.pdf", "keyword", "", "persimmon"}, px::make_pdf(report)},
      {{"scan.pdf", "needs_ocr", "", ""}, px::make_pdf({{""}, "", "", false})},
      {{"damaged.pdf", "failed", "E_CORRUPT", ""}, "%PDF-1.4\n1 0 obj << /Type /Catalog >> garbage"},
      {{"secret.pdf", "failed", "E_ENCRYPTED", ""}, px::make_pdf(secret)},
      {{"old.doc", "legacy", "", ""}, std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + "legacy"},
      {{"photo.png", "needs_ocr", "", ""}, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels"},
  };
  std::vector<Expected> out;
  for (const auto& [e, bytes] : files) {
    write_text(docs / e.name, bytes);
    out.push_back(e);
  }
  for (int i = 0; i < kNotes; ++i) {
    const std::string name = "note" + std::to_string(i) + ".txt";
    write_text(docs / "notes" / name, "note number " + std::to_string(i) + " about the orchard\n");
    out.push_back({"notes/" + name, "keyword", "", ""});
  }
  return out;
}

// One run of the program that can also watch the state events it pushes.
class Program : public WebShellProgram {
 public:
  using WebShellProgram::WebShellProgram;
  ~Program() { stop_events(); }

  // Reads the state events on a thread of its own, noting whether one showed
  // the parse task before all of its files were done. On a quiet machine the
  // whole batch can finish between two pushes, so a push with none done counts.
  void watch_events() {
    events_ = std::make_unique<httplib::Client>("127.0.0.1", port());
    events_->set_read_timeout(120, 0);
    reader_ = std::thread([this] {
      std::string text;
      events_->Get(("/events?token=" + token()).c_str(), [&](const char* data, size_t n) {
        text.append(data, n);
        for (size_t end; (end = text.find("\n\n")) != std::string::npos; text.erase(0, end + 2)) {
          const std::string frame = text.substr(0, end);
          if (frame.rfind("event: qv://state\n", 0) != 0) continue;
          const size_t at = frame.find("data: ");
          if (at == std::string::npos) continue;
          auto state = json_value_from_str(std::string_view(frame).substr(at + 6));
          const Json* tasks = state ? state->find("tasks") : nullptr;
          if (!tasks || !tasks->as_array()) continue;
          for (const Json& t : *tasks->as_array()) {
            const Json* kind = t.find("kind");
            const auto done = t.find("done") ? t.find("done")->as_u64() : std::nullopt;
            const auto total = t.find("total") ? t.find("total")->as_u64() : std::nullopt;
            if (kind && *kind == Json("parse") && done && total && *done < *total) parse_unfinished_ = true;
          }
        }
        return !stop_.load();
      });
    });
  }
  bool saw_parse_unfinished() const { return parse_unfinished_.load(); }

  void stop_events() {
    if (!reader_.joinable()) return;
    stop_ = true;
    events_->stop();
    reader_.join();
  }

 private:
  std::unique_ptr<httplib::Client> events_;
  std::thread reader_;
  std::atomic<bool> stop_{false}, parse_unfinished_{false};
};

// Waits until some job was queued and none is queued or running any more.
bool wait_until_idle(LibraryFile& lib, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (lib.count("SELECT COUNT(*) FROM job") > 0 &&
        lib.count("SELECT COUNT(*) FROM job WHERE status IN ('queued','running')") == 0)
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Each live file's state and error code by its path under the folder; failed
// files must carry their message too.
std::map<std::string, std::pair<std::string, std::string>> end_states(LibraryFile& lib, const fs::path& docs) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& r :
       lib.rows("SELECT path, state, COALESCE(err_code,''), COALESCE(error,'') FROM file WHERE deleted_at IS NULL")) {
    const std::string rel = fs::path(r[0]).lexically_relative(docs).string();
    out[rel] = {r[1], r[2]};
    if (r[1] == "failed") {
      EXPECT_FALSE(r[3].empty()) << rel << " failed without a message";
    }
  }
  return out;
}

std::map<std::string, std::pair<std::string, std::string>> expected_states(const std::vector<Expected>& files) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const auto& e : files) out[e.name] = {e.state, e.err_code};
  return out;
}

// What a finished library holds once per file, whatever happened on the way.
void expect_nothing_doubled(LibraryFile& lib, const std::vector<Expected>& files) {
  // Legacy files and images are known by name only and get no parse job.
  int64_t readable = 0, failed = 0;
  for (const auto& e : files) {
    readable += e.state != "legacy" && e.name != "photo.png";
    failed += e.state == "failed";
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM file"), static_cast<int64_t>(files.size()));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM search_docs"), static_cast<int64_t>(files.size()));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM (SELECT file_id FROM search_docs GROUP BY file_id HAVING COUNT(*)>1)"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM job WHERE kind='parse'"), readable);
  EXPECT_EQ(lib.count("SELECT COUNT(DISTINCT file_id) FROM job WHERE kind='parse'"), readable);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM job WHERE kind='parse' AND status='done'"), readable - failed);
}

TEST(PipelineAcceptance, AFolderOfEveryFormatIsIndexedAndAKilledRunIsFinishedByTheNextStart) {
  Scratch s;
  const fs::path docs = s / "docs";
  const std::vector<Expected> files = make_folder(docs);

  // An undisturbed run gives every file its end state.
  {
    const fs::path data = s / "library";
    Program p(s, data);
    ASSERT_TRUE(p.started()) << p.process().out() << p.process().err();
    p.watch_events();
    auto added = p.call("fs.add_folder", Json::object({{"path", Json(docs.string())}}));
    ASSERT_TRUE(added) << added.error();
    LibraryFile lib(data);
    ASSERT_TRUE(wait_until_idle(lib, 120s)) << p.process().err();
    EXPECT_EQ(end_states(lib, docs), expected_states(files));
    expect_nothing_doubled(lib, files);
    EXPECT_TRUE(p.saw_parse_unfinished());

    for (const auto& e : files) {
      if (e.word.empty()) continue;
      SCOPED_TRACE(e.name);
      auto found = p.call("search.query", Json::object({{"q", Json(e.word)}, {"mode", Json("keyword")}}));
      ASSERT_TRUE(found) << found.error();
      std::vector<std::string> paths;
      for (const Json& h : *found->find("hits")->as_array()) paths.push_back(*h.find("path")->as_string());
      EXPECT_EQ(paths, std::vector<std::string>{(docs / e.name).string()});
    }
  }

  // The same folder into a second library, killed once some files are indexed.
  const fs::path data = s / "killed";
  int64_t done_at_kill = 0;
  {
    LibraryFile lib(data);
    Program p(s, data);
    ASSERT_TRUE(p.started()) << p.process().out() << p.process().err();
    ASSERT_TRUE(p.call("fs.add_folder", Json::object({{"path", Json(docs.string())}})));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline &&
           lib.count("SELECT COUNT(*) FROM job WHERE kind='parse' AND status='done'") < 20)
      std::this_thread::sleep_for(20ms);
    p.process().signal(SIGKILL);
    ASSERT_TRUE(p.process().wait(30s));
    done_at_kill = lib.count("SELECT COUNT(*) FROM job WHERE kind='parse' AND status='done'");
  }
  EXPECT_GE(done_at_kill, 20);
  EXPECT_LT(done_at_kill, static_cast<int64_t>(files.size()) - 2);  // killed mid-run, not after it
  {
    Program p(s, data);
    ASSERT_TRUE(p.started()) << p.process().out() << p.process().err();
    LibraryFile lib(data);
    ASSERT_TRUE(wait_until_idle(lib, 120s)) << p.process().err();
    EXPECT_EQ(end_states(lib, docs), expected_states(files));
    expect_nothing_doubled(lib, files);
    auto found = p.call("search.query", Json::object({{"q", Json("persimmon")}, {"mode", Json("keyword")}}));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->find("hits")->size(), 1u);
  }
}

}  // namespace
}  // namespace qv::app
