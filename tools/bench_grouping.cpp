// How well "Sort for me" groups a real library by what its files are about.
//
//   bench_grouping --data DIR [--repeat N] [--groups] [--files N] [--level L]
//
// DIR is a data folder already indexed with AI on (for example by bench_meaning
// --corpus over the reference corpus); nothing is added or re-indexed, so the
// grouping can be run many times on the same vectors. For each level it prints
// the share of files in a group, the number of groups, how pure the groups are
// by labels derived from each file (its folder with the manual section, and the
// first three letters of its name; then both again with each generated DOCX
// labelled as the manual page it was made from) and the median time of N runs;
// with --level, that level alone; with --groups, every group's name, size and most common labels; with
// --files N, also its words and the names of N of its files, evenly spaced.
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/command_target.h"
#include "qv-base/json.h"
#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/platform/platform_instance.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_grouping: %s\n", what.c_str());
  std::exit(1);
}

// The folder with the manual section: md-en/8 for md-en/name.8.md, txt-zh/1,
// pdf, docx, xlsx.
std::string folder_label(const fs::path& p) {
  std::string folder = p.parent_path().filename().string();
  if (folder == "md-en" || folder == "txt-zh") {
    const std::string stem = p.stem().string();
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos) folder += "/" + stem.substr(dot + 1, 1);
  }
  return folder;
}

// The first three letters of the name, folded: "gcl" for gcloud pages, "dov"
// for the mail server's doveadm pages, "dvi" for the DVI tools.
std::string prefix_label(const fs::path& p) {
  std::string out;
  for (char c : p.filename().string()) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (out.size() == 3) break;
  }
  return out;
}

using Labels = std::unordered_map<std::string, std::string>;

// The reference corpus makes docx/docNNN.docx from the NNN-th Chinese page
// (even NNN) or English page (odd NNN) of its sorted page lists: the file of
// the same subject a DOCX should be grouped with.
std::optional<fs::path> docx_source(const fs::path& p) {
  if (p.parent_path().filename() != "docx") return std::nullopt;
  const std::string name = p.filename().string();
  if (name.size() != 11 || name.rfind("doc", 0) != 0) return std::nullopt;
  const size_t k = static_cast<size_t>(std::atoi(name.substr(3, 3).c_str()));
  static std::map<std::string, std::vector<fs::path>> lists;
  const fs::path root = p.parent_path().parent_path();
  const std::string folder = k % 2 == 0 ? "txt-zh" : "md-en";
  auto& list = lists[(root / folder).string()];
  if (list.empty()) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / folder, ec)) list.push_back(e.path());
    std::sort(list.begin(), list.end());
  }
  if (list.empty()) return std::nullopt;
  return list[k % list.size()];
}

