// The start's failure box: a full disk asks for space, not for a restart.
#include <gtest/gtest.h>

#include "qv-core/core/core.h"

namespace qv::testing {
namespace {

TEST(StartupFailureText, AFullDiskAsksForSpaceAndAnyOtherFailureForARestart) {
  const struct {
    const char* msg;
    bool full;
  } cases[] = {
      {"database or disk is full", true},
      {"No space left on device (os error 28)", true},
      {"unable to open database file", false},
  };
  // A full disk is recognised by the message, in SQLite's wording or the system's, since the code
  // is E_DB in all three cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    const std::string box = startup_failure_text(api_error_no_key("E_DB", c.msg), "/data");
    EXPECT_TRUE(box.starts_with(std::string("览匣打不开资料库：") + c.msg));
    // Comparing with c.full checks both directions: the advice for the case must be there and the
    // advice for the other case must not.
    EXPECT_EQ(box.find("清出一些空间") != std::string::npos, c.full);
    EXPECT_EQ(box.find("Free up some space") != std::string::npos, c.full);
    EXPECT_EQ(box.find("重启电脑") != std::string::npos, !c.full);
    EXPECT_NE(box.find("/data/logs"), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::testing
