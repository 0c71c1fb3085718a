#pragma once

// Test support: the shared part of an agent on an io_context that the test
// drives by hand (blocking work runs there too, so a poll settles
// everything), its sessions by thread, a host that records what reaches it,
// models and run bodies a test scripts.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/session/intake.hpp"
#include "agent/session/session.hpp"
#include "base/test_support.hpp"

namespace velmoran::agent::session::testing {

namespace asio = boost::asio;

class RecordingHost final : public AgentHost {
 public:
  void deliver(const std::string& thread_id, SessionUpdate update) override {
    // What a real host stores is stored at once here: checks are answered
    // and the kept queue is held apart, so the recorded outputs are the ones
    // the session meant for its clients.
    if (const auto* check = std::get_if<StoredCheck>(&update)) {
      std::lock_guard lock(mutex_);
      check->answer->answer(store_failure_ ? fail(*store_failure_) : Result<void>{});
      return;
    }
    if (auto* queued = std::get_if<QueuedMessages>(&update)) {
      std::lock_guard lock(mutex_);
      queued_[thread_id] = std::move(*queued);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (throw_on_next_) {
        throw_on_next_ = false;
        throw std::runtime_error("host fault");
      }
      if (store_) store_(thread_id, update);
      updates_.emplace_back(thread_id, std::move(update));
    }
    arrived_.notify_all();
  }
  std::string keep_blob(std::string_view mime, std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (blob_id_) return *blob_id_;
    std::string id = "blob" + std::to_string(blobs_.size() + 1);
    blobs_[id] = Blob{std::string(mime), std::string(bytes)};
    return id;
  }
  std::optional<Blob> fetch_blob(std::string_view blob_id) override {
    std::lock_guard lock(mutex_);
    ++blob_reads_;
    auto it = blobs_.find(std::string(blob_id));
    if (it == blobs_.end()) return std::nullopt;
    return it->second;
  }
  Result<bool> has_busy_children(std::string_view) override {
    std::lock_guard lock(mutex_);
    if (children_failure_) return fail(*children_failure_);
    return busy_children_.load();
  }
  std::vector<std::shared_ptr<tools::Tool>> thread_extra_tools(std::string_view) override { return thread_tools_; }

  // ---- test controls ----
  // Waits (bounded) until `count` updates have arrived; all of them.
  std::vector<SessionUpdate> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return updates_.size() >= count; });
    std::vector<SessionUpdate> out;
    for (const auto& [thread, update] : updates_) out.push_back(update);
    return out;
  }
  // Takes the outputs sent so far, once arrived: a marker goes last
  // (straight on the channel, so a closed session can be settled too).
  std::vector<SessionUpdate> settle(Session& session) {
    session.agent().outputs->send(session.thread_id(), ThreadFlag{"settled", true});
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(updates_.begin(), updates_.end(), [](const auto& u) { return is_marker(u.second); });
    });
    std::vector<SessionUpdate> out;
    for (auto& [thread, update] : updates_) {
      if (!is_marker(update)) out.push_back(update);
    }
    updates_.clear();
    return out;
  }
  void throw_on_next() {
    std::lock_guard lock(mutex_);
    throw_on_next_ = true;
  }
  void answer_blob_id(std::string id) {
    std::lock_guard lock(mutex_);
    blob_id_ = std::move(id);
  }
  std::map<std::string, Blob> blobs() {
    std::lock_guard lock(mutex_);
    return blobs_;
  }
  void put_blob(std::string id, Blob blob) {
    std::lock_guard lock(mutex_);
    blobs_[std::move(id)] = std::move(blob);
  }
  int blob_reads() {
    std::lock_guard lock(mutex_);
    return blob_reads_;
  }
  void fail_busy_children(std::string why) {
    std::lock_guard lock(mutex_);
    children_failure_ = std::move(why);
  }
  // Writes checked from now on answer this failure; none: they are stored.
  void fail_stores(std::optional<std::string> why) {
    std::lock_guard lock(mutex_);
    store_failure_ = std::move(why);
  }
  // The queued messages the thread last sent to be kept.
  QueuedMessages queued(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    return queued_[thread_id];
  }
  void set_store(std::function<void(const std::string&, const SessionUpdate&)> store) {
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
  }
  std::atomic<bool> busy_children_{false};
  std::optional<std::string> children_failure_;  // under mutex_: has_busy_children fails with it
  std::vector<std::shared_ptr<tools::Tool>> thread_tools_;

 private:
  static bool is_marker(const SessionUpdate& u) {
    const auto* flag = std::get_if<ThreadFlag>(&u);
    return flag && flag->name == "settled";
  }
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::pair<std::string, SessionUpdate>> updates_;
  std::map<std::string, Blob> blobs_;
  std::map<std::string, QueuedMessages> queued_;
  std::optional<std::string> store_failure_;
  std::optional<std::string> blob_id_;
  int blob_reads_ = 0;
  bool throw_on_next_ = false;
  std::function<void(const std::string&, const SessionUpdate&)> store_;
};

