#include "service/startup/agent_shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>

#include "agent/session/session_test_support.hpp"

namespace velmoran::service::startup {
namespace {

namespace scripted = agent::session::testing;

// An agent, with a loaded session unless told otherwise, whose closing work
// ends once its gate opens.
struct LoadedAgent {
  LoadedAgent(boost::asio::io_context& io, bool closes, bool loaded = true) {
    if (closes) parts->close_gate_.fire();
    agent = agent::Agent::new_agent({dir.path(), dir.path(), std::make_shared<scripted::RecordingHost>(),
                                     std::make_shared<scripted::KnownModels>(), parts, io.get_executor(),
                                     io.get_executor(), nullptr});
    if (loaded) session = agent->create_session({"t1", dir.path().string(), {}, {}, "m1", {}});
  }
  test_support::TempDir dir;
  std::shared_ptr<scripted::ScriptedParts> parts = std::make_shared<scripted::ScriptedParts>();
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<agent::session::Session> session;
};

TEST(AgentShutdown, WaitsNoLongerThanItsLimitAndRunsOnce) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  // One that closes, and one stuck: it holds the caller for the limit
  // alone; each second call finds the slot empty.
  LoadedAgent closes(io, true);
  LoadedAgent stuck(io, false);
  for (auto* loaded : {&closes, &stuck}) {
    fill_agent_shutdown_slot(loaded->agent, io.get_executor());
    shutdown_agent(std::chrono::milliseconds(20));
    shutdown_agent(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closes.session->closed());
  EXPECT_EQ(closes.parts->closes_done(), 1);
  EXPECT_EQ(stuck.parts->closes_started(), 1);
  EXPECT_EQ(stuck.parts->closes_done(), 0);
  stuck.parts->close_gate_.fire();
  guard.reset();
  runtime.join();

  // A runtime that drops the stop unrun ends the wait at once.
  auto gone = std::make_unique<boost::asio::io_context>();
  LoadedAgent dropped(*gone, true, false);
  fill_agent_shutdown_slot(dropped.agent, gone->get_executor());
  std::thread shutting([] { shutdown_agent(std::chrono::seconds(30)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dropped.agent.reset();
  gone.reset();
  shutting.join();
}

}  // namespace
}  // namespace velmoran::service::startup
