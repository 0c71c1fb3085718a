#include "service/startup/agent_shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <memory>
#include <thread>

#include "agent/session/session_test_support.hpp"
#include "base/time.hpp"

namespace velmoran::service::startup {
namespace {

namespace scripted = agent::session::testing;

// An agent, with a loaded session unless told otherwise. A stuck one's
// session runs an MCP server that does not end when its input closes, and
// its clock moves only when told: closing the server waits until it does.
struct LoadedAgent {
  LoadedAgent(boost::asio::io_context& io, bool stuck, bool loaded = true) {
    if (stuck) {
      std::ofstream(dir.path() / "agent.toml")
          << "[mcp.stubborn]\ncommand = \"sh\"\nargs = [\"-c\", \"trap '' TERM; exec sleep 30\"]\n";
    }
    agent = agent::Agent::new_agent({dir.path(), dir.path(), std::make_shared<scripted::RecordingHost>(),
                                     std::make_shared<scripted::ScriptedModels>(), io.get_executor(),
                                     io.get_executor(), clock});
    if (loaded) session = agent->create_session({"t1", dir.path().string(), {}, {}, "m1", {}});
  }
  test_support::TempDir dir;
  std::shared_ptr<test_support::ManualClock> clock = std::make_shared<test_support::ManualClock>();
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<agent::session::Session> session;
};

TEST(AgentShutdown, WaitsNoLongerThanItsLimitAndRunsOnce) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  // One that closes, and one stuck: it holds the caller for the limit
  // alone; each second call finds the slot empty.
  LoadedAgent closes(io, false);
  LoadedAgent stuck(io, true);
  for (auto* loaded : {&closes, &stuck}) {
    fill_agent_shutdown_slot(loaded->agent, io.get_executor());
    shutdown_agent(std::chrono::milliseconds(20));
    shutdown_agent(std::chrono::milliseconds(20));
  }
  // Each close runs on the runtime, which may not have reached it yet.
  for (auto* loaded : {&closes, &stuck}) {
    EXPECT_TRUE(time::poll_until([&] { return loaded->session->closed(); }, std::chrono::seconds(10)));
  }
  // The stuck server's close goes on: past its waits it is killed, and the
  // runtime runs out of work.
  guard.reset();
  EXPECT_TRUE(time::poll_until(
      [&] {
        stuck.clock->advance(std::chrono::seconds(1));
        return io.stopped();
      },
      std::chrono::seconds(20)));
  runtime.join();

  // A runtime that drops the stop unrun ends the wait at once.
  auto gone = std::make_unique<boost::asio::io_context>();
  LoadedAgent dropped(*gone, false, false);
  fill_agent_shutdown_slot(dropped.agent, gone->get_executor());
  std::thread shutting([] { shutdown_agent(std::chrono::seconds(30)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dropped.agent.reset();
  gone.reset();
  shutting.join();
}

}  // namespace
}  // namespace velmoran::service::startup
