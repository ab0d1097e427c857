// The event bridge from the core to the page. The core never talks to the page
// itself: the shell installs three sinks once, right after the core opened, and
// each producer looks into its slot and, when a sink is there, hands it one
// payload (qv://state the UI snapshot, qv://notice a notice, qv://mail the mail
// screen). With no sink installed nothing is pushed and nothing is queued.
//
// Each slot has its own mutex, held for the whole sink call, so two pushes of
// one event never overlap and an install waits for a push in progress. Any
// thread may push or log.
//
// Also here: the shell's log entry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/core/core.h"
#include "qv-core/records/mail_records.h"
#include "qv-core/records/snapshot_records.h"
#include "qv-core/core/texts.h"

namespace qv {

// Emits one event to every page: its name and its payload as JSON text.
using EventEmitter = std::function<void(std::string_view name, std::string payload_json)>;

// Installs the state sink (dropping the one before; an empty one takes it
// out) and marks the state changed, so the broadcaster pushes a first
// snapshot at one of its next ticks.
void set_state_sink(const std::shared_ptr<CoreState>& core, StateSink sink);
// A page began to listen where a sink is installed already (another stream of
// the web shell): the broadcaster pushes it the state as it is at its next
// due turn, changed or not.
void ask_state_for_new_page(CoreState& core);
// Installs the mail sink, dropping the one before.
void set_mail_sink(const std::shared_ptr<CoreState>& core, MailSink sink);

// Whether a state sink is installed.
bool has_state_sink(CoreState& core);
// Calls the state sink with the snapshot under its slot lock; false when none is installed.
bool push_state(CoreState& core, const GuiSnapshot& snapshot);
// Whether a mail sink is installed (the mail state is built only when one is).
bool has_mail_sink(CoreState& core);
// Calls the mail sink under its slot lock; false when none is installed.
bool push_mail_payload(CoreState& core, const MailStatePayload& payload);

// Installs the three sinks over one emitter, in the order state, notice, mail.
// Each turns its payload into JSON text and emits it; a failing emit is dropped.
void install_event_sinks(const std::shared_ptr<CoreState>& core, EventEmitter emit);
// The two sinks of what is built only for a page (the snapshot, the mail
// screen's state), over one emitter as above: a shell whose page comes and
// goes installs them while one listens and takes them out when none does, so
// nothing is built for nobody. Installing marks the state changed.
void install_page_sinks(const std::shared_ptr<CoreState>& core, EventEmitter emit);
void remove_page_sinks(const std::shared_ptr<CoreState>& core);

// The shell's log entry: the same record and file line as `log_activity`
// (English text when the interface is English and one exists), then the state
// marked changed. Never fails.
void log_activity_bilingual(CoreState& core, std::string_view level, std::string_view src,
                            std::optional<std::string_view> code, const BilingualText& text);

}  // namespace qv
