/*
 * Answers what a smart-folder rule would find before a folder is made from it. The rule is parsed
 * and evaluated, the matches are put newest first, and the first of them are returned with the
 * total and a count of files still waiting for OCR. Evaluation runs with no library lock held, and
 * the lock is then taken afresh for each batch of reads. The library can change between those
 * steps, so the reads allow for a file that has gone.
 */
#include <algorithm>

#include "qv-core/commands/command_errors.h"
#include "qv-core/core/core.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_smart_mail.h"
#include "qv-core/smart/smart_commands.h"
#include "qv-core/smart/smart_eval.h"

namespace qv {

namespace {

// More matches than this and the page warns that the rule is too wide.
constexpr size_t kWideAbove = 500;
constexpr size_t kPreviewFiles = 50;

ApiError db_fail(const DbError& e) { return db_error_to_api_error(e); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Drops the extension only when the name really ends in a dot plus `ext`, ignoring ASCII case.
// "report.PDF" with "pdf" has a tail of 4 bytes and gives "report"; ".pdf" is no longer than its
// tail and stays whole.
std::string display_name(std::string_view name, std::string_view ext) {
  const size_t tail = ext.size() + 1;
  if (name.size() <= tail) return std::string(name);
  const std::string_view end = name.substr(name.size() - tail);
  // A continuation byte would mean the dot sits inside a character.
  if ((static_cast<unsigned char>(end[0]) & 0xC0) == 0x80 || end[0] != '.') return std::string(name);
  for (size_t i = 0; i < ext.size(); ++i) {
    if (ascii_lower(end[i + 1]) != ascii_lower(ext[i])) return std::string(name);
  }
  return std::string(name.substr(0, name.size() - tail));
}

std::expected<Json, ApiError> smart_preview(CoreState& core, const Json& args) {
  auto rule = parse_smart_rule(arg_member(args, "rule"));
  if (!rule) return std::unexpected(std::move(rule.error()));
  auto matches = evaluate_smart_rule(core, *rule, std::nullopt);
  if (!matches) return std::unexpected(std::move(matches.error()));

  std::vector<std::pair<int64_t, std::string>> order;
  order.reserve(matches->size());
  {
    LibraryLock lk(core);
    for (const auto& [id, _] : *matches) {
      auto t = read_file_mtime(lk.db(), id);
      // A missing or failed time read counts as 0, so the file stays in the list behind those with
      // a positive time.
      order.emplace_back((t && *t) ? **t : 0, id);
    }
  }
  // Equal times fall back to the id, so the same matches come out in the same order each time.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });

  int64_t pending_ocr = 0;
  // The words are left out of the scope: a file still waiting for OCR may not have the text they
  // look for, so it is counted when the rule's other limits let it through.
  if (!rule->words.empty() && !rule->only_name) {
    Rule scope;
    scope.exts = rule->exts;
    scope.sources = rule->sources;
    scope.time = rule->time;
    scope.syn = rule->syn;
    auto candidates = query_rule_candidates(core, scope, std::nullopt);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    LibraryLock lk(core);
    for (const auto& id : *candidates) {
      auto r = db_query_row(lk.db(),
                            "SELECT 1 FROM file WHERE id=?1 AND (state='needs_ocr' OR (needs_ocr=1 AND state IN "
                            "('queued','parsing')))",
                            {id}, [](DbRow& row) { return row.i64(0); });
      if (!r) return std::unexpected(db_fail(r.error()));
      if (*r) ++pending_ocr;
    }
  }

  Json files = Json::array();
  {
    LibraryLock lk(core);
    for (size_t i = 0; i < order.size() && i < kPreviewFiles; ++i) {
      const std::string& id = order[i].second;
      auto f = read_file_name_ext(lk.db(), id);
      if (!f) return std::unexpected(db_fail(f.error()));
      // The row went after the evaluation: the list gets shorter, while `count` still includes the
      // file.
      if (!*f) continue;
      files.push(Json::object({{"ext", (*f)->ext},
                               {"id", id},
                               {"name", display_name((*f)->name, (*f)->ext)},
                               {"why", matches->at(id)}}));
    }
  }
  return Json::object({{"count", static_cast<int64_t>(matches->size())},
                       {"files", std::move(files)},
                       {"pendingOcr", pending_ocr},
                       {"wide", matches->size() > kWideAbove}});
}

}  // namespace qv
