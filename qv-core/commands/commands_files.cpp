// File commands: open with the default program (at a page for PDF readers),
// reveal in the file manager, search with one hit per file, and file lookups
// by id with their saved copies.
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "qv-core/assembly/core_services.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/commands/commands_handlers.h"
#include "qv-core/core/log.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/core/texts.h"
#include "qv-core/platform/platform_drive_look.h"

namespace qv::commands {

namespace {

// "files.get_many" answers at most this many ids, each a string of these many bytes.
constexpr size_t kMaxIdsPerLookup = 100;
constexpr size_t kMinIdBytes = 1;
constexpr size_t kMaxIdBytes = 128;

std::string ascii_lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// The failure's own text goes to the activity log; the person is told `text`.
ApiError open_error(CoreState& core, std::string_view action, const std::string& path, const OpenFailure& failure,
                    LocalizedText text) {
  std::string_view action_en = action == "打开" ? "Open" : action == "在文件夹中显示" ? "Show in folder" : action;
  log_activity(core, "warn", "core", "E_OPEN",
               bilingual_text(fill_template("{}失败：{}：{}", {action, path, failure.text}),
                              fill_template("{} failed: {}: {}",
                                            {action_en, path, failure.text_en.empty() ? failure.text : failure.text_en})));
  return api_error_from_localized("E_OPEN", std::move(text));
}

// Looks the file up (deleted rows too, so a removed file still on disk opens)
// and checks that it is still there.
std::expected<FilePathExtPages, ApiError> existing_file(const Call& c, const std::string& id) {
  DbResult<std::optional<FilePathExtPages>> row;
  {
    LibraryLock lk(c.core);
    row = read_file_path_ext_pages(lk.db(), id);
  }
  if (!row) return std::unexpected(db_error_to_api_error(row.error()));
  if (!*row) return std::unexpected(db_error_to_api_error(db_no_row_error()));
  // A file on a drive that does not answer within the look's deadline cannot
  // be reached, as one on a drive that is unplugged.
  const std::string path = (*row)->path;
  const bool there = look_at_drive<bool>(path, [path] {
                       struct stat st;
                       return ::stat(path.c_str(), &st) == 0;
                     }).value_or(false);
  if (!there) {
    return std::unexpected(api_error("E_NOT_FOUND", "err.core.originalFileMissing",
                                     "原文件不在了（U 盘没插，或文件被移走）"));
  }
  return std::move(**row);
}

// What sets the saved-mail marks of files read by id, as in the file list:
// read with the connection held, run once it is let go (it looks at saved
// mail folders, which may lie on a drive that does not answer).
Answer<std::function<void(std::vector<FileItem>&)>> read_mail_marks(const Call& c, Db& db,
                                                                    const std::vector<FileItem>& items) {
  const auto& read = core_services(c.core).snapshot.read_saved_mail_marks;
  if (!read) return [](std::vector<FileItem>&) {};
  return read(db, items);
}

bool replaces(const SearchHit& kept, const SearchHit& next) {
  if (kept.via == "synonym" && strip_markers(kept.snippet) == kept.name && strip_markers(next.snippet) != next.name &&
      next.via != "semantic")
    return true;
  return kept.via == "name" && next.via == "keyword";
}

}  // namespace

std::string strip_markers(std::string_view text) {
  static constexpr std::string_view kOpen = "【", kClose = "】";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with(kOpen)) {
      i += kOpen.size();
    } else if (rest.starts_with(kClose)) {
      i += kClose.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::vector<SearchHit> merge_file_hits(std::vector<SearchHit> hits) {
  std::vector<SearchHit> out;
  std::map<std::string, size_t> at;
  for (auto& h : hits) {
    auto it = at.find(h.file_id);
    if (it == at.end()) {
      at.emplace(h.file_id, out.size());
      out.push_back(std::move(h));
      continue;
    }
    SearchHit& kept = out[it->second];
    if (!replaces(kept, h)) continue;
    kept.page = h.page;
    kept.snippet = std::move(h.snippet);
    kept.context = std::move(h.context);
    kept.via = std::move(h.via);
    if (!std::isnan(h.score)) kept.score = std::max(kept.score, h.score);
  }
  return out;
}

Reply files_open(const Call& c) {
  auto file = existing_file(c, arg_str(c.args, "id"));
  if (!file) return std::unexpected(file.error());
  uint64_t page = arg_whole(c.args, "page").value_or(0);
  if (page > std::numeric_limits<uint32_t>::max()) return std::unexpected(page_number_error());
  std::string ext = ascii_lower(file->ext);
  if (ext == "pdf" && file->pages != 0 && page > file->pages) {
    std::string pages = dec(file->pages);
    return std::unexpected(api_error("E_BAD_REQUEST", "err.core.pdfPageOutOfRange",
                                     fill_template("这个 PDF 只有 {} 页，请重新选择页码", {pages}),
                                     Json::object({{"pages", Json(pages)}})));
  }
  auto opened = c.svc.open_file_default_app(file->path, ext, static_cast<uint32_t>(page));
  if (!opened)
    return std::unexpected(
        open_error(c.core, "打开", file->path, opened.error(), c.svc.open_error_text(opened.error().code)));
  return Json::object({{"jumped", Json(*opened)}, {"page", Json(page)}});
}

Reply files_reveal(const Call& c) {
  auto file = existing_file(c, arg_str(c.args, "id"));
  if (!file) return std::unexpected(file.error());
  auto shown = c.svc.reveal_in_file_manager(file->path);
  // The file was there a moment ago, so what failed is showing its folder,
  // not opening the file: the person is told that, whatever the opener said.
  if (!shown)
    return std::unexpected(open_error(c.core, "在文件夹中显示", file->path, shown.error(),
                                      new_keyed_text("msg.open.revealFailed", "没能打开这个文件所在的文件夹")));
  return Json(nullptr);
}

Reply search_query(const Call& c) {
  auto result = c.svc.run_search(c.core, arg_str(c.args, "q"), arg_str(c.args, "mode"));
  if (!result) return std::unexpected(result.error());
  result->hits = merge_file_hits(std::move(result->hits));
  return serialize_search_result(*result);
}

Reply files_get(const Call& c) {
  std::optional<std::string> id = arg_opt_str(c.args, "id");
  if (!id || id->empty()) return std::unexpected(api_error("E_BAD_REQUEST", "err.core.fileIdMissing", "缺少文件 id"));
  LibraryLock lk(c.core);
  auto item = c.svc.read_file_item(lk.db(), *id);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::unexpected(api_error("E_NOT_FOUND", "err.core.fileNotFound", "找不到这个文件"));
  auto copies = c.svc.list_file_copies(lk.db(), {*id});
  if (!copies) return std::unexpected(copies.error());
  std::vector<FileItem> one{std::move(**item)};
  auto marks = read_mail_marks(c, lk.db(), one);
  if (!marks) return std::unexpected(marks.error());
  lk.unlock();
  (*marks)(one);
  item = std::optional<FileItem>(std::move(one.front()));
  Json list = Json::array();
  for (const auto& cp : *copies) list.push(serialize_file_copy_item(cp));
  return Json::object({{"item", serialize_file_item(**item)}, {"copies", std::move(list)}});
}

Reply files_get_many(const Call& c) {
  const Json* ids = arg_member(c.args, "ids");
  if (ids == nullptr || !ids->is_array()) {
    return std::unexpected(api_error("E_BAD_REQUEST", "err.core.idsMustBeArray", "ids 必须是数组"));
  }
  if (ids->size() > kMaxIdsPerLookup) {
    return std::unexpected(api_error("E_BAD_REQUEST", "err.core.tooManyIds", "ids 最多 100 个"));
  }
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  for (const Json& e : *ids->as_array()) {
    const std::string* s = e.as_string();
    if (s == nullptr || s->size() < kMinIdBytes || s->size() > kMaxIdBytes) {
      return std::unexpected(api_error("E_BAD_REQUEST", "err.core.invalidIdLength",
                                       "每个 id 必须是 1 到 128 字节的字符串"));
    }
    if (seen.insert(*s).second) wanted.push_back(*s);
  }
  std::vector<FileItem> items;
  LibraryLock lk(c.core);
  for (const auto& id : wanted) {
    auto item = c.svc.read_file_item(lk.db(), id);
    if (!item) return std::unexpected(item.error());
    if (*item) items.push_back(std::move(**item));
  }
  auto marks = read_mail_marks(c, lk.db(), items);
  if (!marks) return std::unexpected(marks.error());
  lk.unlock();
  (*marks)(items);
  Json out = Json::array();
  for (const auto& item : items) out.push(serialize_file_item(item));
  return out;
}

Reply files_index_info(const Call& c) {
  std::string id = arg_str(c.args, "id");
  LibraryLock lk(c.core);
  return c.svc.get_file_index_info(lk.db(), id);
}

}  // namespace qv::commands
