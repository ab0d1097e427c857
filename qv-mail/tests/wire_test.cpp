// Reading the server's own texts: INTERNALDATE values in every zone.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "qv-mail/imap_wire.h"

namespace qv::mail {
namespace {

struct DateCase {
  const char* text;
  std::optional<std::int64_t> ms;
};

TEST(ImapInternalDate, ReadsEveryZoneAsTheSameInstant) {
  // 2024-03-05 00:00:00 UTC
  constexpr std::int64_t kMar5 = 1709596800000;
  constexpr std::int64_t kHour = 3600000;
  const std::vector<DateCase> cases = {
      {"05-Mar-2024 00:00:00 +0000", kMar5},
      {" 5-Mar-2024 00:00:00 +0000", kMar5},
      {"05-mar-2024 01:30:00 +0130", kMar5},
      // West of Greenwich the local time is behind: add the offset back.
      {"05-Mar-2024 00:00:00 -0500", kMar5 + 5 * kHour},
      {"04-Mar-2024 19:00:00 -0500", kMar5},
      {"04-Mar-2024 14:30:00 -0930", kMar5},
      {"05-Mar-2024 14:00:00 +1400", kMar5},
      {"31-Dec-1969 19:00:00 -0500", 0},
      {"05-Mar-2024 00:00:00 0500", std::nullopt},
      {"05-Foo-2024 00:00:00 +0000", std::nullopt},
      {"30-Feb-2024 00:00:00 +0000", std::nullopt},
      {"05-Mar-2024 24:00:00 +0000", std::nullopt},
      {"05-Mar-2024", std::nullopt},
  };
  for (const DateCase& c : cases) {
    EXPECT_EQ(parse_internal_date(c.text), c.ms) << c.text;
  }
}

}  // namespace
}  // namespace qv::mail
