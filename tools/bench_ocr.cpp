// OCR benchmark: pages rendered here from text this program knows are read by
// ocr_file through the real engine program (the system's Node.js running the
// engine package with onnxruntime-node), installed into a scratch data folder
// from the build's engine kit with its recognition models. One benchmark per
// kind of page: a PDF with its text drawn, a scanned PDF holding only a JPEG
// image of the page (150 dpi, quality 60), a PNG image (150 dpi), and JPEG
// scans (150 dpi, quality 50, grain of ±24 grey levels) lying straight, tilted
// by a few degrees (+3 and -4 in turn), turned a quarter and turned half.
// QV_BENCH_OCR_PEER names another engine package folder (an older engine/):
// each kind's pages are then read by both engines in turn, page by page, so
// that both see the same load of a shared machine; the peer's figures carry
// the suffix "_peer". Reports:
//   s_per_page, pages_per_s   ocr_file wall time per page, the engine warmed up
//                              (goal: at most 1.5 s a page on one core)
//   engine_cpu_s_per_page     processor time of the engine and the page
//                              renderers it ran or runs, per page (the engine
//                              runs at a lower priority: on a busy machine
//                              this is the figure to compare, not wall time)
//   zh_char_acc, mixed_char_acc  1 - edit distance / length over the
//                              characters, white space left out (goal: 0.98)
//   en_char_acc               the same with each run of white space as one space
//   en_word_acc               1 - edit distance / length over the English words
//                              and numbers (goal: 0.98)
// Full-width forms count as their ASCII letters, as the keyword index folds
// them. Pages are A4 wide (515 pt of text between 40 pt margins), set by
// pango-view, every other page in a serif face; Chinese text is drawn from the
// segmenter's dictionary, English from a list of office words.
// QV_BENCH_OCR_PAGES sets the pages per language (default 2). Needs pango-view,
// pdftoppm, node, the engine's node_modules (sharp makes the scans) and
// python3-jieba's dictionary (scripts/bootstrap).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qv-base/json.h"
#include "qv-base/utf8.h"
#include "qv-core/core/core.h"
#include "qv-core/engine/engine_process.h"
#include "qv-core/engine/engine_state.h"
#include "qv-core/engine/folder_install.h"
#include "qv-core/engine/ocr.h"
#include "qv-core/platform/platform_spawn.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_ocr: %s\n", what.c_str());
  std::exit(1);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }

void run(const std::vector<std::string>& argv) {
  auto r = qv::spawn_and_wait(argv, std::chrono::seconds(120));
  if (!r || *r != 0) fail("failed: " + argv[0] + " " + argv.back());
}

// ---- Known texts -------------------------------------------------------------

// Words of two to four Chinese characters, the most frequent first.
std::vector<std::string> chinese_words() {
  std::ifstream in(QV_JIEBA_DICT);
  if (!in) fail(std::string("no segmenter dictionary at ") + QV_JIEBA_DICT + " (scripts/bootstrap)");
  struct Word {
    std::string text;
    long freq;
  };
  std::vector<Word> all;
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    Word w{"", 0};
    ls >> w.text >> w.freq;
    size_t n = 0;
    bool han = true;
    for (size_t pos = 0; pos < w.text.size(); ++n) {
      const char32_t c = qv::utf8_next(w.text, pos);
      han = han && c >= 0x4E00 && c <= 0x9FFF;
    }
    if (han && n >= 2 && n <= 4) all.push_back(std::move(w));
  }
  std::stable_sort(all.begin(), all.end(), [](const Word& a, const Word& b) { return a.freq > b.freq; });
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size() && i < 5000; ++i) out.push_back(all[i].text);
  if (out.size() < 1000) fail("the segmenter dictionary holds too few words");
  return out;
}

