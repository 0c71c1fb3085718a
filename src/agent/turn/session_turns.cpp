/*
 * Lets the turn loop and the tool calls work on a session through the abstract interfaces they
 * expect. Methods that touch the log, the queues or the model choice take the session's state lock
 * for that one call, and none holds it across a co_await. Slow work such as image conversion, blob
 * storage and loading settings goes to the blocking executor. run_session wraps a session with a
 * run's dependencies and drives it to its end, while call_session wraps one for tool calls alone.
 */
#include "agent/turn/session_turns.hpp"

#include "agent/proxy/catalog.hpp"
#include "agent/turn/compaction.hpp"
#include "agent/turn/model_input.hpp"
#include "agent/turn/turn_loop.hpp"
#include "base/async.hpp"

namespace velmoran::agent::turn {

namespace asio = boost::asio;
using session::Session;

namespace {

// Shares ownership of the session, so the session lives at least as long as a run or call that
// still holds this adapter.
class SessionTurns final : public TurnSession {
 public:
  SessionTurns(std::shared_ptr<Session> session, TurnDeps deps)
      : session_(std::move(session)), deps_(std::move(deps)) {}

  // CallSession
  void emit_event(protocol::Event event) override { session_->emit_event(std::move(event)); }
  std::shared_ptr<tools::Tool> find_tool(std::string_view name) override { return session_->find_tool(name); }
  [[nodiscard]] bool is_host_tool(std::string_view name) const override {
    return std::ranges::find(session_->host_tool_names(), name) != session_->host_tool_names().end();
  }
  void change_host_calls(int delta) override {
    // A negative delta works through unsigned wraparound: -1 becomes 2^64 - 1, and 3 plus that is
    // 2. Calls must be added before they are taken away, as going below zero would leave a huge
    // count.
    session_->host_calls().modify([delta](std::uint64_t& calls) { calls += static_cast<std::uint64_t>(delta); });
  }
  asio::awaitable<void> exposed_tools(bool all) override {
    // Returns at once when the session has no servers.
    if (const auto& servers = session_->servers()) co_await servers->wait_for_servers(all, feature_enabled("codemode"));
  }
  asio::awaitable<Result<InlineImage>> convert_output_image(std::string bytes, std::string mime) override {
    auto& parts = *session_->agent().parts;
    // The lambda captures by reference, which holds because bytes, mime and parts live in this
    // coroutine's frame, and the frame stays suspended until the blocking call is done.
    co_return Result<InlineImage>(co_await async::run_blocking(
        session_->blocking_executor(), [&] { return parts.inline_image(std::move(bytes), std::move(mime)); }));
  }
  asio::awaitable<std::string> keep_blob(std::string mime, std::string bytes) override {
    auto& host = *session_->agent().host;
    co_return co_await async::run_blocking(session_->blocking_executor(), [&] { return host.keep_blob(mime, bytes); });
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds delay) override {
    // The callback gets its own copy of the signal, and firing it wakes the wait below. The delay
    // is measured by the agent's clock, so whoever supplies that clock decides when the sleep
    // ends.
    async::Signal due;
    auto timer = session_->agent().clock->call_after(delay, [due] { due.fire(); });
    co_await due.wait();
  }

  // TurnSession
  [[nodiscard]] std::string thread_id() const override { return session_->thread_id(); }
  [[nodiscard]] std::filesystem::path working_directory() const override { return session_->working_directory(); }
  [[nodiscard]] const prompt::ProjectContext& project() const override { return session_->project(); }
  [[nodiscard]] bool feature_enabled(std::string_view name) const override { return session_->feature_enabled(name); }