// A tool that only has a name, for where a list's order is what counts.
class NamedTool final : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] tools::ToolDefinition definition() const override { return tools::tool_spec(name_, "", {}); }
  asio::awaitable<Result<tools::ToolOutput>> call(json::Document, tools::ToolContext) override {
    co_return tools::text_output("ok");
  }

 private:
  std::string name_;
};

// The model catalogue and the model, as a test scripts them. A model is
// known by its name (or any name); a lookup waits while a test holds it.
// Each request takes the next scripted reply at once; with none scripted it
// lasts until the test ends it (it then answers "done") or it is cancelled
// (an aborted reply), unless the models answer "unscripted" at once.
class ScriptedModels final : public proxy::Provider {
 public:
  asio::awaitable<proxy::Outcome<proxy::Model>> find_model(std::string id) override {
    std::shared_ptr<async::Oneshot<bool>> gate;
    {
      std::lock_guard lock(mutex_);
      gate = std::exchange(gate_, nullptr);
    }
    if (gate) co_await gate->wait();
    std::lock_guard lock(mutex_);
    if (auto it = models_.find(id); it != models_.end()) co_return it->second;
    if (any_model_) co_return model_named(id);
    co_return std::unexpected(proxy::Failure{"unknown model " + id, {}});
  }
  asio::awaitable<proxy::ModelReply> send_model_request(const proxy::ModelRequest& request,
                                                        const proxy::EventSink& sink, async::Signal cancel) override {
    using namespace asio::experimental::awaitable_operators;
    std::optional<proxy::ModelReply> scripted;
    async::Signal done;
    std::function<void(std::size_t)> on_request;
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      count = requests_.size();
      on_request = on_request_;
      if (!script_.empty()) {
        scripted = std::move(script_.front());
        script_.pop_front();
      } else if (!hold_unscripted_) {
        scripted.emplace();
        scripted->assistant.content = {proxy::TextBlock{"unscripted"}};
        scripted->assistant.stop = proxy::Stop::end;
      } else {
        open_.push_back(done);
      }
    }
    sink(proxy::MessageStart{});
    if (on_request) on_request(count);
    if (scripted) co_return std::move(*scripted);
    co_await (done.wait() || cancel.wait());
    proxy::ModelReply reply;
    if (!done.fired()) {
      reply.assistant.stop = proxy::Stop::aborted;
      co_return reply;
    }
    reply.assistant.content = {proxy::TextBlock{"done"}};
    reply.assistant.stop = proxy::Stop::end;
    co_return reply;
  }

  // ---- test controls ----
  static proxy::Model model_named(std::string id) {
    return {id, id, "owner", proxy::Api::anthropic, 200000, 0, {"high"}, true, {}};
  }
  void add_model(proxy::Model model) {
    std::lock_guard lock(mutex_);
    std::string id = model.id;
    models_.insert_or_assign(std::move(id), std::move(model));
  }
  void take_any_model() {
    std::lock_guard lock(mutex_);
    any_model_ = true;
  }
  // The next lookup waits until `send` is called on what this returns.
  std::shared_ptr<async::Oneshot<bool>> hold_lookup(asio::any_io_executor executor) {
    std::lock_guard lock(mutex_);
    gate_ = std::make_shared<async::Oneshot<bool>>(std::move(executor));
    return gate_;
  }
  void script(std::vector<proxy::ModelReply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& reply : replies) script_.push_back(std::move(reply));
  }
  void answer_unscripted_at_once() {
    std::lock_guard lock(mutex_);
    hold_unscripted_ = false;
  }
  // Sees the number of each request as it is sent, before it is answered.
  void on_request(std::function<void(std::size_t)> hook) {
    std::lock_guard lock(mutex_);
    on_request_ = std::move(hook);
  }
  // Ends every request that waits for the test.
  void end_runs() {
    std::vector<async::Signal> open;
    {
      std::lock_guard lock(mutex_);
      open.swap(open_);
    }
    for (auto& s : open) s.fire();
  }
  std::vector<proxy::ModelRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return open_.size();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, proxy::Model> models_{{"m1", model_named("m1")},
                                              {"a-model-with-a-long-name-2", model_named("a-model-with-a-long-name-2")}};
  bool any_model_ = false;
  bool hold_unscripted_ = true;
  std::shared_ptr<async::Oneshot<bool>> gate_;
  std::deque<proxy::ModelReply> script_;
  std::function<void(std::size_t)> on_request_;
  std::vector<proxy::ModelRequest> requests_;
  std::vector<async::Signal> open_;
};