std::vector<std::string> english_words() {
  static const char* kWords =
      "account accounts action activity address agenda agreement amount analysis annual answer application "
      "approval approved area arrangement assessment asset assets audit available balance bank basis board "
      "branch budget building business calendar capital card case cash center change changes chapter charge "
      "check client clients committee company compare contact content contract contracts control copy cost "
      "costs customer customers data date deadline decision delivery department design details development "
      "director document documents draft due employee employees energy equipment estimate event expense "
      "expenses export facility figure file files final finance financial first form forward fund funds "
      "growth guide health holiday income increase information insurance interest internal invoice invoices "
      "issue issues item items joint journal key labour language late leave legal letter level library "
      "licence limit list loan local manager market material meeting meetings member method minutes model "
      "monthly network notes notice number office offer officer online operation order orders owner page "
      "paper part partner payment payments people period personal phone plan planning policy power price "
      "prices print process product products program progress project projects property proposal public "
      "purchase quality quarter quarterly rate record records reference region register related release "
      "rent report reports request research resource result results return review risk room safety salary "
      "sales schedule school section security service services share signed site staff standard statement "
      "status stock storage strategy summary supplier supply support system table target task tax team "
      "terms test total training transfer travel update value vendor version water week weekly work year "
      "yearly approve check confirm deliver include prepare provide receive send submit update";
  std::vector<std::string> out;
  std::istringstream in(kWords);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

size_t chars(const std::string& s) { return qv::utf8_length(s); }

template <class V>
const std::string& pick(const V& v, std::mt19937& rng) {
  return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
}
int between(int lo, int hi, std::mt19937& rng) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

std::string english_token(const std::vector<std::string>& words, std::mt19937& rng) {
  switch (between(0, 11, rng)) {
    case 0: return std::to_string(between(2019, 2026, rng));
    case 1: return std::to_string(between(1, 9999, rng));
    default: return pick(words, rng);
  }
}

// Paragraphs of Chinese sentences, clauses of two to four words.
std::string chinese_page(const std::vector<std::string>& zh, std::mt19937& rng) {
  std::string out;
  while (chars(out) < 700) {
    for (int s = between(2, 3, rng); s > 0; --s) {
      for (int c = between(2, 3, rng); c > 0; --c) {
        for (int w = between(2, 4, rng); w > 0; --w) out += pick(zh, rng);
        out += c > 1 ? "，" : "。";
      }
    }
    out += "\n";
  }
  return out;
}

std::string english_page(const std::vector<std::string>& en, std::mt19937& rng) {
  std::string out;
  while (chars(out) < 1500) {
    std::string para;
    for (int s = between(3, 4, rng); s > 0; --s) {
      const int n = between(8, 14, rng);
      for (int w = 0; w < n; ++w) {
        std::string word = english_token(en, rng);
        if (w == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
        para += (para.empty() ? "" : " ") + word;
        if (w + 1 < n && between(0, 9, rng) == 0) para += ",";
      }
      para += ".";
    }
    out += para + "\n";
  }
  return out;
}

// Chinese clauses with English words and numbers among them, set off by spaces.
std::string mixed_page(const std::vector<std::string>& zh, const std::vector<std::string>& en, std::mt19937& rng) {
  std::string out;
  while (chars(out) < 600) {
    for (int c = between(2, 4, rng); c > 0; --c) {
      for (int w = between(2, 4, rng); w > 0; --w) {
        if (between(0, 2, rng) == 0)
          out += " " + english_token(en, rng) + " ";
        else
          out += pick(zh, rng);
      }
      out += c > 1 ? "，" : "。\n";
    }
  }
  return out;
}

// ---- Pages -------------------------------------------------------------------

enum class Kind { kTextPdf, kScannedPdf, kPng, kNoisyScan, kTiltedScan, kQuarterScan, kHalfScan };

// A 150 dpi PNG of the page made into a scan as a worn scanner writes it:
// turned by `degrees` (white behind), a fixed grain added, JPEG quality 50.
// Done by sharp from the engine's own modules.
void write_scan(const fs::path& png, double degrees, const fs::path& out) {
  static const char* kScript = R"js(
import { createRequire } from 'node:module';
const [pkg, src, angle, dst] = process.argv.slice(1);
const sharp = createRequire(pkg + '/package.json')('sharp');
const { data, info } = await sharp(src).flatten({ background: '#ffffff' }).removeAlpha()
  .rotate(Number(angle), { background: '#ffffff' }).raw().toBuffer({ resolveWithObject: true });
let seed = 12345;
for (let i = 0; i < data.length; i += 3) {
  seed = (seed * 1103515245 + 12345) >>> 0;
  const n = ((seed >>> 16) % 49) - 24;
  for (let c = 0; c < 3; c++) data[i + c] = Math.max(0, Math.min(255, data[i + c] + n));
}
await sharp(data, { raw: info }).jpeg({ quality: 50 }).toFile(dst);
)js";
  run({"node", "--input-type=module", "-e", kScript, (fs::path(QV_SOURCE_DIR) / "engine").string(), png.string(),
       std::to_string(degrees), out.string()});
}

struct Page {
  std::string lang;  // "zh", "en", "mixed"
  std::string font;
  std::string text;
  fs::path file;
};

// The JPEG's width, height and colour components from its frame header.
bool jpeg_frame(const std::string& j, int& w, int& h, int& comps) {
  for (size_t i = 2; i + 9 < j.size();) {
    if (static_cast<unsigned char>(j[i]) != 0xFF) return false;
    const unsigned char m = static_cast<unsigned char>(j[i + 1]);
    const size_t len = (static_cast<unsigned char>(j[i + 2]) << 8) | static_cast<unsigned char>(j[i + 3]);
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      h = (static_cast<unsigned char>(j[i + 5]) << 8) | static_cast<unsigned char>(j[i + 6]);
      w = (static_cast<unsigned char>(j[i + 7]) << 8) | static_cast<unsigned char>(j[i + 8]);
      comps = static_cast<unsigned char>(j[i + 9]);
      return true;
    }
    i += 2 + len;
  }
  return false;
}

