// "Sort for me": groups of documents alike in meaning, proposed from their
// vectors, named after the keyword index's synonym scene or the files' own
// word that is most particular to the group (in most of its files, in few
// others, and said again and again), clusters of one subject combined under
// the scene or word they share, clusters left out joined to the shown group
// whose name's word (or two of whose words) find them, and turned into smart
// folders when the user ticks them.
//
// Vectors are read through a private read-only connection; clustering and
// naming hold no core lock, so commands and indexing go on meanwhile. The
// pairwise similarities are computed on scoped worker threads joined before
// the answer.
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

struct SceneMatches {
  std::string scene;
  std::unordered_map<std::string, std::string> matches;  // file id to the word that found it
  bool builtin = false;  // one of the synonym groups the program ships
};
// `share`: members found over members; `score`: that share less the share of
// the other files found. `focus`: members found over every file found (how much
// of what the name finds is this group); `spread`: files found over the library.
// `uses`: how many times, on average over the members, their first passages
// say the word that found them (a group's subject is repeated, a heading or a
// licence line is said once). `scene_label`: a synonym group's label rather
// than a word of the files. `name_only`: a word tried for the name alone, which
// joins the group's words only as its name. `backed`: the share of the
// members that two or more of the scene's synonym groups find (`scene_backing`).
// A candidate made by hand is taken as found in its group alone, used once per
// member, and backed.
struct SceneCandidate {
  std::string scene, word;
  float share = 0, score = 0;
  float focus = 1, spread = 0;
  float uses = 1;
  bool scene_label = false;
  bool name_only = false;
  float backed = 1;
  // Said by rote (`OwnWordsRead::rote`): a word of a heading or of licence
  // text that many files carry word for word. It may combine clusters but
  // names no group.
  bool rote = false;
};
struct GroupName {
  std::string name;
  std::vector<std::string> scenes;
  std::vector<std::string> words;
};
std::optional<SceneCandidate> score_scene(const SceneMatches& scene, const std::unordered_set<std::string>& members,
                                          size_t n, size_t outside);
// Whether a candidate could name a group: it finds at least half of it and a
// smaller share of the files outside, and it is no word the whole library
// uses (found in more than a fifth of the files) unless it finds at most
// twice as many files as the group holds. Clusters combine through such
// candidates.
bool could_name(const SceneCandidate& c);
// Whether a candidate names a group clearly enough to be shown: it could name
// it, and at least a third of what it finds is the group's, so a smart folder
// made from it holds mostly the group; a synonym group's label, which speaks
// for a whole theme, needs half of what it finds to be the group's.
bool names_clearly(const SceneCandidate& c);
// For each scene of the first `scene_count` sources, the share of the members
// that two or more of its synonym groups find. A built-in group's candidate
// carries its scene's share as `backed`: one word of a built-in theme alone
// says little of it ("协议" is a contract and a network protocol, "地址" a home
// address and a network one), while files of the theme say several of its
// words. A group the person made is taken at its word.
std::unordered_map<std::string, float> scene_backing(const std::vector<SceneMatches>& sources, size_t scene_count,
                                                     const std::unordered_set<std::string>& members);
// How well a candidate says what its group is about, against the rest of the
// library: the harmonic mean of the share of the group it finds and the share
// of what it finds that is the group (high only when the word is in most of
// the group's files and in few others), times the logarithm of one plus its
// uses (a word the files keep saying outweighs one each says once).
float name_weight(const SceneCandidate& c);
// The name of a group from the candidates that name it clearly, the one of
// most weight first (a synonym group's label backed by less than half of the
// group is taken as its word, `scene_backing`); a second scene joins when its
// weight and its score are each at least 0.6 of the first's.
std::optional<GroupName> name_group(const std::vector<SceneCandidate>& candidates);
std::expected<std::vector<SceneMatches>, ApiError> build_scene_list(CoreState& core);

