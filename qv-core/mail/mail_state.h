// The mail subsystem's own slot in the core state: the check lock and the
// checking flag of the check pass, and the few doors to the outside world the
// mail code goes through (making an IMAP session, asking the desktop to open a
// web address or a folder), so that a test can hand in a scripted mail server
// or a recording opener.
//
// Reached with `mail_state(core)`; every member guards itself or is set once
// before the first check (the doors), then only read.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qv-core/core/core.h"
#include "qv-core/mail/mail_b_state.h"
#include "qv-mail/imap.h"

namespace qv {

struct MailState {
  // Held for the whole of a check pass and taken before any other lock, so no
  // two passes (and so no two runs of one account) ever overlap.
  std::mutex check_mu;
  // True from the moment a pass has accounts to check until its loop ends.
  std::atomic<bool> checking{false};

  // The per-message mail index's lock and background-pass memory.
  MailIndexState index;

  // Makes an unconnected read-only session; the real one talks TLS to the server.
  std::function<std::unique_ptr<mail::ImapSession>(mail::ImapConfig)> new_session = mail::new_imap_session;
  // Opens a web address in the default browser; the opener's result code on failure.
  std::function<std::expected<void, int>(const std::string& url)> open_url;
  // Opens a folder in the file manager; the opener's result code on failure.
  std::function<std::expected<void, int>(const std::filesystem::path& folder)> open_folder;

  MailState();
};

MailState& mail_state(CoreState& core);

}  // namespace qv
