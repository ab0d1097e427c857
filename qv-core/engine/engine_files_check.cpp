// File-system calls here are direct: it reads only the system's own files of the program: the engine package in
// the program's own folder and the engine's model files in the data folder.
// The check of the engine's files before each start (see engine_files_check.h).
#include "qv-core/engine/engine_files_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <vector>

#include "qv-base/json_read.h"
#include "qv-core/engine/manifest.h"
#include "qv-core/engine/unpack.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

struct Listed {
  std::string rel;  // with "/" between its parts
  DownloadItem item;
};

// The "files" of a list or manifest; none when the text is damaged.
std::optional<std::vector<Listed>> read_listed(std::string_view text, std::vector<std::string>* skip) {
  auto doc = json_value_from_str(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  if (skip) {
    if (const Json* s = doc->find("skip"); s && s->is_array()) {
      for (const Json& e : *s->as_array())
        if (e.is_string()) skip->push_back(*e.as_string());
    }
  }
  std::vector<Listed> out;
  const Json* files = doc->find("files");
  if (!files || !files->is_array()) return out;
  for (const Json& f : *files->as_array()) {
    const Json* p = f.find("path");
    const Json* sha = f.find("sha256");
    const Json* bytes = f.find("bytes");
    const auto parts = p && p->is_string() ? safe_entry_components(*p->as_string()) : std::nullopt;
    if (!parts || parts->empty() || !sha || !sha->is_string() || !bytes || !bytes->as_u64()) return std::nullopt;
    Listed l;
    for (const auto& c : *parts) l.rel += (l.rel.empty() ? "" : "/") + c;
    l.item.sha256 = *sha->as_string();
    l.item.bytes = *bytes->as_u64();
    out.push_back(std::move(l));
  }
  return out;
}

std::string stamp_of(const struct stat& st, const std::string& sha) {
  std::ostringstream s;
  s << st.st_dev << ' ' << st.st_ino << ' ' << st.st_size << ' '
    << (static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) << ' '
    << (static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec) << ' ' << sha;
  return s.str();
}

// Whether `path` holds exactly the item: its stamp unchanged since it last
// matched this digest, or hashed now. `follow` reads a link's target (a
// model file); the package's files are plain files.
bool matches(const fs::path& path, const DownloadItem& item, bool follow, const EngineFileStamps& known,
             EngineFileStamps& now) {
  struct stat before{};
  if ((follow ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before)) != 0 || !S_ISREG(before.st_mode))
    return false;
  const std::string stamp = stamp_of(before, item.sha256);
  const auto k = known.find(path.string());
  if (k == known.end() || k->second != stamp) {
    if (!verify_component_file(item, path)) return false;
    // A file changed while it was hashed is not the file that was hashed.
    struct stat after{};
    if ((follow ? ::stat(path.c_str(), &after) : ::lstat(path.c_str(), &after)) != 0 ||
        stamp_of(after, item.sha256) != stamp)
      return false;
  }
  now[path.string()] = stamp;
  return true;
}

bool under_skip(const std::string& rel, const std::vector<std::string>& skip) {
  for (const std::string& s : skip)
    if (rel == s || (rel.size() > s.size() && rel.starts_with(s) && rel[s.size()] == '/')) return true;
  return false;
}

}  // namespace

std::optional<fs::path> engine_file_differs(const EnginePaths& paths, std::string_view package_list,
                                            std::string_view kit_manifest, EngineFileStamps& stamps,
                                            const std::atomic<bool>* stop) {
  const fs::path& root = paths.package_root;
  // Hashing every file takes a minute on a slow machine: a stop ends it.
  auto stopped = [stop] { return stop && stop->load(); };
  std::vector<std::string> skip;
  const auto package = read_listed(package_list, &skip);
  const auto models = read_listed(kit_manifest, nullptr);
  if (!package) return root;
  if (!models) return paths.models_dir;
  EngineFileStamps now;

  // Nothing but what the list names may stand in the package: Node looks for
  // a module in every node_modules folder on the way up from the code that
  // asks for it, so a planted folder or file would run instead of the listed one.
  std::set<std::string> files, folders;
  for (const Listed& l : *package) {
    files.insert(l.rel);
    for (size_t at = l.rel.find('/'); at != std::string::npos; at = l.rel.find('/', at + 1))
      folders.insert(l.rel.substr(0, at));
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return root;
  for (; it != end; it.increment(ec)) {
    if (ec || stopped()) return root;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    std::error_code tec;
    const fs::file_type type = it->symlink_status(tec).type();
    if (under_skip(rel, skip)) {
      if (type == fs::file_type::directory) it.disable_recursion_pending();
      continue;
    }
    const bool known = type == fs::file_type::directory ? folders.contains(rel)
                       : type == fs::file_type::regular ? files.contains(rel)
                                                        : false;
    if (tec || !known) return it->path();
  }
  if (ec) return root;

  for (const Listed& l : *package) {
    if (stopped()) return root;
    const fs::path p = root / fs::path(l.rel);
    if (!matches(p, l.item, false, stamps, now)) return p;
  }
  for (const Listed& l : *models) {
    if (stopped()) return root;
    const fs::path p = paths.root / fs::path(l.rel);
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (!matches(p, l.item, true, stamps, now)) return p;
  }
  stamps = std::move(now);
  return std::nullopt;
}

std::string engine_stamps_text(const EngineFileStamps& stamps) {
  JsonObject o;
  for (const auto& [path, stamp] : stamps) o.emplace(path, Json(stamp));
  return json_write(Json(std::move(o)));
}

EngineFileStamps engine_stamps_from_text(std::string_view text) {
  EngineFileStamps out;
  auto doc = json_value_from_str(text);
  const JsonObject* o = doc ? doc->as_object() : nullptr;
  if (!o) return out;
  for (const auto& [path, stamp] : *o)
    if (stamp.is_string()) out.emplace(path, *stamp.as_string());
  return out;
}

}  // namespace qv
