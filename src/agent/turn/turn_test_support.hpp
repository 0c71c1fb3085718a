/*
 * Drives turns on the calling thread, with no real waiting. A test sets TurnThread's public
 * fields, then pushes an entry or queues a message, which makes the session and fixes those
 * settings. run() then turns the io_context until the run's coroutine is done, and timeline()
 * gathers what the host recorded. Models are reached through a Provider: the scripted one, or one
 * the test passes in, such as ProxiedModels over a real client. Retry delays go through StepClock,
 * so tests can check them without sitting through them.
 */
#pragma once

// Test support: a real session for the turn loop, made on first use from
// the settings a test gives it, on an io_context the test drives, with a
// host that records what reaches it, a scripted model, and a clock whose
// waits pass at once (or never) and are recorded.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "agent/session/session_test_support.hpp"
#include "agent/turn/compaction.hpp"
#include "agent/turn/model_input.hpp"
#include "agent/turn/turn_loop.hpp"
#include "base/json_record.hpp"

namespace velmoran::agent::turn::testing {

namespace asio = boost::asio;
using protocol::Block;
using protocol::Entry;
using session::testing::ScriptedModels;

// Usage is a fixed 10 input tokens whatever the content; a test that depends on token counts must
// set them on the result.
inline proxy::ModelReply reply_of(std::vector<proxy::Block> content, proxy::Stop stop = proxy::Stop::end) {
  proxy::ModelReply r;
  r.assistant.content = std::move(content);
  r.assistant.stop = stop;
  r.assistant.usage.input = 10;
  return r;
}
// A failure is told in two places: the assistant message carries the error stop and its text,
// while `failure` carries the kind.
inline proxy::ModelReply failure(proxy::FailureKind kind, std::string error = "Service unavailable.") {
  proxy::ModelReply r;
  r.assistant.stop = proxy::Stop::error;
  r.assistant.error = std::move(error);
  r.failure = kind;
  return r;
}
// The command is passed under "text", the one argument EchoTool reads.
inline proxy::ToolCallBlock echo_call(std::string id, std::string command) {
  return {std::move(id), "echo", boost::json::object{{"text", std::move(command)}}};
}

class EchoTool : public tools::Tool {
 public:
  [[nodiscard]] tools::ToolDefinition definition() const override {
    auto d = tools::tool_spec("echo", "Echoes.", boost::json::object{{"type", "object"}});
    d.summary = "echo text";
    return d;
  }
  asio::awaitable<Result<tools::ToolOutput>> call(json::Document args, tools::ToolContext context) override {
    // While `hold` is set, a call ends only when its abort signal fires, and even then it returns
    // its text as ordinary output. The flag is read once, as the call starts, so clearing it does
    // not release a call already waiting.
    if (hold) co_await context.abort.wait();
    co_return tools::text_output(std::string(args.root().find("text")->text()));
  }
  bool hold = false;
};

// Waits pass at once, each recorded, unless held; then they pass only when
// the test lets them.
class StepClock final : public time::Clock {
 public:
  [[nodiscard]] Instant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Unless held, the callback runs inside this call, before the caller has the handle. It runs
  // with the mutex released, because it may come back to now() or call_after() and std::mutex must
  // not be locked twice by one thread.
  std::shared_ptr<void> call_after(Duration delay, std::function<void()> due) override {
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
      hold = hold_;
      // Time moves by the whole delay, so waits of 2, 4 and 8 seconds leave now() 14 seconds on. A
      // held wait is recorded but moves nothing.
      if (!hold) now_ += delay;
    }
    auto timer = std::make_shared<std::function<void()>>(std::move(due));
    if (!hold) {
      (*timer)();
    } else {
      std::lock_guard lock(mutex_);
      // Only a weak pointer is kept: the returned handle owns the callback, and dropping the
      // handle cancels the wait.
      held_.push_back(timer);
    }
    return timer;
  }
  // Affects waits begun from now on, and stays on: pass_held() releases the waits held so far but
  // does not clear the flag.
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Lets the held waits pass.
  void pass_held() {
    std::vector<std::weak_ptr<std::function<void()>>> held;
    {
      std::lock_guard lock(mutex_);
      // Takes the list out under the lock and runs it outside. A callback that starts another wait
      // adds to the fresh list, which this pass does not touch.
      held.swap(held_);
    }
    for (auto& weak : held) {
      // A wait whose handle was dropped meanwhile no longer locks and is skipped.
      if (auto timer = weak.lock()) (*timer)();
    }
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  Instant now_{std::chrono::hours(1)};
  bool hold_ = false;
  std::vector<std::chrono::milliseconds> waits_;
  std::vector<std::weak_ptr<std::function<void()>>> held_;
};

// Any model by its name, reached through a real proxy client: the record
// is `record` under the name asked for.
class ProxiedModels final : public proxy::Provider {
 public:
  explicit ProxiedModels(std::shared_ptr<proxy::ProxyClient> client) : client_(std::move(client)) {}
  asio::awaitable<proxy::Outcome<proxy::Model>> find_model(std::string id) override {
    // Copies the record at each lookup, so a test may change `record` between lookups and no id is
    // ever unknown.
    auto model = record;
    model.id = model.name = std::move(id);
    co_return model;
  }
  // A coroutine that holds the request and the sink by reference: the caller must keep both alive
  // until it has finished.
  asio::awaitable<proxy::ModelReply> send_model_request(const proxy::ModelRequest& request,
                                                        const proxy::EventSink& sink, async::Signal cancel) override {
    co_return co_await proxy::send_model_request(*client_, request, sink, cancel);
  }
  proxy::Model record{"", "", "anthropic", proxy::Api::anthropic, 200000, 8192, {}, true, {}};

