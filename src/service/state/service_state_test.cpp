#include "service/state/service_state.hpp"

#include "service/state/hooks.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace velmoran::service {
namespace {

// An engine that keeps the hooks it was given, as the real one does.
class KeepsHooks final : public AgentEngine {
 public:
  explicit KeepsHooks(std::shared_ptr<ServiceHooks> hooks) : hooks(std::move(hooks)) {}
  SessionPtr find_session(const std::string&) override { return nullptr; }
  SessionPtr create_session(LoadedThread) override { return nullptr; }
  void release_session(const std::string&) override {}
  std::vector<std::string> release_idle_sessions(std::chrono::steady_clock::duration) override { return {}; }
  void shutdown(std::function<void()> done) override { done(); }
  std::shared_ptr<ServiceHooks> hooks;
};

TEST(ServiceState, TheEngineInsideDoesNotKeepTheStateAlive) {
  auto dir = std::filesystem::temp_directory_path() / ("service_state_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = storage::open_store(dir / "service.db");
  ASSERT_TRUE(store) << store.error().full();
  auto [sender, first] = ServerBroadcast::make(kBroadcastCapacity);
  boost::asio::io_context io;
  auto state = std::make_shared<ServiceState>("host", "id", std::move(*store), std::move(sender), io.get_executor(),
                                              io.get_executor());
  auto hooks = std::make_shared<ServiceHooks>(state);
  state->agent = std::make_shared<KeepsHooks>(hooks);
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
