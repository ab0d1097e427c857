// Keyword index benchmark: indexes a generated bilingual corpus with qv-index
// (10,000 documents, about 100 MB of text), runs 200 mixed queries through it,
// rebuilds the full-text rows from the stored chunks, and reports:
//   index_MB_per_s   text indexed per second on one core (goal: at least 5);
//                    index_MB_per_cpu_s counts processor time only, for busy machines
//   query_p95_ms     95th percentile of the query times (goal: under 50)
//   rebuild_ratio    rebuild time over first indexing time (goal: at most 2)
//   index_size_ratio library file size over the size of the text
// QV_BENCH_DOCS sets a smaller document count for a quick run.
// BM_NameSearch (its own library of 100,000 short documents, QV_BENCH_NAMES
// for another count) times queries whose hits are mostly names, and the name
// pass of each alone (the names read and matched, as the search reads them):
//   name_query_p50_ms, name_query_p95_ms, name_query_max_ms, name_pass_p95_ms
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qv-base/json_read.h"
#include "qv-search/indexing.h"
#include "qv-search/keyword_search.h"
#include "qv-search/name_match.h"
#include "qv-search/normalize.h"
#include "qv-search/search_index.h"

// Handed to posix_spawn in run, so that the child program gets this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using qv::search::search_index_open;

// Average document size: 10,000 of them make about 100 MB.
constexpr size_t kDocBytes = 10'000;

// chinese_sentence joins these with no space between them, so the indexer has to find the word
// boundaries itself. File names draw from the list too. Adding or removing a word changes the
// whole corpus for the same seed, and figures from before and after no longer compare.
const char* const kZhWords[] = {
    "合同", "协议", "到期", "续签", "违约金", "罚款", "发票", "报销", "差旅", "住宿", "房租", "押金", "房东",
    "退款", "付款", "收款", "转账", "预算", "费用", "工资", "社保", "公积金", "贷款", "还款", "简历", "入职",
    "离职", "试用期", "员工", "年假", "加班", "考勤", "绩效", "培训", "会议", "会议纪要", "周报", "月报", "通知",
    "客户", "供应商", "采购", "营业执照", "身份证", "户口", "驾照", "手机", "电话", "地址", "考试", "成绩", "论文",
    "老师", "学生", "病历", "体检", "处方", "医保", "快递", "订单", "售后", "保修", "旅游", "行程", "保单", "理赔",
    "密码", "账号", "电脑", "截图", "照片", "模板", "草稿", "定稿", "项目", "进度", "计划", "总结", "报告", "数据",
    "分析", "市场", "销售", "产品", "技术", "研发", "管理", "部门", "公司", "北京", "上海", "深圳", "杭州", "中国",
    "政府", "政策", "经济", "发展", "教育", "历史", "文化", "科学", "研究", "系统", "平台", "服务", "用户", "信息",
    "安全", "网络", "软件", "硬件", "设计", "方案", "审批", "流程", "标准", "规定", "要求", "文件", "资料", "档案",
    "我们", "他们", "已经", "需要", "可以", "根据", "关于", "以及", "如果", "因为", "所以", "但是", "同时", "进行",
    "完成", "提交", "确认", "检查", "调整", "安排", "负责", "支持", "提供", "增加", "减少", "重要", "主要", "相关"};
// The repeated comma is a weight: three of the five entries, so 60% of the marks drawn are commas.
const char* const kZhPunct[] = {"，", "，", "，", "、", "；"};

// Each word must start with a lower-case ASCII letter, because english_sentence capitalises the
// first one by arithmetic. Some forms differ from those in kQueries on purpose of matching: the
// text has "women" and "bought", the queries "woman" and "buy".
const char* const kEnWords[] = {
    "report", "reports", "contract", "agreement", "invoice", "payment", "budget", "meeting", "project", "schedule",
    "customer", "supplier", "product", "market", "sales", "revenue", "growth", "analysis", "data", "system",
    "network", "security", "software", "design", "review", "quarterly", "annual", "summary", "team", "manager",
    "employee", "training", "policy", "process", "standard", "document", "file", "record", "account", "password",
    "travel", "hotel", "flight", "expense", "refund", "order", "delivery", "warranty", "service", "support",
    "the", "a", "of", "and", "to", "in", "for", "with", "on", "by", "was", "were", "is", "are", "will", "has",
    "colour", "organisation", "cancelled", "centre", "women", "children", "running", "paid", "bought", "develop",
    "developed", "developing", "performance", "improvement", "deadline", "renewal", "deposit", "landlord", "tenant"};