  void take_steering() override {
    auto state = session_->lock_state();
    session_->take_steering(state);
  }
  bool next_follow_up() override {
    auto state = session_->lock_state();
    return session_->next_follow_up(state);
  }
  void end_run() override {
    auto state = session_->lock_state();
    session_->end_run(state);
  }
  // With text the entry is an error carrying that text; without it the entry is a plain abort. It
  // has no content, and its model is an empty string when none was chosen.
  void append_stop_entry(std::optional<std::string> text) override {
    auto state = session_->lock_state();
    protocol::Assistant stop;
    stop.model = state->model.value_or("");
    stop.stop = text ? protocol::Stop::error : protocol::Stop::aborted;
    stop.error = std::move(text);
    session_->push_entry(state, std::move(stop));
  }
  void record_compaction(protocol::body::Compaction compaction) override {
    auto state = session_->lock_state();
    // The compaction must be in the log before the images are worked out, since it is what removes
    // older pictures from the context. Both steps share one lock, so no other entry can come
    // between them.
    session_->push_entry(state, std::move(compaction));
    session_->keep_cached_images(context_image_blobs(state->context));
  }
  void push_entry(protocol::Body body) override {
    auto state = session_->lock_state();
    session_->push_entry(state, std::move(body));
  }
  // Returns copies, so the caller can build a request without holding the lock. Entries before
  // context_start stay in the log but are left out here.
  std::vector<protocol::Entry> context_entries() override {
    auto state = session_->lock_state();
    const auto& log = state->context;
    return {log.begin() + static_cast<std::ptrdiff_t>(context_start(log)), log.end()};
  }
  ModelChoice model_choice() override {
    auto state = session_->lock_state();
    // Both values are read under one lock, so they belong to the same choice.
    return {state->model.value_or(""), state->effort};
  }

  asio::awaitable<proxy::Outcome<proxy::Model>> find_model(std::string model_id) override {
    // A lookup given in deps_ takes precedence over the proxy's catalog.
    if (deps_.find_model) co_return co_await deps_.find_model(std::move(model_id));
    co_return co_await proxy::find_model(deps_.client, std::move(model_id));
  }
  asio::awaitable<Result<CompactionSettings>> compaction_settings(std::string model_id) override {
    // Unlike find_model this has no fallback, so a run's TurnDeps must supply the function.
    co_return co_await async::run_blocking(session_->blocking_executor(),
                                           [&] { return deps_.compaction_settings(model_id); });
  }
  bool server_compaction_refused(std::string_view model_id) override {
    return session_->server_compaction_refused(model_id);
  }
  void refuse_server_compaction(std::string model_id) override {
    session_->refuse_server_compaction(std::move(model_id));
  }
  std::vector<tools::ToolDefinition> session_tools(bool with_codemode) override {
    return session_->session_tools(with_codemode);
  }
  std::vector<prompt::CodemodeServer> codemode_servers() override {
    std::vector<prompt::CodemodeServer> out;
    if (const auto& servers = session_->servers()) {
      for (auto& server : servers->codemode_servers()) {
        out.push_back({std::move(server.name), std::move(server.description)});
      }
    }
    return out;
  }
  asio::awaitable<std::optional<proxy::ImagePart>> image_data(std::string blob_id) override {
    auto image = co_await session_->image_data(std::move(blob_id));
    // A blob that cannot be had becomes nullopt, which leaves the decision to the caller.
    if (!image) co_return std::nullopt;
    co_return proxy::ImagePart{std::move(image->mime), std::move(image->base64)};
  }
  asio::awaitable<proxy::ModelReply> send_model_request(const proxy::ModelRequest& request,
                                                        const proxy::EventSink& sink, async::Signal cancel) override {
    co_return co_await proxy::send_model_request(*deps_.client, request, sink, cancel);
  }
  asio::awaitable<bool> compact_context(const proxy::Model& model, const CompactionSettings& settings,
                                        async::Signal cancel, std::optional<std::string> effort) override {
    // The turn:: prefix is needed, as the bare name would find this member function instead of the
    // free one. Passing *this lets the compaction read from and write to the session through this
    // same adapter.
    co_return co_await turn::compact_context(*this, model, settings, std::move(cancel), std::move(effort));
  }
  asio::any_io_executor blocking_executor() override { return session_->blocking_executor(); }

 private:
  std::shared_ptr<Session> session_;
  TurnDeps deps_;
};

}  // namespace

// The dependencies are left empty, so the result has no client to send a model request with. The
// return type exposes only the CallSession part.
std::shared_ptr<CallSession> call_session(std::shared_ptr<Session> session) {
  return std::make_shared<SessionTurns>(std::move(session), TurnDeps{});
}

// The arguments are taken by value, so they live in the coroutine's frame and the caller's own may
// go away while the run is suspended.
asio::awaitable<void> run_session(std::shared_ptr<Session> session, async::Signal cancel, TurnDeps deps) {
  co_await run_task(std::make_shared<SessionTurns>(std::move(session), std::move(deps)), std::move(cancel));
}

}  // namespace velmoran::agent::turn