 private:
  std::shared_ptr<proxy::ProxyClient> client_;
};

// The way to the model of a scripted model and a step clock, without a session.
inline ModelAccess scripted_access(std::shared_ptr<proxy::Provider> models, std::shared_ptr<time::Clock> clock) {
  // Both functions capture their shared pointer by value, so the result keeps the provider and the
  // clock alive by itself.
  return {[models](const proxy::ModelRequest& r, const proxy::EventSink& sink, async::Signal c) {
            return models->send_model_request(r, sink, std::move(c));
          },
          [clock](std::chrono::milliseconds delay) { return async::sleep(*clock, delay); }};
}

// One thread's session as the turn loop sees it. Set what the session is
// made with before its first use.
class TurnThread {
 public:
  // `scripted` is declared before models_ and so already exists when it is the fallback here.
  // Moving its declaration below models_ would hand over an unmade pointer.
  explicit TurnThread(std::shared_ptr<proxy::Provider> with_models = nullptr)
      : models_(with_models ? std::move(with_models) : scripted) {
    scripted->answer_unscripted_at_once();
    std::filesystem::create_directories(dir_.path() / "config");
    std::filesystem::create_directories(dir_.path() / "data");
  }
  // Stops the session and ends the scripted runs first, then lets the io_context run what that
  // made ready, while the members its handlers may use still exist.
  ~TurnThread() {
    if (session_) session_->stop_session(true);
    scripted->end_runs();
    settle_io();
  }

  // ---- what the session is made with ----
  proxy::Model model{"m", "M", "owner", proxy::Api::anthropic, 200000, 0, {"high"}, true, {}};
  std::optional<std::string> effort;
  // agent.toml's compaction settings, when given
  std::optional<std::uint64_t> reserve;
  std::optional<std::uint64_t> keep_recent;
  std::vector<std::string> enabled;
  std::filesystem::path cwd = "/";
  prompt::ProjectContext project;
  std::shared_ptr<EchoTool> echo = std::make_shared<EchoTool>();
  std::vector<std::shared_ptr<tools::Tool>> more_tools;  // besides echo

  std::shared_ptr<ScriptedModels> scripted = std::make_shared<ScriptedModels>();
  std::shared_ptr<session::testing::RecordingHost> host = std::make_shared<session::testing::RecordingHost>();
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();

  // The first call makes the session, so fields set after it are not seen. push_entry, steer,
  // follow_up, log, run and timeline all come through here.
  session::Session& session() {
    if (!session_) make();
    return *session_;
  }
  std::shared_ptr<session::Session> shared() {
    session();
    return session_;
  }

  void push_entry(protocol::Body body) { session().push_entry(std::move(body)); }
  void steer(protocol::Body body) { queue(std::move(body), true); }
  void follow_up(protocol::Body body) { queue(std::move(body), false); }
  // Returns a copy made while the state is locked, so it stays as it was when the session moves
  // on.
  std::vector<Entry> log() { return session().lock_state()->context; }

