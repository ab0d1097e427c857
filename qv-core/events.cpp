// The event sinks and the per-core runtime registry.
//
// The registry maps a core's address to its runtime together with a weak
// reference to the core: an entry whose core has died is stale and never
// answers for a new core that happens to reuse the address.
#include "qv-core/events.h"

#include <map>

#include "qv-base/json.h"
#include "qv-core/log.h"
#include "qv-core/snapshot.h"

namespace qv {

namespace {

struct RuntimeEntry {
  std::weak_ptr<CoreState> core;
  std::shared_ptr<CoreRuntime> runtime;
};

std::mutex g_runtime_mu;
std::map<const CoreState*, RuntimeEntry> g_runtimes;

// Calls the emitter, dropping whatever it throws: a page that cannot take an
// event must not take the producer down with it.
void emit_quietly(const EventEmitter& emit, std::string_view name, std::string payload) {
  try {
    emit(name, std::move(payload));
  } catch (...) {
  }
}

}  // namespace

std::shared_ptr<CoreRuntime> core_runtime(const std::shared_ptr<CoreState>& core) {
  std::lock_guard lk(g_runtime_mu);
  for (auto it = g_runtimes.begin(); it != g_runtimes.end();) {
    it = it->second.core.expired() ? g_runtimes.erase(it) : std::next(it);
  }
  auto& entry = g_runtimes[core.get()];
  if (!entry.runtime) {
    entry.core = core;
    entry.runtime = std::make_shared<CoreRuntime>();
  }
  return entry.runtime;
}

std::shared_ptr<CoreRuntime> find_core_runtime(const CoreState& core) {
  std::lock_guard lk(g_runtime_mu);
  auto it = g_runtimes.find(&core);
  if (it == g_runtimes.end() || it->second.core.expired()) return nullptr;
  return it->second.runtime;
}

void set_state_sink(const std::shared_ptr<CoreState>& core, StateSink sink) {
  auto rt = core_runtime(core);
  StateSink old;
  {
    std::lock_guard lk(rt->state_mu);
    old = std::exchange(rt->state_sink, std::move(sink));
  }
  core->state_changed.store(true);
}

void set_mail_sink(const std::shared_ptr<CoreState>& core, MailSink sink) {
  auto rt = core_runtime(core);
  MailSink old;
  std::lock_guard lk(rt->mail_mu);
  old = std::exchange(rt->mail_sink, std::move(sink));
}

bool has_state_sink(const CoreState& core) {
  auto rt = find_core_runtime(core);
  if (!rt) return false;
  std::lock_guard lk(rt->state_mu);
  return static_cast<bool>(rt->state_sink);
}

bool push_state(const CoreState& core, const GuiSnapshot& snapshot) {
  auto rt = find_core_runtime(core);
  if (!rt) return false;
  std::lock_guard lk(rt->state_mu);
  if (!rt->state_sink) return false;
  rt->state_sink(snapshot);
  return true;
}

bool has_mail_sink(const CoreState& core) {
  auto rt = find_core_runtime(core);
  if (!rt) return false;
  std::lock_guard lk(rt->mail_mu);
  return static_cast<bool>(rt->mail_sink);
}

bool push_mail_payload(const CoreState& core, const MailStatePayload& payload) {
  auto rt = find_core_runtime(core);
  if (!rt) return false;
  std::lock_guard lk(rt->mail_mu);
  if (!rt->mail_sink) return false;
  rt->mail_sink(payload);
  return true;
}

void install_event_sinks(const std::shared_ptr<CoreState>& core, EventEmitter emit) {
  set_state_sink(core, [emit](const GuiSnapshot& s) {
    emit_quietly(emit, "qv://state", json_write(gui_snapshot_json(s)));
  });
  set_notice_sink(*core, [emit](const NoticePayload& n) {
    emit_quietly(emit, "qv://notice", notice_payload_to_json(n));
  });
  set_mail_sink(core, [emit](const MailStatePayload& m) {
    emit_quietly(emit, "qv://mail", mail_state_payload_to_json(m));
  });
}

void log_activity_bilingual(CoreState& core, std::string_view level, std::string_view src,
                            std::optional<std::string_view> code, const BilingualText& text) {
  log_activity(core, level, src, code, text);
}

}  // namespace qv
