// Notes: short Markdown files the user writes in the page, kept in one notes
// folder that is registered as an ordinary source, so notes are scanned,
// parsed and searched like any other document. The note commands change or
// move only files of that source.
//
// The handlers hold the library lock only around their database steps; note
// files are written and moved without it, one save at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "qv-core/commands/command_services.h"

namespace qv {

// The notes folder: the setting notes_dir when set, else the notes sub-folder
// of Documents (of the default data root when there is none). Lock held.
std::filesystem::path notes_folder(Db& db);
// The deleted-notes sub-folder of the data folder.
std::filesystem::path deleted_notes_folder(const std::filesystem::path& data_dir, bool prefer_english);
// The live source whose path is the notes folder; any failure reads as none.
DbResult<std::optional<std::string>> notes_source_id(Db& db);

struct ParsedNote {
  std::string title;
  std::string body;
};
// Title and body of a note file's text; the fallback when it has no "# " heading.
ParsedNote parse_note_text(std::string_view text, std::string_view fallback_title);
// A file stem made safe from a title; possibly empty.
std::string note_file_stem(std::string_view title);
// "笔记 YYYY-MM-DD HH.MM" in local time.
std::string default_note_stem();
// The title the save uses, and whether the first line was taken out of the body.
struct NoteTitle {
  std::string title;
  std::string body;
};
NoteTitle note_title_and_body(std::string_view title, std::string_view body);
// A path in the folder that is free or is the note's own file.
std::filesystem::path unique_note_path(const std::filesystem::path& folder, std::string_view stem,
                                       const std::optional<std::filesystem::path>& own);

Answer<Json> get_note(CoreState& core, const std::string& id);
Answer<SavedNoteFile> save_note(CoreState& core, const std::string& id, const std::string& title,
                                const std::string& body);
Answer<std::string> delete_note(CoreState& core, const std::string& id);
// The same with the moved file named after `at_ms` (Unix milliseconds) instead
// of the clock's present reading.
Answer<std::string> delete_note_at(CoreState& core, const std::string& id, int64_t at_ms);
Answer<Json> note_folders(CoreState& core);

}  // namespace qv
