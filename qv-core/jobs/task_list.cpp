// The task list: one grouped query decides counts, visibility (the 12 newest
// finished batches that cannot be folded) and which finished batches fold
// together; the folding and placement happen here.
#include "qv-core/jobs/task_list.h"

#include <algorithm>
#include <map>
#include <set>

#include "qv-base/clock.h"
#include "qv-core/core/helpers.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/batch_job_counts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/library_stamp.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/jobs/job_services.h"

namespace qv {

namespace {

// Finished routine batches folded per rule: at most this many groups each.
constexpr size_t kMergedGroupsPerRule = 12;
// Start-up rescans without a run mark belong to one start when created less than this apart.
constexpr int64_t kStartupClusterGapMs = 2000;

// The columns of each batch beside its counts, which say how it is shown and folded.
constexpr std::string_view kBatchFlags = R"(    (b.kind='scan' AND (COALESCE(b.title_key,'')='msg.batch.rescanStartup' OR (b.title_key IS NULL AND b.title LIKE '启动时自动扫描：%')) AND b.id NOT IN (SELECT sj.batch FROM change_log cl JOIN job sj ON sj.id=cl.entity_id WHERE cl.entity='scan_job' AND cl.action='changed' AND sj.batch IS NOT NULL)) AS su,
    (b.kind='scan' AND (COALESCE(b.title_key,'')='msg.batch.changed' OR (b.title_key IS NULL AND b.title LIKE '发现文件变化：%'))) AS wa,
    (b.kind='parse' AND (COALESCE(b.title_key,'')='msg.batch.parse' OR (b.title_key IS NULL AND b.title LIKE '解析「%'))) AS pa,
    (b.kind='embed' AND (COALESCE(b.title_key,'')='msg.batch.embed' OR (b.title_key IS NULL AND b.title='建立“按意思搜”索引'))) AS em,
    date(b.created_at / 1000, 'unixepoch', 'localtime') AS d, json_extract(b.title_args, '$.run') AS run
)";

// What follows the batch totals in both forms of the query.
constexpr std::string_view kBatchMarks = R"(), marked AS (
  SELECT *,
    (running + queued + held > 0
     OR cancelled > 0
     OR id IN (
       SELECT id FROM batch_totals WHERE running + queued = 0
         AND NOT ((su OR wa OR pa OR em) AND failed = 0 AND cancelled = 0 AND held = 0)
       ORDER BY created_at DESC, id DESC LIMIT 12
     )) AS vis,
    ((su OR wa OR pa OR em) AND failed = 0 AND running = 0 AND queued = 0 AND held = 0 AND cancelled = 0) AS cand
  FROM batch_totals
)
SELECT id, kind, source_id, title, done, failed, running, queued, total, cancelled, held, created_at,
  vis, cand, d, CAST(run AS TEXT), su, wa, pa, em
FROM marked WHERE vis OR cand
ORDER BY created_at DESC, id DESC)";

// The counts taken from the jobs themselves.
constexpr std::string_view kCountedTotals = R"(WITH batch_totals AS (
  SELECT b.id, b.kind, b.source_id, json_array(b.title, b.title_key, b.title_args) AS title, b.created_at,
    SUM(j.status='done') AS done, SUM(j.status='failed') AS failed,
    SUM(j.status='running') AS running, SUM(j.status='queued') AS queued, COUNT(j.id) AS total,
    SUM(j.status='cancelled') AS cancelled, SUM(j.status='held') AS held,
{}  FROM batch b JOIN job j ON j.batch=b.id WHERE b.workspace_id=?1
  GROUP BY b.id
{})";

