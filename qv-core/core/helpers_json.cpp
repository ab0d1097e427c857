// JSON forms with fixed member names shared by several commands.
#include "qv-core/core/helpers_json.h"

#include <filesystem>

#include "qv-base/utf8.h"

namespace qv {

namespace {

// An absent time becomes an explicit null, so the member is present in the object either way.
Json optional_ms(const std::optional<int64_t>& ms) { return ms ? Json(*ms) : Json(nullptr); }

// Whether `target` lies on `root`, comparing whole path components, so that
// /media/usb10/x is not on /media/usb1. A trailing separator of the root is
// ignored.
bool lies_on(const std::string& target, const std::string& root) {
  namespace fs = std::filesystem;
  const fs::path t(target);
  fs::path r(root);
  // The path /media/usb1/ ends in an empty component that would match no folder name, so it is cut
  // to /media/usb1. The root / has no relative part and stays whole.
  if (r.has_relative_path() && !r.has_filename()) r = r.parent_path();
  auto ti = t.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++ti) {
    // A target shorter than the root, such as /media against /media/usb1, runs out first and does
    // not match; a target equal to the root does.
    if (ti == t.end() || *ti != *ri) return false;
  }
  // An empty root has no components to compare, so without this test it would match every target.
  return !r.empty();
}

}  // namespace

// ---- Log export ------------------------------------------------------------------

Json log_export_result_to_json_value(const LogExportResult& r) {
  return Json::object({{"path", r.path},
                       {"count", r.count},
                       {"level", r.level},
                       {"scope", r.scope},
                       {"firstAt", optional_ms(r.first_at)},
                       {"lastAt", optional_ms(r.last_at)}});
}

// ---- Duplicate finder --------------------------------------------------------------

// ---- Storage -------------------------------------------------------------------------

Json storage_candidates_json(const std::vector<std::string>& live_targets, const std::vector<std::string>& drive_roots,
                             const std::function<double(const std::string& root)>& free_gb) {
  Json out = Json::array();
  for (const auto& root : drive_roots) {
    bool taken = false;
    // The comparison works on the path text alone; links and ".." are not resolved. Once one
    // target matches, the remaining ones are no longer compared.
    for (const auto& t : live_targets) taken = taken || lies_on(t, root);
    if (taken) continue;
    // free_gb is asked only for roots that are offered, and gets the root's original bytes; only
    // the returned path is sanitized.
    out.push(Json::object({{"path", utf8_sanitize(root)}, {"freeGB", free_gb(root)}}));
  }
  return out;
}

// ---- Sources, sections, pages and passages ------------------------------------------

Json report_sources_json(const std::vector<ReportFileRef>& files) {
  Json out = Json::array();
  for (size_t i = 0; i < files.size(); ++i) {
    const ReportFileRef& f = files[i];
    out.push(Json::object({{"n", i + 1}, {"fileId", f.file_id}, {"name", f.name}, {"ext", f.ext}}));
  }
  return out;
}

Json report_sections_json(const std::vector<std::string>& keys, const Json& sections,
                          const ReportLineReader& read_lines) {
  Json out = Json::array();
  for (const auto& key : keys) {
    // find gives the reader a null pointer for a missing section, so the reader must accept one.
    Json lines = read_lines(sections.find(key), kReportSectionMaxLines);
    if (JsonArray* a = lines.as_array(); a != nullptr) {
      // The limit was already passed to the reader, but it is enforced here too: eight lines from
      // a reader that ignores it are cut to the first six.
      if (a->size() > kReportSectionMaxLines) a->resize(kReportSectionMaxLines);
    } else {
      // Anything other than an array is replaced by an empty one, so each key still gets its entry
      // and the result matches `keys` in length and order.
      lines = Json::array();
    }
    out.push(Json::object({{"key", key}, {"lines", std::move(lines)}}));
  }
  return out;
}

Json passages_to_json(const std::vector<Passage>& passages) {
  Json out = Json::array();
  for (const auto& p : passages) out.push(Json::object({{"page", p.page}, {"text", p.text}}));
  return out;
}

}  // namespace qv
