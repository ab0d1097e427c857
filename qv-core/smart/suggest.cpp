// "Sort for me": reading the vectors, naming the clusters, answering the
// groups, and turning ticked groups into smart folders.
#include "qv-core/smart/suggest.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "qv-base/clock.h"
#include "qv-base/utf8.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/core/helpers.h"
#include "qv-core/state/on_demand.h"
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
#include "qv-search/segmenter.h"
#include "qv-search/synonyms.h"

namespace qv {

namespace {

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
// Words the whole library uses say nothing about one group: function words of
// a language ("一个", "可以", "the") are found in most files written in it, so
// a word found in more than this share of the files names no group, unless
// it finds at most twice as many files as the group holds (a small library of
// a few subjects, or one subject most of the library is about).
constexpr float kCommonSpread = 0.2f;
constexpr float kCommonReach = 2.0f;
// A shown name finds at least this share of its files inside the group: a
// built-in scene that matches a few members through a word used all over the
// library would make a folder of mostly other files.
constexpr float kMinNameFocus = 1.0f / 3.0f;
// A name of which at least half of what it finds is the group's says what the
// group is, not a theme it touches: such names come before the others. A
// synonym group's label names a whole theme ("电脑" for accounts and
// passwords, computers and screens), so it names a group only when it is one.
constexpr float kMostlyGroup = 0.5f;
// A file's own words come from its first passages: a document says what it is
// about at its start, and a bounded read keeps the pass cheap on a large library.
constexpr int64_t kOwnWordChunks = 16;
// Passages of a preamble (`OwnWordsRead::rote`) are passed over, up to this
// many read in all.
constexpr int64_t kOwnWordChunksRead = 64;
// The best-ranked words of a cluster scored as candidates; for a group shown,
// each costs one keyword match over the library.
constexpr size_t kOwnWordTries = 6;
// Longer Latin "words" are identifiers, hashes or run-together text.
constexpr size_t kOwnWordMaxLatin = 24;

ApiError db_fail(const DbError& e) { return db_error_to_api_error(e); }

struct FileVector {
  std::string file_id;
  std::vector<float> vec;
};

// Sums each file's chunk vectors as the rows stream by, on a private read-only
// connection: no core lock is held for the pass.
std::expected<std::vector<FileVector>, ApiError> read_file_vectors(CoreState& core) {
  auto ro = open_library_db_readonly(core.data_dir);
  if (!ro) return std::unexpected(std::move(ro.error()));
  auto st = db_prepare(*ro,
                       "SELECT v.file_id, v.vec FROM vec_chunk v JOIN file f ON f.id=v.file_id\n"
                       "         WHERE v.workspace_id=?1 AND f.deleted_at IS NULL AND v.model IN (?2, ?3)\n"
                       "         ORDER BY f.created_at, f.id, v.id");
  if (!st) return std::unexpected(db_fail(st.error()));
  const DbValue params[] = {kWorkspaceId, kModelTags[0], kModelTags[1]};
  if (auto b = st->bind(params); !b) return std::unexpected(db_fail(b.error()));
  std::vector<FileVector> out;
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
    if (blob.size() < 4) continue;
    const size_t count = blob.size() / 4;
    if (dim && *dim != count) continue;
    dim = count;
    floats.resize(count);
    for (size_t i = 0; i < count; ++i) {
      uint32_t bits = static_cast<uint32_t>(blob[4 * i]) | static_cast<uint32_t>(blob[4 * i + 1]) << 8 |
                      static_cast<uint32_t>(blob[4 * i + 2]) << 16 | static_cast<uint32_t>(blob[4 * i + 3]) << 24;
      std::memcpy(&floats[i], &bits, 4);
    }
    if (!out.empty() && out.back().file_id == id) {
      for (size_t i = 0; i < count; ++i) out.back().vec[i] += floats[i];
    } else {
      out.push_back({std::move(id), floats});
    }
  }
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
bool score_before(const SceneCandidate& a, const SceneCandidate& b) {
  if (auto c = std::strong_order(a.score, b.score); c != 0) return c > 0;
  if (auto c = std::strong_order(a.share, b.share); c != 0) return c > 0;
  return a.word < b.word;
}

// Mostly the group's first, then weight, then as `score_before`.
bool candidate_before(const SceneCandidate& a, const SceneCandidate& b) {
  const bool a_mostly = a.focus >= kMostlyGroup, b_mostly = b.focus >= kMostlyGroup;
  if (a_mostly != b_mostly) return a_mostly;
  if (auto c = std::strong_order(name_weight(a), name_weight(b)); c != 0) return c > 0;
  if (auto c = std::strong_order(a.score, b.score); c != 0) return c > 0;
  if (auto c = std::strong_order(a.share, b.share); c != 0) return c > 0;
  return a.word < b.word;
}

std::string paren_number(uint64_t n) { return fill_template("{}（{}）", {"", std::to_string(n)}); }

}  // namespace

SuggestLevel suggest_level(const Json& args) {
  const std::string level = arg_str(args, "level");
  if (level == "coarse") return {"coarse", 0.58f};
  if (level == "fine") return {"fine", 0.66f};
  return {"medium", 0.62f};
}

std::optional<SceneCandidate> score_scene(const SceneMatches& scene, const std::unordered_set<std::string>& members,
                                          size_t n, size_t outside) {
  size_t a = 0;
  std::map<std::string, size_t> counts;
  for (const auto& [file, word] : scene.matches) {
    if (!members.contains(file)) continue;
    ++a;
    if (trim_white_space(word).empty()) continue;
    ++counts[word];
  }
  if (counts.empty()) return std::nullopt;
  const std::string* top = nullptr;
  size_t top_count = 0, top_len = 0;
  for (const auto& [word, c] : counts) {  // byte order, so the first of equals wins
    const size_t len = utf8_length(word);
    if (!top || c > top_count || (c == top_count && len < top_len)) {
      top = &word;
      top_count = c;
      top_len = len;
    }
  }
  const float share = static_cast<float>(a) / static_cast<float>(n);
  const float e = static_cast<float>(scene.matches.size());
  const float score = share - (e - static_cast<float>(a)) / static_cast<float>(outside);
  const float focus = static_cast<float>(a) / e;
  const float spread = e / static_cast<float>(n + outside);
  return SceneCandidate{scene.scene, *top, share, score, focus, spread};
}

bool could_name(const SceneCandidate& c) {
  // share / focus is what the candidate finds over the group's size.
  const bool common = c.spread > kCommonSpread && c.share > kCommonReach * c.focus;
  return c.share >= kMinShare && c.score > 0.0f && !common;
}

bool names_clearly(const SceneCandidate& c) {
  return !c.rote && could_name(c) && c.focus >= kMinNameFocus && (!c.scene_label || c.focus >= kMostlyGroup);
}

std::unordered_map<std::string, float> scene_backing(const std::vector<SceneMatches>& sources, size_t scene_count,
                                                     const std::unordered_set<std::string>& members) {
  std::unordered_map<std::string, std::unordered_map<std::string_view, size_t>> found;  // scene to member to groups
  for (size_t i = 0; i < scene_count; ++i) {
    auto& per_member = found[sources[i].scene];
    for (const auto& [file, _] : sources[i].matches) {
      if (members.contains(file)) ++per_member[file];
    }
  }
  std::unordered_map<std::string, float> out;
  for (const auto& [scene, per_member] : found) {
    size_t backed = 0;
    for (const auto& [_, groups] : per_member) backed += groups >= 2 ? 1 : 0;
    out[scene] = members.empty() ? 0.0f : static_cast<float>(backed) / static_cast<float>(members.size());
  }
  return out;
}

float name_weight(const SceneCandidate& c) {
  const float both = c.share + c.focus;
  if (!(both > 0.0f)) return 0.0f;
  return 2.0f * c.share * c.focus / both * std::log1p(std::max(c.uses, 0.0f));
}

std::optional<GroupName> name_group(const std::vector<SceneCandidate>& candidates) {
  std::vector<SceneCandidate> kept;
  for (auto c : candidates) {
    // A theme one of whose words alone finds the group says nothing of it;
    // the word itself may ("协议" for network protocols).
    if (c.scene_label && c.backed < kMinShare) {
      c.scene = c.word;
      c.scene_label = false;
    }
    if (names_clearly(c)) kept.push_back(c);
  }
  if (kept.empty()) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(), candidate_before);
  std::vector<const SceneCandidate*> scenes;
  for (const auto& c : kept) {
    if (std::none_of(scenes.begin(), scenes.end(), [&](const auto* s) { return s->scene == c.scene; })) {
      scenes.push_back(&c);
    }
  }
  GroupName g;
  g.name = scenes[0]->scene;
  g.scenes = {scenes[0]->scene};
  if (scenes.size() > 1 && scenes[1]->score >= kSecondSceneRatio * scenes[0]->score &&
      name_weight(*scenes[1]) >= kSecondSceneRatio * name_weight(*scenes[0])) {
    const std::string joined = scenes[0]->scene + "、" + scenes[1]->scene;
    if (utf8_length(joined) <= kMaxJoinedName) {
      g.name = joined;
      g.scenes.push_back(scenes[1]->scene);
    }
  }
  // The words make the group's rule, which also draws in the clusters left
  // out: the name's word first, then the others that may stand in a rule (and
  // the name's) by how much of the group they find against the rest (the
  // score).
  auto add_word = [&](const std::string& w) {
    if (g.words.size() < kMaxGroupWords && std::find(g.words.begin(), g.words.end(), w) == g.words.end()) {
      g.words.push_back(w);
    }
  };
  add_word(scenes[0]->word);
  std::stable_sort(kept.begin(), kept.end(), score_before);
  for (const auto& c : kept) {
    const bool in_name = std::find(g.scenes.begin(), g.scenes.end(), c.scene) != g.scenes.end();
    if (!c.name_only || in_name) add_word(c.word);
  }
  return g;
}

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
    SceneMatches s{g.scene, {}, g.builtin};
    for (auto& [file, match] : *m) s.matches.emplace(file, std::move(match.word));
    out.push_back(std::move(s));
  }
  return out;
}