// A one-page PDF holding nothing but the JPEG, as a scanner writes it.
void write_scanned_pdf(const fs::path& jpeg_file, int dpi, const fs::path& out) {
  const std::string jpeg = read(jpeg_file);
  int w = 0, h = 0, comps = 0;
  if (!jpeg_frame(jpeg, w, h, comps)) fail("unreadable JPEG " + jpeg_file.string());
  const double pw = w * 72.0 / dpi, ph = h * 72.0 / dpi;
  char box[128];
  std::snprintf(box, sizeof box, "%.2f 0 0 %.2f 0 0", pw, ph);
  const std::string content = std::string("q ") + box + " cm /Im0 Do Q\n";
  std::snprintf(box, sizeof box, "[0 0 %.2f %.2f]", pw, ph);
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      std::string("<< /Type /Page /Parent 2 0 R /MediaBox ") + box +
          " /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
          " /ColorSpace " + (comps == 1 ? "/DeviceGray" : "/DeviceRGB") +
          " /BitsPerComponent 8 /Filter /DCTDecode /Length " + std::to_string(jpeg.size()) + " >>\nstream\n" + jpeg +
          "\nendstream",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  write(out, pdf);
}

std::vector<Page> make_pages(const fs::path& dir, Kind kind, int per_lang) {
  fs::create_directories(dir);
  const auto zh = chinese_words();
  const auto en = english_words();
  std::vector<Page> pages;
  for (const std::string lang : {"zh", "en", "mixed"}) {
    for (int i = 0; i < per_lang; ++i) {
      std::mt19937 rng(static_cast<uint32_t>(1000 * pages.size() + 17));
      Page p;
      p.lang = lang;
      const bool serif = i % 2 == 1;
      if (lang == "zh") {
        p.text = chinese_page(zh, rng);
        p.font = serif ? "Noto Serif CJK SC 12" : "Noto Sans CJK SC 12";
      } else if (lang == "en") {
        p.text = english_page(en, rng);
        p.font = serif ? "DejaVu Serif 11" : "DejaVu Sans 11";
      } else {
        p.text = mixed_page(zh, en, rng);
        p.font = serif ? "Noto Serif CJK SC 11" : "Noto Sans CJK SC 11";
      }
      const std::string base = (dir / (lang + std::to_string(i))).string();
      run({"pango-view", "-q", "--font=" + p.font, "--width=515", "--margin=40", "--text=" + p.text, "-o",
           base + ".pdf"});
      switch (kind) {
        case Kind::kTextPdf:
          p.file = base + ".pdf";
          break;
        case Kind::kScannedPdf:
          run({"pdftoppm", "-r", "150", "-jpeg", "-jpegopt", "quality=60", "-singlefile", base + ".pdf", base});
          write_scanned_pdf(base + ".jpg", 150, base + "-scan.pdf");
          p.file = base + "-scan.pdf";
          break;
        case Kind::kPng:
          run({"pdftoppm", "-r", "150", "-png", "-singlefile", base + ".pdf", base});
          p.file = base + ".png";
          break;
        case Kind::kNoisyScan:
        case Kind::kTiltedScan:
        case Kind::kQuarterScan:
        case Kind::kHalfScan: {
          run({"pdftoppm", "-r", "150", "-png", "-singlefile", base + ".pdf", base});
          const double degrees = kind == Kind::kNoisyScan     ? 0
                                 : kind == Kind::kQuarterScan ? 90
                                 : kind == Kind::kHalfScan    ? 180
                                 : pages.size() % 2 == 0      ? 3
                                                              : -4;
          p.file = base + "-scan.jpg";
          write_scan(base + ".png", degrees, p.file);
          break;
        }
      }
      pages.push_back(std::move(p));
    }
  }
  return pages;
}

// ---- Scoring -----------------------------------------------------------------

std::u32string folded(std::string_view s) {
  std::u32string out;
  for (size_t pos = 0; pos < s.size();) {
    char32_t c = qv::utf8_next(s, pos);
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
    if (c == 0x3000) c = U' ';
    out.push_back(c);
  }
  return out;
}

