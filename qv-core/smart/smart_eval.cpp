#include "qv-core/smart/smart_eval.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>
#include <optional>

#include "qv-base/clock.h"
#include "qv-base/json_read.h"
#include "qv-core/core/core.h"
#include "qv-core/db/library.h"
#include "qv-search/keyword_match.h"
#include "qv-search/search_error.h"

namespace qv {

namespace {

constexpr int64_t kDayMs = 86'400'000;
// How many SQLite steps a read over every file runs between looks at the stop flag.
constexpr int kStopCheckSteps = 10'000;
constexpr int64_t kNoUpperBound = std::numeric_limits<int64_t>::max();

int64_t days_back(int64_t now, uint32_t days) {
  const int64_t d = days == 0 ? 1 : static_cast<int64_t>(days);
  return now - d * kDayMs;
}

// One keyword-index call over the whole workspace (`files` null) or over the
// listed files; the index takes its own lock inside.
std::expected<std::unordered_map<std::string, search::KeywordMatch>, ApiError> match_words(
    CoreState& core, const std::vector<std::string>& words, bool only_name, bool syn,
    const std::vector<std::string>* files) {
  if (!core.keyword_index) {
    return std::unexpected(search_error_to_api_error(search::SearchError{search::SearchError::Kind::Internal,
                                                                         "keyword index not open"}));
  }
  auto r = files ? search::match_listed_files_by_keywords(*core.keyword_index, kWorkspaceId, words, only_name, syn,
                                                          *files)
                 : search::match_files_by_keywords(*core.keyword_index, kWorkspaceId, words, only_name, syn,
                                                   std::nullopt);
  if (!r) return std::unexpected(search_error_to_api_error(r.error()));
  return std::move(*r);
}

// Step 4 of an evaluation: the candidates not excluded that the words (when
// the rule has any) take, with their reasons.
// The candidates' ids move into the members one by one: a rule over every file
// of a large library has a million of them, and a copy beside the members
// would hold both at once.
MemberMap take_candidates(FileIdSet candidates, const FileIdSet& excluded,
                          const std::optional<std::unordered_map<std::string, search::KeywordMatch>>& words) {
  MemberMap out;
  out.reserve(words ? std::min(words->size(), candidates.size()) : candidates.size());
  while (!candidates.empty()) {
    std::string id = std::move(candidates.extract(candidates.begin()).value());
    if (excluded.contains(id)) continue;
    if (!words) {
      out.emplace(std::move(id), rule_reason());
    } else if (auto it = words->find(id); it != words->end()) {
      out.emplace(std::move(id), keyword_reason(it->second));
    }
  }
  return out;
}

// An evaluation over every file (`files` null) or over the listed files.
std::expected<MemberMap, ApiError> evaluate_over(CoreState& core, const Rule& r,
                                                 const std::vector<std::string>* files) {
  std::optional<std::unordered_map<std::string, search::KeywordMatch>> words;
  if (!r.words.empty()) {
    auto m = match_words(core, r.words, r.only_name, r.syn, files);
    if (!m) return std::unexpected(std::move(m.error()));
    words = std::move(*m);
  }
  FileIdSet excluded;
  if (!r.exclude.empty()) {
    auto m = match_words(core, r.exclude, false, false, files);
    if (!m) return std::unexpected(std::move(m.error()));
    for (auto& [id, _] : *m) excluded.insert(id);
  }
  auto candidates = files ? query_rule_candidates_among(core, r, *files) : query_rule_candidates(core, r, std::nullopt);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  return take_candidates(std::move(*candidates), excluded, words);
}

}  // namespace

std::expected<Rule, ApiError> parse_smart_rule(const Json* value) {
  if (!value) return Rule{};
  auto r = rule_from_json_value(*value);
  if (!r) {
    const std::string& e = r.error().message;
    return std::unexpected(api_error("E_BAD_REQUEST", "err.smart.conditionFormatInvalid", "条件格式不对：" + e,
                                     Json::object({{"e", e}})));
  }
  return std::move(*r);
}

bool rule_has_condition(const Rule& r) {
  return !r.words.empty() || !r.exts.empty() || !r.sources.empty() || r.time.has_value();
}

int64_t local_year_start_ms(int64_t now_ms) {
  const time_t now = static_cast<time_t>(now_ms / 1000);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  const int year = local.tm_year;
  std::optional<time_t> found;
  // Midnight is tried as standard time and as summer time; each reading counts
  // only when the instant it gives reads back as that same local time.
  for (int dst : {0, 1}) {
    std::tm t{};
    t.tm_year = year;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_isdst = dst;
    const time_t at = mktime(&t);
    if (at == static_cast<time_t>(-1)) continue;
    std::tm back{};
    if (!localtime_r(&at, &back)) continue;
    if (back.tm_year != year || back.tm_mon != 0 || back.tm_mday != 1 || back.tm_hour != 0 || back.tm_min != 0 ||
        back.tm_sec != 0 || back.tm_isdst != dst) {
      continue;
    }
    if (found && *found != at) return 0;  // the same wall time twice
    found = at;
  }
  if (!found) return 0;
  return static_cast<int64_t>(*found) * 1000;
}

std::optional<TimeWindow> time_window(const TimeRule& t, int64_t now_ms, int64_t year_start_ms) {
  if (t.kind == "range") return TimeWindow{"mtime", t.from, t.to <= 0 ? kNoUpperBound : t.to};
  if (t.kind == "this_year") return TimeWindow{"mtime", year_start_ms, kNoUpperBound};
  if (t.kind == "modified_days") return TimeWindow{"mtime", days_back(now_ms, t.days), kNoUpperBound};
  if (t.kind == "added_days") return TimeWindow{"created_at", days_back(now_ms, t.days), kNoUpperBound};
  return std::nullopt;
}

CandidateStatement build_candidate_statement(const Rule& r, const std::optional<std::string>& file_id,
                                             int64_t now_ms, int64_t year_start_ms) {
  CandidateStatement s;
  s.sql = "SELECT id FROM file WHERE workspace_id=?1 AND deleted_at IS NULL";
  s.params.emplace_back(kWorkspaceId);
  auto next = [&s](DbValue v) {
    s.params.push_back(std::move(v));
    return "?" + std::to_string(s.params.size());
  };
  if (file_id) s.sql += " AND id=" + next(*file_id);
  auto list = [&](std::string_view head, const std::vector<std::string>& values) {
    if (values.empty()) return;
    s.sql += head;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) s.sql += ",";
      s.sql += next(values[i]);
    }
    s.sql += ")";
  };
  list(" AND ext IN (", r.exts);
  list(" AND source_id IN (", r.sources);
  if (r.time) {
    if (auto w = time_window(*r.time, now_ms, year_start_ms)) {
      std::string col(w->column);
      s.sql += " AND " + col + " >= " + next(w->lower);
      s.sql += " AND " + col + " <= " + next(w->upper);
    }
  }
  return s;
}

