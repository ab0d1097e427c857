#include "app/command_bridge.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>

#include "app/startup_state.h"
#include "qv-core/core/core.h"
#include "qv-core/core/log.h"

namespace qv::app {
namespace {

ApiError internal_error(std::string text) { return api_error_no_key("E_INTERNAL", std::move(text)); }

}  // namespace

bool command_waits_on_network(std::string_view cmd) {
  static constexpr std::string_view kNetworkCommands[] = {
      "mail.test",       "mail.check_now",  "mail.retry_account", "mail.b_reindex", "llm.answer",
      "tools.summarize", "report.generate", "update.check",       "update.download",
  };
  for (std::string_view c : kNetworkCommands)
    if (cmd == c) return true;
  return false;
}

CommandBridge::CommandBridge(std::shared_ptr<CommandTarget> target)
    : target_(std::move(target)),
      pool_(kCommandThreads),
      network_pool_(kNetworkCommandThreads, "qv-command-net", kNetworkCommandThreadLimit) {}

CommandBridge::~CommandBridge() { stop(); }

bool CommandBridge::stopping() const { return pool_.stopping() || network_pool_.stopping(); }

void CommandBridge::stop() {
  // The library's stop flag goes up before the running commands are waited
  // for: a command waits for the library lock, which a long pass of a
  // background thread lets go only once it sees the flag, and a command
  // waiting on a far server ends at its next look at the flag instead of
  // being left behind. Both pools take nothing more and answer their queues
  // before either is waited for, and both are waited for within the one limit.
  if (auto core = target_->core()) core->stop.store(true);
  pool_.close();
  network_pool_.close();
  const auto deadline = std::chrono::steady_clock::now() + kCommandJoinLimit;
  size_t left = pool_.stop(kCommandJoinLimit);
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  left += network_pool_.stop(std::max(rest, std::chrono::milliseconds(0)));
  if (left == 0) return;
  if (auto core = target_->core()) {
    const std::string n = std::to_string(left);
    log_activity(*core, "warn", "core", std::nullopt,
                 bilingual_text(fill_template("关闭时有 {} 个命令没有结束（可能卡在不响应的磁盘上），已不再等待", {n}),
                                fill_template("{} command(s) did not end at shutdown (perhaps held by a drive that "
                                              "does not answer); no longer waited for",
                                              {n})));
  }
}

void CommandBridge::qv_call(std::string cmd, Json args, std::function<void(CommandAnswer)> done) {
  startup_state().ui_called.exchange(true);
  auto target = target_;
  auto shared_done = std::make_shared<std::function<void(CommandAnswer)>>(std::move(done));
  CommandPool& pool = command_waits_on_network(cmd) ? network_pool_ : pool_;
  bool queued = pool.submit([target, cmd = std::move(cmd), args = std::move(args), shared_done](bool run) {
    if (!run) {
      (*shared_done)(std::unexpected(api_error("E_INTERNAL", "err.core.commandCancelledStopping", "命令已取消：程序正在关闭")));
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    CommandAnswer answer;
    try {
      answer = target->call(cmd, args);
    } catch (const std::exception& e) {
      answer = std::unexpected(internal_error(e.what()));
    } catch (...) {
      answer = std::unexpected(internal_error("命令异常结束"));
    }
    if (cmd == "snapshot.get" && answer && note_first_snapshot()) {
      auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      std::string since = std::to_string(ms_since_process_start());
      std::string fetch = std::to_string(took);
      target->log_info("window", bilingual_text(fill_template("界面第一次拿到数据：启动后 {} 毫秒（这次取数据用了 {} 毫秒）",
                                                              {since, fetch}),
                                                fill_template("Interface got data for the first time: {} ms after "
                                                              "start (this fetch took {} ms)",
                                                              {since, fetch})));
    }
    (*shared_done)(std::move(answer));
  });
  if (!queued) (*shared_done)(std::unexpected(api_error("E_INTERNAL", "err.core.appStopping", "程序正在关闭")));
}

CommandAnswer CommandBridge::qv_call_wait(std::string cmd, Json args) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto future = promise->get_future();
  qv_call(std::move(cmd), std::move(args), [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
  // A command the system holds (a drive that does not answer) is not waited
  // for past the pool's own join limit once the pool stops: the caller, a web
  // shell worker, must end for the shell to end.
  std::optional<std::chrono::steady_clock::time_point> given_up_at;
  for (;;) {
    if (future.wait_for(std::chrono::milliseconds(250)) == std::future_status::ready) return future.get();
    if (!stopping()) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!given_up_at) given_up_at = now + kCommandJoinLimit;
    if (now >= *given_up_at) return std::unexpected(api_error("E_INTERNAL", "err.core.appStopping", "程序正在关闭"));
  }
}

Json answer_envelope(const CommandAnswer& answer) {
  if (answer) return Json::object({{"ok", true}, {"value", *answer}});
  return Json::object({{"ok", false}, {"error", answer.error().to_json()}});
}

std::string answer_envelope_text(const CommandAnswer& answer) {
  if (!answer) return json_write(answer_envelope(answer));
  // Written around the value in place: a snapshot's value is a large tree,
  // and copying it into an envelope object cost as much as writing it.
  std::string out = "{\"ok\":true,\"value\":";
  json_write_to(out, *answer);
  out += '}';
  return out;
}

}  // namespace qv::app