bool is_space(char32_t c) { return c == U' ' || c == U'\n' || c == U'\r' || c == U'\t'; }

std::u32string without_space(const std::u32string& s) {
  std::u32string out;
  for (char32_t c : s)
    if (!is_space(c)) out.push_back(c);
  return out;
}

std::u32string single_spaced(const std::u32string& s) {
  std::u32string out;
  for (char32_t c : s) {
    if (!is_space(c))
      out.push_back(c);
    else if (!out.empty() && out.back() != U' ')
      out.push_back(U' ');
  }
  if (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

// English words and numbers: the runs of ASCII letters and digits.
std::vector<std::u32string> words(const std::u32string& s) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : s) {
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')) {
      cur.push_back(c);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

template <class Seq>
size_t edit_distance(const Seq& a, const Seq& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Errors and length summed over pages, so a long page weighs more.
struct Score {
  size_t errors = 0, length = 0;
  void add(size_t e, size_t n) {
    errors += e;
    length += n;
  }
  double accuracy() const { return length ? std::max(0.0, 1.0 - static_cast<double>(errors) / length) : 0.0; }
};

// Processor seconds of a process and of the children it has waited for.
double cpu_seconds(uint32_t pid) {
  const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string t; in >> t;) f.push_back(t);
  if (f.size() < 15) return -1;
  // Fields 14 to 17 of the file (utime, stime, cutime, cstime) after the state.
  const double ticks = std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The same for the process and its children still running (the engine's page
// renderer lives as long as the engine, so its work is never counted as a
// waited-for child's).
double tree_cpu_seconds(uint32_t pid) {
  double total = cpu_seconds(pid);
  if (total < 0) return -1;
  const fs::path task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(task, ec)) {
    std::istringstream children(read(t.path() / "children"));
    for (uint32_t child; children >> child;) {
      const double c = cpu_seconds(child);
      if (c > 0) total += c;
    }
  }
  return total;
}

// ---- The benchmark -----------------------------------------------------------

// One engine package installed into a scratch data folder of its own, with
// the pages it read and the time it took.
struct Reader {
  std::string suffix;  // "" for this tree's engine, "_peer" for the other
  fs::path dir;
  std::shared_ptr<qv::CoreState> core;
  uint32_t pid = 0;
  double cpu_before = 0;
  double wall = 0;
  std::vector<std::string> read_back;
};

void start_reader(Reader& r, const fs::path& engine_package, const fs::path& warm_page) {
  fs::remove_all(r.dir);
  fs::create_directories(r.dir / "prog");
  // The engine package beside the "program", the engine installed from the kit.
  fs::create_directory_symlink(engine_package, r.dir / "prog" / "engine");
  qv::FolderInstallSetup setup;
  setup.program_dir = r.dir / "prog";
  auto installed = qv::install_engine_from_folder(r.dir / "data", fs::path(QV_BINARY_DIR) / "app" / "engine-kit", false,
                                                  [](std::string) {}, setup);
  if (!installed) fail("engine installation: " + qv::json_write(installed.error().to_json()));
  r.core = std::make_shared<qv::CoreState>();
  r.core->data_dir = r.dir / "data";
  r.core->engine.get().program_dir = setup.program_dir;
  // Warm-up: the engine starts and loads its models. The engine runs at a
  // lower priority, so on a busy machine loading may outlast one request's
  // time-out: the engine goes on loading, and a second try finds it ready.
  auto warm = qv::ocr_file(*r.core, warm_page.string(), 1);
  if (!warm) warm = qv::ocr_file(*r.core, warm_page.string(), 1);
  if (!warm) fail("warm-up: " + qv::json_write(warm.error().to_json()));
  r.pid = r.core->engine.get().engine_pid.load();
  r.cpu_before = tree_cpu_seconds(r.pid);
}

void report(benchmark::State& state, const Reader& r, const std::vector<Page>& pages) {
  const bool same_engine = r.core->engine.get().engine_pid.load() == r.pid;
  const double cpu = same_engine ? tree_cpu_seconds(r.pid) - r.cpu_before : -1;
  Score zh, en_chars, en_words, mixed;
  for (size_t i = 0; i < pages.size(); ++i) {
    const Page& p = pages[i];
    const std::u32string want = folded(p.text), got = folded(r.read_back[i]);
    size_t e = 0, n = 0;
    if (p.lang == "en") {
      const auto a = single_spaced(want), b = single_spaced(got);
      e = edit_distance(a, b);
      n = a.size();
      en_chars.add(e, n);
      const auto wa = words(want), wb = words(got);
      en_words.add(edit_distance(wa, wb), wa.size());
    } else {
      const auto a = without_space(want), b = without_space(got);
      e = edit_distance(a, b);
      n = a.size();
      (p.lang == "zh" ? zh : mixed).add(e, n);
    }
    std::fprintf(stderr, "  %-5s %-5s %-22s %5zu chars, %4zu wrong, %.4f\n", r.suffix.empty() ? "this" : "peer",
                 p.lang.c_str(), p.font.c_str(), n, e, n ? 1.0 - static_cast<double>(e) / n : 0.0);
  }
  const double n = static_cast<double>(pages.size());
  state.counters["pages"] = n;
  state.counters["s_per_page" + r.suffix] = r.wall / n;
  state.counters["pages_per_s" + r.suffix] = n / r.wall;
  state.counters["engine_cpu_s_per_page" + r.suffix] = cpu >= 0 ? cpu / n : -1;
  state.counters["zh_char_acc" + r.suffix] = zh.accuracy();
  state.counters["en_char_acc" + r.suffix] = en_chars.accuracy();
  state.counters["en_word_acc" + r.suffix] = en_words.accuracy();
  state.counters["mixed_char_acc" + r.suffix] = mixed.accuracy();
}

// The pages of one kind read by this tree's engine and, when `peer` is not
// empty, by the peer engine too, page by page in turn: on a busy machine both
// then see the same load, and their figures stand side by side in one row.
void ocr_run(benchmark::State& state, Kind kind, const fs::path& ours, const fs::path& peer) {
  for (const char* tool : {"pango-view", "pdftoppm", "node"})
    if (!qv::find_in_path(tool)) fail(std::string(tool) + " not found (scripts/bootstrap)");
  const char* env = std::getenv("QV_BENCH_OCR_PAGES");
  const int per_lang = env ? std::max(1, std::atoi(env)) : 2;
  const fs::path dir =
      fs::temp_directory_path() / ("qv-bench-ocr-" + std::to_string(getpid()) + "-" + std::to_string(int(kind)));
  fs::remove_all(dir);
  const std::vector<Page> pages = make_pages(dir / "pages", kind, per_lang);
  std::vector<Reader> readers(peer.empty() ? 1 : 2);
  readers[0].dir = dir / "this";
  if (!peer.empty()) readers[1] = Reader{"_peer", dir / "peer", nullptr, 0, 0, 0, {}};
  for (size_t k = 0; k < readers.size(); ++k) {
    start_reader(readers[k], k == 0 ? ours : peer, pages.front().file);
    readers[k].read_back.assign(pages.size(), "");
  }
  for (auto _ : state) {
    for (size_t i = 0; i < pages.size(); ++i) {
      // Each engine goes first on every other page: what the first reading of
      // a page pays (its file read in from disk) falls on both alike.
      for (size_t k = 0; k < readers.size(); ++k) {
        Reader& r = readers[(k + i) % readers.size()];
        const auto t = Clock::now();
        auto got = qv::ocr_file(*r.core, pages[i].file.string(), 1);
        r.wall += std::chrono::duration<double>(Clock::now() - t).count();
        if (!got) fail(pages[i].file.string() + ": " + qv::json_write(got.error().to_json()));
        for (const auto& page : *got) r.read_back[i] += page.text;
      }
    }
  }
  for (Reader& r : readers) {
    report(state, r, pages);
    qv::reset_engine_process(*r.core);
    r.core.reset();
  }
  fs::remove_all(dir);
}

// Every kind of page by this tree's engine, beside the peer engine's reading
// of the same pages when QV_BENCH_OCR_PEER names one.
void register_benchmarks() {
  const std::pair<const char*, Kind> kinds[] = {
      {"TextPdf", Kind::kTextPdf},         {"ScannedPdf", Kind::kScannedPdf},   {"Png", Kind::kPng},
      {"NoisyScan", Kind::kNoisyScan},     {"TiltedScan", Kind::kTiltedScan},   {"QuarterScan", Kind::kQuarterScan},
      {"HalfScan", Kind::kHalfScan},
  };
  const char* env = std::getenv("QV_BENCH_OCR_PEER");
  const fs::path ours = fs::path(QV_SOURCE_DIR) / "engine";
  const fs::path peer = env && *env ? fs::absolute(env) : fs::path();
  for (const auto& [name, kind] : kinds) {
    const Kind k = kind;
    benchmark::RegisterBenchmark((std::string("BM_Ocr") + name).c_str(),
                                 [k, ours, peer](benchmark::State& s) { ocr_run(s, k, ours, peer); })
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
