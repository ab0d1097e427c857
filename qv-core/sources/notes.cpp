// File-system calls here are direct: it runs only as work handed to the drive gate (its callers run it
// through look_at_drive, run_drive_look_turns or run_beside, or on a path of the data folder's drive).
#include "qv-core/sources/notes.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <system_error>

#include "qv-base/clock.h"
#include "qv-base/id.h"
#include "qv-base/utf8.h"
#include "qv-core/commands/command_errors.h"
#include "qv-core/core/helpers.h"
#include "qv-core/core/log.h"
#include "qv-core/assembly/core_services.h"
#include "qv-core/core/settings.h"
#include "qv-core/core/texts.h"
#include "qv-core/db/library.h"
#include "qv-core/db/queries_core.h"
#include "qv-core/platform/platform_default_folders.h"
#include "qv-core/platform/platform_drive_look.h"
#include "qv-core/platform/platform_known_folders.h"
#include "qv-core/platform/platform_paths.h"
#include "qv-core/sources/fs_watcher.h"
#include "qv-core/sources/sources_state.h"

namespace qv {
namespace fs = std::filesystem;
namespace {

// A file stem never runs longer than this many characters.
constexpr size_t kMaxStemChars = 40;
// A title taken from the body is cut near this many characters.
constexpr size_t kTitleChars = 25;

constexpr std::u32string_view kStopChars = U"。！？；，、：.!?;,: ）)】」";

ApiError db_fail(const DbError& e) { return db_error_to_api_error(e); }
ApiError io_error(const std::string& text) { return api_error_no_key("E_IO", text); }
ApiError save_error(const std::string& text) {
  return api_error("E_IO", "err.note.noteSaveFailed", "笔记没保存成功：" + text, Json::object({{"e", Json(text)}}));
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  for (size_t pos = 0; pos < s.size();) out.push_back(utf8_next(s, pos));
  return out;
}
std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

std::string trim_end(std::string_view s) {
  std::string_view t = trim_white_space(s);
  if (t.empty()) return "";
  return std::string(s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size()));
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines, size_t from) {
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

bool english_in_effect(Db& db) { return read_ui_language(db).lang.starts_with("en"); }

// A note's write runs on its drive's look, which the caller may give up at
// its bound; a write given up must never land later, or the person, told it
// failed, finds it saved (and a retry saves it twice). The rename into place
// is the step that lands it: it is taken only while the caller still waits,
// and a caller that gives up first takes it away.
class NoteWriteTurn {
 public:
  // The writer's step: true when the rename may go ahead.
  bool begin_rename() { return take(kRenaming); }
  // The caller's step at its bound: true when no rename has begun.
  bool give_up() { return take(kGivenUp); }

 private:
  static constexpr int kWriting = 0, kRenaming = 1, kGivenUp = 2;
  bool take(int next) {
    int at = kWriting;
    return state_.compare_exchange_strong(at, next);
  }
  std::atomic<int> state_{kWriting};
};
using WriteTurn = std::shared_ptr<NoteWriteTurn>;

// Writes the note through a temporary name flushed to disk, then renames it
// over the target: a reader sees the old note or the whole new one. With a
// turn, the rename waits on it: a write given up leaves nothing.
Answer<void> write_note_file(const fs::path& target, std::string_view content, const WriteTurn& turn = nullptr) {
  const fs::path tmp = target.parent_path() /
                       ("." + target.filename().string() + "." + std::to_string(std::max<int64_t>(0, now_ms())) + "." +
                        new_id() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(save_error(os_error_text(errno)));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(save_error(os_error_text(err)));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(save_error(os_error_text(err)));
  }
  if (turn && !turn->begin_rename()) {
    ::unlink(tmp.c_str());
    return std::unexpected(save_error(os_error_text(ETIMEDOUT)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(save_error(os_error_text(err)));
  }
  return {};
}

// The whole file, or the errno of what stopped the read.
std::expected<std::string, int> read_note_text(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// How long a note's write waits for the notes folder's drive: a small file
// written and flushed, a slow USB stick included.
constexpr std::chrono::milliseconds kNoteWriteDeadline{6000};

// Work in the notes folder, which lies on whatever drive the person keeps
// their documents on: run within a drive look's bound; a drive that does not
// answer fails the work as a drive that refused it would.
template <class T>
Answer<T> on_notes_drive(const fs::path& where, std::function<Answer<T>()> work,
                         ApiError (*failed)(const std::string&) = save_error) {
  if (auto r = look_at_drive<Answer<T>>(where, std::move(work), kNoteWriteDeadline)) return std::move(*r);
  return std::unexpected(failed(os_error_text(ETIMEDOUT)));
}

// A note's write on the notes folder's drive, within the same bound, that
// never lands once given up: `work` renames into place only through the turn
// it is handed. A rename begun just before the bound is one step on the
// drive; it is waited for once more, and past that told as not answering.
template <class T>
Answer<T> write_on_notes_drive(const fs::path& where, std::function<Answer<T>(const WriteTurn&)> work) {
  auto turn = std::make_shared<NoteWriteTurn>();
  auto answer = std::make_shared<std::promise<Answer<T>>>();
  auto answered = answer->get_future();
  const bool ended = look_at_drive<bool>(where, [turn, answer, work = std::move(work)] {
    answer->set_value(work(turn));
    return true;
  }, kNoteWriteDeadline).has_value();
  if (ended) return answered.get();
  if (turn->give_up()) return std::unexpected(save_error(os_error_text(ETIMEDOUT)));
  if (answered.wait_for(kNoteWriteDeadline) == std::future_status::ready) return answered.get();
  return std::unexpected(save_error(os_error_text(ETIMEDOUT)));
}

using NoteRef = NoteFile;

Answer<NoteRef> lookup_note(CoreState& core, const std::string& id) {
  LibraryLock lk(core);
  auto s = notes_source_id(lk.db());
  if (!s || !*s) return std::unexpected(api_error("E_NOT_FOUND", "err.note.noNotes", "还没有笔记"));
  auto row = read_note_file(lk.db(), id);
  if (!row) return std::unexpected(db_fail(row.error()));
  if (!*row)
    return std::unexpected(api_error("E_NOT_FOUND", "err.note.noteMissing", "找不到这条笔记，可能已经删除"));
  if ((*row)->source_id != **s)
    return std::unexpected(api_error("E_NOT_NOTE", "err.note.notBrandNote",
                                     "这个文件不是览匣笔记，览匣不会改动它（原文件只读）"));
  return **row;
}

}  // namespace

fs::path notes_folder(Db& db) {
  if (auto dir = setting_get_string(db, kSettingNotesDir)) return fs::path(*dir);
  // Under the library lock: the folder under Documents as last found, or as
  // named after the language, never looked at here.
  return default_subfolder_without_looking(notes_base_folder(), DefaultFolderKind::Notes, english_in_effect(db));
}

fs::path deleted_notes_folder(const fs::path& data_dir, bool prefer_english) {
  return localized_subfolder(data_dir, DefaultFolderKind::DeletedNotes, prefer_english);
}

DbResult<std::optional<std::string>> notes_source_id(Db& db) {
  std::vector<fs::path> folders{notes_folder(db)};
  // Before Documents answered, a notes folder of either language is the one.
  const fs::path base = notes_base_folder();
  const bool english = english_in_effect(db);
  if (!setting_get_string(db, kSettingNotesDir) && !default_subfolder_found(base, DefaultFolderKind::Notes, english))
    folders.push_back(default_subfolder_without_looking(base, DefaultFolderKind::Notes, !english));
  for (const fs::path& folder : folders)
    if (auto row = find_source_id_by_path(db, folder.string()); row && *row) return *row;
  return std::optional<std::string>{};
}

// The notes folder for work outside the library lock: the stored one, else the
// one found under Documents through a look; an error naming Documents when
// its drive did not answer.
Answer<fs::path> notes_folder_looked(CoreState& core) {
  std::optional<std::string> stored;
  bool english = false;
  {
    LibraryLock lk(core);
    stored = setting_get_string(lk.db(), kSettingNotesDir);
    english = english_in_effect(lk.db());
  }
  if (stored) return fs::path(*stored);
  (void)look_up_known_folders();
  const fs::path base = notes_base_folder();
  auto found = look_for_default_subfolder(base, DefaultFolderKind::Notes, english);
  if (!found) return std::unexpected(drive_not_answering_error(base.string()));
  return *found;
}

ParsedNote parse_note_text(std::string_view text, std::string_view fallback_title) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto lines = split_lines(text);
  if (lines.front().size() >= 2 && lines.front().starts_with("# ")) {
    std::string body = join_lines(lines, 1);
    body.erase(0, body.find_first_not_of('\n') == std::string::npos ? body.size() : body.find_first_not_of('\n'));
    return {std::string(trim_white_space(lines.front().substr(2))), trim_end(body)};
  }
  return {std::string(fallback_title), trim_end(text)};
}

std::string default_note_stem() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M", &tm);
  return std::string("笔记 ") + buf;
}

std::string note_file_stem(std::string_view title) {
  std::u32string mapped;
  for (char32_t c : to_u32(title)) {
    switch (c) {
      case U'"': case U'*': case U'/': case U'<': case U'>': case U'\\': case U'|': mapped += U'_'; break;
      case U':': mapped += U'\uFF1A'; break;
      case U'?': mapped += U'\uFF1F'; break;
      default:
        mapped += (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) ? U' ' : c;
    }
  }
  // Runs of white space become one blank.
  std::u32string joined;
  bool blank = false;
  for (char32_t c : mapped) {
    if (is_unicode_white_space(c)) {
      blank = !joined.empty();
      continue;
    }
    if (blank) joined += U' ';
    blank = false;
    joined += c;
  }
  size_t b = joined.find_first_not_of(U". ");
  if (b == std::u32string::npos) return "";
  size_t e = joined.find_last_not_of(U". ");
  std::u32string stem = joined.substr(b, e - b + 1);
  if (stem.size() > kMaxStemChars) stem.resize(kMaxStemChars);
  std::string out = to_utf8(stem);
  std::string upper = out;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const bool device = upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" ||
                      (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
                       upper[3] <= '9');
  if (device) out += "_";
  return out;
}

NoteTitle note_title_and_body(std::string_view title, std::string_view body) {
  std::string_view t = trim_white_space(title);
  if (!t.empty()) return {std::string(t), std::string(body)};
  auto lines = split_lines(body);
  size_t first = 0;
  while (first < lines.size() && trim_white_space(lines[first]).empty()) ++first;
  std::string_view line = first < lines.size() ? lines[first] : std::string_view();
  line = trim_white_space(line);
  while (line.starts_with('#')) line.remove_prefix(1);
  const std::u32string c = to_u32(trim_white_space(line));
  if (c.empty()) return {default_note_stem(), std::string(body)};
  if (c.size() < kTitleChars) {
    std::string rest = join_lines(lines, first + 1);
    rest.erase(0, std::min(rest.size(), rest.find_first_not_of('\n')));
    return {to_utf8(c), rest};
  }
  for (size_t p = kTitleChars - 1; p >= 6; --p) {
    if (kStopChars.find(c[p]) == std::u32string_view::npos) continue;
    std::u32string cut = c.substr(0, p);
    while (!cut.empty() && kStopChars.find(cut.back()) != std::u32string_view::npos) cut.pop_back();
    std::string out(trim_white_space(to_utf8(cut)));
    return {out.empty() ? default_note_stem() : out, std::string(body)};
  }
  return {trim_end(to_utf8(c.substr(0, 23))) + "\u2026", std::string(body)};
}

fs::path unique_note_path(const fs::path& folder, std::string_view stem, const std::optional<fs::path>& own) {
  for (uint64_t n = 1;; ++n) {
    const std::string name = n == 1 ? std::string(stem) + ".md" : std::string(stem) + " (" + std::to_string(n) + ").md";
    const fs::path candidate = folder / name;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
    if (own && candidate.lexically_normal() == own->lexically_normal()) return candidate;
  }
}

Answer<Json> get_note(CoreState& core, const std::string& id) {
  auto ref = lookup_note(core, id);
  if (!ref) return std::unexpected(ref.error());
  const std::string path = ref->path;
  auto read = look_at_drive<std::expected<std::string, int>>(path, [path] { return read_note_text(path); })
                  .value_or(std::unexpected(ETIMEDOUT));
  const std::string text = read ? *read : std::string();
  if (!read || !utf8_valid(text)) {
    const std::string e = !read ? os_error_text(read.error()) : std::string("stream did not contain valid UTF-8");
    return std::unexpected(api_error("E_NOT_FOUND", "err.note.noteFileOpenFailed", "笔记文件打不开（可能被移走了）：" + e,
                                     Json::object({{"e", Json(e)}})));
  }
  ParsedNote n = parse_note_text(text, fs::path(ref->path).stem().string());
  return Json::object({{"id", Json(id)}, {"title", Json(n.title)}, {"body", Json(n.body)}, {"path", Json(ref->path)}});
}

Answer<SavedNoteFile> save_note(CoreState& core, const std::string& id, const std::string& title,
                                const std::string& body) {
  if (trim_white_space(title).empty() && trim_white_space(body).empty())
    return std::unexpected(api_error("E_EMPTY", "err.note.emptyNote", "标题和内容都是空的，没有可保存的"));
  const NoteTitle nt = note_title_and_body(title, body);
  std::string stem = note_file_stem(nt.title);
  if (stem.empty()) stem = default_note_stem();
  std::string content = "# " + nt.title + "\n";
  if (std::string b = trim_end(nt.body); !b.empty()) content += "\n" + b + "\n";

  SourcesState& st = core.sources.get();
  std::string source_id;
  fs::path target;
  const bool created = id.empty();
  if (!created) {
    auto ref = lookup_note(core, id);
    if (!ref) return std::unexpected(ref.error());
    source_id = ref->source_id;
    const fs::path current(ref->path);
    const std::string current_stem = current.stem().string();
    std::lock_guard save(st.note_save_mu);
    const bool same_name = current_stem == stem || current_stem.starts_with(stem + " (");
    auto written = write_on_notes_drive<fs::path>(
        current, [current, same_name, stem, content](const WriteTurn& turn) -> Answer<fs::path> {
      const fs::path to = same_name ? current : unique_note_path(current.parent_path(), stem, current);
      if (auto w = write_note_file(to, content, turn); !w) return std::unexpected(w.error());
      if (to != current) ::unlink(current.c_str());
      return to;
    });
    if (!written) return std::unexpected(written.error());
    target = *written;
    LibraryLock lk(core);
    if (auto r = db_execute(lk.db(), "UPDATE file SET mtime=0 WHERE id=?1 AND workspace_id=?2", {id, kWorkspaceId}); !r)
      return std::unexpected(db_fail(r.error()));
  } else {
    bool registered = false;
    auto looked = notes_folder_looked(core);
    if (!looked) return std::unexpected(looked.error());
    const fs::path folder = *looked;
    {
      // Made with the library let go: the folder lies on whatever drive the
      // person keeps their documents on.
      const std::error_code ec =
          look_at_drive<std::error_code>(folder, [folder] {
            std::error_code e;
            fs::create_directories(folder, e);
            return e;
          }).value_or(std::make_error_code(std::errc::timed_out));
      if (ec) {
        const std::string e = os_error_text(ec.value());
        return std::unexpected(api_error("E_IO", "err.note.noteFolderCreateFailed",
                                         "建不了笔记文件夹 " + folder.string() + "：" + e,
                                         Json::object({{"dir", Json(folder.string())}, {"e", Json(e)}})));
      }
    }
    {
      LibraryLock lk(core);
      if (auto r = setting_put_string(lk.db(), kSettingNotesDir, folder.string()); !r)
        return std::unexpected(db_fail(r.error()));
      auto s = notes_source_id(lk.db());
      if (s && *s) {
        source_id = **s;
      } else {
        source_id = new_id();
        auto ins = db_execute(lk.db(),
                              "INSERT INTO source(id,workspace_id,label,path,removable,status,created_by,created_at) "
                              "VALUES(?1,?2,?3,?4,0,'ok',?5,?6)",
                              {source_id, kWorkspaceId, "我的笔记", folder.string(), kLocalUserId, now_ms()});
        if (!ins) return std::unexpected(db_fail(ins.error()));
        record_change(lk.db(), "source", source_id, "add", folder.string());
        registered = true;
      }
    }
    if (registered) {
      core.sources.get().rewatch_requested.store(true);
      log_activity(core, "info", "notes", std::nullopt,
                   bilingual_text("笔记文件夹登记为资料库文件夹：" + folder.string(),
                                  "Notes folder registered as a library folder: " + folder.string()));
    }
    std::lock_guard save(st.note_save_mu);
    auto written = write_on_notes_drive<fs::path>(folder, [folder, stem, content](const WriteTurn& turn) -> Answer<fs::path> {
      const fs::path to = unique_note_path(folder, stem, std::nullopt);
      if (auto w = write_note_file(to, content, turn); !w) return std::unexpected(w.error());
      return to;
    });
    if (!written) return std::unexpected(written.error());
    target = *written;
  }

  {
    LibraryLock lk(core);
    LocalizedText batch = new_keyed_text("msg.batch.noteAdd", "收录笔记「" + nt.title + "」",
                                         Json::object({{"title", Json(nt.title)}}));
    if (auto r = core_services(core).command.enqueue_scan(lk.db(), source_id, batch); !r)
      return std::unexpected(db_fail(r.error()));
    record_change(lk.db(), "note", id, created ? "create" : "update", target.string());
  }
  log_activity(core, "info", "notes", std::nullopt,
               bilingual_text((created ? "新建笔记：" : "修改笔记：") + target.string(),
                              (created ? "Created note: " : "Edited note: ") + target.string()));
  core.state_changed.store(true);
  return SavedNoteFile{target.string(), target.filename().string(), nt.title, created};
}

Answer<std::string> delete_note(CoreState& core, const std::string& id) { return delete_note_at(core, id, now_ms()); }

Answer<std::string> delete_note_at(CoreState& core, const std::string& id, int64_t at_ms) {
  auto ref = lookup_note(core, id);
  if (!ref) return std::unexpected(ref.error());
  bool english = false;
  {
    LibraryLock lk(core);
    english = english_in_effect(lk.db());
  }
  const fs::path trash = deleted_notes_folder(core.data_dir, english);
  std::error_code ec;
  fs::create_directories(trash, ec);
  if (ec) return std::unexpected(io_error(os_error_text(ec.value())));
  const fs::path from(ref->path);
  std::string name = from.filename().string();
  if (name.empty()) name = "笔记.md";
  const std::string base = std::to_string(std::max<int64_t>(0, at_ms)) + "-" + name;
  fs::path dest = trash / base;
  {
    // Two notes of one name deleted in the same millisecond must both survive:
    // a taken name gets " (2)", " (3)" ... before its extension.
    std::lock_guard lk(core.sources.get().note_save_mu);
    auto moved_to = on_notes_drive<fs::path>(from, [from, trash, base]() -> Answer<fs::path> {
      fs::path to = trash / base;
      struct stat st;
      if (::lstat(from.c_str(), &st) != 0) return to;
      const fs::path b(base);
      for (uint64_t n = 2;; ++n) {
        auto moved = move_file_no_replace(from, to);
        if (moved) return to;
        struct stat taken;
        if (::lstat(to.c_str(), &taken) != 0) return std::unexpected(io_error(moved.error()));
        to = trash / (b.stem().string() + " (" + std::to_string(n) + ")" + b.extension().string());
      }
    }, io_error);
    if (!moved_to) return std::unexpected(moved_to.error());
    dest = *moved_to;
  }
  {
    LibraryLock lk(core);
    if (auto r = core_services(core).command.enqueue_scan(lk.db(), ref->source_id,
                                                          new_keyed_text("msg.batch.notesRefresh", "更新笔记列表"));
        !r)
      return std::unexpected(db_fail(r.error()));
    record_change(lk.db(), "note", id, "delete", dest.string());
  }
  log_activity(core, "info", "notes", std::nullopt,
               bilingual_text("删除笔记（已移到 " + dest.string() + "）", "Deleted a note (moved to " + dest.string() + ")"));
  core.state_changed.store(true);
  return dest.string();
}

Answer<Json> note_folders(CoreState& core) {
  fs::path notes, trash;
  {
    LibraryLock lk(core);
    const bool english = english_in_effect(lk.db());
    notes = notes_folder(lk.db());
    trash = deleted_notes_folder(core.data_dir, english);
  }
  // Only the names are shown: a Documents drive that does not answer leaves
  // the folder as last found, or as named.
  if (auto looked = notes_folder_looked(core)) notes = *looked;
  auto last = [](const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s).filename().string();
  };
  return Json::object({{"notes", Json(last(notes))}, {"deleted", Json(last(trash))}});
}

}  // namespace qv
