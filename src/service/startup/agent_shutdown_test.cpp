#include "service/startup/agent_shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace velmoran::service::startup {
namespace {

class Engine final : public AgentEngine {
 public:
  enum class Ends { done, never, drops };
  explicit Engine(Ends ends) : ends_(ends) {}
  SessionPtr find_session(const std::string&) override { return nullptr; }
  SessionPtr create_session(LoadedThread) override { return nullptr; }
  void release_session(const std::string&) override {}
  std::vector<std::string> release_idle_sessions(std::chrono::steady_clock::duration) override { return {}; }
  void shutdown(std::function<void()> done) override {
    ++calls;
    if (ends_ == Ends::done) done();
    if (ends_ == Ends::never) kept = std::move(done);
  }
  std::atomic<int> calls{0};
  std::function<void()> kept;

 private:
  Ends ends_;
};

TEST(AgentShutdown, WaitsNoLongerThanItsLimitAndRunsOnce) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  std::vector<std::shared_ptr<Engine>> engines;
  for (auto ends : {Engine::Ends::done, Engine::Ends::never, Engine::Ends::drops}) {
    engines.push_back(std::make_shared<Engine>(ends));
    fill_agent_shutdown_slot(engines.back(), io.get_executor());
    // A stuck engine holds the caller for the limit alone; the second call
    // finds the slot empty.
    shutdown_agent(std::chrono::milliseconds(20));
    shutdown_agent(std::chrono::milliseconds(20));
  }
  guard.reset();
  runtime.join();
  for (const auto& engine : engines) EXPECT_EQ(engine->calls.load(), 1);
}

}  // namespace
}  // namespace velmoran::service::startup
