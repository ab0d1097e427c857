// Records that maintenance commands return to the page and that the UI snapshot
// embeds: the performance sample, the start-with-desktop-session state, a file's
// index details, the database check result, the details of a repair at start,
// and the names of the ways a keyword hit matched.
//
// Each serialiser gives a JSON object value (members in byte order of their
// keys) and cannot fail. Plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv-base/json.h"

namespace qv {

struct SynonymGroup;  // qv-core/snapshot_records.h

// Jobs of each kind finished ("done") within the last minute.
struct PerfRate {
  uint32_t parse = 0;
  uint32_t ocr = 0;
  uint32_t embed = 0;

  friend bool operator==(const PerfRate&, const PerfRate&) = default;
};

struct PerfSample {
  uint32_t cpu = 0;          // percent of all logical processors, 0..100
  uint64_t mem_core = 0;     // "memCore": this process's working set, MB
  uint64_t mem_engine = 0;   // "memEngine": the engine process's, MB; 0 without one
  double db_mb = 0;          // "dbMb": library file plus its WAL, MB to one decimal
  uint64_t vectors = 0;      // vector chunks of the workspace
  PerfRate rate;
  std::string engine_proc = "未启动";     // "engineProc": 未启动 / 空闲 / 运行中
  std::string engine_state = "stopped";  // "engineState": stopped / idle / running
  uint32_t cores = 1;        // logical processors; 1 when unknown

  friend bool operator==(const PerfSample&, const PerfSample&) = default;
};

struct AutostartState {
  bool supported = true;
  bool wanted = false;   // the marker file autostart.on exists
  bool on = false;       // wanted, registered with the expected command, not disabled
  bool blocked = false;  // wanted, and the session's start-up approval disables it
  std::string blocker;   // the tool that set the entry aside, or ""
  std::string command;   // the command line now registered, or ""

  friend bool operator==(const AutostartState&, const AutostartState&) = default;
};

struct IndexInfo {
  std::optional<std::string> sha256;       // written as null when not computed
  int64_t search_chunks = 0;               // "searchChunks"
  int64_t vector_chunks = 0;               // "vectorChunks"
  std::vector<int64_t> vector_dimensions;  // "vectorDimensions": distinct, ascending

  friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};

struct DbCheckResult {
  std::string database;       // full path of the library file
  std::string result = "ok";  // a failed check is an error, never this record

  friend bool operator==(const DbCheckResult&, const DbCheckResult&) = default;
};

// What the start-up repair of a damaged library did.
struct DbRecoveredInfo {
  std::string kind;                  // "restored" (a backup copied in) or "reset" (started empty)
  std::optional<int64_t> backup_at;  // "backupAt": restored backup's modification time, Unix ms
  std::string broken_dir;            // "brokenDir": folder that received the damaged files
  std::string detail;                // what the integrity check reported

  friend bool operator==(const DbRecoveredInfo&, const DbRecoveredInfo&) = default;
};

// How a keyword hit matched.
enum class KeywordMatchKind { Name, Keyword, Synonym };

Json serialize_perf_rate(const PerfRate& r);
Json serialize_perf_sample(const PerfSample& s);
Json serialize_autostart_state(const AutostartState& s);
Json serialize_index_info(const IndexInfo& info);
Json serialize_db_check_result(DbCheckResult r);
Json serialize_db_recovered_info(const DbRecoveredInfo& info);
// The group `syn.add` created, in the synonym group's form.
Json serialize_added_synonym_group(const SynonymGroup& g);
// "name", "keyword" or "synonym".
Json hit_via_value(KeywordMatchKind kind);

}  // namespace qv
