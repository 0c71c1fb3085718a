#pragma once

// How the agent engine reaches the service: storing and broadcasting what a
// thread produces, blobs, and the state of a thread's sub-agents. It holds
// the state weakly, so the engine kept inside the state does not keep the
// state alive; once the state is gone every hook does nothing.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "agent/session/engine.hpp"
#include "base/result.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

class ServiceHooks final : public agent::Hooks {
 public:
  explicit ServiceHooks(std::weak_ptr<ServiceState> state) : state_(std::move(state)) {}
  [[nodiscard]] std::shared_ptr<ServiceState> state() const { return state_.lock(); }

  boost::asio::awaitable<void> record_run_output(std::string thread_id, agent::RunOutput output) override;
  boost::asio::awaitable<std::string> keep_blob(std::string mime, std::string bytes) override;
  boost::asio::awaitable<std::optional<agent::KeptBlob>> fetch_blob(std::string blob_id) override;
  boost::asio::awaitable<bool> has_busy_children(std::string thread_id) override;

 private:
  std::weak_ptr<ServiceState> state_;
};

boost::asio::awaitable<void> record_run_output(std::shared_ptr<ServiceState> state, std::string thread_id,
                                               agent::RunOutput output);

// The text of the thread's last completed reply after its user's last
// message; none when there is none or it is blank.
Result<std::optional<std::string>> final_reply_text(storage::Store& store, const std::string& thread_id);

// What a parent is told when its sub-agent's run ended.
struct ChildOutcome {
  std::string id;
  std::optional<std::string> name;
  std::vector<protocol::Ask> asks;  // still open
  std::optional<std::string> reply;
  bool report_done = false;
};
std::string parent_notice(const ChildOutcome& child);

// Tells the parent how its sub-agent's run ended; undoes the parent's
// running mark when that cannot be delivered.
boost::asio::awaitable<void> notify_parent(std::shared_ptr<ServiceState> state, std::string child,
                                           std::string parent);

}  // namespace velmoran::service
