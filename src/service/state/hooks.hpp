#pragma once

// How the agent engine reaches the service: storing and broadcasting what a
// thread produces, blobs, and the state of a thread's sub-agents. It holds
// the state weakly, so the engine kept inside the state does not keep the
// state alive; once the state is gone every hook does nothing. The engine
// calls these off the io threads, so they may wait on SQLite.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/session/host.hpp"
#include "agent/session/update.hpp"
#include "base/result.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service {

// The tools the service adds to a thread's own, made for each session.
using ThreadToolMaker = std::function<std::vector<std::shared_ptr<agent::tools::Tool>>(std::string_view thread_id)>;

class ServiceHooks final : public agent::session::AgentHost {
 public:
  explicit ServiceHooks(std::weak_ptr<ServiceState> state, ThreadToolMaker tools = {})
      : state_(std::move(state)), tools_(std::move(tools)) {}
  [[nodiscard]] std::shared_ptr<ServiceState> state() const { return state_.lock(); }

  void deliver(const std::string& thread_id, agent::session::SessionUpdate update) override;
  std::string keep_blob(std::string_view mime, std::string_view bytes) override;
  std::optional<agent::session::Blob> fetch_blob(std::string_view blob_id) override;
  Result<bool> has_busy_children(std::string_view thread_id) override;
  std::vector<std::shared_ptr<agent::tools::Tool>> thread_extra_tools(std::string_view thread_id) override;

 private:
  std::weak_ptr<ServiceState> state_;
  ThreadToolMaker tools_;
};

// Stores what must last, keeps the live state, broadcasts what clients show
// live and signals the thread list. One thread's updates come one at a time.
void record_run_output(const std::shared_ptr<ServiceState>& state, const std::string& thread_id,
                       agent::session::SessionUpdate update);

// A new frame of the screen a thread's agent operates.
struct ScreenFrame {
  std::optional<std::vector<std::uint8_t>> image;  // none: the caption of the picture shown
  std::optional<std::string> action;
  std::optional<std::array<float, 2>> cursor;
  bool desktop = false;
};
// Keeps the frame and pushes its number (never its bytes) as an event.
void record_screen_frame(ServiceState& state, const std::string& thread_id, ScreenFrame frame);

// The text of the thread's last completed reply after its user's last
// message; none when there is none or it is blank.
Result<std::optional<std::string>> final_reply_text(storage::Store& store, const std::string& thread_id);

// The thread's stored tool names; empty for an unknown thread.
boost::asio::awaitable<Result<std::vector<std::string>>> thread_tool_set(ServiceState& state,
                                                                        std::string thread_id);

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
