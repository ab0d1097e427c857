// The three event sinks over one emitter, and the shell's log entry.
#include "qv-core/state/events.h"

#include <gtest/gtest.h>

#include "qv-core/tests/state/snapshot_fixture.h"

namespace qv::testing {
namespace {

// Tests install the recording emitter and then compare what arrived. Pairs of event name and
// payload are kept in the order of the calls, so the index of an entry also proves the order of
// the pushes.
class EventsTest : public SnapshotTest {
 protected:
  std::vector<std::pair<std::string, std::string>> emitted;
  // The returned function holds a pointer to this fixture, so sinks built from it may be called
  // only while the fixture lives.
  EventEmitter emitter() {
    return [this](std::string_view name, std::string payload) { emitted.emplace_back(name, std::move(payload)); };
  }
};

TEST_F(EventsTest, EachSinkEmitsItsEventWithTheRecordsJson) {
  set_notice_sink(*core, nullptr);
  push_notice(*core, "info", new_keyed_text("msg.x", "早"));  // before any sink: lost
  // With no state sink installed, the push reports false.
  EXPECT_FALSE(push_state(*core, GuiSnapshot{}));
  // Cleared here so that the flag seen after the install can only have been set by the install.
  core->state_changed.store(false);

  install_event_sinks(core, emitter());
  EXPECT_TRUE(core->state_changed.load()) << "installing the state sink asks for a first push";

  GuiSnapshot s = built();
  ASSERT_TRUE(push_state(*core, s));
  push_notice(*core, "warn", new_keyed_text("msg.y", "晚", Json::object({{"n", "2"}})));
  MailStatePayload m;
  m.checking = true;
  ASSERT_TRUE(push_mail_payload(*core, m));

  // Three and not four: the notice pushed before the install is not kept and replayed.
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[0].first, "qv://state");
  EXPECT_EQ(emitted[0].second, json_write(gui_snapshot_json(s)));
  EXPECT_EQ(emitted[1].first, "qv://notice");
  EXPECT_EQ(emitted[1].second, R"({"kind":"warn","text":"晚","key":"msg.y","args":{"n":"2"}})");
  EXPECT_EQ(emitted[2].first, "qv://mail");
  EXPECT_EQ(emitted[2].second, mail_state_payload_to_json(m));
}

TEST_F(EventsTest, AFailingEmitIsDroppedAndAReplacedSinkIsGone) {
  install_event_sinks(core, [](std::string_view, std::string) { throw std::runtime_error("page gone"); });
  // The emitter throws, yet the push returns true: the result tells that a sink was there, not
  // that the page received the event.
  EXPECT_TRUE(push_state(*core, GuiSnapshot{}));
  EXPECT_TRUE(push_mail_payload(*core, MailStatePayload{}));

  install_event_sinks(core, emitter());
  EXPECT_TRUE(push_state(*core, GuiSnapshot{}));
  // One event from one push shows that the second install replaced the first set of sinks.
  EXPECT_EQ(emitted.size(), 1u);
}

TEST_F(EventsTest, ANewCoreAtAnOldAddressStartsWithoutSinks) {
  install_event_sinks(core, emitter());
  const CoreState* old = core.get();
  // Released before the next core is made, so the allocator may hand out the same address again.
  core.reset();
  auto fresh = std::make_shared<CoreState>();
  // Whether or not the address is reused, the dead core's sinks never answer.
  EXPECT_FALSE(has_state_sink(*fresh)) << (fresh.get() == old ? "same address" : "other address");
  EXPECT_FALSE(has_mail_sink(*fresh));
  core = fresh;
}

TEST_F(EventsTest, ShellLogEntryPicksTheLanguageAndMarksTheStateChanged) {
  // A text with no English words falls back to its Chinese ones even when English is on, as the
  // first case shows.
  struct Case {
    bool english;
    BilingualText text;
    std::string want;
  } cases[] = {
      {true, BilingualText("只有中文"), "只有中文"},
      {true, bilingual_text("窗口", "Window"), "Window"},
      {false, bilingual_text("窗口", "Window"), "窗口"},
  };
  for (const auto& c : cases) {
    core->english.store(c.english);
    core->state_changed.store(false);
    log_activity_bilingual(*core, "info", "window", std::nullopt, c.text);
    EXPECT_EQ(logs().back().msg, c.want);
    EXPECT_EQ(logs().back().src, "window");
    EXPECT_TRUE(core->state_changed.load());
  }
  std::string file = read_bytes(dir.path() / "logs" / "quarvel.log");
  EXPECT_NE(file.find("\tinfo\twindow\t\t窗口\n"), std::string::npos) << file;
}

}  // namespace
}  // namespace qv::testing