std::expected<FileIdSet, ApiError> query_rule_candidates(CoreState& core, const Rule& r,
                                                         const std::optional<std::string>& file_id) {
  const int64_t now = now_ms();
  const CandidateStatement s = build_candidate_statement(r, file_id, now, local_year_start_ms(now));
  // A rule worked out over every file reads on a read-only connection of its
  // own: over a large library the read takes seconds (every file, for the
  // folder of files added this week), which the library lock would make every
  // command and worker wait for. What it reads is checked again where the
  // members are written, inside the write transaction. The read ends early
  // when the program closes.
  std::optional<Db> own;
  if (!file_id) {
    if (auto ro = open_library_db_readonly(core.data_dir)) {
      own = std::move(*ro);
      sqlite3_progress_handler(
          own->handle(), kStopCheckSteps,
          [](void* stop) { return static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0; }, &core.stop);
    }
  }
  std::optional<LibraryLock> lk;
  if (!own) lk.emplace(core);
  Db& db = own ? *own : lk->db();
  auto st = db_prepare(db, s.sql);
  if (!st) return std::unexpected(db_error_to_api_error(st.error()));
  if (auto b = st->bind(s.params); !b) return std::unexpected(db_error_to_api_error(b.error()));
  FileIdSet out;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(db_error_to_api_error(has.error()));
    if (!*has) break;
    DbRow row(*st);
    std::string id = row.text(0);
    if (!row.ok()) return std::unexpected(db_error_to_api_error(*row.error()));
    out.insert(std::move(id));
  }
  return out;
}

Json keyword_reason(const search::KeywordMatch& m) {
  return Json::object({{"alt", m.alt},
                       {"inName", m.in_name},
                       {"k", "word"},
                       {"page", static_cast<int64_t>(m.page)},
                       {"syn", m.via_variant},
                       {"word", m.word}});
}

Json rule_reason() { return Json::object({{"k", "rule"}}); }

std::expected<FileIdSet, ApiError> evaluate_rule_ids(CoreState& core, const Rule& r) {
  FileIdSet excluded;
  if (!r.exclude.empty()) {
    auto m = match_words(core, r.exclude, false, false, nullptr);
    if (!m) return std::unexpected(std::move(m.error()));
    for (auto& [id, _] : *m) excluded.insert(id);
  }
  auto candidates = query_rule_candidates(core, r, std::nullopt);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  for (const auto& id : excluded) candidates->erase(id);
  return std::move(*candidates);
}

std::expected<MemberMap, ApiError> evaluate_smart_rule(CoreState& core, const Rule& r,
                                                       const std::optional<std::string>& file_id) {
  if (!file_id) return evaluate_over(core, r, nullptr);
  const std::vector<std::string> one{*file_id};
  return evaluate_over(core, r, &one);
}

std::expected<FileIdSet, ApiError> query_rule_candidates_among(CoreState& core, const Rule& r,
                                                               const std::vector<std::string>& file_ids) {
  FileIdSet out;
  if (file_ids.empty()) return out;
  const int64_t now = now_ms();
  // Built for the first id; the id is always the second value (?2).
  CandidateStatement s = build_candidate_statement(r, file_ids.front(), now, local_year_start_ms(now));
  LibraryLock lk(core);
  auto st = db_prepare(lk.db(), s.sql);
  if (!st) return std::unexpected(db_error_to_api_error(st.error()));
  for (const auto& id : file_ids) {
    sqlite3_reset(st->handle());
    s.params[1] = DbValue(id);
    if (auto b = st->bind(s.params); !b) return std::unexpected(db_error_to_api_error(b.error()));
    auto has = st->step();
    if (!has) return std::unexpected(db_error_to_api_error(has.error()));
    if (*has) out.insert(id);
  }
  return out;
}

std::expected<MemberMap, ApiError> evaluate_smart_rule_for_files(CoreState& core, const Rule& r,
                                                                 const std::vector<std::string>& file_ids) {
  if (file_ids.empty()) return MemberMap{};
  return evaluate_over(core, r, &file_ids);
}

}  // namespace qv
