// Pieces of the IMAP session that its tests reach directly: the failure
// classification and the date criterion of a listing. Pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "qv-mail/imap.h"
#include "qv-mail/imap_wire.h"

namespace qv::mail {

// Turns a failure of an exchange into the session's error: time-outs, TLS
// trouble, guard and budget refusals, lost connections, and server answers.
ImapError classify_imap_error(const WireError& e);

// The SINCE date of a listing: one day before `since_ms` (UTC), "dd-Mon-yyyy"
// with English month names whatever the locale; `now_secs` stands in for a time
// the calendar cannot write.
std::string imap_search_date(std::int64_t since_ms, std::int64_t now_secs);

}  // namespace qv::mail
