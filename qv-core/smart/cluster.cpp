// Average-linkage clustering of "Sort for me" vectors. Every tie has a fixed
// winner and the dot products run in a fixed order, so the clusters are the
// same for any number of workers.
#include <sched.h>

#include <algorithm>
#include <compare>
#include <numeric>
#include <thread>

#include "qv-core/core/helpers.h"
#include "qv-core/smart/suggest.h"
#include "qv-core/state/on_demand.h"

namespace qv {

namespace {

// The most workers the matrix is cut for: beyond this the merging, which is
// single-threaded, dominates anyway.
constexpr size_t kMaxSimilarityWorkers = 8;

// Counts the processors in this process's affinity mask, not those installed. A failed call gives
// 0, which similarity_workers turns into one worker.
size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<size_t>(CPU_COUNT(&set));
}

// A cluster's most similar active partner as last computed; `present` is false when no other
// cluster is left.
struct Best {
  bool present = false;
  float sim = 0;
  size_t partner = 0;
};

// Merges clusters over a full symmetric matrix in which slot i owns row and column i. A merge
// keeps the lower slot and retires the higher one. Each active row caches its best partner, so a
// round compares m cached values, not the whole matrix. `run` moves the member lists out, so an
// object serves one run.
class Agglomeration {
 public:
  Agglomeration(std::vector<float> matrix, std::vector<size_t> sample)
      : m_(sample.size()), M_(std::move(matrix)), active_(m_, 1), size_(m_, 1), members_(m_), best_(m_) {
    for (size_t i = 0; i < m_; ++i) members_[i] = {sample[i]};
    for (size_t i = 0; i < m_; ++i) rescan(i);
  }

  std::vector<std::vector<size_t>> run(float t) {
    for (;;) {
      std::optional<size_t> pick;
      for (size_t i = 0; i < m_; ++i) {
        if (!active_[i] || !best_[i].present) continue;
        // The strict comparison lets the lowest slot win a tie.
        if (!pick || best_[i].sim > best_[*pick].sim) pick = i;
      }
      // A similarity equal to the threshold still merges; the first best value below it ends the
      // run.
      if (!pick || t > best_[*pick].sim) break;
      merge(std::min(*pick, best_[*pick].partner), std::max(*pick, best_[*pick].partner));
    }
    std::vector<std::vector<size_t>> out;
    for (size_t i = 0; i < m_; ++i) {
      if (active_[i]) out.push_back(std::move(members_[i]));
    }
    return out;
  }

 private:
  float& at(size_t i, size_t j) { return M_[i * m_ + j]; }

  void rescan(size_t i) {
    Best b;
    for (size_t j = 0; j < m_; ++j) {
      if (j == i || !active_[j]) continue;
      if (!b.present || at(i, j) > b.sim) b = {true, at(i, j), j};
    }
    best_[i] = b;
  }

  void merge(size_t a, size_t b) {
    const float na = static_cast<float>(size_[a]), nb = static_cast<float>(size_[b]);
    for (size_t j = 0; j < m_; ++j) {
      if (!active_[j] || j == a || j == b) continue;
      // Weighting by size gives the mean over all cross pairs: sizes 2 and 1 with similarities 0.9
      // and 0.6 give (1.8 + 0.6) / 3 = 0.8.
      const float v = (na * at(a, j) + nb * at(b, j)) / (na + nb);
      // Both mirrored cells are written, because rescans read along a row and the later checks
      // read column a.
      at(a, j) = v;
      at(j, a) = v;
    }
    active_[b] = 0;
    best_[b] = Best{};
    members_[a].insert(members_[a].end(), members_[b].begin(), members_[b].end());
    members_[b].clear();
    size_[a] += size_[b];
    // Runs after b is retired, so b cannot be chosen again.
    rescan(a);
    for (size_t j = 0; j < m_; ++j) {
      if (!active_[j] || j == a) continue;
      Best& bj = best_[j];
      // A cached best that pointed at a or b may now be too high, so the row is searched again.
      // For other rows only column a changed, and one comparison is enough; on a tie the lower
      // slot wins, as in `rescan`.
      if (!bj.present || bj.partner == a || bj.partner == b) {
        rescan(j);
      } else if (at(j, a) > bj.sim || (at(j, a) == bj.sim && a < bj.partner)) {
        bj = {true, at(j, a), a};
      }
    }
  }

