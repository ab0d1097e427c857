// Test support: a mail message with one large attachment, served by the test
// mail server to the saved-copy tests of the real program, and the account
// those tests add for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "app/tests/program_runner.h"
#include "qv-base/json.h"
#include "qv-mail/tests/base64_lines.h"
#include "qv-mail/tests/mail_test_support.h"

namespace qv::app::testing {

// A message with one attachment, 资料.7z, of `bytes` random bytes: its saved
// copy writes the original (原邮件.eml), the summary (摘要与正文.md) and the
// attachment, the first and last each about that large, to the location. At
// 20 MiB the original stays under the largest one a saved copy takes (30 MiB)
// and copying it takes a while to stop or kill into.
inline std::string mail_with_attachment(size_t bytes, int64_t secs) {
  namespace mt = qv::mail::test;
  std::mt19937 rng(7);
  std::string data(bytes, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  return std::string("From: Sender <s@example.org>\r\nTo: ") + mt::Dovecot::kUser +
         "\r\nSubject: 项目资料\r\nMessage-ID: <big@example.org>\r\nDate: " + mt::date_header(secs) +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n资料见附件。\r\n--b\r\nContent-Type: application/x-7z-compressed\r\n"
         "Content-Disposition: attachment; filename=\"资料.7z\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         mt::base64_lines(data) + "\r\n--b--\r\n";
}

// Adds the test mail server's user as an IMAP account of the running
// program `p`, the server on loopback at `port`.
inline std::expected<Json, std::string> add_test_mail_account(WebShellProgram& p, uint16_t port,
                                                              const std::string& password) {
  return p.call("mail.add_account", Json::object({{"kind", "imap"},
                                                   {"address", qv::mail::test::Dovecot::kUser},
                                                   {"password", Json(password)},
                                                   {"host", "127.0.0.1"},
                                                   {"port", uint64_t{port}}}));
}

}  // namespace qv::app::testing