// Run bodies in place of the turn loop, for the tests of the session's own
// state: each lasts until the test ends it or it is cancelled.
class ScriptedRuns {
 public:
  RunBody body() {
    return [this](std::shared_ptr<Session>, async::Signal cancel) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      async::Signal done;
      {
        std::lock_guard lock(mutex_);
        ++runs_;
        open_.push_back(done);
      }
      co_await (done.wait() || cancel.wait());
      if (fault_) throw std::runtime_error("the run broke");
    };
  }

  // ---- test controls ----
  void end_runs() {
    std::vector<async::Signal> open;
    {
      std::lock_guard lock(mutex_);
      open.swap(open_);
    }
    for (auto& s : open) s.fire();
  }
  int runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  bool fault_ = false;

 private:
  std::mutex mutex_;
  std::vector<async::Signal> open_;
  int runs_ = 0;
};

using test_support::ManualClock;
using test_support::TempDir;

class AgentTest : public ::testing::Test {
 protected:
  explicit AgentTest(const std::string& folder = "velmoran-agent-XXXXXX") : dir_(folder) {
    std::filesystem::create_directories(dir_.path() / "data");
    std::filesystem::create_directories(dir_.path() / "work");
    shared_ = share_agent(setup());
  }
  // The agent as this fixture runs it: on the io_context, for both kinds of work.
  AgentSetup setup() {
    return {dir_.path() / "config", dir_.path() / "data", host_, models_, io_.get_executor(), io_.get_executor(),
            clock_};
  }
  ~AgentTest() override {
    runs_.end_runs();
    settle();
  }

  // The thread's session, made on first use as the agent's registry makes it.
  virtual std::shared_ptr<Session> load(std::string thread_id = "t1", std::vector<protocol::Entry> entries = {},
                                        std::optional<std::string> model = "m1") {
    auto& slot = loaded_[thread_id];
    if (!slot) {
      slot = Session::create(
          shared_, {thread_id, (dir_.path() / "work").string(), std::move(entries), {}, std::move(model), {}});
      asio::co_spawn(slot->strand(), serve_runs(slot, runs_.body()), asio::detached);
    }
    return slot;
  }
  // Lets go of the thread's session after stopping it, as unloading does.
  void unload(const std::string& thread_id) {
    auto it = loaded_.find(thread_id);
    if (it == loaded_.end()) return;
    it->second->stop_session(false);
    loaded_.erase(it);
  }
  // Runs everything that is ready on the io_context.
  void settle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out = std::move(value);
    });
    settle();
    // What the host answers from its own thread (a stored message) comes a
    // little later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!out && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(20));
      settle();
    }
    if (!out) throw std::runtime_error("the operation did not finish");
    return std::move(*out);
  }
  Result<void> prompt(const std::shared_ptr<Session>& session, std::string text,
                      protocol::PromptMode mode = protocol::PromptMode::prompt, protocol::request::Prompt args = {},
                      std::optional<std::string> edit = std::nullopt) {
    args.text = std::move(text);
    return run(take_prompt(session, std::move(args), mode, std::move(edit)));
  }

  TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<ScriptedModels> models_ = std::make_shared<ScriptedModels>();
  ScriptedRuns runs_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<const AgentShared> shared_;
  std::map<std::string, std::shared_ptr<Session>> loaded_;
};

// A short description of an update, for comparing sequences.
inline std::string kind_of(const SessionUpdate& update) {
  if (const auto* entry = std::get_if<protocol::Entry>(&update)) {
    return std::visit([](const auto& body) { return "entry:" + std::string(std::decay_t<decltype(body)>::json_tag); },
                      static_cast<const protocol::Body::variant&>(entry->body));
  }
  if (const auto* event = std::get_if<protocol::Event>(&update)) {
    return std::visit([](const auto& e) { return std::string(std::decay_t<decltype(e)>::json_tag); },
                      static_cast<const protocol::Event::variant&>(*event));
  }
  if (std::holds_alternative<JobCountsUpdate>(update)) return "jobs";
  if (std::holds_alternative<protocol::Ask>(update)) return "ask";
  return "other";
}

inline std::vector<std::string> kinds(const std::vector<SessionUpdate>& updates) {
  std::vector<std::string> out;
  for (const auto& u : updates) out.push_back(kind_of(u));
  return out;
}

inline const protocol::event::Queue* as_queue(const SessionUpdate& update) {
  const auto* event = std::get_if<protocol::Event>(&update);
  return event ? std::get_if<protocol::event::Queue>(event) : nullptr;
}

inline protocol::Notice job_notice(std::string text) {
  protocol::notice::Job job;
  job.text = std::move(text);
  return protocol::Notice(std::move(job));
}

}  // namespace velmoran::agent::session::testing
