/*
 * Builds JSON values for the maintenance records by putting fields under fixed keys; nothing is
 * kept between calls. The performance sample nests the rate record's object, and an added synonym
 * group goes to the snapshot's own serialiser, so that group has one form in both places. Unset
 * values are shown in two ways: the index details write null, while the repair details leave the
 * key out.
 */
#include "qv-core/records/status_records.h"

#include <utility>

#include "qv-core/records/snapshot_records.h"

namespace qv {

Json serialize_perf_rate(const PerfRate& r) {
  return Json::object({{"parse", r.parse}, {"ocr", r.ocr}, {"embed", r.embed}});
}

Json serialize_perf_sample(const PerfSample& s) {
  return Json::object({{"cpu", s.cpu},
                       {"memCore", s.mem_core},
                       {"memEngine", s.mem_engine},
                       {"dbMb", s.db_mb},
                       {"vectors", s.vectors},
                       {"rate", serialize_perf_rate(s.rate)},
                       {"engineProc", s.engine_proc},
                       {"engineState", s.engine_state},
                       {"cores", s.cores}});
}

Json serialize_autostart_state(const AutostartState& s) {
  return Json::object({{"supported", s.supported},
                       {"wanted", s.wanted},
                       {"on", s.on},
                       {"blocked", s.blocked},
                       {"blocker", s.blocker},
                       {"command", s.command}});
}

Json serialize_index_info(const IndexInfo& info) {
  JsonArray dims;
  dims.reserve(info.vector_dimensions.size());
  for (int64_t d : info.vector_dimensions) dims.emplace_back(d);
  // The key is written even when no hash was computed, so a reader tests for null and not for a
  // missing key.
  return Json::object({{"sha256", info.sha256 ? Json(*info.sha256) : Json()},
                       {"searchChunks", info.search_chunks},
                       {"vectorChunks", info.vector_chunks},
                       {"vectorDimensions", Json(std::move(dims))}});
}

Json serialize_db_check_result(DbCheckResult r) {
  return Json::object({{"database", std::move(r.database)}, {"result", std::move(r.result)}});
}

Json serialize_db_recovered_info(const DbRecoveredInfo& info) {
  JsonObject o;
  o.emplace("kind", info.kind);
  // Without a backup time the object has just kind, brokenDir and detail.
  if (info.backup_at) o.emplace("backupAt", *info.backup_at);
  o.emplace("brokenDir", info.broken_dir);
  o.emplace("detail", info.detail);
  return Json(std::move(o));
}

Json serialize_added_synonym_group(const SynonymGroup& g) { return serialize_synonym_group(g); }

Json hit_via_value(KeywordMatchKind kind) {
  switch (kind) {
    case KeywordMatchKind::Name: return Json("name");
    case KeywordMatchKind::Keyword: return Json("keyword");
    case KeywordMatchKind::Synonym: return Json("synonym");
  }
  // Reached only by a value outside the three enumerators, such as a cast integer; it is then
  // reported as a plain keyword hit.
  return Json("keyword");
}

}  // namespace qv