OwnWords own_words_of_text(std::string_view text) {
  std::vector<std::string> out;
  for (auto& w : search::segment_text(text, search::SegmentMode::Default, false)) {
    size_t han = 0, letters = 0, other = 0;
    for (size_t pos = 0; pos < w.size();) {
      const char32_t c = utf8_next(w, pos);
      if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) {
        ++letters;
      } else if ((c >= 0x4e00 && c <= 0x9fff) || (c >= 0x3400 && c <= 0x4dbf)) {
        ++han;
      } else {
        ++other;
      }
    }
    // A name reads as a word: two or more Chinese characters, or three or more
    // letters with no digit or sign among them.
    const bool chinese = han >= 2 && letters == 0 && other == 0;
    const bool latin = letters >= 3 && letters <= kOwnWordMaxLatin && han == 0 && other == 0;
    if (!chinese && !latin) continue;
    if (latin) std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    out.push_back(std::move(w));
  }
  std::sort(out.begin(), out.end());
  OwnWords counted;
  for (auto& w : out) {
    if (!counted.empty() && counted.back().first == w) {
      ++counted.back().second;
    } else {
      counted.emplace_back(std::move(w), 1);
    }
  }
  return counted;
}

namespace {

// A word as own words are kept: its letters folded to lower case.
std::string fold_own_word(std::string_view word) {
  std::string folded(word);
  std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
  return folded;
}

}  // namespace

