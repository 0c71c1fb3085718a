#pragma once

// A host's state over a real service.db in a temporary folder, a scripted
// agent engine whose sessions record what reaches them, and a requester
// that keeps what it is sent.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include "service/state/engine.hpp"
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

class ScriptedSession final : public EngineSession {
 public:
  struct Prompt {
    PromptMessage message;
    std::optional<std::string> replace;
    protocol::PromptMode mode;
  };

  explicit ScriptedSession(LoadedThread loaded, const std::chrono::steady_clock::time_point* now)
      : loaded(std::move(loaded)), now_(now), last_activity_(*now) {}

  bool busy() const { return running; }
  std::chrono::steady_clock::duration idle_for() const { return *now_ - last_activity_; }

  asio::awaitable<Result<void>> take_prompt(PromptMessage message, std::optional<std::string> replace,
                                            protocol::PromptMode mode) override {
    last_activity_ = *now_;
    if (gate) co_await gate->wait();
    if (!message.model && !loaded.model) co_return fail("no model picked");
    if (running && mode != protocol::PromptMode::prompt) {
      queue.push_back({"q" + std::to_string(++next_queued_), {message.text, message.images},
                       mode == protocol::PromptMode::steer});
    }
    prompts.push_back({std::move(message), std::move(replace), mode});
    running = true;
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> resume(protocol::Notice notice, protocol::ReportWhen when) override {
    if (resume_error) co_return fail(*resume_error);
    notices.push_back(notice);
    resumes.emplace_back(std::visit([](const auto& n) { return n.text; }, notice), when);
    co_return Result<void>{};
  }
  void abort_run() override { ++aborts; }
  std::optional<QueuedMessage> take_queued(const std::string& id) override {
    auto at = std::ranges::find(queue, id, &Queued::id);
    if (at == queue.end()) return std::nullopt;
    auto message = at->message;
    queue.erase(at);
    return message;
  }
  bool cancel_queued_text(const std::string& text) override {
    for (bool steering : {true, false}) {
      for (auto at = queue.begin(); at != queue.end(); ++at) {
        if (at->steering == steering && at->message.text == text) {
          queue.erase(at);
          return true;
        }
      }
    }
    return false;
  }
  bool promote_queued(const std::string& id) override {
    auto at = std::ranges::find(queue, id, &Queued::id);
    if (at == queue.end() || at->steering) return false;
    at->steering = true;
    return true;
  }
  void publish_queue() override { ++publishes; }

  struct Queued {
    std::string id;
    QueuedMessage message;
    bool steering = false;
  };

  LoadedThread loaded;
  std::vector<Prompt> prompts;
  std::vector<std::pair<std::string, protocol::ReportWhen>> resumes;  // each notice's text
  std::vector<protocol::Notice> notices;
  std::deque<Queued> queue;
  std::optional<std::string> resume_error;
  std::shared_ptr<async::Oneshot<bool>> gate;  // holds take_prompt until sent
  bool running = false;
  int aborts = 0;
  int publishes = 0;

 private:
  const std::chrono::steady_clock::time_point* now_;
  std::chrono::steady_clock::time_point last_activity_;
  int next_queued_ = 0;
};

class ScriptedEngine final : public Engine {
 public:
  SessionPtr find_session(const std::string& id) override {
    std::lock_guard lock(mutex);
    auto at = sessions.find(id);
    return at == sessions.end() ? nullptr : at->second;
  }
  SessionPtr create_session(LoadedThread loaded) override {
    std::lock_guard lock(mutex);
    ++created;
    auto& slot = sessions[loaded.thread_id];
    if (!slot) slot = std::make_shared<ScriptedSession>(std::move(loaded), &now);
    return slot;
  }
  void release_session(const std::string& id) override {
    std::lock_guard lock(mutex);
    sessions.erase(id);
  }
  std::vector<std::string> release_idle_sessions(std::chrono::steady_clock::duration limit) override {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto at = sessions.begin(); at != sessions.end();) {
      if (!at->second->busy() && at->second->idle_for() >= limit) {
        out.push_back(at->first);
        at = sessions.erase(at);
      } else {
        ++at;
      }
    }
    return out;
  }
  void shutdown(std::function<void()> done) override { done(); }

  std::shared_ptr<ScriptedSession> session(const std::string& id) {
    return std::static_pointer_cast<ScriptedSession>(find_session(id));
  }

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ScriptedSession>> sessions;
  std::chrono::steady_clock::time_point now{};
  int created = 0;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("dispatch_") + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto store = storage::open_store(dir_ / "service.db");
    ASSERT_TRUE(store) << store.error().full();
    state = std::make_shared<ServiceState>("host", "service-id", std::move(*store),
                                           ServerBroadcast::make(kBroadcastCapacity).first, io.get_executor(),
                                           pool.get_executor());
    engine = std::make_shared<ScriptedEngine>();
    state->agent = engine;
    hooks = std::make_shared<ServiceHooks>(state);
    pushes.emplace(state->broadcast.subscribe());
    requester.connection = 7;
    requester.replies = keep(replies);
    requester.blobs = keep(blobs);
    requester.screens = keep(screens);
  }
  void TearDown() override {
    pushes.reset();
    hooks.reset();
    state.reset();
    pool.join();
    std::filesystem::remove_all(dir_);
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
  std::filesystem::path dir_;
  std::shared_ptr<ServiceState> state;
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<ServiceHooks> hooks;
  std::optional<ServerBroadcast::Receiver> pushes;
  Requester requester;
  std::mutex kept_mutex;
  std::vector<protocol::ServerMessage> replies, blobs, screens;

 private:
  Requester::Queue keep(std::vector<protocol::ServerMessage>& into) {
    return [this, &into](ServerMessagePtr message) {
      std::lock_guard lock(kept_mutex);
      into.push_back(*message);
      return true;
    };
  }
};

}  // namespace velmoran::service::testing
