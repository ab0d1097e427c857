// The event sinks: the slots live in the core state, one lock each.
#include "qv-core/state/events.h"

#include "qv-base/json.h"
#include "qv-core/core/log.h"
#include "qv-core/state/snapshot.h"

namespace qv {

namespace {

// Calls the emitter, dropping whatever it throws: a page that cannot take an
// event must not take the producer down with it.
void emit_quietly(const EventEmitter& emit, std::string_view name, std::string payload) {
  try {
    emit(name, std::move(payload));
  } catch (...) {
  }
}

StateSink state_sink_over(const EventEmitter& emit) {
  return [emit](const GuiSnapshot& s) { emit_quietly(emit, "qv://state", json_write(gui_snapshot_json(s))); };
}

MailSink mail_sink_over(const EventEmitter& emit) {
  return [emit](const MailStatePayload& m) { emit_quietly(emit, "qv://mail", mail_state_payload_to_json(m)); };
}

}  // namespace

void set_state_sink(const std::shared_ptr<CoreState>& core, StateSink sink) {
  StateSink old;  // dropped after the lock: its captures may be heavy
  {
    std::lock_guard lk(core->state_sink_mu);
    old = std::exchange(core->state_sink, std::move(sink));
  }
  // The broadcaster rests on this while no sink is there (and leaves its
  // rest on changes for it when the sink goes); rung before the change, so
  // the turn that takes the change knows a new page is owed the state.
  core->stop.ring(kWakeOnListener);
  core->state_changed.store(true);
}

void ask_state_for_new_page(CoreState& core) {
  // The ring before the change: a turn that takes the change reads the ring
  // after it, so it cannot take the one and miss the other.
  core.stop.ring(kWakeOnListener);
  mark_state_changed(core);
}

void set_mail_sink(const std::shared_ptr<CoreState>& core, MailSink sink) {
  MailSink old;
  std::lock_guard lk(core->mail_sink_mu);
  old = std::exchange(core->mail_sink, std::move(sink));
}

bool has_state_sink(CoreState& core) {
  std::lock_guard lk(core.state_sink_mu);
  return static_cast<bool>(core.state_sink);
}

bool push_state(CoreState& core, const GuiSnapshot& snapshot) {
  std::lock_guard lk(core.state_sink_mu);
  if (!core.state_sink) return false;
  core.state_sink(snapshot);
  return true;
}

bool has_mail_sink(CoreState& core) {
  std::lock_guard lk(core.mail_sink_mu);
  return static_cast<bool>(core.mail_sink);
}

bool push_mail_payload(CoreState& core, const MailStatePayload& payload) {
  std::lock_guard lk(core.mail_sink_mu);
  if (!core.mail_sink) return false;
  core.mail_sink(payload);
  return true;
}

void install_event_sinks(const std::shared_ptr<CoreState>& core, EventEmitter emit) {
  set_state_sink(core, state_sink_over(emit));
  set_notice_sink(*core, [emit](const NoticePayload& n) {
    emit_quietly(emit, "qv://notice", notice_payload_to_json(n));
  });
  set_mail_sink(core, mail_sink_over(emit));
}

void install_page_sinks(const std::shared_ptr<CoreState>& core, EventEmitter emit) {
  set_state_sink(core, state_sink_over(emit));
  set_mail_sink(core, mail_sink_over(emit));
}

void remove_page_sinks(const std::shared_ptr<CoreState>& core) {
  set_state_sink(core, {});
  set_mail_sink(core, {});
}

void log_activity_bilingual(CoreState& core, std::string_view level, std::string_view src,
                            std::optional<std::string_view> code, const BilingualText& text) {
  log_activity(core, level, src, code, text);
}

}  // namespace qv