uint32_t own_word_uses(const OwnWords& words, std::string_view word) {
  const std::string folded = fold_own_word(word);
  const auto at = std::lower_bound(words.begin(), words.end(), folded,
                                   [](const auto& entry, const std::string& w) { return entry.first < w; });
  return at != words.end() && at->first == folded ? at->second : 0;
}

namespace {

// Where a passage's own text starts: past its first line when the passage
// before ends with that line but did not begin it there (the cut fell inside
// the line, so the passage before holds it whole).
size_t past_cut_line(std::string_view before, std::string_view passage) {
  const size_t eol = passage.find('\n');
  const std::string_view first = trim_white_space(passage.substr(0, eol));
  const std::string_view prev = trim_white_space(before);
  if (first.empty() || prev.size() <= first.size() || !prev.ends_with(first) ||
      prev[prev.size() - first.size() - 1] == '\n') {
    return 0;
  }
  return eol == std::string_view::npos ? passage.size() : eol + 1;
}

// Calls `f` on each non-empty line of `text`, trimmed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  for (size_t pos = 0; pos <= text.size();) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    if (auto line = trim_white_space(text.substr(pos, eol - pos)); !line.empty()) f(line);
    pos = eol + 1;
  }
}

// A line is said by rote when at least this share of the files that have
// passages carry it word for word, and at least this many: the Chinese manual
// pages' "SYNOPSIS 概述" or the Tcl pages' licence and macro preamble, not a
// phrase a few pages of one subject share.
constexpr double kRoteLineShare = 0.02;
constexpr size_t kRoteLineMinFiles = 20;

// A file's own words, and the words of its lines not said by rote when it has
// a line said by rote (`any_rote`).
struct FileWords {
  OwnWords words;
  OwnWords fresh;
  bool any_rote = false;
};

// The own words of a file from its first passages (`passages`, in order) and
// the lines said by rote (`rote_line`). `complete` is whether the passages are
// all the file has within the read bound; when they are not and more of them
// could change the result (a passage of rote lines alone was passed over, or
// every passage read belongs to a run of passages with rote lines, which may
// still end in a preamble), nothing is returned and the caller reads on.
template <class RoteLine>
std::optional<FileWords> file_own_words(std::span<const std::string> passages, bool complete, RoteLine&& rote_line) {
  std::string text, fresh;
  bool any_rote = false;
  std::string_view before;
  struct Read {
    std::string_view own;
    std::string fresh;  // its lines not said by rote
    bool rote = false;  // it has a line said by rote
  };
  std::vector<Read> read;
  for (const auto& passage : passages) {
    Read r{std::string_view(passage).substr(past_cut_line(before, passage)), {}, false};
    before = passage;
    for_each_line(r.own, [&](std::string_view line) {
      if (rote_line(line)) {
        r.rote = true;
      } else {
        r.fresh.append(line);
        r.fresh += '\n';
      }
    });
    read.push_back(std::move(r));
  }
  // The leading passages that each have a rote line, up to the last of them
  // made of rote lines alone, are a preamble: its other lines are said by
  // rote too (a copyright line or a version stamp, worded a little
  // differently in each file, sits among the licence's lines).
  size_t preamble_to = 0;
  size_t leading = 0;
  for (; leading < read.size() && read[leading].rote; ++leading) {
    if (read[leading].fresh.empty()) preamble_to = leading + 1;
  }
  if (!complete && leading == read.size()) return std::nullopt;
  size_t taken = 0;
  for (size_t k = 0; k < read.size() && taken < static_cast<size_t>(kOwnWordChunks); ++k) {
    if (read[k].rote && read[k].fresh.empty()) {
      if (!complete) return std::nullopt;
      continue;
    }
    ++taken;
    any_rote = any_rote || read[k].rote;
    text.append(read[k].own);
    text += '\n';
    if (k >= preamble_to) fresh += read[k].fresh;
  }
  FileWords out;
  out.words = own_words_of_text(text);
  if (any_rote) out.fresh = own_words_of_text(fresh);
  out.any_rote = any_rote;
  return out;
}