  // Runs one run's body to its end.
  void run(async::Signal cancel = {}) {
    auto s = shared();
    auto done = asio::co_spawn(io_, run_task(s, cancel), asio::use_future);
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // this.
    io_.restart();
    io_.run();
    // Rethrows on the test's thread whatever the run threw.
    done.get();
  }
  // Runs what is ready, then returns.
  void poll() {
    io_.restart();
    io_.poll();
  }
  template <class T>
  T await(asio::awaitable<T> op) {
    auto done = asio::co_spawn(io_, std::move(op), asio::use_future);
    io_.restart();
    io_.run();
    return done.get();
  }
  asio::io_context& io() { return io_; }

  // What reached the host so far: "entry <kind>" and "event <kind>".
  const std::vector<std::string>& timeline() {
    // Each call adds what the host hands over to what earlier calls gathered. Updates that are
    // neither entries nor events leave no trace, and Retry events are also kept whole for
    // retries().
    for (const auto& update : host->settle(session())) {
      if (const auto* entry = std::get_if<Entry>(&update)) {
        timeline_.push_back("entry " + std::string(json::tag_of(entry->body)));
      } else if (const auto* event = std::get_if<protocol::Event>(&update)) {
        timeline_.push_back("event " + std::string(json::tag_of(*event)));
        if (const auto* retry = std::get_if<protocol::Event::Retry>(event)) retries_.push_back(*retry);
      }
    }
    return timeline_;
  }
  void clear_timeline() {
    // Gathers first, so that updates still pending are cleared too and do not turn up in the next
    // timeline. The retries are kept.
    timeline();
    timeline_.clear();
  }
  const std::vector<protocol::Event::Retry>& retries() {
    timeline();
    return retries_;
  }

 private:
  void make() {
    // Without either setting no agent.toml is written. With only reserve = 500, the file holds the
    // section header and that one line. It has to exist before share_agent is given the directory.
    if (reserve || keep_recent) {
      std::ofstream toml(dir_.path() / "config" / "agent.toml");
      toml << "[compaction]\n";
      if (reserve) toml << "reserve = " << *reserve << "\n";
      if (keep_recent) toml << "keep_recent = " << *keep_recent << "\n";
    }
    scripted->add_model(model);
    // Both executors are that of io_, so work the session posts to them runs only while the test
    // turns it.
    shared_ = session::share_agent({dir_.path() / "config", dir_.path() / "data", host, models_, io_.get_executor(),
                                    io_.get_executor(), clock});
    auto tools = more_tools;
    // Echo goes ahead of the test's own tools in the list.
    tools.insert(tools.begin(), echo);
    session_ = session::Session::create(shared_, {"thread", cwd.string(), {}, enabled, model.id, effort}, project,
                                        [tools](const auto&) { return tools; });
  }
  void queue(protocol::Body body, bool steering) {
    // The lock is held to the end of the function, so taking the number and appending the message
    // are one step. Both queues share the counter: a steer and then a follow-up get q0 and q1.
    auto state = session().lock_state();
    std::string text;
    // The text has to be read before the content is moved out two lines down. A body that is not a
    // user message is queued with empty text and content.
    if (const auto* user = std::get_if<protocol::Body::User>(&body)) text = protocol::content_text(user->content);
    session::QueuedMessage message{"q" + std::to_string(next_queued_++), text, {}, {}};
    if (auto* user = std::get_if<protocol::Body::User>(&body)) message.content = std::move(user->content);
    (steering ? state->steering : state->follow_up).emplace_back(std::move(message));
  }
  void settle_io() {
    io_.restart();
    // Ends at the first pass that runs no handler; a wait that is still held does not keep it
    // here.
    while (io_.poll() > 0) {
    }
  }

  test_support::TempDir dir_;
  // Declared ahead of the session and the shared agent, so it is destroyed after this object has
  // let go of both, which were given its executor.
  asio::io_context io_;
  std::shared_ptr<proxy::Provider> models_;
  std::shared_ptr<const session::AgentShared> shared_;
  std::shared_ptr<session::Session> session_;
  std::vector<std::string> timeline_;
  std::vector<protocol::Event::Retry> retries_;
  int next_queued_ = 0;
};

}  // namespace velmoran::agent::turn::testing