// Every cluster also tries its files' own words, through which it may combine
// with others and which name a group where they say more than the scenes: the
// words of each file's first passages with the times each is used (`OwnWords`,
// sorted by word, one list per file, made by `read_own_words`), ranked by the
// weight of `name_weight` over the passages read (a word most of the library
// uses takes no place), the best few scored as if each were a scene of its own.
using OwnWords = std::vector<std::pair<std::string, uint32_t>>;
OwnWords own_words_of_text(std::string_view text);
// The own words of every file, read from its first passages, and the words
// said by rote: a line that a large share of the library's files carry word
// for word (a section heading every manual page of one language has, a
// licence or macro preamble) tells what kind of file it is, not what the file
// is about, so a word that most of the files using it say only in such lines
// names no group. A passage of such lines alone does not count among a file's
// first passages (a page whose first passages are all preamble is read on),
// and where a passage begins inside a line the one before it ends with, that
// broken line (with the word the cut broke) is left out, as the passage
// before holds it whole.
struct OwnWordsRead {
  std::vector<OwnWords> files;
  std::unordered_set<std::string> rote;
};
// Lines are counted on every file of a library up to this many files, past it
// on this many spread evenly over the library.
inline constexpr size_t kRoteSampleFiles = 5000;
OwnWordsRead own_words_of_passages(const std::vector<std::vector<std::string>>& files,
                                   size_t sample_files = kRoteSampleFiles);
std::expected<OwnWordsRead, ApiError> read_own_words(CoreState& core, const std::vector<std::string>& file_ids);
// The times a file's first passages use a word (0 when they never do); Latin
// letters compared folded to lower case, as own words are kept.
uint32_t own_word_uses(const OwnWords& words, std::string_view word);

// Where a candidate's word came from: an index into a list of `SceneMatches`
// holding the scene list first and the own words looked up after it.
// `combines`: whether clusters may combine through it (the own words ranked
// by the scene score; those ranked only by weight serve the name alone).
struct SourcedCandidate {
  SceneCandidate candidate;
  size_t source = 0;
  bool combines = true;
};
// What an own word finds, by one of two measures: the files whose first
// passages use it (`passage_files`: no search, so every cluster can be tried),
// or, when `passage_files` is null, the keyword index's match over whole files
// (one search per word, as a smart folder made from the group would find it;
// kept for the groups shown). Each word is looked up once per call; its
// matches are appended to `sources`.
struct OwnWordMatches {
  std::vector<SceneMatches>* sources = nullptr;
  const std::unordered_map<std::string, std::vector<size_t>>* passage_files = nullptr;  // word to positions
  const std::vector<std::string>* file_ids = nullptr;                                   // position to file id
  std::unordered_map<std::string, size_t> index;  // word to its entry in `sources`
};
std::expected<size_t, ApiError> find_own_word(CoreState& core, OwnWordMatches& finder, const std::string& word);
// The own words of most of the files at `positions`, each with its weight of
// `name_weight` and its scene score over the passages read, in the order of
// the words; a word the whole library's passages use is left out.
struct RankedOwnWord {
  std::string_view word;
  float weight = 0;
  double score = 0;
  float uses = 0;
};
std::vector<RankedOwnWord> rank_own_words(const std::vector<OwnWords>& own_words,
                                          const std::unordered_map<std::string, std::vector<size_t>>& word_files,
                                          const std::vector<size_t>& positions, size_t outside);
// Words said by rote (`rote`) are not tried for the name.
std::expected<std::vector<SourcedCandidate>, ApiError> own_word_candidates(
    CoreState& core, const std::vector<OwnWords>& own_words,
    const std::unordered_map<std::string, std::vector<size_t>>& word_files, const std::vector<size_t>& cluster,
    const std::unordered_set<std::string>& members, size_t outside, OwnWordMatches& finder,
    const std::unordered_set<std::string>& rote = {});

// ---- combining named clusters ----

// A cluster of two or more files as named on its own: its positions and every
// word that could name it (a scene's or an own word's candidate that passes the
// naming rule), each with the source that found it.
struct NamedCluster {
  std::vector<size_t> positions;
  std::vector<std::pair<std::string, size_t>> words;
};
// Clusters are cut at a similarity that keeps them pure, so one subject often
// comes out as several clusters with a word in common (every page of one
// command family says its name). Walking the clusters in order, a cluster joins
// the first combined group before it that shares a source with it (the same
// scene, or the same own word) when that source still names the union: it
// finds at least half of the union's files and a smaller share of the files
// outside it. Answers lists of indexes into `named`, the combined groups
// largest first (equal sizes: by their smallest position).
std::vector<std::vector<size_t>> combine_named_clusters(const std::vector<NamedCluster>& named,
                                                        const std::vector<SceneMatches>& sources,
                                                        const std::vector<std::string>& file_ids);

// ---- the commands ----

std::expected<Json, ApiError> suggest_groups(CoreState& core, const Json& args);
std::expected<Json, ApiError> apply_suggestions(CoreState& core, const Json& args);

// A taken name's numbered form "base（n）", the base cut so the whole stays
// within `max_chars` scalar values.
std::string numbered_name(std::string_view base, uint64_t n, size_t max_chars);

}  // namespace qv