// Own words of every file's passages and the words said by rote, the passages
// fetched by `passages_of(i, limit)` (a file's first `limit` passages), twice,
// so a large library's passages are not all held at once: once to count the
// lines, on every file of the library or, past `sample_files`, on that many
// spread evenly over it (a line a share of the library carries shows as the
// same share of the sample); once for the words, where most files need only
// their first `kOwnWordChunks` passages and a file with a preamble is read on
// to `kOwnWordChunksRead`. A passage of rote lines alone does not count among
// the file's first `kOwnWordChunks` passages: the words are read from the ones
// after it.
template <class PassagesOf>
auto own_words_with_rote(size_t count, size_t sample_files, PassagesOf&& passages_of)
    -> std::expected<OwnWordsRead, ApiError> {
  std::unordered_map<size_t, uint32_t> line_files;  // hash of a line to the files carrying it
  const std::hash<std::string_view> hash;
  std::vector<std::string_view> lines;
  const size_t counted = std::min(count, std::max<size_t>(sample_files, 1));
  for (size_t j = 0; j < counted; ++j) {
    const size_t i = count == counted ? j : j * count / counted;
    auto passages = passages_of(i, kOwnWordChunksRead);
    if (!passages) return std::unexpected(std::move(passages.error()));
    lines.clear();
    for (const auto& p : *passages) for_each_line(p, [&](std::string_view line) { lines.push_back(line); });
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    for (auto line : lines) ++line_files[hash(line)];
  }
  const size_t min_files =
      std::max(kRoteLineMinFiles, static_cast<size_t>(std::ceil(kRoteLineShare * static_cast<double>(counted))));
  auto rote_line = [&](std::string_view line) {
    const auto at = line_files.find(hash(line));
    return at != line_files.end() && at->second >= min_files;
  };
  OwnWordsRead out;
  out.files.reserve(count);
  std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> carried;  // word to files using it, by rote alone
  for (size_t i = 0; i < count; ++i) {
    std::optional<FileWords> file;
    for (int64_t limit : {kOwnWordChunks, kOwnWordChunksRead}) {
      auto passages = passages_of(i, limit);
      if (!passages) return std::unexpected(std::move(passages.error()));
      const bool complete = limit == kOwnWordChunksRead || passages->size() < static_cast<size_t>(limit);
      if ((file = file_own_words(*passages, complete, rote_line))) break;
    }
    for (const auto& [w, _] : file->words) {
      auto& c = carried[w];
      ++c.first;
      if (file->any_rote && own_word_uses(file->fresh, w) == 0) ++c.second;
    }
    out.files.push_back(std::move(file->words));
  }
  for (auto& [w, c] : carried) {
    if (2 * c.second > c.first) out.rote.insert(w);
  }
  return out;
}

}  // namespace

OwnWordsRead own_words_of_passages(const std::vector<std::vector<std::string>>& files, size_t sample_files) {
  auto out = own_words_with_rote(files.size(), sample_files,
                                 [&](size_t i, int64_t limit) -> std::expected<std::span<const std::string>, ApiError> {
                                   const auto& f = files[i];
                                   return std::span<const std::string>(f).first(
                                       std::min(f.size(), static_cast<size_t>(limit)));
                                 });
  return std::move(*out);
}

std::expected<OwnWordsRead, ApiError> read_own_words(CoreState& core, const std::vector<std::string>& file_ids) {
  auto ro = open_library_db_readonly(core.data_dir);
  if (!ro) return std::unexpected(std::move(ro.error()));
  auto st = db_prepare(*ro,
                       "SELECT content FROM vec_chunk WHERE workspace_id=?1 AND file_id=?2 AND model IN (?3, ?4)\n"
                       "         ORDER BY id LIMIT ?5");
  if (!st) return std::unexpected(db_fail(st.error()));
  std::vector<std::string> passages;
  auto passages_of = [&](size_t i, int64_t limit) -> std::expected<std::span<const std::string>, ApiError> {
    const DbValue params[] = {kWorkspaceId, file_ids[i], kModelTags[0], kModelTags[1], limit};
    if (auto b = st->bind(params); !b) return std::unexpected(db_fail(b.error()));
    passages.clear();
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(db_fail(has.error()));
      if (!*has) break;
      DbRow row(*st);
      passages.push_back(row.text(0));
      if (!row.ok()) return std::unexpected(db_fail(*row.error()));
    }
    st->reset();
    return std::span<const std::string>(passages);
  };
  return own_words_with_rote(file_ids.size(), kRoteSampleFiles, passages_of);
}

std::expected<size_t, ApiError> find_own_word(CoreState& core, OwnWordMatches& finder, const std::string& word) {
  if (auto at = finder.index.find(word); at != finder.index.end()) return at->second;
  SceneMatches scene{word, {}};
  if (finder.passage_files) {
    if (auto at = finder.passage_files->find(word); at != finder.passage_files->end()) {
      for (size_t p : at->second) scene.matches.emplace((*finder.file_ids)[p], word);
    }
  } else {
    const std::vector<std::string> words{word};
    auto m = search::match_files_by_keywords(*core.keyword_index, kWorkspaceId, words, false, false, std::nullopt);
    if (!m) return std::unexpected(search_error_to_api_error(m.error()));
    for (auto& [file, match] : *m) scene.matches.emplace(file, word);
  }
  finder.sources->push_back(std::move(scene));
  finder.index.emplace(word, finder.sources->size() - 1);
  return finder.sources->size() - 1;
}