std::vector<std::pair<std::string, size_t>> label_counts(const std::vector<std::string>& ids, const Labels& label) {
  std::map<std::string, size_t> n;
  for (const auto& id : ids) {
    const auto it = label.find(id);
    ++n[it == label.end() ? std::string("?") : it->second];
  }
  std::vector<std::pair<std::string, size_t>> out(n.begin(), n.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Members whose label is their group's most common one, over all members.
double purity(const std::vector<std::vector<std::string>>& groups, const Labels& label) {
  size_t members = 0, majority = 0;
  for (const auto& g : groups) {
    const auto counts = label_counts(g, label);
    if (!counts.empty()) majority += counts.front().second;
    members += g.size();
  }
  return members ? 100.0 * static_cast<double>(majority) / static_cast<double>(members) : 0;
}

std::string top_labels(const std::vector<std::string>& ids, const Labels& label) {
  std::string out;
  const auto counts = label_counts(ids, label);
  for (size_t i = 0; i < std::min<size_t>(3, counts.size()); ++i) {
    out += (i ? " " : "") + counts[i].first + ":" + std::to_string(counts[i].second);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path data;
  int repeat = 3;
  bool show_groups = false;
  size_t show_files = 0;
  std::vector<std::string> levels{"coarse", "medium", "fine"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--groups") {
      show_groups = true;
    } else if (a == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (a == "--files" && i + 1 < argc) {
      show_groups = true;
      show_files = static_cast<size_t>(std::max(0, std::atoi(argv[++i])));
    } else if (a == "--level" && i + 1 < argc) {
      levels = {argv[++i]};
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      fail("usage: bench_grouping --data DIR [--repeat N] [--groups] [--files N] [--level L]");
    }
  }
  if (data.empty()) fail("usage: bench_grouping --data DIR [--repeat N] [--groups] [--files N] [--level L]");
  if (!acquire_single_instance(data, false)) fail("the program is running on " + data.string());
  auto target = app::open_command_target(data);
  if (!target) fail("open: " + json_write(target.error().to_json()));
  auto core = (*target)->core();

  Labels by_folder, by_prefix, by_folder_src, by_prefix_src, file_name;
  {
    LibraryLock lk(*core);
    auto rows = db_query_list(lk.db(), "SELECT id, path FROM file WHERE deleted_at IS NULL", {},
                              [](DbRow& r) { return std::pair(r.text(0), r.text(1)); });
    if (!rows) fail("file list");
    for (const auto& [id, path] : *rows) {
      by_folder[id] = folder_label(path);
      file_name[id] = fs::path(path).filename().string();
      by_prefix[id] = prefix_label(path);
      const fs::path src = docx_source(path).value_or(path);
      by_folder_src[id] = folder_label(src);
      by_prefix_src[id] = prefix_label(src);
    }
  }

  std::printf("%-7s %7s %8s %7s %12s %12s %12s %12s %8s\n", "level", "files", "grouped", "groups", "pure:folder",
              "pure:prefix", "folder+src", "prefix+src", "ms");
  for (const std::string& level : levels) {
    std::vector<double> times;
    Json answer;
    for (int r = 0; r < repeat; ++r) {
      const auto t = Clock::now();
      auto a = (*target)->call("smart.suggest", Json::object({{"level", Json(level)}}));
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (!a) fail("smart.suggest: " + json_write(a.error().to_json()));
      answer = std::move(*a);
    }
    std::sort(times.begin(), times.end());
    std::vector<std::vector<std::string>> groups;
    std::vector<std::string> names, words;
    size_t grouped = 0;
    if (const Json* gs = answer.find("groups"); gs && gs->is_array()) {
      for (const Json& g : *gs->as_array()) {
        std::vector<std::string> ids;
        if (const Json* f = g.find("files"); f && f->is_array()) {
          for (const Json& id : *f->as_array()) ids.push_back(id.as_string() ? *id.as_string() : std::string());
        }
        const Json* name = g.find("name");
        names.push_back(name && name->as_string() ? *name->as_string() : std::string());
        const Json* w = g.find("words");
        words.push_back(w ? json_write(*w) : std::string());
        grouped += ids.size();
        groups.push_back(std::move(ids));
      }
    }
    const Json* total_json = answer.find("total");
    const int64_t total = total_json && total_json->as_i64() ? *total_json->as_i64() : 0;
    std::printf("%-7s %7lld %7.1f%% %7zu %11.1f%% %11.1f%% %11.1f%% %11.1f%% %8.0f\n", level.c_str(),
                static_cast<long long>(total),
                total ? 100.0 * static_cast<double>(grouped) / static_cast<double>(total) : 0.0, groups.size(),
                purity(groups, by_folder), purity(groups, by_prefix), purity(groups, by_folder_src),
                purity(groups, by_prefix_src), times[times.size() / 2]);
    if (show_groups) {
      std::vector<std::string> other;
      if (const Json* o = answer.find("other"); o && o->is_array()) {
        for (const Json& id : *o->as_array()) other.push_back(id.as_string() ? *id.as_string() : std::string());
      }
      std::printf("        %-24s %5zu  %s | %s\n", "(other)", other.size(), top_labels(other, by_folder_src).c_str(),
                  top_labels(other, by_prefix_src).c_str());
      for (size_t i = 0; i < groups.size(); ++i) {
        std::printf("        %-24s %5zu  %s | %s\n", names[i].c_str(), groups[i].size(),
                    top_labels(groups[i], by_folder_src).c_str(), top_labels(groups[i], by_prefix_src).c_str());
        if (show_files == 0) continue;
        std::string sample;
        const size_t k = std::min(show_files, groups[i].size());
        for (size_t j = 0; j < k; ++j) sample += " " + file_name[groups[i][j * groups[i].size() / k]];
        std::printf("          %s:%s\n", words[i].c_str(), sample.c_str());
      }
    }
  }
  (*target)->shutdown();
  stop_instance_listener();
  return 0;
}
