// "Sort for me": reading the vectors, naming the clusters from the synonym
// groups' scenes, and answering the groups.
#include "qv-core/smart/suggest.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstring>
#include <map>

#include "qv-base/clock.h"
#include "qv-base/utf8.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/engine/vectors.h"
#include "qv-core/smart/smart_commands.h"
#include "qv-core/smart/smart_eval.h"
#include "qv-core/smart/smart_members.h"
#include "qv-search/keyword_match.h"
#include "qv-search/synonyms.h"

namespace qv {

namespace {

// Handed out by group position modulo 6, so the number in `suggest_groups` has to change together
// with the length of this list.
constexpr std::string_view kColors[] = {"blue", "green", "orange", "purple", "red", "gray"};
// The vectors the engine writes, under either of the tags it uses.
constexpr std::string_view kModelTags[] = {kVectorRowModelBare, kVectorRowModel};
constexpr size_t kSmallestGroup = 2;
// A scene names a cluster when it finds at least half of it; a second scene
// joins the name when it scores at least 0.6 of the first and the name stays short.
constexpr float kMinShare = 0.5f;
constexpr float kSecondSceneRatio = 0.6f;
constexpr size_t kMaxJoinedName = 8;
constexpr size_t kMaxGroupWords = 3;

ApiError db_fail(const DbError& e) { return db_error_to_api_error(e); }

// One file's entry: `vec` is the running sum of its chunk vectors while rows are read, and is
// scaled to unit length at the end.
struct FileVector {
  std::string file_id;
  std::vector<float> vec;
};

// Sums each file's chunk vectors as the rows stream by, so no chunk vector is
// kept. The rows are read on a private read-only connection: on a large
// library the pass takes seconds, and the library lock held for it would stall
// indexing and the page's snapshot.
std::expected<std::vector<FileVector>, ApiError> read_file_vectors(CoreState& core) {
  std::vector<FileVector> out;
  {
    auto ro = open_library_db_readonly(core.data_dir);
    if (!ro) return std::unexpected(std::move(ro.error()));
    // Ordering by file id after the creation time keeps a file's chunks next to each other, which
    // the comparison with the last entry below depends on; without it one file could get several
    // entries. The chunk id fixes the order of addition, so the float sums repeat exactly.
    auto st = db_prepare(*ro,
                         "SELECT v.file_id, v.vec FROM vec_chunk v JOIN file f ON f.id=v.file_id\n"
                         "         WHERE v.workspace_id=?1 AND f.deleted_at IS NULL AND v.model IN (?2, ?3)\n"
                         "         ORDER BY f.created_at, f.id, v.id");
    if (!st) return std::unexpected(db_fail(st.error()));
    const DbValue params[] = {kWorkspaceId, kModelTags[0], kModelTags[1]};
    if (auto b = st->bind(params); !b) return std::unexpected(db_fail(b.error()));
    // The first usable vector sets the length for the whole pass. Vectors of another length are
    // skipped, since they can be neither summed with nor compared to the rest.
    std::optional<size_t> dim;
    std::vector<float> floats;
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(db_fail(has.error()));
      if (!*has) break;
      DbRow row(*st);
      std::string id = row.text(0);
      DbBlob blob = row.blob(1);
      if (!row.ok()) return std::unexpected(db_fail(*row.error()));
      // Less than one float. Further down, the division by 4 ignores leftover bytes, so a blob of
      // 10 bytes would read as 2 floats.
      if (blob.size() < 4) continue;
      const size_t count = blob.size() / 4;
      if (dim && *dim != count) continue;
      dim = count;
      floats.resize(count);
      for (size_t i = 0; i < count; ++i) {
        // The bytes are put together as little-endian whatever the host's own order, then copied
        // bit for bit into the float.
        uint32_t bits = static_cast<uint32_t>(blob[4 * i]) | static_cast<uint32_t>(blob[4 * i + 1]) << 8 |
                        static_cast<uint32_t>(blob[4 * i + 2]) << 16 | static_cast<uint32_t>(blob[4 * i + 3]) << 24;
        std::memcpy(&floats[i], &bits, 4);
      }
      // Only the last entry is compared, which is enough because the rows arrive grouped by file.
      if (!out.empty() && out.back().file_id == id) {
        for (size_t i = 0; i < count; ++i) out.back().vec[i] += floats[i];
      } else {
        // `floats` is copied and not moved, so its buffer serves the next row.
        out.push_back({std::move(id), floats});
      }
    }
  }
  // Unit length turns the dot product used by the clustering into cosine similarity, so a file
  // with many chunks weighs no more than a short one. A sum of (3, 4) has length 5 and becomes
  // (0.6, 0.8). An all-zero sum, or one whose length is not finite, is left as it is, which avoids
  // dividing by zero or infinity.
  for (auto& f : out) {
    float sum = 0.0f;
    for (float x : f.vec) sum += x * x;
    const float len = std::sqrt(sum);
    if (sum > 0.0f && std::isfinite(len)) {
      for (float& x : f.vec) x /= len;
    }
  }
  return out;
}

// Score, then share, highest first under the total order of floats; then word.
bool candidate_before(const SceneCandidate& a, const SceneCandidate& b) {
  if (auto c = std::strong_order(a.score, b.score); c != 0) return c > 0;
  if (auto c = std::strong_order(a.share, b.share); c != 0) return c > 0;
  return a.word < b.word;
}

// With the first placeholder filled by nothing only the number in full-width brackets remains,
// such as "（2）", which is three characters for a single digit.
std::string paren_number(uint64_t n) { return fill_template("{}（{}）", {"", std::to_string(n)}); }

}  // namespace