std::vector<RankedOwnWord> rank_own_words(const std::vector<OwnWords>& own_words,
                                          const std::unordered_map<std::string, std::vector<size_t>>& word_files,
                                          const std::vector<size_t>& positions, size_t outside) {
  const size_t n = positions.size();
  struct Inside {
    size_t files = 0;  // members whose passages use the word
    size_t uses = 0;   // times they use it, all together
  };
  std::map<std::string_view, Inside> inside;
  for (size_t p : positions) {
    for (const auto& [w, k] : own_words[p]) {
      auto& in = inside[w];
      ++in.files;
      in.uses += k;
    }
  }
  std::vector<RankedOwnWord> out;
  for (const auto& [w, in] : inside) {
    const size_t a = in.files;
    if (2 * a < n) continue;
    const auto all = word_files.find(std::string(w));
    const size_t e = all == word_files.end() ? a : all->second.size();
    const double score = static_cast<double>(a) / static_cast<double>(n) -
                         static_cast<double>(e - a) / static_cast<double>(outside);
    const bool common = static_cast<double>(e) > kCommonSpread * static_cast<double>(n + outside) &&
                        static_cast<double>(e) > kCommonReach * static_cast<double>(n);
    if (score <= 0 || common) continue;
    SceneCandidate c;
    c.share = static_cast<float>(a) / static_cast<float>(n);
    c.focus = static_cast<float>(a) / static_cast<float>(e);
    c.uses = static_cast<float>(in.uses) / static_cast<float>(n);
    out.push_back({w, name_weight(c), score, c.uses});
  }
  return out;
}

std::expected<std::vector<SourcedCandidate>, ApiError> own_word_candidates(
    CoreState& core, const std::vector<OwnWords>& own_words,
    const std::unordered_map<std::string, std::vector<size_t>>& word_files, const std::vector<size_t>& cluster,
    const std::unordered_set<std::string>& members, size_t outside, OwnWordMatches& finder,
    const std::unordered_set<std::string>& rote) {
  const size_t n = cluster.size();
  // Two short lists from the passages read: the words clusters combine
  // through, by the scene score's own measure (the share of members using the
  // word less the share of other files using it), and the words that may name
  // the group, by weight (in most members' passages, in few others', and said
  // again and again). Equal ranks keep the order of the words.
  auto by_score = rank_own_words(own_words, word_files, cluster, outside);
  auto by_weight = by_score;
  std::erase_if(by_weight, [&](const RankedOwnWord& r) { return rote.contains(std::string(r.word)); });
  std::stable_sort(by_score.begin(), by_score.end(),
                   [](const RankedOwnWord& x, const RankedOwnWord& y) { return x.score > y.score; });
  std::stable_sort(by_weight.begin(), by_weight.end(), [](const RankedOwnWord& x, const RankedOwnWord& y) {
    if (auto c = std::strong_order(x.weight, y.weight); c != 0) return c > 0;
    return x.score > y.score;
  });
  if (by_score.size() > kOwnWordTries) by_score.resize(kOwnWordTries);
  if (by_weight.size() > kOwnWordTries) by_weight.resize(kOwnWordTries);
  std::vector<SourcedCandidate> candidates;
  auto add = [&](const RankedOwnWord& r, bool combines) -> std::optional<ApiError> {
    auto source = find_own_word(core, finder, std::string(r.word));
    if (!source) return std::move(source.error());
    if (auto c = score_scene((*finder.sources)[*source], members, n, outside)) {
      c->uses = r.uses;
      candidates.push_back({std::move(*c), *source, combines});
    }
    return std::nullopt;
  };
  for (const auto& r : by_score) {
    if (auto e = add(r, true)) return std::unexpected(std::move(*e));
  }
  for (const auto& r : by_weight) {
    const bool tried = std::any_of(by_score.begin(), by_score.end(), [&](const auto& x) { return x.word == r.word; });
    if (tried) continue;
    if (auto e = add(r, false)) return std::unexpected(std::move(*e));
  }
  return candidates;
}

