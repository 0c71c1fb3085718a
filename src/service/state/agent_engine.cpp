/*
 * Fits the agent engine and the model proxy to the service's own interfaces. Calls on an engine
 * handle go to the shared Agent, and a session it finds or creates comes back wrapped in an
 * adapter that translates argument records, enums and results. In the other direction, the engine
 * itself calls the parts object, which runs a session's turn loop against a proxy client. The
 * adapters own their targets through shared pointers, so several handles can act on one underlying
 * session.
 */
#include "service/state/agent_engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/proxy/catalog.hpp"
#include "agent/session/intake.hpp"
#include "agent/turn/session_turns.hpp"

namespace velmoran::service {
namespace {

namespace session = agent::session;

// Shares ownership of the session, which is why a handle still works after the engine's map has
// let the session go.
class SessionOfAgent final : public EngineSession {
 public:
  explicit SessionOfAgent(std::shared_ptr<session::Session> s) : session_(std::move(s)) {}

  boost::asio::awaitable<Result<void>> take_prompt(PromptMessage message, std::optional<std::string> replace,
                                                   protocol::PromptMode mode) override {
    // Filled by position, so the order must follow the fields of PromptArgs; the bare nullopt is a
    // field PromptMessage has no counterpart for.
    session::PromptArgs args{std::move(message.text), std::move(message.images), std::move(message.model),
                             std::move(message.effort), std::nullopt, std::move(message.tools)};
    co_return co_await session::take_prompt(session_, std::move(args), mode, std::move(replace));
  }
  boost::asio::awaitable<Result<void>> resume(protocol::Notice notice, protocol::ReportWhen when) override {
    // The engine takes a flag instead of the enum: true for when_idle, false for any other value,
    // asap among them.
    co_return co_await session::resume_thread(session_, std::move(notice), when == protocol::ReportWhen::when_idle);
  }
  void abort_run() override { session_->abort_run(); }
  std::optional<QueuedMessage> take_queued(const std::string& queued_id) override {
    auto taken = session_->take_queued(queued_id);
    if (!taken) return std::nullopt;
    return QueuedMessage{std::move(taken->first), std::move(taken->second)};
  }
  bool cancel_queued_text(const std::string& text) override { return session_->cancel_queued_text(text); }
  bool promote_queued(const std::string& queued_id) override { return session_->steer_queued(queued_id); }
  void publish_queue() override { session_->publish_queue(); }

 private:
  std::shared_ptr<session::Session> session_;
};

class EngineOfAgent final : public Engine {
 public:
  EngineOfAgent(std::shared_ptr<agent::Agent> agent, boost::asio::any_io_executor executor)
      : agent_(std::move(agent)), executor_(std::move(executor)) {}

  SessionPtr find_session(const std::string& thread_id) override { return wrap(agent_->find_session(thread_id)); }
  SessionPtr create_session(LoadedThread loaded) override {
    // Also by position: thread id, cwd, entries, tools, model, effort.
    return wrap(agent_->create_session({std::move(loaded.thread_id), std::move(loaded.cwd),
                                        std::move(loaded.entries), std::move(loaded.tools),
                                        std::move(loaded.model), std::move(loaded.effort)}));
  }
  void release_session(const std::string& thread_id) override { agent_->unload_session(thread_id); }
  std::vector<std::string> release_idle_sessions(std::chrono::steady_clock::duration limit) override {
    return agent_->unload_idle_sessions(limit);
  }
  void shutdown(std::function<void()> done) override {
    // Does not wait for the sessions; `done` is called from the coroutine on executor_, after
    // stop_all_sessions has completed.
    boost::asio::co_spawn(executor_, stop_all(agent_, std::move(done)), boost::asio::detached);
  }

 private:
  static SessionPtr wrap(std::shared_ptr<session::Session> s) {
    // A missing session stays a null handle; a wrapper around null would look like a found session
    // and dereference null on first use.
    return s ? std::make_shared<SessionOfAgent>(std::move(s)) : nullptr;
  }
  // Static, with both arguments by value, so the coroutine frame owns the agent and the callback
  // and can outlive the EngineOfAgent that started it.
  static boost::asio::awaitable<void> stop_all(std::shared_ptr<agent::Agent> agent, std::function<void()> done) {
    co_await agent->stop_all_sessions();
    done();
  }

  std::shared_ptr<agent::Agent> agent_;
  boost::asio::any_io_executor executor_;
};

class ProviderOfProxy final : public ModelProvider {
 public:
  explicit ProviderOfProxy(std::shared_ptr<agent::proxy::ProxyClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<Result<void>> find_model(std::string model_id) override {
    auto found = co_await agent::proxy::find_model(client_, std::move(model_id));
    // Only the message text crosses over; on success the model found is dropped, as the interface
    // reports just whether the lookup worked.
    if (!found) co_return fail(std::move(found.error().message));
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<agent::proxy::ProxyClient> client_;
};

class PartsWithTurnLoop final : public session::EngineParts {
 public:
  explicit PartsWithTurnLoop(std::shared_ptr<agent::proxy::ProxyClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<void> run(std::shared_ptr<session::Session> s, async::Signal cancel) override {
    // Named, not braced inside the co_await: g++ 12 would destroy it twice.
    agent::turn::TurnDeps deps{client_};
    co_await agent::turn::run_session(std::move(s), std::move(cancel), std::move(deps));
  }
  session::InlineImage inline_image(std::string bytes, std::string mime) override {
    // The bytes go through unconverted, with the mime type they came with.
    return session::ConvertedImage{std::move(mime), std::move(bytes), {}};
  }
  // Nothing to wait for: completes as soon as it is awaited, as close_screens does.
  boost::asio::awaitable<void> close_session(std::shared_ptr<session::Session>) override { co_return; }
  boost::asio::awaitable<void> close_screens(std::shared_ptr<session::Session>) override { co_return; }

 private:
  std::shared_ptr<agent::proxy::ProxyClient> client_;
};

}  // namespace

std::shared_ptr<Engine> engine_of(std::shared_ptr<agent::Agent> agent, boost::asio::any_io_executor executor) {
  return std::make_shared<EngineOfAgent>(std::move(agent), std::move(executor));
}

std::shared_ptr<ModelProvider> provider_of(std::shared_ptr<agent::proxy::ProxyClient> client) {
  return std::make_shared<ProviderOfProxy>(std::move(client));
}

std::shared_ptr<agent::session::EngineParts> turn_loop_parts(std::shared_ptr<agent::proxy::ProxyClient> client) {
  return std::make_shared<PartsWithTurnLoop>(std::move(client));
}

}  // namespace velmoran::service