// The same rows from the counts the library keeps per batch and status
// (batch_job_count): a few rows per batch instead of one per job.
constexpr std::string_view kKeptTotals = R"(WITH batch_totals AS (
  SELECT b.id, b.kind, b.source_id, json_array(b.title, b.title_key, b.title_args) AS title, b.created_at,
    SUM(CASE c.status WHEN 'done' THEN c.n ELSE 0 END) AS done,
    SUM(CASE c.status WHEN 'failed' THEN c.n ELSE 0 END) AS failed,
    SUM(CASE c.status WHEN 'running' THEN c.n ELSE 0 END) AS running,
    SUM(CASE c.status WHEN 'queued' THEN c.n ELSE 0 END) AS queued, SUM(c.n) AS total,
    SUM(CASE c.status WHEN 'cancelled' THEN c.n ELSE 0 END) AS cancelled,
    SUM(CASE c.status WHEN 'held' THEN c.n ELSE 0 END) AS held,
{}  FROM batch b JOIN batch_job_count c ON c.batch=b.id AND c.n>0 WHERE b.workspace_id=?1
  GROUP BY b.id
{})";

// The batch query in the form the connection can read; made once.
const std::string& batch_query(bool kept) {
  // The flags fill the first gap, inside the select list, and the marks fill the second, after
  // GROUP BY. The marks text begins with the bracket that closes `batch_totals`, so swapping the
  // two arguments would break the SQL.
  static const std::string counted = fill_template(kCountedTotals, {std::string(kBatchFlags), std::string(kBatchMarks)});
  static const std::string from_kept = fill_template(kKeptTotals, {std::string(kBatchFlags), std::string(kBatchMarks)});
  return kept ? from_kept : counted;
}

// One batch as the query returns it. `title` is a JSON array of the plain title, its key and its
// arguments, not text to show; `d` is the local day of creation. The fields from `d` on are filled
// for foldable rows and keep their defaults otherwise.
struct Row {
  std::string id, kind;
  std::optional<std::string> source_id, title;
  uint32_t done = 0, failed = 0, running = 0, queued = 0, total = 0, cancelled = 0, held = 0;
  int64_t created_at = 0;
  bool vis = false, cand = false;
  std::string d;
  std::optional<std::string> run;
  bool su = false, wa = false, pa = false, em = false;
};

// An SQL test on a NULL column yields NULL rather than 0, which counts as no here.
bool flag_or_false(DbRow& r, int i) { return r.is_null(i) ? false : r.flag(i); }

std::string dec(uint64_t n) { return std::to_string(n); }

// A title that is missing or does not decode becomes an empty text, so one bad row does not fail
// the whole list.
LocalizedText stored_title(const std::optional<std::string>& json) {
  return decode_localized_json(json).value_or(LocalizedText{});
}

// The keyed name of an install stage.
LocalizedText install_stage_name(std::string_view id) {
  if (id == "check") return new_keyed_text("msg.stage.check", "体检中");
  if (id == "usb") return new_keyed_text("msg.stage.usb", "从 U 盘复制中");
  if (id == "kit") return new_keyed_text("msg.stage.kit", "从离线组件复制中");
  if (id == "unpack") return new_keyed_text("msg.stage.unpack", "解压中");
  return new_keyed_text("msg.stage.download", "下载中");
}

// How one sort of routine batch is folded. `flag` points at the Row member that marks such
// batches, so one function serves the whole table.
struct Rule {
  std::string_view name, kind;
  bool Row::*flag;
  std::string_view prefix, suffix;  // the label is cut between them
  std::string_view key;
};

// The prefixes and suffix must stay the same as the title phrases in kBatchFlags, since both read
// the same stored titles. Start-up scans (`su`) have no rule: they fold into a single item across
// sources and days in build_task_list_at.
constexpr Rule kRules[] = {
    {"watch_scans", "scan", &Row::wa, "发现文件变化：", "", "msg.task.changedMerged"},
    {"parse_batches", "parse", &Row::pa, "解析「", "」里的文件", "msg.task.parseMerged"},
    {"embed_batches", "embed", &Row::em, "", "", "msg.task.embedMerged"},
};

