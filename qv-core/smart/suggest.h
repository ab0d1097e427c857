// "Sort for me": groups of documents alike in meaning, proposed from their
// vectors, each named after the scenes of the keyword index's synonym groups
// that find it, and turned into smart folders when the user ticks them.
//
// Nothing is kept between calls. The vectors are read on a private read-only
// connection, without the library lock, and the live files counted under it;
// clustering and naming hold no core lock, so commands and indexing go on
// meanwhile. The pairwise
// similarities are computed on scoped worker threads joined before the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"

namespace qv {

struct CoreState;

// The pairwise matrix is at most this many rows square (3000² floats, 36 MB);
// vectors beyond the sample join the sample's clusters afterwards.
inline constexpr size_t kSuggestSampleCap = 3000;
inline constexpr size_t kSuggestMaxGroups = 12;

// The similarity threshold of a level name; unknown names read as "medium".
struct SuggestLevel {
  std::string name;
  float threshold = 0;
};
SuggestLevel suggest_level(const Json& args);

// ---- clustering ----

// total × k / count for k in [k0, k1).
std::vector<size_t> evenly_spaced_positions(size_t k0, size_t k1, size_t total, size_t count);
// The worker count for the matrix: one processor stays free, at most 8.
size_t similarity_workers(size_t available, size_t rows);
// Average-linkage clustering on dot-product similarity; every position in
// exactly one cluster, clusters largest first (ties: smallest position).
// `workers` 0 asks the system.
std::vector<std::vector<size_t>> cluster_vectors(const std::vector<std::vector<float>>& vectors, float threshold,
                                                 size_t cap, size_t workers = 0);

// ---- naming ----

// What one synonym group finds over the whole library: its scene and, for
// every file it finds, the group's word that found it.
struct SceneMatches {
  std::string scene;
  std::unordered_map<std::string, std::string> matches;  // file id to the word that found it
};
// A scene as a name for one cluster: `share` is the members it finds over the
// members, `score` that share less the share of the files outside it finds;
// `word` is the word that found the most members.
struct SceneCandidate {
  std::string scene, word;
  float share = 0, score = 0;
};
struct GroupName {
  std::string name;
  std::vector<std::string> scenes;  // one or two
  std::vector<std::string> words;   // one to three
};
// Scores a scene for a cluster of `n` members with `outside` files beside it
// (at least 1); nothing when no member it finds has a word that is not blank.
std::optional<SceneCandidate> score_scene(const SceneMatches& scene, const std::unordered_set<std::string>& members,
                                          size_t n, size_t outside);
// The name of a cluster from its candidates in scene-list order: the best
// scene that finds at least half of the cluster and scores above 0, joined by
// the second best when that scores at least 0.6 of it and the name stays
// short; the words are the best candidates' words. Nothing when no candidate
// qualifies.
std::optional<GroupName> name_group(const std::vector<SceneCandidate>& candidates);
// Every synonym group of the keyword index that finds at least one file, in
// the order the index lists them.
std::expected<std::vector<SceneMatches>, ApiError> build_scene_list(CoreState& core);

// ---- the commands ----

std::expected<Json, ApiError> suggest_groups(CoreState& core, const Json& args);
std::expected<Json, ApiError> apply_suggestions(CoreState& core, const Json& args);

// A taken name's numbered form "base（n）", the base cut so the whole stays
// within `max_chars` scalar values.
std::string numbered_name(std::string_view base, uint64_t n, size_t max_chars);

}  // namespace qv
