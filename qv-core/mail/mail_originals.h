// Opening the original of a stored message in the provider's web interface
// (Gmail only: its web interface can search a mailbox by Message-ID), and the
// marks of library files that belong to a saved mail folder. Nothing is fetched
// from a mail server here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/commands/command_services.h"
#include "qv-core/core/core.h"
#include "qv-core/db/db.h"
#include "qv-core/records/snapshot_records.h"

namespace qv {

struct GmailOriginal {
  std::string address, message_id;
};

// The web link of the original named by {fileId} | {accountId, messageKey} |
// {sourceId}. Argument errors come before the library lock is taken.
Answer<std::string> locate_original_link(CoreState& core, const Json& args);

// The link, or none when the address or id cannot make a safe one.
std::optional<std::string> gmail_web_link(std::string_view address, std::string_view message_id);
std::string percent_encode_component(std::string_view text);
// Trimmed, "/" separators, absolute, no "..", no NUL, no trailing "/", lower case.
std::optional<std::string> normalize_saved_path(std::string_view path);
bool path_inside_folder(std::string_view path, std::string_view folder);

// Caller holds the library lock.
Answer<GmailOriginal> lookup_gmail_locator(Db& db, std::string_view account_id, std::string_view msg_key);
// A library file's candidate saved-mail messages, read under the library
// lock: those whose saved folder names a folder holding the path.
struct SavedMailRow {
  std::string account, key;
  std::optional<std::string> saved;
};
struct SavedMailRows {
  std::string path;
  std::vector<SavedMailRow> rows;
};
// Caller holds the library lock; nothing on a drive is looked at.
Answer<SavedMailRows> read_saved_mail_rows(Db& db, std::string_view path);
// (account id, stored key) of at most two candidates whose saved folder holds
// the file as it lies on its drive: bounded looks, made with no lock held.
std::vector<std::pair<std::string, std::string>> saved_mail_messages_on_disk(const SavedMailRows& rows);

// The saved-mail marks of a list of files in two steps: the rows (and which
// messages have a usable original) read under the library lock, then the
// looks at the saved folders made after it is let go.
struct SavedMailMarks {
  struct OfFile {
    SavedMailRows rows;
    std::vector<std::pair<std::string, std::string>> with_original;
  };
  std::vector<OfFile> files;  // in the order of the items
};
// Caller holds the library lock.
Answer<SavedMailMarks> read_saved_mail_marks(Db& db, const std::vector<FileItem>& items);
// No lock held: sets `mailCopy` and `mailOriginalAvailable` of each item read.
void apply_saved_mail_marks(const SavedMailMarks& marks, std::vector<FileItem>& items);
// Both steps at once, for a caller that holds nothing another drive's work needs.
Answer<void> mark_saved_mail_files(Db& db, std::vector<FileItem>& items);

}  // namespace qv