// Takes the source's label out of a batch title: "解析「A」里的文件" gives "A". A title of another shape
// comes back whole, so the merged line still names something.
std::string cut_label(const Rule& rule, const std::string& text) {
  if (rule.name == "watch_scans")
    return text.size() > rule.prefix.size() && text.starts_with(rule.prefix) ? text.substr(rule.prefix.size()) : text;
  if (rule.name == "parse_batches") {
    // The length test comes first so that prefix and suffix cannot overlap; without it the length
    // given to substr could wrap below zero.
    if (text.size() >= rule.prefix.size() + rule.suffix.size() && text.starts_with(rule.prefix) &&
        text.ends_with(rule.suffix))
      return text.substr(rule.prefix.size(), text.size() - rule.prefix.size() - rule.suffix.size());
    return text;
  }
  return text;
}

struct Placed {
  // The creation time that decides the item's place in the list, in Unix milliseconds.
  int64_t key;
  TaskItem item;
};

// Folds the finished batches of one rule by source and local day, newest group first. `cands`
// points into the caller's rows, and the groups keep those pointers, so the rows must stay in
// place until this returns.
std::vector<Placed> merge_finished_batches(const std::vector<const Row*>& cands, const Rule& rule, int64_t now) {
  struct Group {
    const Row* rep = nullptr;
    uint32_t count = 0;
    uint64_t done = 0, total = 0;
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  for (const Row* c : cands) {
    if (!(c->*rule.flag)) continue;
    Group& g = groups[{c->source_id.value_or(std::string("\x01none")), c->d}];
    ++g.count;
    g.done += c->done;
    g.total += c->total;
    // The newest batch stands for its group and gives it title, time and place. Equal times are
    // settled by the larger id, so the choice does not depend on the order of the rows.
    if (!g.rep || c->created_at > g.rep->created_at || (c->created_at == g.rep->created_at && c->id > g.rep->id))
      g.rep = c;
  }
  std::vector<Group> ordered;
  for (auto& [k, g] : groups) ordered.push_back(g);
  // The map is ordered by source and day, so the groups must be sorted by time before the cut
  // below, or it would drop recent ones.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Group& a, const Group& b) {
    if (a.rep->created_at != b.rep->created_at) return a.rep->created_at > b.rep->created_at;
    return a.rep->id > b.rep->id;
  });
  if (ordered.size() > kMergedGroupsPerRule) ordered.resize(kMergedGroupsPerRule);
  std::vector<Placed> out;
  for (const Group& g : ordered) {
    TaskItem t;
    t.kind = std::string(rule.kind);
    t.source_id = g.rep->source_id;
    t.status = "done";
    t.done = static_cast<uint32_t>(g.done);
    t.total = static_cast<uint32_t>(g.total);
    const LocalizedText rep_title = stored_title(g.rep->title);
    // A group of one is shown as the batch itself, with its own id and title and no "×1".
    if (g.count == 1) {
      t.id = g.rep->id;
      t.title = rep_title;
    } else {
      // Rule, source and day make the id, so the item keeps it while further batches of that day
      // join the group. Going from one batch to two changes it from the batch's id to this one.
      t.id = std::string(rule.name) + ":" + g.rep->source_id.value_or("") + ":" + g.rep->d;
      const std::string label = cut_label(rule, rep_title.text);
      const std::string times = dec(g.count), time = task_time_text(g.rep->created_at, now);
      if (rule.name == "watch_scans") {
        t.title = new_keyed_text(rule.key, fill_template("发现文件变化：{} ×{}，最近一次 {}", {label, times, time}),
                                 Json::object({{"label", Json(label)}, {"time", Json(time)}, {"times", Json(times)}}));
      } else if (rule.name == "parse_batches") {
        t.title = new_keyed_text(rule.key, fill_template("解析「{}」里的文件 ×{}，最近一次 {}", {label, times, time}),
                                 Json::object({{"label", Json(label)}, {"time", Json(time)}, {"times", Json(times)}}));
      } else {
        t.title = new_keyed_text(rule.key, fill_template("建立“按意思搜”索引 ×{}，最近一次 {}", {times, time}),
                                 Json::object({{"time", Json(time)}, {"times", Json(times)}}));
      }
      // The label so far was cut out of the plain title. When the stored title carries its own
      // `label` argument, that value replaces the cut one in the arguments, in whatever JSON form
      // it was stored; the plain text keeps the cut label.
      if (rule.name != "embed_batches" && rep_title.args.is_object()) {
        if (const Json* l = rep_title.args.find("label")) {
          Json label_value = *l;
          if (JsonObject* args = t.title.args.as_object()) (*args)[std::string("label")] = std::move(label_value);
        }
      }
    }
    out.push_back({g.rep->created_at, std::move(t)});
  }
  return out;
}

}  // namespace