// BM_Queries passes all of these to one qv-index process in this order. The groups differ in the
// work they cause: common words, phrases, mixed scripts, words the generator does not produce, and
// single characters.
const char* const kQueries[] = {
    // Chinese words and phrases
    "合同", "合同到期", "违约金", "发票", "报销 差旅", "房租 押金", "退款", "付款", "工资", "社保 公积金", "简历",
    "入职", "试用期", "年假", "会议纪要", "周报", "客户", "供应商 采购", "营业执照", "身份证", "手机", "考试 成绩",
    "病历", "体检", "快递 订单", "保修", "旅游 行程", "理赔", "密码 账号", "截图", "项目进度", "市场分析", "销售数据",
    "产品设计", "技术研发", "部门管理", "北京 上海", "深圳公司", "政策 经济", "教育发展", "历史文化", "科学研究",
    "系统平台", "用户信息", "网络安全", "软件 硬件", "方案审批", "流程标准", "文件资料", "档案", "总结报告",
    "什么时候到期", "合同在哪里", "关于报销的规定", "如何提交审批", "调整安排", "负责支持", "增加减少", "重要文件",
    "主要相关", "计划", "数据", "报告", "公司", "中国", "发展", "研究", "服务", "安全", "设计", "标准", "要求",
    "完成 提交", "确认 检查", "进行", "已经完成", "需要确认", "可以提供", "合同 发票 报销", "北京公司项目",
    "上海 市场 销售", "员工培训计划", "客户服务平台", "数据分析报告", "软件系统设计", "年假 病假", "预算 费用",
    // English words and phrases
    "report", "reports", "contract", "agreement", "invoice", "payment", "budget", "meeting", "project schedule",
    "customer", "supplier", "product market", "sales revenue", "growth analysis", "data system", "network security",
    "software design", "quarterly review", "annual summary", "team manager", "employee training", "policy process",
    "document", "account password", "travel hotel", "flight expense", "refund order", "delivery warranty",
    "service support", "colours", "organisations", "cancelled", "center", "woman", "child", "run", "pay", "buy",
    "developing", "performance improvement", "deadline", "renewal", "deposit landlord", "tenant", "the report",
    "reports were", "Quarterly Reports", "REVENUE", "develop",
    // mixed
    "合同 contract", "发票 invoice", "report 报告", "budget 预算", "meeting 会议", "project 项目", "data 数据",
    "sales 销售", "security 安全", "design 设计", "客户 customer", "training 培训", "policy 政策", "refund 退款",
    "hotel 住宿", "travel 差旅", "order 订单", "account 账号", "password 密码", "schedule 计划",
    "iphone手机", "ai历史", "2024年报", "v2方案",
    // synonym words
    "协议", "合约", "罚金", "票据", "报账", "出差", "租金", "保证金", "出租人", "支付", "到账", "薪水", "社会保险",
    "履历", "报到", "辞职", "员工", "开会", "顾客", "供货商",
    // absent
    "不存在的词", "量子纠缠", "zyxwvut", "qwertyuiop", "火星基地", "blockchainify", "独角兽企业", "元宇宙", "nonexistent words",
    "海底两万里",
    // single characters and short
    "书", "表", "钱", "a", "x", "房", "车", "票", "人", "数",
};
static_assert(sizeof(kQueries) / sizeof(kQueries[0]) == 200, "the benchmark runs 200 queries");

