#pragma once

// A host's state over a real service.db in a temporary folder, with the real
// agent engine: its sessions run on an io_context of their own, their model
// requests last until the test ends them, and what they put out is recorded
// rather than stored (a test hands the hooks what it wants stored). A
// requester keeps what its connection is sent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "agent/agent.hpp"
#include "agent/session/session_test_support.hpp"
#include "base/async.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "service/dispatch/dispatch.hpp"
#include "service/state/hooks.hpp"
#include "service/state/service_state.hpp"
#include "service/state/sessions.hpp"
#include "service/storage/threads.hpp"

namespace velmoran::service::testing {

namespace asio = boost::asio;
namespace scripted = agent::session::testing;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("dispatch_") + info->test_suite_name() + "_" + info->name() + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto store = storage::open_store(dir_ / "service.db");
    ASSERT_TRUE(store) << store.error().full();
    state = std::make_shared<ServiceState>("host", "service-id", dir_, std::move(*store),
                                           ServerBroadcast::make(kBroadcastCapacity).first, io.get_executor(),
                                           pool.get_executor());
    models->take_any_model();
    state->agent = agent::Agent::new_agent(
        {dir_ / "config", dir_, agent_host, models, agent_io.get_executor(), pool.get_executor(), clock});
    hooks = std::make_shared<ServiceHooks>(state);
    pushes.emplace(state->broadcast.subscribe());
    requester.connection = 7;
    requester.push = [this](std::string text) {
      std::lock_guard lock(kept_mutex);
      sent_to_client.push_back(std::move(text));
      return true;
    };
    requester.sign_ins = std::make_shared<LoginRegistry>();
  }
  void TearDown() override {
    models->end_runs();
    if (state->agent) {
      // Other tasks (a thread-list loop) may stay on `io`: run until stopped only.
      bool stopped = false;
      asio::co_spawn(io, state->agent->shutdown_all_sessions(), [&](std::exception_ptr) { stopped = true; });
      io.restart();
      while (!stopped) io.run_one();
    }
    agent_work.reset();
    agent_thread.join();
    // The engine's forwarding thread holds the state while it delivers, and
    // would be the one to destroy it once this fixture's runtimes are gone.
    // With the sessions ended, dropping the engine here joins that thread.
    state->agent.reset();
    pushes.reset();
    hooks.reset();
    state.reset();
    pool.join();
    std::filesystem::remove_all(dir_);
  }

  // The thread's loaded session; none when it is not loaded.
  std::shared_ptr<agent::session::Session> session(const std::string& thread) {
    return state->agent->find_session(thread);
  }
  // Waits, a few seconds at most, until `done` holds.
  template <class Done>
  bool eventually(Done done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // The texts of what a session logged or queued for its agent, in order:
  // its user messages and notices, then its queues.
  static std::vector<std::string> taken(agent::session::Session& s) {
    std::vector<std::string> out;
    auto state = s.lock_state();
    for (const auto& entry : state->context) {
      if (const auto* user = std::get_if<protocol::Body::User>(&entry.body)) {
        out.push_back(protocol::content_text(user->content));
      } else if (const auto* notice = std::get_if<protocol::Notice>(&entry.body)) {
        out.push_back(agent::session::notice_text(*notice));
      }
    }
    for (const auto* queue : {&state->steering, &state->follow_up}) {
      for (const auto& item : *queue) {
        if (const auto* m = std::get_if<agent::session::QueuedMessage>(&item)) {
          out.push_back(m->text);
        } else {
          out.push_back(agent::session::notice_text(std::get<protocol::Notice>(item)));
        }
      }
    }
    return out;
  }

  // Runs the task on the test's runtime until nothing is left to do.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
                   asio::detached);
    io.restart();
    // Other work (a run the engine keeps open) may outlive the task.
    while (!out) io.run_one();
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), asio::detached);
    io.restart();
    io.run();
  }

  Result<protocol::ServerMessage> call(std::string json) {
    auto request = protocol::parse_client_message(std::move(json));
    EXPECT_TRUE(request) << request.error().full();
    return run(handle_client_message(state, std::move(*request), requester));
  }
  // The error text of a request that must fail.
  std::string failure(std::string json) {
    auto reply = call(std::move(json));
    EXPECT_FALSE(reply) << "the request succeeded";
    return reply ? std::string() : reply.error().full();
  }
  void expect_ok(std::string json) {
    auto reply = call(json);
    ASSERT_TRUE(reply) << json << ": " << reply.error().full();
    EXPECT_TRUE(std::holds_alternative<protocol::ServerMessage::Ok>(*reply)) << json;
  }

  void add_thread(const std::string& id, std::optional<std::string> parent = std::nullopt,
                  std::optional<std::string> name = std::nullopt) {
    std::lock_guard lock(state->db.mutex);
    auto made = storage::insert_thread(state->db.value, id, "p1", dir_.string(), parent, name, 1000);
    ASSERT_TRUE(made) << made.error().full();
  }
  template <class F>
  auto with_db(F work) {
    std::lock_guard lock(state->db.mutex);
    return work(state->db.value);
  }

  // What the engine reports, and whatever it sets going, run to its end.
  void output(const std::string& thread, agent::session::SessionUpdate update) {
    hooks->deliver(thread, std::move(update));
    io.restart();
    io.run();
  }

  // The messages broadcast since the last call.
  std::vector<protocol::ServerMessage> take_pushes() {
    std::vector<protocol::ServerMessage> out;
    for (;;) {
      auto got = pushes->try_recv();
      if (auto* message = std::get_if<ServerMessagePtr>(&got)) {
        out.push_back(**message);
      } else if (!std::holds_alternative<ServerBroadcast::Lagged>(got)) {
        return out;
      }
    }
  }
  template <class M>
  static std::vector<M> only(const std::vector<protocol::ServerMessage>& messages) {
    std::vector<M> out;
    for (const auto& m : messages) {
      if (const auto* hit = std::get_if<M>(&m)) out.push_back(*hit);
    }
    return out;
  }

  protocol::ThreadSummary summary(const std::string& id) {
    auto reply = call(R"({"type":"list_threads","id":1})");
    EXPECT_TRUE(reply);
    for (auto& row : std::get<protocol::ServerMessage::Threads>(*reply).threads) {
      if (row.id == id) return row;
    }
    ADD_FAILURE() << "no thread " << id;
    return {};
  }

  asio::io_context io;
  asio::thread_pool pool{2};
  // The sessions' own runtime, so that a run left open never holds up `io`.
  asio::io_context agent_io;
  asio::executor_work_guard<asio::io_context::executor_type> agent_work{agent_io.get_executor()};
  std::thread agent_thread{[this] { agent_io.run(); }};
  std::shared_ptr<scripted::RecordingHost> agent_host = std::make_shared<scripted::RecordingHost>();
  // Models of any name, whose requests last until the test ends them.
  std::shared_ptr<scripted::ScriptedModels> models = std::make_shared<scripted::ScriptedModels>();
  std::shared_ptr<test_support::ManualClock> clock = std::make_shared<test_support::ManualClock>();
  std::filesystem::path dir_;
  std::shared_ptr<ServiceState> state;
  std::shared_ptr<ServiceHooks> hooks;
  std::optional<ServerBroadcast::Receiver> pushes;
  Requester requester;
  std::mutex kept_mutex;
  std::vector<std::string> sent_to_client;  // what the requester's connection was sent
};

}  // namespace velmoran::service::testing