// Gives the hour and minute for a time on the same local day as `now`, and puts month and day in
// front otherwise. Empty when the time cannot be turned into a local day.
std::string task_time_text(int64_t unix_ms, int64_t now) {
  const std::string day = local_time_text(unix_ms, "%Y-%m-%d");
  if (day.empty()) return "";
  return day == local_time_text(now, "%Y-%m-%d") ? local_time_text(unix_ms, "%H:%M")
                                                 : local_time_text(unix_ms, "%m-%d %H:%M");
}

Answer<std::vector<TaskItem>> build_task_list(Db& db, CoreState& core, const ScanProgressCopy& progress) {
  return build_task_list_at(db, core, progress, now_ms());
}

namespace {

// What the list reads of the library: the batch rows, the first error of each
// shown batch with failures, and the files waiting for text recognition.
struct TaskReads {
  std::vector<Row> rows;
  // The inner optional is empty when the batch has failures but no error was found for it. A shown
  // batch without failures has no entry at all.
  std::map<std::string, std::optional<std::string>, std::less<>> first_errors;
  int64_t ocr_waiting = 0;
};

// Reads everything the list needs in one go; the first query that fails fails the whole read, so a
// partly filled result is not returned.
Answer<TaskReads> read_tasks(Db& db) {
  TaskReads out;
  auto kept = batch_job_counts_kept(db);
  if (!kept) return std::unexpected(db_error_to_api_error(kept.error()));
  auto rows = db_query_list(db, batch_query(*kept), {kWorkspaceId}, [](DbRow& r) {
    Row x;
    x.id = r.text(0);
    x.kind = r.text(1);
    x.source_id = r.opt_text(2);
    x.title = r.opt_text(3);
    x.done = r.u32(4);
    x.failed = r.u32(5);
    x.running = r.u32(6);
    x.queued = r.u32(7);
    x.total = r.u32(8);
    x.cancelled = r.u32(9);
    x.held = r.u32(10);
    x.created_at = r.i64(11);
    // A row is shown alone or folded, not both: `cand` needs a routine batch with nothing failed,
    // running, queued, held or cancelled, and the tests behind `vis` leave out just those.
    // Otherwise a batch could appear twice in the list.
    x.vis = flag_or_false(r, 12);
    x.cand = flag_or_false(r, 13);
    if (x.cand) {
      x.d = r.opt_text(14).value_or("");
      x.run = r.opt_text(15);
      x.su = flag_or_false(r, 16);
      x.wa = flag_or_false(r, 17);
      x.pa = flag_or_false(r, 18);
      x.em = flag_or_false(r, 19);
    }
    return x;
  });
  if (!rows) return std::unexpected(db_error_to_api_error(rows.error()));
  out.rows = std::move(*rows);
  for (const Row& r : out.rows) {
    // One more query per shown batch with failures; foldable rows have none, so they cost nothing
    // here.
    if (!r.vis || r.failed == 0) continue;
    auto first = read_first_batch_error(db, r.id);
    if (!first) return std::unexpected(db_error_to_api_error(first.error()));
    out.first_errors.emplace(r.id, std::move(*first));
  }
  auto waiting = count_files_needing_ocr(db);
  if (!waiting) return std::unexpected(db_error_to_api_error(waiting.error()));
  out.ocr_waiting = *waiting;
  return out;
}

// The reads are kept on the connection while the library is unchanged: the
// page asks for the state often, and the grouped query over every batch costs
// more than the rest of the list together.
constexpr const char* kKeptTaskReads = "qv.task_reads";

// Returns the kept reads when the library's stamp still matches, else reads again. The pointer
// leads either into the connection's kept value or into `fresh`, so the caller must hold `fresh`
// as long as it uses the result, and a later call on the same connection may replace what it
// points to.
Answer<const TaskReads*> task_reads(Db& db, std::optional<TaskReads>& fresh) {
  auto stamp = library_stamp(db);
  if (!stamp) return std::unexpected(db_error_to_api_error(stamp.error()));
  // Without a stamp there is no way to tell whether kept reads are still true, so nothing is kept
  // and the result goes to `fresh`.
  auto* kept = *stamp ? kept_on_connection<TaskReads>(db, kKeptTaskReads) : nullptr;
  if (kept && kept->stamp == **stamp) return &kept->value;
  auto read = read_tasks(db);
  if (!read) return std::unexpected(read.error());
  if (!kept) return &fresh.emplace(std::move(*read));
  // Stamp and value change together, after the read has succeeded; a failed read leaves the
  // earlier pair as it was. The stamp was taken before the read, so it does not claim a write that
  // came after it.
  kept->stamp = **stamp;
  kept->value = std::move(*read);
  return &kept->value;
}

}  // namespace