namespace {

std::vector<SceneCandidate> plain_candidates(const std::vector<SourcedCandidate>& sourced) {
  std::vector<SceneCandidate> out;
  out.reserve(sourced.size());
  for (const auto& s : sourced) out.push_back(s.candidate);
  return out;
}

// Candidates of the sources [first, last) of `sources` and of `extra`, for a
// set of members.
std::vector<SourcedCandidate> score_sources(const std::vector<SceneMatches>& sources, size_t first, size_t last,
                                            const std::vector<size_t>& extra,
                                            const std::unordered_set<std::string>& members, size_t n,
                                            size_t outside) {
  std::vector<SourcedCandidate> out;
  auto score = [&](size_t i) {
    if (auto c = score_scene(sources[i], members, n, outside)) out.push_back({std::move(*c), i});
  };
  for (size_t i = first; i < last; ++i) score(i);
  for (size_t i : extra) score(i);
  return out;
}

// Fills in what the scored candidates' sources say of a group's files: how
// many times the members' first passages use the word that found each, and
// whether the source is a synonym group (the first `scene_count` sources).
void add_uses(std::vector<SourcedCandidate>& candidates, const std::vector<SceneMatches>& sources,
              size_t scene_count, const std::vector<size_t>& positions, const std::vector<std::string>& file_ids,
              const std::vector<OwnWords>& own_words) {
  for (auto& c : candidates) {
    const auto& matches = sources[c.source].matches;
    uint64_t uses = 0;
    for (size_t p : positions) {
      const auto at = matches.find(file_ids[p]);
      if (at != matches.end()) uses += own_word_uses(own_words[p], at->second);
    }
    c.candidate.uses = static_cast<float>(uses) / static_cast<float>(std::max<size_t>(positions.size(), 1));
    c.candidate.scene_label = c.source < scene_count;
  }
}

}  // namespace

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
  if (vectors->empty()) {
    if (core_services(core).command.engine_installed(core)) {
      return std::unexpected(api_error("E_NO_VECTORS", "err.suggest.fileProcessingIncomplete",
                                       "AI 引擎还在读文件的意思。等任务中心里的任务做完，再点“帮我分类”"));
    }
    return std::unexpected(api_error("E_NEED_AI", "err.suggest.aiEngineRequired",
                                     "“帮我分类”要先安装 AI 引擎：它按文件内容的意思分组"));
  }
  std::vector<std::string> file_ids;
  std::vector<std::vector<float>> plain;
  file_ids.reserve(vectors->size());
  plain.reserve(vectors->size());
  for (auto& f : *vectors) {
    file_ids.push_back(std::move(f.file_id));
    plain.push_back(std::move(f.vec));
  }
  vectors->clear();
  std::vector<std::vector<size_t>> clusters;
  try {
    clusters = cluster_vectors(plain, level.threshold, kSuggestSampleCap);
  } catch (const std::exception& e) {
    return std::unexpected(api_error_no_key("E_INTERNAL", e.what()));
  }
  auto scenes = build_scene_list(core);
  if (!scenes) return std::unexpected(std::move(scenes.error()));
  // The scene list first, then every own word looked up for some cluster.
  std::vector<SceneMatches> sources = std::move(*scenes);
  const size_t scene_count = sources.size();

  const size_t total = file_ids.size();
  auto members_of = [&](const std::vector<size_t>& positions) {
    std::unordered_set<std::string> members;
    for (size_t p : positions) members.insert(file_ids[p]);
    return members;
  };
  // Read once, when the first cluster that no scene names comes up.
  std::optional<std::vector<OwnWords>> own_words;
  std::unordered_set<std::string> rote;  // own words said by rote
  std::unordered_map<std::string, std::vector<size_t>> word_files;  // word to the positions using it
  OwnWordMatches in_passages{&sources, &word_files, &file_ids, {}};
  OwnWordMatches in_index{&sources, nullptr, &file_ids, {}};

  // Every cluster of two or more files gathers the words that could name it,
  // the scenes' and its files' own: a subject split over several clusters is
  // found through the words they share.
  std::vector<NamedCluster> named;
  std::vector<std::vector<std::string>> own_tried;  // per entry of `named`
  for (const auto& cluster : clusters) {
    if (cluster.size() < kSmallestGroup) continue;
    const size_t n = cluster.size();
    const size_t outside = n == total ? 1 : total - n;
    const auto members = members_of(cluster);
    if (!own_words) {
      auto read = read_own_words(core, file_ids);
      if (!read) return std::unexpected(std::move(read.error()));
      own_words = std::move(read->files);
      rote = std::move(read->rote);
      for (size_t p = 0; p < own_words->size(); ++p) {
        for (const auto& [w, _] : (*own_words)[p]) word_files[w].push_back(p);
      }
    }
    auto candidates = score_sources(sources, 0, scene_count, {}, members, n, outside);
    auto own = own_word_candidates(core, *own_words, word_files, cluster, members, outside, in_passages, rote);
    if (!own) return std::unexpected(std::move(own.error()));
    std::vector<std::string> tried;
    for (auto& c : *own) {
      tried.push_back(c.candidate.word);
      candidates.push_back(std::move(c));
    }
    NamedCluster nc{cluster, {}};
    for (const auto& c : candidates) {
      if (c.combines && could_name(c.candidate)) nc.words.emplace_back(c.candidate.word, c.source);
    }
    if (nc.words.empty()) continue;
    named.push_back(std::move(nc));
    own_tried.push_back(std::move(tried));
  }
  // A word two or more clusters could be named by is where they may combine:
  // the union is judged by what the keyword index finds, as its name will be.
  {
    std::unordered_map<size_t, size_t> uses;
    for (const auto& nc : named) {
      for (const auto& w : nc.words) ++uses[w.second];
    }
    std::unordered_map<size_t, size_t> through_index;
    for (auto& nc : named) {
      for (auto& [word, source] : nc.words) {
        if (source < scene_count || uses[source] < 2) continue;
        auto at = through_index.find(source);
        if (at == through_index.end()) {
          auto s = find_own_word(core, in_index, word);
          if (!s) return std::unexpected(std::move(s.error()));
          at = through_index.emplace(source, *s).first;
        }
        source = at->second;
      }
    }
  }
  const auto combined = combine_named_clusters(named, sources, file_ids);

  struct Shown {
    std::vector<size_t> positions;
    GroupName name;
    std::unordered_set<std::string> subject;  // what its name's word finds
    // File to how many of its words find it: the keys are what its rule finds
    // (a rule takes a file any of its words finds).
    std::unordered_map<std::string, size_t> word_hits;
  };
  // Whether a group's words vouch for a file: its name's word finds it, or
  // two of its words do. A lesser word of the rule alone ("wide", "flag") is
  // said by files of any subject.
  auto vouches = [](const Shown& g, const std::string& id) {
    if (g.subject.contains(id)) return true;
    const auto at = g.word_hits.find(id);
    return at != g.word_hits.end() && at->second >= 2;
  };
  std::vector<Shown> shown;
  std::vector<uint8_t> grouped(total, 0);
  const size_t dim = plain.front().size();
  // The shown group that files left out join (their sum vector given): one
  // whose words vouch for at least half of them and which is nearer to them in
  // meaning (the average similarity of their files) than the library as a
  // whole is; among several, the nearest, ties the earlier. The words carry
  // the decision and the meaning only keeps a file of another subject out.
  // Similarities sit at a level of their own in each language (pages written
  // in one language share its common words), so nearness is read against the
  // library rather than against a fixed floor. A group whose name's word finds
  // more than a fifth of the library takes nothing in: that word says too
  // little to vouch for a file.
  std::vector<float> library_sum(dim, 0.0f);
  for (const auto& v : plain) {
    for (size_t i = 0; i < dim; ++i) library_sum[i] += v[i];
  }
  auto joining_group = [&](const std::vector<size_t>& files, const std::vector<float>& sum,
                           const std::vector<std::vector<float>>& sums) {
    std::optional<size_t> win;
    float win_sim = 0;
    const float lib = dot_f32(library_sum, sum) / (static_cast<float>(files.size()) * static_cast<float>(total));
    for (size_t k = 0; k < shown.size(); ++k) {
      if (static_cast<float>(shown[k].subject.size()) > kCommonSpread * static_cast<float>(total)) continue;
      size_t found = 0;
      for (size_t p : files) found += vouches(shown[k], file_ids[p]) ? 1 : 0;
      if (2 * found < files.size()) continue;
      const float sim =
          dot_f32(sums[k], sum) / (static_cast<float>(files.size()) * static_cast<float>(shown[k].positions.size()));
      if (sim <= lib || (win && sim <= win_sim)) continue;
      win = k;
      win_sim = sim;
    }
    return win;
  };
  auto sum_of = [&](const std::vector<size_t>& files) {
    std::vector<float> sum(dim, 0.0f);
    for (size_t p : files) {
      for (size_t i = 0; i < dim; ++i) sum[i] += plain[p][i];
    }
    return sum;
  };
  for (const auto& parts : combined) {
    std::vector<size_t> positions;
    for (size_t k : parts) positions.insert(positions.end(), named[k].positions.begin(), named[k].positions.end());
    std::sort(positions.begin(), positions.end());
    // A group of a subject already shown (another corner of one command
    // family, whose pages all say the family's name) takes no place of its
    // own: it joins the shown group as a cluster left out would.
    if (!shown.empty()) {
      std::vector<std::vector<size_t>> shown_positions;
      for (const auto& g : shown) shown_positions.push_back(g.positions);
      if (auto k = joining_group(positions, sum_of(positions), sum_group_vectors(shown_positions, plain, dim))) {
        for (size_t p : positions) grouped[p] = 1;
        shown[*k].positions.insert(shown[*k].positions.end(), positions.begin(), positions.end());
        std::sort(shown[*k].positions.begin(), shown[*k].positions.end());
        continue;
      }
    }
    if (shown.size() >= kSuggestMaxGroups) break;
    const size_t n = positions.size();
    const auto members = members_of(positions);
    // Named as a whole, by what the keyword index finds, as the folder made
    // from it will: the scenes and the own words tried for its parts compete
    // on one footing, the word that says most what the group is about first.
    const size_t outside = n == total ? 1 : total - n;
    // Each word costs a search, so only the parts' words that rank best over
    // the whole group's passages are looked up.
    std::set<std::string_view> tried;
    for (size_t k : parts) tried.insert(own_tried[k].begin(), own_tried[k].end());
    // the whole group's passages, by weight and by score, are looked up.
    auto by_weight = rank_own_words(*own_words, word_files, positions, outside);
    std::erase_if(by_weight, [&](const RankedOwnWord& r) { return !tried.contains(r.word); });
    auto by_score = by_weight;
    std::erase_if(by_weight, [&](const RankedOwnWord& r) { return rote.contains(std::string(r.word)); });
    std::stable_sort(by_weight.begin(), by_weight.end(), [](const RankedOwnWord& x, const RankedOwnWord& y) {
      if (auto c = std::strong_order(x.weight, y.weight); c != 0) return c > 0;
      return x.score > y.score;
    });
    std::stable_sort(by_score.begin(), by_score.end(),
                     [](const RankedOwnWord& x, const RankedOwnWord& y) { return x.score > y.score; });
    // Words found by weight alone may name the group but stand in its rule
    // only as its name, as they stand in no combining.
    std::vector<size_t> own;
    std::unordered_set<size_t> name_only;
    for (const auto* list : {&by_score, &by_weight}) {
      for (size_t i = 0; i < std::min(list->size(), kOwnWordTries); ++i) {
        auto s = find_own_word(core, in_index, std::string((*list)[i].word));
        if (!s) return std::unexpected(std::move(s.error()));
        if (std::find(own.begin(), own.end(), *s) != own.end()) continue;
        own.push_back(*s);
        if (list == &by_weight) name_only.insert(*s);
      }
    }
    auto candidates = score_sources(sources, 0, scene_count, own, members, n, outside);
    add_uses(candidates, sources, scene_count, positions, file_ids, *own_words);
    const auto backing = scene_backing(sources, scene_count, members);
    for (auto& c : candidates) {
      c.candidate.name_only = name_only.contains(c.source);
      c.candidate.rote = rote.contains(fold_own_word(c.candidate.word));
      if (c.source < scene_count && sources[c.source].builtin) c.candidate.backed = backing.at(c.candidate.scene);
    }
    std::optional<GroupName> name = name_group(plain_candidates(candidates));
    if (!name) continue;
    for (size_t p : positions) grouped[p] = 1;
    Shown g{std::move(positions), std::move(*name), {}, {}};
    for (size_t w = 0; w < g.name.words.size(); ++w) {
      Rule one;
      one.words = {g.name.words[w]};
      auto found = evaluate_smart_rule(core, one, std::nullopt);
      if (!found) return std::unexpected(std::move(found.error()));
      for (const auto& [id, _] : *found) {
        if (w == 0) g.subject.insert(id);
        ++g.word_hits[id];
      }
    }
    shown.push_back(std::move(g));
  }
  // Twelve groups cannot hold a library split into hundreds of clusters, and a
  // folder made from a group would find more of its subject than the
  // clustering put in it. A cluster left out (a single file too) joins the
  // shown group `joining_group` picks. The groups' means are not moved while
  // the clusters are looked at, so the order does not matter.
  if (!shown.empty()) {
    std::vector<std::vector<size_t>> shown_positions;
    for (const auto& g : shown) shown_positions.push_back(g.positions);
    const auto sums = sum_group_vectors(shown_positions, plain, dim);
    std::vector<std::pair<size_t, const std::vector<size_t>*>> joins;
    for (const auto& cluster : clusters) {
      if (grouped[cluster.front()]) continue;
      if (auto k = joining_group(cluster, sum_of(cluster), sums)) joins.emplace_back(*k, &cluster);
    }
    for (auto [k, cluster] : joins) {
      for (size_t p : *cluster) {
        shown[k].positions.push_back(p);
        grouped[p] = 1;
      }
    }
    for (auto& g : shown) std::sort(g.positions.begin(), g.positions.end());
  }
  Json groups = Json::array();
  std::map<std::string, uint64_t> seen_names;
  for (const auto& g : shown) {
    const auto members = members_of(g.positions);
    std::string name = g.name.name;
    if (const uint64_t k = ++seen_names[g.name.name]; k >= 2) name += paren_number(k);
    int64_t by_rule = 0;
    for (const auto& [id, _] : g.word_hits) by_rule += members.contains(id) ? 1 : 0;
    const int64_t extra = static_cast<int64_t>(g.word_hits.size()) - by_rule;
    Json files = Json::array(), scene_names = Json::array(), words = Json::array();
    for (size_t p : g.positions) files.push(file_ids[p]);
    for (const auto& sc : g.name.scenes) scene_names.push(sc);
    for (const auto& w : g.name.words) words.push(w);
    const size_t k = groups.size();
    groups.push(Json::object({{"byRule", by_rule},
                              {"color", std::string(kColors[k % 6])},
                              {"count", static_cast<int64_t>(g.positions.size())},
                              {"extra", extra},
                              {"files", std::move(files)},
                              {"key", "g" + std::to_string(k + 1)},
                              {"name", name},
                              {"scenes", std::move(scene_names)},
                              {"words", std::move(words)}}));
  }
  // Files in no shown group, cluster by cluster in cluster order.
  Json other = Json::array();
  size_t other_count = 0;
  for (const auto& cluster : clusters) {
    for (size_t p : cluster) {
      if (grouped[p]) continue;
      other.push(file_ids[p]);
      ++other_count;
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const int64_t ms = elapsed.count();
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

std::string numbered_name(std::string_view base, uint64_t n, size_t max_chars) {
  const std::string suffix = paren_number(n);
  const size_t room = max_chars > utf8_length(suffix) ? max_chars - utf8_length(suffix) : 0;
  std::string cut;
  size_t pos = 0, chars = 0;
  while (pos < base.size() && chars < room) {
    const size_t start = pos;
    utf8_next(base, pos);
    cut.append(base.substr(start, pos - start));
    ++chars;
  }
  return cut + suffix;
}

}  // namespace qv