  size_t m_;
  std::vector<float> M_;
  std::vector<uint8_t> active_;
  std::vector<size_t> size_;
  std::vector<std::vector<size_t>> members_;
  std::vector<Best> best_;
};

// Cuts the rows into bands of r, one thread each: 10 rows and 4 workers give r = 3 and bands of 3,
// 3, 3 and 1. `workers` must be at least 1, since the row count is divided by it.
std::vector<float> similarity_matrix(const std::vector<std::vector<float>>& prepared,
                                     const std::vector<size_t>& sample, size_t workers) {
  const size_t m = sample.size();
  std::vector<float> M(m * m, 0.0f);
  const size_t w = std::min(workers, std::max<size_t>(m, 1));
  const size_t r = (m + w - 1) / w;
  {
    // The bands share no rows, so the writes need no lock. Leaving this scope joins the threads
    // before the mirroring below reads their cells.
    std::vector<std::jthread> threads;
    for (size_t band = 0; band * r < m; ++band) {
      const size_t first = band * r, last = std::min(m, first + r);
      std::span<float> rows(M.data() + first * m, (last - first) * m);
      threads.emplace_back([&, rows, band] { fill_similarity_rows(rows, m, prepared, sample, band, r); });
    }
  }
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = i + 1; j < m; ++j) M[j * m + i] = M[i * m + j];
  }
  return M;
}

// Clusters at most `cap` evenly spaced vectors, lets the others join the nearest cluster, and
// calls itself on those that reach none. `cap` must be at least 1: each call then places at least
// one vector, so the recursion ends.
std::vector<std::vector<size_t>> cluster_prepared(const std::vector<std::vector<float>>& prepared, float t,
                                                  size_t cap, size_t workers) {
  const size_t n = prepared.size();
  if (n == 0) return {};
  std::vector<size_t> sample;
  if (cap >= n) {
    sample.resize(n);
    std::iota(sample.begin(), sample.end(), size_t{0});
  } else {
    sample = evenly_spaced_positions(0, cap, n, cap);
  }
  auto clusters = Agglomeration(similarity_matrix(prepared, sample, workers), sample).run(t);

  if (sample.size() < n) {
    const size_t dim = prepared.front().size();
    const auto sums = sum_group_vectors(clusters, prepared, dim);
    std::vector<uint8_t> in_sample(n, 0);
    for (size_t p : sample) in_sample[p] = 1;
    std::vector<std::pair<size_t, size_t>> joins;  // (cluster, position)
    std::vector<size_t> leftovers;
    for (size_t p = 0; p < n; ++p) {
      if (in_sample[p]) continue;
      std::optional<size_t> win;
      float best = 0;
      for (size_t k = 0; k < clusters.size(); ++k) {
        // The dot product with a cluster's sum, divided by its size, is the average similarity to
        // its members.
        const float sim = dot_f32(sums[k], prepared[p]) / static_cast<float>(clusters[k].size());
        if (!win || std::strong_order(sim, best) == std::strong_ordering::greater) {
          win = k;
          best = sim;
        }
      }
      if (win && best >= t) {
        joins.emplace_back(*win, p);
      } else {
        leftovers.push_back(p);
      }
    }
    // Joins wait until here because the sums and sizes above must describe the same members; a
    // vector's choice thus does not depend on those placed before it.
    for (auto [k, p] : joins) clusters[k].push_back(p);
    if (!leftovers.empty()) {
      std::vector<std::vector<float>> rest;
      rest.reserve(leftovers.size());
      for (size_t p : leftovers) rest.push_back(prepared[p]);
      for (auto& c : cluster_prepared(rest, t, cap, workers)) {
        // The recursive call numbers positions within `rest`; with leftovers 4, 9, 12, its
        // position 2 becomes 12.
        for (size_t& p : c) p = leftovers[p];
        clusters.push_back(std::move(c));
      }
    }
  }

  // Members are sorted first because the next sort breaks size ties by the front, that is the
  // smallest, position. Clusters share no position, so the order is complete.
  for (auto& c : clusters) std::sort(c.begin(), c.end());
  std::sort(clusters.begin(), clusters.end(), [](const auto& x, const auto& y) {
    return x.size() != y.size() ? x.size() > y.size() : x.front() < y.front();
  });
  return clusters;
}

}  // namespace

std::vector<size_t> evenly_spaced_positions(size_t k0, size_t k1, size_t total, size_t count) {
  std::vector<size_t> out;
  out.reserve(k1 > k0 ? k1 - k0 : 0);
  for (size_t k = k0; k < k1; ++k) out.push_back(total * k / count);
  return out;
}

// Leaves one processor free and stays within the worker limit and the row count: 12 processors
// give 8 workers, 4 give 3, and 0 or 1 give 1.
size_t similarity_workers(size_t available, size_t rows) {
  size_t w = 1;
  if (available >= 2) w = std::min(available - 1, kMaxSimilarityWorkers);
  return std::min(w, std::max<size_t>(rows, 1));
}

// Zero `workers` means choose by processors and sample size. The first vector sets the dimension,
// and a `cap` of 0 is raised to 1 to meet what the clustering needs.
std::vector<std::vector<size_t>> cluster_vectors(const std::vector<std::vector<float>>& vectors, float threshold,
                                                 size_t cap, size_t workers) {
  if (vectors.empty()) return {};
  const auto prepared = unit_vectors(vectors, vectors.front().size());
  const size_t w = workers ? workers : similarity_workers(available_processors(), std::min(cap, vectors.size()));
  return cluster_prepared(prepared, threshold, std::max<size_t>(cap, 1), w);
}

}  // namespace qv