Answer<std::vector<TaskItem>> build_task_list_at(Db& db, CoreState& core, const ScanProgressCopy& progress,
                                                 int64_t now) {
  // Read once, so the items of one list agree on whether work is paused even if the switch moves
  // meanwhile.
  const bool paused = core.paused.load();
  // Declared before `reads` and kept to the end of the function: `rows`, `cands` and the first
  // errors may all point into it.
  std::optional<TaskReads> fresh;
  auto reads = task_reads(db, fresh);
  if (!reads) return std::unexpected(reads.error());
  const std::vector<Row>* rows = &(*reads)->rows;

  std::vector<TaskItem> items;
  // `keys[i]` is the creation time of `items[i]`. The query returns newest first, so the keys are
  // in descending order, which the placement of merged items further down relies on.
  std::vector<int64_t> keys;
  std::vector<const Row*> cands;
  for (const Row& r : *rows) {
    if (r.cand) cands.push_back(&r);
    if (!r.vis) continue;
    TaskItem t;
    t.id = r.id;
    t.kind = r.kind;
    t.source_id = r.source_id;
    t.title = stored_title(r.title);
    t.failed = r.failed;
    t.cancelled = r.cancelled;
    // While this is above zero the batch still has work, and held, cancelled or failed jobs do not
    // decide its status.
    const uint32_t rq = r.running + r.queued;
    // The order of the tests matters. With nothing running or queued, 2 held and 1 failed is
    // "paused", and 1 cancelled and 1 failed is "cancelled". With work left, the pause switch
    // comes before "running", so a job still finishing under a pause shows as "paused".
    t.status = rq == 0 && r.held > 0        ? "paused"
               : rq == 0 && r.cancelled > 0 ? "cancelled"
               : rq == 0 && r.failed > 0    ? "failed"
               : rq == 0                    ? "done"
               : paused                     ? "paused"
               : r.running > 0              ? "running"
                                            : "queued";
    std::optional<LocalizedText> note;
    if (r.kind == "engine_install") {
      // An installation is shown as a percentage, since its job count says nothing about how far
      // the copy is.
      t.total = 100;
      if (r.running > 0) {
        EngineInstallProgress p = core_services(core).snapshot.engine_install_progress(core);
        if (p.total > 0) {
          // 50,000,000 of 200,000,000 bytes gives 25, with "50 / 200 MB" in the note. A total of 0
          // skips this block, which also keeps the division valid.
          t.done = static_cast<uint32_t>(p.done * 100 / p.total);
          // Megabytes are rounded down, so a total below 1,000,000 bytes would read "/ 0 MB"
          // without the floor of 1.
          const std::string mb_done = dec(p.done / 1'000'000), mb_total = dec(std::max<uint64_t>(1, p.total / 1'000'000));
          LocalizedText n = new_keyed_text("msg.task.installProgress",
                                           fill_template("{}：{} / {} MB", {p.stage, mb_done, mb_total}),
                                           Json::object({{"done", Json(mb_done)}, {"stage", Json(p.stage)},
                                                         {"total", Json(mb_total)}}));
          LocalizedText stage = install_stage_name(p.stage_id);
          if (!p.stage.empty()) stage.text = p.stage;  // where the copy comes from, as the installation named it
          note = add_keyed_text_arg(std::move(n), "stage", std::move(stage));
        }
      } else if (r.done == 0 && r.failed > 0) {
        // Without this case a failed installation would show 100, because nothing is queued any
        // more.
        t.done = 0;
      } else {
        t.done = r.queued == 0 ? 100 : 0;
      }
    } else {
      // Failed jobs count as dealt with, so 7 done and 3 failed out of 10 reads 10 of 10 rather
      // than stopping at 7.
      t.done = r.done + r.failed;
      t.total = r.total;
    }
    // An installation's progress note goes before the error. The blocks after this one may still
    // replace the note: scan counts first, then the held and cancelled texts, which have the last
    // word.
    if (!note && r.failed > 0) {
      auto first = (*reads)->first_errors.find(r.id);
      if (first != (*reads)->first_errors.end() && first->second) {
        // An error that does not decode leaves the item without a note; the failed count still
        // shows.
        if (auto m = decode_localized_json(*first->second)) {
          // A single failure shows its own error text. With 3 failures the first error is followed
          // by "（共 3 个失败）".
          if (r.failed == 1) {
            note = *m;
          } else {
            LocalizedText n = new_keyed_text("msg.task.failedMore", fill_template("{}（共 {} 个失败）", {m->text, dec(r.failed)}),
                                             Json::object({{"count", Json(dec(r.failed))}, {"first", Json(m->text)}}));
            // The error goes in with its own key and arguments in place of its plain text, so that
            // it can be translated inside the outer sentence.
            note = add_keyed_text_arg(std::move(n), "first", *m);
          }
        }
      }
    }
    if (r.kind == "scan" && r.source_id && !progress.empty()) {
      if (auto p = progress.find(*r.source_id); p != progress.end()) {
        const std::string disc = dec(p->second.discovered), ign = dec(p->second.ignored);
        note = new_keyed_text("msg.task.scanFound", fill_template("已发现 {} 个，排除 {} 个", {disc, ign}),
                              Json::object({{"disc", Json(disc)}, {"ign", Json(ign)}}));
        // How many files there will be is not known while the folder is being walked, so both
        // numbers follow the count found so far.
        t.done = t.total = static_cast<uint32_t>(p->second.discovered);
      }
    }
    if (rq == 0 && r.held > 0) {
      const std::string done = dec(r.done + r.failed), held = dec(r.held);
      note = new_keyed_text("msg.task.aiHeld",
                            fill_template("AI 已关闭：做好的 {} 个保留；打开 AI 后接着做剩下的 {} 个", {done, held}),
                            Json::object({{"done", Json(done)}, {"held", Json(held)}}));
    } else if (t.status == "cancelled") {
      const std::string done = dec(r.done + r.failed), count = dec(r.cancelled);
      note = new_keyed_text("msg.task.cancelled", fill_template("已取消：做完的 {} 个保留，还有 {} 个没做", {done, count}),
                            Json::object({{"count", Json(count)}, {"done", Json(done)}}));
    } else if (r.cancelled > 0) {
      // Reached only with jobs still running or queued, as the cases with nothing left were taken
      // above.
      note = new_keyed_text("msg.task.cancelling", "已取消：正在做的这一项做完就停");
    }
    t.note = std::move(note);
    items.push_back(std::move(t));
    keys.push_back(r.created_at);
  }

  std::vector<Placed> merged;
  {
    // Distinct run marks. Scans of several sources that carry the same mark belong to one start
    // and count once.
    std::set<std::string> runs;
    std::vector<int64_t> loose;
    uint64_t done = 0, total = 0;
    int64_t latest = 0;
    bool any = false;
    for (const Row* c : cands) {
      if (!c->su) continue;
      any = true;
      // A scan with a run mark is counted by it; one without has only its creation time to go by
      // and is grouped by closeness below.
      if (c->run) {
        runs.insert(*c->run);
      } else {
        loose.push_back(c->created_at);
      }
      done += c->done;
      total += c->total;
      latest = std::max(latest, c->created_at);
    }
    if (any) {
      // The candidates come newest first; the gaps below need the times in ascending order, or the
      // differences would be negative.
      std::sort(loose.begin(), loose.end());
      uint64_t clusters = 0;
      // Each time is compared with the one just before it, not with the first of its cluster.
      // Times 0, 1500, 3000 and 9000 ms have gaps of 1500, 1500 and 6000, so they make 2 clusters,
      // though the first three span 3000 ms.
      for (size_t i = 0; i < loose.size(); ++i)
        if (i == 0 || loose[i] - loose[i - 1] >= kStartupClusterGapMs) ++clusters;
      const std::string times = dec(runs.size() + clusters), time = task_time_text(latest, now);
      TaskItem t;
      // A fixed id, since at most one such item exists in a list.
      t.id = "startup_scans";
      t.kind = "scan";
      t.title = new_keyed_text("msg.task.startupMerged", fill_template("启动时自动扫描 ×{}，最近一次 {}", {times, time}),
                               Json::object({{"time", Json(time)}, {"times", Json(times)}}));
      t.status = "done";
      t.done = static_cast<uint32_t>(done);
      t.total = static_cast<uint32_t>(total);
      merged.push_back({latest, std::move(t)});
    }
  }
  for (const Rule& rule : kRules)
    for (auto& p : merge_finished_batches(cands, rule, now)) merged.push_back(std::move(p));
  // The merged items are in no common order, so each is placed on its own. `keys` and `items` must
  // grow at the same index, or later placements would go by the wrong times.
  for (auto& p : merged) {
    // The place is after the keys that are equal or newer: with 90, 50, 20 a key of 50 goes to
    // index 2. A merged item thus follows a batch of the same time, and the descending order holds
    // for the next one.
    size_t at = 0;
    while (at < keys.size() && keys[at] >= p.key) ++at;
    keys.insert(keys.begin() + static_cast<ptrdiff_t>(at), p.key);
    items.insert(items.begin() + static_cast<ptrdiff_t>(at), std::move(p.item));
  }

  const int64_t waiting = (*reads)->ocr_waiting;
  // The engine is asked on each call rather than kept with the reads, so the item goes away once
  // the engine is installed even if the library has not changed.
  if (waiting > 0 && !job_services(core).engine_installed(core)) {
    const std::string count = dec(static_cast<uint64_t>(waiting));
    TaskItem t;
    t.id = "ocr_wait";
    t.kind = "ocr";
    t.title = new_keyed_text("msg.task.ocrWait", fill_template("{} 个扫描件 / 图片等待识别文字", {count}),
                             Json::object({{"count", Json(count)}}));
    t.status = "waiting_engine";
    t.total = static_cast<uint32_t>(waiting);
    t.note = new_keyed_text("msg.task.ocrWaitNote", "现在按文件名可以搜到；打开 AI 后会自动识别里面的文字");
    // Added after the placement and without a key, so it stands last whatever the times of the
    // others.
    items.push_back(std::move(t));
  }
  return items;
}

}  // namespace qv