// The higher the threshold, the more alike files must be to share a cluster, so "fine" tends to
// give smaller groups than "coarse". The name returned is the level really used: a misspelt
// request is answered and logged as "medium".
SuggestLevel suggest_level(const Json& args) {
  const std::string level = arg_str(args, "level");
  if (level == "coarse") return {"coarse", 0.58f};
  if (level == "fine") return {"fine", 0.66f};
  return {"medium", 0.62f};
}

// Counts the members the scene finds, picks the word that found the most of them, and lowers the
// share by how much the scene also finds elsewhere. `n` must be the size of `members` and above 0,
// as it is a divisor, like `outside`.
std::optional<SceneCandidate> score_scene(const SceneMatches& scene, const std::unordered_set<std::string>& members,
                                          size_t n, size_t outside) {
  size_t a = 0;
  std::map<std::string, size_t> counts;
  auto found = [&](const std::string& word) {
    // A member found by a blank word still counts towards the share, but a blank word can't become
    // the scene's word.
    ++a;
    if (!trim_white_space(word).empty()) ++counts[word];
  };
  // The smaller side is walked: a scene may find files all over the library,
  // while a cluster is often a handful of them, and there are many clusters.
  if (members.size() <= scene.matches.size()) {
    for (const auto& file : members)
      if (auto it = scene.matches.find(file); it != scene.matches.end()) found(it->second);
  } else {
    for (const auto& [file, word] : scene.matches)
      if (members.contains(file)) found(word);
  }
  // This also ensures that `top` is set before it is dereferenced below.
  if (counts.empty()) return std::nullopt;
  const std::string* top = nullptr;
  size_t top_count = 0, top_len = 0;
  for (const auto& [word, c] : counts) {  // byte order, so the first of equals wins
    const size_t len = utf8_length(word);
    // The word with the most members wins, and among equals the shorter one: with 3 members each,
    // "tax" beats "invoice".
    if (!top || c > top_count || (c == top_count && len < top_len)) {
      top = &word;
      top_count = c;
      top_len = len;
    }
  }
  const float share = static_cast<float>(a) / static_cast<float>(n);
  const float e = static_cast<float>(scene.matches.size());
  // For a cluster of 4 with 96 files outside, a scene that finds 12 files, 3 of them members, has
  // share 0.75 and score 0.75 - 9/96, about 0.66. A scene that finds files everywhere ends near 0
  // or below, however much of the cluster it covers.
  const float score = share - (e - static_cast<float>(a)) / static_cast<float>(outside);
  return SceneCandidate{scene.scene, *top, share, score};
}

// Filters the candidates, ranks them, then takes up to two scenes for the name and up to three
// words for the rule. A result has at least one scene and one word, because an empty `kept`
// returns early.
std::optional<GroupName> name_group(const std::vector<SceneCandidate>& candidates) {
  std::vector<SceneCandidate> kept;
  for (const auto& c : candidates) {
    if (c.share >= kMinShare && c.score > 0.0f) kept.push_back(c);
  }
  if (kept.empty()) return std::nullopt;
  // A stable sort leaves candidates that tie on score, share and word in scene-list order, so the
  // name doesn't vary between runs.
  std::stable_sort(kept.begin(), kept.end(), candidate_before);
  std::vector<const SceneCandidate*> scenes;
  // Several synonym groups can carry the same scene; only its best candidate counts, so a name
  // never joins a scene with itself. The pointers refer into `kept`, which must not change from
  // here on.
  for (const auto& c : kept) {
    if (std::none_of(scenes.begin(), scenes.end(), [&](const auto* s) { return s->scene == c.scene; })) {
      scenes.push_back(&c);
    }
  }
  GroupName g;
  g.name = scenes[0]->scene;
  g.scenes = {scenes[0]->scene};
  // With a best score of 0.8 the second needs at least 0.48. The separator counts towards the
  // length, so scenes of 3 and 4 characters just fit, at 8.
  if (scenes.size() > 1 && scenes[1]->score >= kSecondSceneRatio * scenes[0]->score) {
    const std::string joined = scenes[0]->scene + "、" + scenes[1]->scene;
    if (utf8_length(joined) <= kMaxJoinedName) {
      g.name = joined;
      g.scenes.push_back(scenes[1]->scene);
    }
  }
  // Words come from every kept candidate, including scenes that are not in the name, best first
  // and without repeats.
  for (const auto& c : kept) {
    if (g.words.size() >= kMaxGroupWords) break;
    if (std::find(g.words.begin(), g.words.end(), c.word) == g.words.end()) g.words.push_back(c.word);
  }
  return g;
}

