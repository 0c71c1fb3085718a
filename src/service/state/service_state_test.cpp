#include "service/state/service_state.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agent/agent.hpp"
#include "agent/session/session_test_support.hpp"
#include "service/state/hooks.hpp"

namespace velmoran::service {
namespace {

namespace scripted = agent::session::testing;

// The agent inside holds the hooks it was given; they hold the state weakly.
TEST(ServiceState, TheEngineInsideDoesNotKeepTheStateAlive) {
  auto dir = std::filesystem::temp_directory_path() / ("service_state_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = storage::open_store(dir / "service.db");
  ASSERT_TRUE(store) << store.error().full();
  auto [sender, first] = ServerBroadcast::make(kBroadcastCapacity);
  boost::asio::io_context io;
  auto state = std::make_shared<ServiceState>("host", "id", dir, std::move(*store), std::move(sender),
                                              io.get_executor(), io.get_executor());
  auto hooks = std::make_shared<ServiceHooks>(state);
  state->agent = agent::Agent::new_agent({dir / "config", dir, hooks, std::make_shared<scripted::ScriptedModels>(),
                                          io.get_executor(), io.get_executor(), nullptr});
  EXPECT_EQ(hooks->state(), state);

  auto receiver = state->broadcast.subscribe();
  EXPECT_TRUE(state->broadcast.send(nullptr));
  EXPECT_TRUE(std::holds_alternative<ServerMessagePtr>(receiver.try_recv()));

  std::weak_ptr<ServiceState> watch = state;
  state.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(hooks->state(), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmoran::service