// N is deduced from the array itself, so a list can grow without a count to keep in step. The
// distribution includes both ends, hence N - 1. Each call advances rng, so an added or moved call
// changes everything generated after it.
template <size_t N>
const char* pick(std::mt19937& rng, const char* const (&words)[N]) {
  return words[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

std::string chinese_sentence(std::mt19937& rng) {
  std::string s;
  const int n = std::uniform_int_distribution<int>(6, 16)(rng);
  for (int i = 0; i < n; ++i) {
    s += pick(rng, kZhWords);
    // The position is tested before the draw, so the last word takes no punctuation, only the
    // closing full stop, and uses up no random number for it.
    if (i + 1 < n && rng() % 6 == 0) s += pick(rng, kZhPunct);
  }
  return s + "。";
}

std::string english_sentence(std::mt19937& rng) {
  std::string s;
  const int n = std::uniform_int_distribution<int>(6, 18)(rng);
  for (int i = 0; i < n; ++i) {
    std::string w = pick(rng, kEnWords);
    // Shifts a lower-case ASCII letter to upper case: 'r' - 'a' + 'A' is 'R'. Any other first byte
    // would turn into a wrong character.
    if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    if (i > 0) s += ' ';
    s += w;
    // About one word in 25 is followed by a number from 0 to 9999, so the text also holds digit
    // terms.
    if (rng() % 25 == 0) {
      s += ' ';
      s += std::to_string(rng() % 10000);
    }
  }
  return s + ". ";
}

// State shared by the first three benchmarks: corpus() fills the paths and the byte count,
// BM_IndexCorpus creates the library at db and records its times, and BM_Queries and BM_Rebuild
// then read them.
struct Corpus {
  fs::path root;
  fs::path docs;
  fs::path db;
  // UTF-8 bytes of the document texts alone; file names are not counted. Every per-megabyte rate
  // and the size ratio divide or multiply by this.
  uint64_t bytes = 0;
  // Both times stay 0 until BM_IndexCorpus has run, and BM_Rebuild checks for that before it
  // divides by them.
  double index_seconds = 0;
  double index_cpu_seconds = 0;
};

// The temporary folders made so far, removed at the end.
std::vector<fs::path>& made_roots() {
  // Created at the first call, so main can ask for the list even when no benchmark made a folder
  // and simply gets an empty one.
  static std::vector<fs::path> roots;
  return roots;
}

// The static is initialised by the first caller and shared by the later ones, so the files are
// generated once per process. Callers fetch it before their timing loop, which keeps the
// generation out of the measured time.
Corpus& corpus() {
  static Corpus c = [] {
    Corpus c;
    size_t docs = 10'000;
    // Text that is not a number parses as 0, which the lower bound turns into one document, so the
    // later divisions by the text size have something to divide by.
    if (const char* env = std::getenv("QV_BENCH_DOCS")) docs = std::max<size_t>(1, std::strtoul(env, nullptr, 10));
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-search-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
    // writable buffer; tmpl holds the real path afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    c.root = tmpl;
    // Registered as soon as the folder exists, because main removes only what is in this list.
    made_roots().push_back(c.root);
    c.docs = c.root / "docs";
    c.db = c.root / "library.db";
    // A fixed seed repeats the same corpus from run to run. The engine's sequence is set by the
    // standard but the distributions' results are not, so another standard library may generate
    // different text.
    std::mt19937 rng(20240601);
    for (size_t d = 0; d < docs; ++d) {
      // At most 500 files go into one folder: document 1234 lands in folder 2.
      const fs::path dir = c.docs / std::to_string(d / 500);
      fs::create_directories(dir);
      // Documents lean Chinese, English or mixed, as a personal library does.
      const unsigned lean = d % 3;
      std::string text;
      // Between 5,000 and 14,999 bytes, about 10,000 on average. Whole sentences are added until
      // the target is reached, so a text usually ends a little past it.
      const size_t target = kDocBytes / 2 + rng() % kDocBytes;
      while (text.size() < target) {
        // The odds are per sentence: four in five Chinese for lean 0, one in five for lean 1, even
        // for lean 2.
        const bool zh = lean == 0 ? rng() % 5 != 0 : lean == 1 ? rng() % 5 == 0 : rng() % 2 == 0;
        text += zh ? chinese_sentence(rng) : english_sentence(rng);
        if (rng() % 6 == 0) text += "\n";
      }
      // Two Chinese words, an English word and the document number, such as 合同发票_report_42.txt.
      // The words may repeat; the number keeps each name unique.
      std::string name = pick(rng, kZhWords);
      name.append(pick(rng, kZhWords)).append("_").append(pick(rng, kEnWords)).append("_");
      name.append(std::to_string(d)).append(".txt");
      // The temporary stream is flushed and closed at the end of this statement, so the file is
      // complete before the indexer reads it. Binary mode keeps its size equal to text.size().
      std::ofstream(dir / name, std::ios::binary) << text;
      c.bytes += text.size();
    }
    return c;
  }();
  return c;
}

// Runs a program, returns its standard output (and the processor time it
// used, which the machine's other load does not inflate), or aborts.
// Runs a program to its end and answers its standard output (with its standard
// error after it when `with_stderr`).
std::string run(const std::vector<std::string>& args, double* cpu_seconds = nullptr, bool with_stderr = false) {
  // The child writes into out[1] and this process reads from out[0].
  int out[2];
  if (pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Both streams then share the one pipe, and their output arrives in the order the child writes
  // it.
  if (with_stderr) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn. The cast
  // is only there because posix_spawn takes non-const pointers.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // argv[0] is used as a path as it stands; posix_spawn does not search PATH.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  // Without this the pipe would keep an open writer in this process, and the read loop below would
  // never see its end.
  close(out[1]);
  std::string text;
  char buf[65536];
  // The pipe is drained before the wait. The other way round, a child with more output than the
  // pipe holds would block on its write while this process waited for its exit.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  struct rusage usage {};
  // wait4 reaps the child and gives the resource use of that child alone, which getrusage for all
  // children would add up over several runs.
  wait4(pid, &status, 0, &usage);
  if (cpu_seconds) {
    *cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  // A child ended by a signal counts as failed too, so callers never work on the output of a run
  // that broke off.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench-search: %s failed\n", args[0].c_str());
    std::abort();
  }
  return text;
}

// Counts the write-ahead log with the main file, since committed pages may still be only in the
// log. A file that is missing adds nothing.
uint64_t library_bytes(const Corpus& c) {
  uint64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const auto size = fs::file_size(c.db.string() + suffix, ec);
    if (!ec) total += size;
  }
  return total;
}

// Has to run before BM_Queries and BM_Rebuild, which use the library file it leaves behind.
void BM_IndexCorpus(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    // Makes the indexing start from no library; removing a file that does not exist is not an
    // error.
    fs::remove(c.db);
    // The indexing time is the one qv-index reports, which leaves out its one-off
    // dictionary load as the program itself does; the process's whole time is
    // only the fallback when that line is missing.
    const auto start = std::chrono::steady_clock::now();
    const std::string said =
        run({QV_INDEX_PROGRAM, "--db", c.db.string(), "--index", c.docs.string()}, &c.index_cpu_seconds, true);
    c.index_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (const size_t at = said.find("qv-index: indexed "); at != std::string::npos) {
      const size_t in = said.find(" bytes in ", at);
      if (in != std::string::npos) {
        // " bytes in " is 10 characters long, so the parse starts right after it: "bytes in 12.5"
        // gives 12.5. Without a number there strtod gives 0, and the check below keeps the process
        // time.
        const double reported = std::strtod(said.c_str() + in + 10, nullptr);
        if (reported > 0) c.index_seconds = reported;
      }
    }
    state.SetIterationTime(c.index_seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(c.bytes));
  state.counters["text_MB"] = static_cast<double>(c.bytes) / 1e6;
  state.counters["index_MB_per_s"] = static_cast<double>(c.bytes) / 1e6 / c.index_seconds;
  // The processor time is the whole child's, dictionary load included, while the reported seconds
  // above leave that load out. The two rates therefore differ by more than waiting.
  state.counters["index_MB_per_cpu_s"] = static_cast<double>(c.bytes) / 1e6 / c.index_cpu_seconds;
  state.counters["index_size_ratio"] = static_cast<double>(library_bytes(c)) / static_cast<double>(c.bytes);
}

// All queries go through one process, so its start-up counts in the iteration time but not in the
// percentiles, which come from the "ms" value the program prints for each query.
void BM_Queries(benchmark::State& state) {
  Corpus& c = corpus();
  std::vector<double> ms;
  std::vector<std::pair<double, std::string>> slowest;
  double hits = 0;
  for (auto _ : state) {
    std::vector<std::string> args{QV_INDEX_PROGRAM, "--db", c.db.string(), "--"};
    for (const char* q : kQueries) args.emplace_back(q);
    const auto start = std::chrono::steady_clock::now();
    const std::string out = run(args);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    size_t pos = 0;
    // The output is read as one JSON value per line, and a last line without a newline is taken as
    // well. A line that does not parse aborts the run.
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      auto line = qv::json_value_from_str(std::string_view(out).substr(pos, end - pos));
      if (!line) std::abort();
      ms.push_back(*line->find("ms")->as_double());
      slowest.emplace_back(ms.back(), *line->find("query")->as_string());
      hits += static_cast<double>(line->find("hits")->size());
      pos = end + 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  // Sorting through reverse iterators puts the largest time first.
  std::sort(slowest.rbegin(), slowest.rend());
  for (size_t i = 0; i < std::min<size_t>(10, slowest.size()); ++i) {
    std::fprintf(stderr, "slow query %8.1f ms  %s\n", slowest[i].first, slowest[i].second.c_str());
  }
  // Needs ms sorted and not empty. For 200 times, p = 0.95 gives index 190, the 191st smallest;
  // the minimum keeps p = 1 inside the vector.
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))]; };
  state.counters["queries"] = static_cast<double>(ms.size());
  state.counters["query_p50_ms"] = pct(0.50);
  state.counters["query_p95_ms"] = pct(0.95);
  state.counters["query_max_ms"] = ms.back();
  state.counters["hits_per_query"] = hits / static_cast<double>(ms.size());
}