// Asks the keyword index for the files each synonym group's words find, once per request, so that
// naming many clusters needs no further searches for scenes. One failed group fails the whole
// list.
std::expected<std::vector<SceneMatches>, ApiError> build_scene_list(CoreState& core) {
  if (!core.keyword_index) {
    return std::unexpected(search_error_to_api_error({search::SearchError::Kind::Internal, "keyword index not open"}));
  }
  auto groups = search::list_synonym_groups(*core.keyword_index, kWorkspaceId);
  if (!groups) return std::unexpected(search_error_to_api_error(groups.error()));
  std::vector<SceneMatches> out;
  for (const auto& g : *groups) {
    auto m = search::match_files_by_keywords(*core.keyword_index, kWorkspaceId, g.words, false, false, std::nullopt);
    if (!m) return std::unexpected(search_error_to_api_error(m.error()));
    if (m->empty()) continue;
    SceneMatches s{g.scene, {}};
    for (auto& [file, match] : *m) s.matches.emplace(file, std::move(match.word));
    out.push_back(std::move(s));
  }
  return out;
}

// Reads the vectors, clusters them, then names each cluster and measures its rule against the
// library. Clusters hold positions into `vectors`, so that list must keep its order and size to
// the end. A cluster that is too small, finds no name or comes after the last free group goes to
// `other`, so each file with a usable vector appears in one place.
std::expected<Json, ApiError> suggest_groups(CoreState& core, const Json& args) {
  const auto started = std::chrono::steady_clock::now();
  const SuggestLevel level = suggest_level(args);
  auto vectors = read_file_vectors(core);
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  int64_t live = 0;
  {
    LibraryLock lk(core);
    auto c = count_live_files(lk.db());
    if (!c) return std::unexpected(db_fail(c.error()));
    live = *c;
  }
  // No usable vector has two causes with different remedies: the engine is installed but has not
  // finished the files, or it has yet to be installed.
  if (vectors->empty()) {
    if (core_services(core).command.engine_installed(core)) {
      return std::unexpected(api_error("E_NO_VECTORS", "err.suggest.fileProcessingIncomplete",
                                       "AI 引擎还在读文件的意思。等任务中心里的任务做完，再点“帮我分类”"));
    }
    return std::unexpected(api_error("E_NEED_AI", "err.suggest.aiEngineRequired",
                                     "“帮我分类”要先安装 AI 引擎：它按文件内容的意思分组"));
  }
  std::vector<std::vector<float>> plain;
  plain.reserve(vectors->size());
  // Only the floats move out; the file ids stay behind for turning positions back into files.
  for (auto& f : *vectors) plain.push_back(std::move(f.vec));
  std::vector<std::vector<size_t>> clusters;
  // Clustering allocates a large matrix and starts threads, and either can throw. The exception
  // becomes an ordinary error here, like the other failures.
  try {
    clusters = cluster_vectors(plain, level.threshold, kSuggestSampleCap);
  } catch (const std::exception& e) {
    return std::unexpected(api_error_no_key("E_INTERNAL", e.what()));
  }
  // Frees the floats before the keyword searches, which no longer need them.
  plain.clear();
  auto scenes = build_scene_list(core);
  if (!scenes) return std::unexpected(std::move(scenes.error()));

  const size_t total = vectors->size();
  Json groups = Json::array(), other = Json::array();
  size_t other_count = 0;
  std::map<std::string, uint64_t> seen_names;
  for (const auto& cluster : clusters) {
    std::vector<std::string> ids;
    ids.reserve(cluster.size());
    for (size_t p : cluster) ids.push_back((*vectors)[p].file_id);
    auto to_other = [&] {
      for (auto& id : ids) other.push(id);
      other_count += ids.size();
    };
    // Clusters arrive largest first, so the limit cuts off the smaller ones. Only groups already
    // named count towards it, and an unnamed cluster uses up no place.
    if (cluster.size() < kSmallestGroup || groups.size() >= kSuggestMaxGroups) {
      to_other();
      continue;
    }
    const size_t n = cluster.size();
    // When one cluster holds every file nothing is outside it, and 1 keeps the division in
    // `score_scene` defined.
    const size_t outside = n == total ? 1 : total - n;
    const std::unordered_set<std::string> members(ids.begin(), ids.end());
    std::vector<SceneCandidate> candidates;
    for (const auto& s : *scenes) {
      if (auto c = score_scene(s, members, n, outside)) candidates.push_back(std::move(*c));
    }
    auto name = name_group(candidates);
    if (!name) {
      to_other();
      continue;
    }
    std::string shown = name->name;
    // The second cluster with the same name is shown with "（2）", the third with "（3）"; the first
    // keeps the plain name.
    if (const uint64_t k = ++seen_names[name->name]; k >= 2) shown += paren_number(k);
    // Tries the words as a rule, to show how far it agrees with the cluster. If a group of 10 has
    // a rule matching 14 files, 8 of them members, `byRule` is 8 and `extra` is 6; the 2 members
    // it misses are the ones that would need a pin.
    Rule rule;
    rule.words = name->words;
    auto matched = evaluate_smart_rule(core, rule, std::nullopt);
    if (!matched) return std::unexpected(std::move(matched.error()));
    int64_t by_rule = 0;
    for (const auto& [id, _] : *matched) by_rule += members.contains(id) ? 1 : 0;
    const int64_t extra = static_cast<int64_t>(matched->size()) - by_rule;
    Json files = Json::array(), scene_names = Json::array(), words = Json::array();
    for (const auto& id : ids) files.push(id);
    for (const auto& s : name->scenes) scene_names.push(s);
    for (const auto& w : name->words) words.push(w);
    // Read before the push, so the first group is "g1" in blue, and the seventh, with k = 6, is
    // blue again.
    const size_t k = groups.size();
    groups.push(Json::object({{"byRule", by_rule},
                              {"color", std::string(kColors[k % 6])},
                              {"count", static_cast<int64_t>(n)},
                              {"extra", extra},
                              {"files", std::move(files)},
                              {"key", "g" + std::to_string(k + 1)},
                              {"name", shown},
                              {"scenes", std::move(scene_names)},
                              {"words", std::move(words)}}));
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const int64_t ms = elapsed.count();
  // Live files that had no usable vector. The two numbers are read at different moments, so files
  // deleted in between could push the difference below 0.
  const int64_t skipped = std::max<int64_t>(live - static_cast<int64_t>(total), 0);
  const uint64_t group_count = groups.size();
  log_activity(core, "info", "smart", std::nullopt,
               bilingual_text(fill_template("帮我分类（{}）：{} 个文件分成 {} 组，其他 {} 个，用时 {} 毫秒",
                                            {level.name, std::to_string(total), std::to_string(group_count),
                                             std::to_string(other_count), std::to_string(ms)}),
                              fill_template("Sort for me ({}): {} in {}, {}, took {} ms",
                                            {level.name, count_phrase(uint64_t{total}, "file", "files"),
                                             count_phrase(group_count, "group", "groups"),
                                             count_phrase(uint64_t{other_count}, "other", "others"),
                                             std::to_string(ms)})));
  return Json::object({{"groups", std::move(groups)},
                       {"level", level.name},
                       {"ms", ms},
                       {"other", std::move(other)},
                       {"skipped", skipped},
                       {"total", static_cast<int64_t>(total)}});
}

// Cuts the base and never the number. With room for 8 characters, "contracts" and 2 give
// "contr（2）": the suffix takes 3 and leaves 5. If the suffix alone fills the limit, `room` becomes
// 0 instead of wrapping round to a huge unsigned value.
std::string numbered_name(std::string_view base, uint64_t n, size_t max_chars) {
  const std::string suffix = paren_number(n);
  const size_t room = max_chars > utf8_length(suffix) ? max_chars - utf8_length(suffix) : 0;
  std::string cut;
  size_t pos = 0, chars = 0;
  while (pos < base.size() && chars < room) {
    const size_t start = pos;
    // Moves `pos` past one whole character, so the cut can't fall inside a multi-byte one.
    utf8_next(base, pos);
    cut.append(base.substr(start, pos - start));
    ++chars;
  }
  return cut + suffix;
}

}  // namespace qv
