// Test support: the mail index fixture with a private Dovecot on 127.0.0.1
// whose mailbox takes the app password below, and real IMAP sessions.
#pragma once

#include <cstdlib>

#include "qv-core/mail/mail_state.h"
#include "qv-core/tests/mail/mail_b_fixture.h"
#include "qv-mail/tests/mail_test_support.h"

namespace qv::testing {

inline constexpr const char* kDovecotAppPassword = "abcdefghijklmnop";

class MailBDovecotTest : public MailBTest {
 protected:
  void SetUp() override {
    MailBTest::SetUp();
    exec(db(), "DELETE FROM mail_account");
    mail_state(*core).new_session = mail::new_imap_session;
    setenv("SSL_CERT_FILE", (mail::test::test_pki().dir / "ca.crt").c_str(), 1);
    server.set_password(kDovecotAppPassword);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  mail::test::Dovecot server;
};

}  // namespace qv::testing
