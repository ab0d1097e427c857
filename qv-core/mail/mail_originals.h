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
// (account id, stored key) of at most two messages whose saved folder holds the file.
Answer<std::vector<std::pair<std::string, std::string>>> find_saved_mail_messages(Db& db, std::string_view path);
Answer<GmailOriginal> locate_original_by_path(Db& db, std::string_view path);
// Sets `mailCopy` and `mailOriginalAvailable` of each item; the first error stops.
Answer<void> mark_saved_mail_files(Db& db, std::vector<FileItem>& items);

}  // namespace qv
