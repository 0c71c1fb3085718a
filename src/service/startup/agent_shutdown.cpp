#include "service/startup/agent_shutdown.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "base/log.hpp"

namespace velmoran::service::startup {
namespace {

struct Slot {
  std::shared_ptr<agent::Agent> agent;
  boost::asio::any_io_executor runtime;
};

std::mutex g_mutex;
std::optional<Slot> g_slot;

}  // namespace

void fill_agent_shutdown_slot(std::shared_ptr<agent::Agent> agent, boost::asio::any_io_executor runtime) {
  std::lock_guard lock(g_mutex);
  g_slot = Slot{std::move(agent), std::move(runtime)};
}

void shutdown_agent(std::chrono::milliseconds limit) {
  std::optional<Slot> slot;
  {
    std::lock_guard lock(g_mutex);
    slot = std::exchange(g_slot, std::nullopt);
  }
  if (!slot) return;

  // Only the stop's completion holds the promise: when the runtime drops it
  // unsent, the wait below learns so at once.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  boost::asio::co_spawn(slot->runtime, slot->agent->shutdown_all_sessions(),
                        [done = std::move(done)](std::exception_ptr) { done->set_value(); });

  constexpr std::string_view kTarget = "velmoran_service";
  if (finished.wait_for(limit) != std::future_status::ready) {
    log::warn(kTarget, "the agent did not shut down in time: timed out waiting on channel");
    return;
  }
  try {
    finished.get();
    log::info(kTarget, "the agent shut down");
  } catch (const std::future_error&) {
    log::warn(kTarget, "the agent did not shut down in time: channel is empty and sending half is closed");
  }
}

}  // namespace velmoran::service::startup
