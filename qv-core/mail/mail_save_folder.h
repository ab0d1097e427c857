// The mail save folder as a source of the library, so saved messages become
// searchable like any other document: a covering source gets a scan, otherwise
// the folder is added as a new source labelled as the mail folder.
#pragma once

#include <string>
#include <string_view>

#include "qv-core/core/core.h"

namespace qv {

// "\" as "/", trailing "/" removed; case is kept, as file names on this system.
std::string mail_folder_key(std::string_view path);
// Reports nothing; the outcome goes to the activity log.
void register_mail_save_folder(CoreState& core, const std::string& save_dir);

}  // namespace qv
