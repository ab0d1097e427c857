// Where the program's own folders go by default (the notes folder, the folder
// of deleted notes, the local collection folder) and the keyed label of the
// mail save folder. An existing folder is reused in either language; a new one
// is named after the interface language.
//
// Pure functions of the environment and the file system; create nothing; safe
// from any thread.
#pragma once

#include <filesystem>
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

// {text "览匣邮件", key msg.source.mailFolder, no args}.
LocalizedText mail_folder_label();

}  // namespace qv
