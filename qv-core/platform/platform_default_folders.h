// Where the program's own folders go by default (the notes folder, the folder
// of deleted notes, the local collection folder) and the keyed label of the
// mail save folder. An existing folder is reused in either language; a new one
// is named after the interface language.
//
// Documents may lie on a drive that does not answer (a network share): the
// folder there is found through a drive look, never under a lock other work
// needs, and remembered, so what asks again and again (the snapshot) reads the
// answer without looking. Create nothing; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "qv-core/records/localized_text.h"

namespace qv {

enum class DefaultFolderKind { Notes = 0, DeletedNotes = 1, Collection = 2 };

// The Chinese name of the kind's folder.
std::string chinese_folder_name(DefaultFolderKind kind);
// The English name: the brand word followed by " Notes" / " Collection", or
// "Deleted Notes". The brand word is the first word of the English product name.
std::string english_folder_name(DefaultFolderKind kind);

// base/<Chinese name> when that is an existing directory; else base/<English
// name> when English is preferred or that is an existing directory; else the
// Chinese one. Creates nothing.
std::filesystem::path localized_subfolder(const std::filesystem::path& base, DefaultFolderKind kind,
                                          bool prefer_english);

// The folder localized_subfolder picks, found within a drive look at `base`'s
// drive and remembered for the same question; none when the drive did not
// answer. Never under the library lock.
std::optional<std::filesystem::path> look_for_default_subfolder(const std::filesystem::path& base,
                                                                DefaultFolderKind kind, bool prefer_english);

// The folder last found above for the same question, else the one named after
// the language (base/<English name> when English is preferred, else
// base/<Chinese name>). Looks at nothing.
std::filesystem::path default_subfolder_without_looking(const std::filesystem::path& base, DefaultFolderKind kind,
                                                        bool prefer_english);
// Whether the folder above was found by a look (not only named).
bool default_subfolder_found(const std::filesystem::path& base, DefaultFolderKind kind, bool prefer_english);

// {text "览匣邮件", key msg.source.mailFolder, no args}.
LocalizedText mail_folder_label();

}  // namespace qv