// Works inside this process on the library BM_IndexCorpus left, so processor time is a difference
// of two readings rather than a child's total.
void BM_Rebuild(benchmark::State& state) {
  Corpus& c = corpus();
  double seconds = 0, cpu_seconds = 0;
  // User and system time of all threads of this process so far, in seconds.
  auto cpu_now = [] {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  for (auto _ : state) {
    // Opening the library comes before the clock starts, so only the rebuild is timed.
    auto opened = search_index_open(c.db.string());
    if (!opened) std::abort();
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_now();
    auto stats = qv::search::rebuild_keyword_index(*opened->index);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_seconds = cpu_now() - cpu_start;
    if (!stats) std::abort();
    state.SetIterationTime(seconds);
    state.counters["chunks"] = stats->chunks;
  }
  // Reported as 0 when no indexing time was recorded, as when BM_IndexCorpus was filtered out. A
  // rebuild of 30 s after an indexing of 20 s gives 1.5.
  state.counters["rebuild_ratio"] = c.index_seconds > 0 ? seconds / c.index_seconds : 0;
  state.counters["rebuild_cpu_ratio"] = c.index_cpu_seconds > 0 ? cpu_seconds / c.index_cpu_seconds : 0;
}

// "2024", "txt" and "_17" are pieces of the number and extension that name_library puts into
// names; others are plain words, absent words and single characters.
const char* const kNameQueries[] = {
    "合同",   "报告",   "发票 invoice", "会议纪要", "北京公司", "report", "reports", "budget", "colour", "developing",
    "2024",   "txt",    "_17",          "量子纠缠", "zyxwvut",  "书",     "a",       "x",      "房",     "合同 report",
};

// A library of many files with short texts, as a folder of scans or notes
// makes, where a query's work is mostly the names.
struct NameLibrary {
  fs::path root;
  // Stays open from the set-up until the process ends, and BM_NameSearch and name_pass_ms both
  // search through it.
  std::unique_ptr<qv::search::SearchIndex> index;
  size_t docs = 0;
};

// Built once by the first caller, like corpus(), but indexed directly in this process without
// writing any document files.
NameLibrary& name_library() {
  static NameLibrary lib = [] {
    NameLibrary lib;
    lib.docs = 100'000;
    if (const char* env = std::getenv("QV_BENCH_NAMES")) lib.docs = std::max<size_t>(1, std::strtoul(env, nullptr, 10));
    std::string tmpl = (fs::temp_directory_path() / "qv-bench-names-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    lib.root = tmpl;
    made_roots().push_back(lib.root);
    auto opened = search_index_open((lib.root / "library.db").string());
    if (!opened) std::abort();
    lib.index = std::move(opened->index);
    // Only the set-up's speed: a lost benchmark library is no loss.
    if (!qv::search::exec_sql(lib.index->db(), "PRAGMA synchronous=OFF")) std::abort();
    std::mt19937 rng(20240602);
    const char* const exts[] = {".pdf", ".docx", ".txt", ".xlsx", ".jpg"};
    for (size_t d = 0; d < lib.docs; ++d) {
      std::string name = pick(rng, kZhWords);
      name.append(pick(rng, kZhWords)).append("_").append(pick(rng, kEnWords)).append("_");
      name.append(std::to_string(d)).append(pick(rng, exts));
      std::vector<qv::search::PageText> pages;
      // Every fourth document has no page at all and can be found by its name only. Of the rest,
      // even numbers get one Chinese sentence and odd ones an English one: 4 has none, 6 Chinese,
      // 7 English.
      if (d % 4 != 0) pages.push_back({d % 2 == 0 ? chinese_sentence(rng) : english_sentence(rng), 1});
      const qv::search::DocumentInput doc{std::string(qv::search::kPersonalWorkspace), "f" + std::to_string(d), name,
                                          std::move(pages)};
      if (!qv::search::index_document(*lib.index, doc)) std::abort();
    }
    return lib;
  }();
  return lib;
}

// The search's first read of the names for `q`: every name matching its
// groups, read until the search's default limit of hits when no group has
// synonyms, or of names holding every term by its own text when no variant is
// an English word (the search stops there too, and reads the later names that
// hold an unseen synonym apart, which the whole query's time includes), else
// every one.
double name_pass_ms(NameLibrary& lib, const char* q) {
  // Taken before the clock starts, so waiting for the lock is not part of the time. It is held
  // until the function returns.
  std::lock_guard guard(lib.index->lock());
  const auto start = std::chrono::steady_clock::now();
  auto groups = qv::search::build_term_groups(lib.index->db(), qv::search::kPersonalWorkspace,
                                              qv::search::normalize_query(q), true);
  if (!groups) std::abort();
  const bool any_synonyms = std::any_of(groups->begin(), groups->end(),
                                        [](const qv::search::TermGroup& g) { return g.has_synonyms(); });
  // True when some group has synonyms but none of the variants is an English word, the case where
  // matches by a name's own text decide when to stop.
  const bool stops_at_names = any_synonyms && !qv::search::contains_english_variant(*groups);
  size_t found = 0;
  // The last argument carries the limit in the two cases that stop early and is empty when every
  // match has to be read.
  auto r = qv::search::for_each_name_match(
      lib.index->db(), qv::search::kPersonalWorkspace, *groups, std::nullopt,
      [&](qv::search::NameMatch&& m) {
        // Returning false ends the read. A match through a variant goes on without being counted;
        // one by its own text raises found first. With a limit of 3, the matches variant, own,
        // own, own stop at the fourth.
        if (stops_at_names) return (m.match.via_variant || ++found) && found < qv::search::kDefaultSearchLimit;
        return any_synonyms || ++found < qv::search::kDefaultSearchLimit;
      },
      any_synonyms && !stops_at_names ? std::nullopt : std::optional<size_t>(qv::search::kDefaultSearchLimit));
  if (!r) std::abort();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_NameSearch(benchmark::State& state) {
  NameLibrary& lib = name_library();
  std::vector<double> ms, pass_ms;
  for (auto _ : state) {
    // Cleared in each iteration, so the counters and the printed lines describe the last iteration
    // only.
    ms.clear();
    pass_ms.clear();
    const auto start = std::chrono::steady_clock::now();
    for (const char* q : kNameQueries) {
      const auto one = std::chrono::steady_clock::now();
      auto r = qv::search::keyword_search(
          *lib.index, qv::search::KeywordQuery{std::string(qv::search::kPersonalWorkspace), q, 0, true});
      if (!r) std::abort();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - one).count());
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Runs after the iteration time is set, so the separate name passes do not add to it. The
    // order follows kNameQueries, as ms does.
    for (const char* q : kNameQueries) pass_ms.push_back(name_pass_ms(lib, q));
  }
  // A sorted copy, because ms must keep the order of kNameQueries for the lines printed below.
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  // With the 20 queries here, p = 0.95 gives index 19, the last one, so the p95 equals the
  // maximum; p = 0.50 gives index 10.
  auto pct = [&](double p) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
  };
  for (size_t i = 0; i < ms.size(); ++i)
    std::fprintf(stderr, "name query %8.1f ms  name pass %8.1f ms  %s\n", ms[i], pass_ms[i], kNameQueries[i]);
  // Sorted in place, which is only possible after the loop above has matched each pass time to its
  // query.
  std::sort(pass_ms.begin(), pass_ms.end());
  state.counters["name_pass_p95_ms"] =
      pass_ms[std::min(pass_ms.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(pass_ms.size())))];
  state.counters["documents"] = static_cast<double>(lib.docs);
  state.counters["name_query_p50_ms"] = pct(0.50);
  state.counters["name_query_p95_ms"] = pct(0.95);
  state.counters["name_query_max_ms"] = sorted.back();
}

}  // namespace

// Benchmarks run in the order they are registered, and the next two need the library this one
// makes. One iteration each, timed by the values given to SetIterationTime.
BENCHMARK(BM_IndexCorpus)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Queries)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rebuild)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_NameSearch)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Arguments are checked before any benchmark runs, so a wrong one ends the program before a folder
// is made.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Takes the error of a failed removal, so that cleaning up neither throws nor changes the exit
  // code.
  std::error_code ec;
  // Only the libraries the chosen benchmarks made.
  for (const fs::path& root : made_roots()) fs::remove_all(root, ec);
  return 0;
}
