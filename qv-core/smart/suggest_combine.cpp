// Combining "Sort for me" clusters that one scene or word names together. The
// clustering stops merging where the average similarity falls below the
// level's threshold, which keeps each cluster about one thing but splits a
// large subject (a command family's many pages, one kind of form) into
// several clusters; only twelve groups are shown, so without combining most of
// such a subject would end in "other".
#include <algorithm>

#include "qv-core/smart/suggest.h"

namespace qv {

namespace {

struct Combined {
  std::vector<size_t> clusters;
  std::unordered_set<std::string> members;
  std::vector<std::pair<std::string, size_t>> words;  // every source of its clusters, first seen first
  size_t smallest = 0;                                // the smallest position
};

// Whether a source's matches could still name a group of these members.
bool word_names(const SceneMatches& matches, const std::unordered_set<std::string>& members, size_t total) {
  const size_t n = members.size();
  const size_t outside = n >= total ? 1 : total - n;
  const auto c = score_scene(matches, members, n, outside);
  return c && could_name(*c);
}

// A cluster's first position in the clustering's order.
size_t first_position(const NamedCluster& c) {
  return c.positions.empty() ? 0 : *std::min_element(c.positions.begin(), c.positions.end());
}

}  // namespace

std::vector<std::vector<size_t>> combine_named_clusters(const std::vector<NamedCluster>& named,
                                                        const std::vector<SceneMatches>& sources,
                                                        const std::vector<std::string>& file_ids) {
  const size_t total = file_ids.size();
  std::vector<Combined> groups;
  for (size_t k = 0; k < named.size(); ++k) {
    const NamedCluster& c = named[k];
    bool joined = false;
    for (Combined& g : groups) {
      for (const auto& [_, source] : c.words) {
        const bool shared =
            std::any_of(g.words.begin(), g.words.end(), [&](const auto& w) { return w.second == source; });
        if (!shared) continue;
        std::unordered_set<std::string> members = g.members;
        for (size_t p : c.positions) members.insert(file_ids[p]);
        if (!word_names(sources[source], members, total)) continue;
        g.clusters.push_back(k);
        g.members = std::move(members);
        for (const auto& w : c.words) {
          if (std::none_of(g.words.begin(), g.words.end(), [&](const auto& x) { return x.second == w.second; })) {
            g.words.push_back(w);
          }
        }
        g.smallest = std::min(g.smallest, first_position(c));
        joined = true;
        break;
      }
      if (joined) break;
    }
    if (joined) continue;
    Combined g;
    g.clusters = {k};
    for (size_t p : c.positions) g.members.insert(file_ids[p]);
    g.words = c.words;
    g.smallest = first_position(c);
    groups.push_back(std::move(g));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Combined& a, const Combined& b) {
    return a.members.size() != b.members.size() ? a.members.size() > b.members.size() : a.smallest < b.smallest;
  });
  std::vector<std::vector<size_t>> out;
  out.reserve(groups.size());
  for (auto& g : groups) out.push_back(std::move(g.clusters));
  return out;
}

}  // namespace qv
