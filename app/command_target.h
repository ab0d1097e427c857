// The narrow door the shells (and the qv-call tool) use to reach the core: run
// one command by name, receive the pushed events, start the background work and
// shut everything down in order. The shells know nothing else of the core, so
// the snapshot, the broadcaster and the background threads plug in behind this
// interface without touching them.
//
// `call` may run on many command threads at once; `set_event_sink`,
// `start_background` and `shutdown` are called once each by the shell's main
// thread, in that order.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-core/core/api_error.h"
#include "qv-core/core/texts.h"

namespace qv {
struct CoreState;
}

namespace qv::app {

// Receives one pushed event: its name ("qv://state", "qv://notice",
// "qv://mail") and its payload as JSON text (records keep their declared key
// order, so the text is passed on as written). Called from any thread.
using EventSink = std::function<void(std::string_view name, std::string payload_json)>;

class CommandTarget {
 public:
  virtual ~CommandTarget() = default;

  // Runs one command; the answer value or the error the page receives.
  virtual std::expected<Json, ApiError> call(std::string_view cmd, const Json& args) = 0;
  // Installs the sink every event goes to.
  virtual void set_event_sink(EventSink sink) = 0;
  // Starts the background threads.
  virtual void start_background() = 0;
  // Orderly end: stop flag, background threads joined, "Closed normally"
  // logged, the run marker removed. Idempotent.
  virtual void shutdown() = 0;
  // Writes a line of the activity log (level "info").
  virtual void log_info(std::string_view src, const BilingualText& text) = 0;
  // The core state, for the parts that plug in here.
  virtual std::shared_ptr<CoreState> core() const = 0;
};

// Opens the core on the data folder and wraps it; the error that stopped the open.
std::expected<std::shared_ptr<CommandTarget>, ApiError> open_command_target(const std::filesystem::path& data_folder);

}  // namespace qv::app
