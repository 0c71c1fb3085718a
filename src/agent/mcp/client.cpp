/*
 * Runs the client side of an MCP session over a transport, from the handshake to listing and
 * calling tools. Parsed messages come in through a queue whose reader task hands them to
 * handle_message, which answers the server's own requests, notes progress, or gives a reply to the
 * request registered under its id. request() registers a Waiting in the client's table of pending
 * requests, starts the send on a task of its own, then sleeps until a reply, a failed send, a
 * cancel, a close or its deadline settles it. initialize_mcp_session has to succeed before
 * list_mcp_tools reports anything, because the listing looks at the handshake it keeps. Closing
 * the client fires its closed signal and then answers whatever is still pending with Closed.
 */
#include "agent/mcp/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <random>
#include <unordered_set>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace velmoran::agent::mcp {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// ---- the incoming channel ----

struct Incoming::State {
  explicit State(asio::any_io_executor ex) : wake(std::move(ex)) {}
  // Guards the queue, the count of senders and the receiving flag; the wake-up is sent after it is
  // released, so a woken receiver doesn't run straight into a held lock.
  std::mutex mutex;
  std::deque<json::value> queue;
  std::size_t senders = 0;
  // Turns false for good when the receiver is destroyed; from then on send() drops its messages
  // instead of queueing what nobody will read.
  bool receiving = true;
  async::Notify wake;
};

Incoming::Sender::Sender(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

// Goes through the constructor above so that a copy is counted too; a copy left uncounted would
// bring the count to 0 while another sender still lives.
Incoming::Sender::Sender(const Sender& other) : Sender(other.state_) {}

Incoming::Sender::~Sender() {
  // A sender that holds no state has nothing to take off the count.
  if (!state_) return;
  bool last;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  // Only the last sender has to wake the receiver, which may be asleep on an empty queue and would
  // otherwise never see that no more messages can come.
  if (last) state_->wake.notify();
}

void Incoming::Sender::send(json::value message) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiving) return;
    state_->queue.push_back(std::move(message));
  }
  state_->wake.notify();
}

Incoming::Receiver::~Receiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiving = false;
  state_->queue.clear();
}

// Gives the queued messages in order, then nullopt once the queue is empty and no sender is left.
// The queue is checked before the count, so messages outlive their sender: with two queued and the
// last sender gone, the next two calls give them and the third gives nullopt.
asio::awaitable<std::optional<json::value>> Incoming::Receiver::next() {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty()) {
        json::value v = std::move(state_->queue.front());
        state_->queue.pop_front();
        co_return std::optional<json::value>(std::move(v));
      }
      if (state_->senders == 0) co_return std::nullopt;
    }
    // The lock's block has ended by here, since a mutex must not stay held while the coroutine is
    // suspended. Each wake-up only leads to another look at the state, so one that finds nothing
    // new does no harm.
    co_await state_->wake.wait();
  }
}

std::pair<Incoming::Sender, Incoming::Receiver> Incoming::make(asio::any_io_executor executor) {
  // The sender is counted as it is built, so a receiver that starts at once finds a count of 1 and
  // not a channel that has already ended.
  auto state = std::make_shared<State>(std::move(executor));
  return {Sender(state), Receiver(state)};
}

// ---- one request's wait ----

// What a waiting request is woken by: its send's end, its answer, progress.
struct McpClient::Waiting {
  explicit Waiting(asio::any_io_executor ex) : wake(std::move(ex)) {}

  void answer(McpResult<json::value> outcome) {
    {
      std::lock_guard lock(mutex);
      // The first outcome stays: a reply and a close can both reach the same request, and the
      // later one must not replace what the waiting side may be about to read.
      if (reply) return;
      reply = std::move(outcome);
    }
    wake.notify();
  }
  void progressed() {
    {
      std::lock_guard lock(mutex);
      progress = true;
    }
    wake.notify();
  }
  void send_ended(McpResult<void> outcome) {
    {
      std::lock_guard lock(mutex);
      sent = std::move(outcome);
    }
    wake.notify();
  }

  // Guards the reply, the progress flag and the send's outcome, which are set by the reader and
  // the send's task and read by the waiting coroutine.
  std::mutex mutex;
  std::optional<McpResult<json::value>> reply;
  bool progress = false;  // one stored wake-up, however many came
  // Empty while the send is still under way; afterwards its success or its error.
  std::optional<McpResult<void>> sent;
  async::Notify wake;
};

// ---- the client ----

McpClient::McpClient(Runtime runtime, std::unique_ptr<McpTransport> transport, std::chrono::nanoseconds time_limit,
                     json::object root, std::function<void()> on_tools_changed)
    : runtime_(std::move(runtime)),
      root_(std::move(root)),
      time_limit_(time_limit),
      transport_(std::move(transport)),
      on_tools_changed_(std::move(on_tools_changed)) {}

McpClient::~McpClient() {
  // Whatever still waits (nothing should: requests hold the client) ends.
  for (auto& waiting : drain_pending()) waiting->answer(mcp_fail(McpError::Closed{}));
}

std::optional<HandshakeInfo> McpClient::handshake() const {
  std::lock_guard lock(handshake_mutex_);
  return handshake_;
}

void McpClient::keep_handshake(HandshakeInfo info) {
  std::lock_guard lock(handshake_mutex_);
  // Only the first handshake is kept, so what the server declared can't change under callers later
  // on.
  if (!handshake_) handshake_ = std::move(info);
}

void McpClient::insert_pending(std::uint64_t id, std::shared_ptr<Waiting> waiting) {
  std::lock_guard lock(pending_mutex_);
  pending_.insert_or_assign(id, std::move(waiting));
}

void McpClient::drop_pending_request(std::uint64_t id) {
  std::shared_ptr<Waiting> dropped;  // released after the lock
  std::lock_guard lock(pending_mutex_);
  if (auto it = pending_.find(id); it != pending_.end()) {
    dropped = std::move(it->second);
    pending_.erase(it);
  }
}

// Removes the entry as it hands it out, so that a reply settles its request once: a second reply
// with the same id finds nothing and is ignored.
std::shared_ptr<McpClient::Waiting> McpClient::take_pending(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  auto waiting = std::move(it->second);
  pending_.erase(it);
  return waiting;
}

// Leaves the entry in place, for progress: the request goes on waiting for its reply.
std::shared_ptr<McpClient::Waiting> McpClient::find_pending(std::uint64_t id) const {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  return it == pending_.end() ? nullptr : it->second;
}

// Empties the table under the lock and returns the entries, so that callers answer them with the
// lock released.
std::vector<std::shared_ptr<McpClient::Waiting>> McpClient::drain_pending() {
  std::vector<std::shared_ptr<Waiting>> out;
  std::lock_guard lock(pending_mutex_);
  out.reserve(pending_.size());
  for (auto& [id, waiting] : pending_) out.push_back(std::move(waiting));
  pending_.clear();
  return out;
}

namespace {

McpError rpc_error(const json::value& error) {
  // The code stays 0 when the server sends none, or one that isn't an integer or is past the range
  // of int64: 9223372036854775808 is one too large and gives 0.
  std::int64_t code = 0;
  std::string message = "The server reported an error";
  if (const auto* o = error.if_object()) {
    if (const auto* c = o->if_contains("code")) {
      if (c->is_int64()) {
        code = c->get_int64();
      } else if (c->is_uint64() && c->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        code = static_cast<std::int64_t>(c->get_uint64());
      }
    }
    if (const auto* m = o->if_contains("message"); m && m->is_string()) message = std::string(m->get_string());
  }
  return McpError{McpError::Rpc{code, std::move(message)}};
}

// A reply to a server's request goes out on a task of its own, so that the
// reader never waits for the transport; its outcome is dropped.
void reply_to_server(const std::shared_ptr<McpClient>& client, json::object reply) {
  // The lambda captures nothing and takes everything as parameters, which are kept in the
  // coroutine's frame: the lambda itself is gone when this function returns, while the task still
  // runs and holds the client.
  auto task = [](std::shared_ptr<McpClient> client, json::value reply) -> asio::awaitable<void> {
    (void)co_await client->transport().send(reply, nullptr);
  };
  asio::co_spawn(client->runtime().executor, task(client, json::value(std::move(reply))), asio::detached);
}

void answer_server_request(const std::shared_ptr<McpClient>& client, const json::value& id, std::string_view method) {
  json::object reply;
  reply["jsonrpc"] = "2.0";
  // The id goes back just as it came, a string as a string, since the server matches the reply by
  // it.
  reply["id"] = id;
  if (method == "ping") {
    reply["result"] = json::object();
  } else if (method == "roots/list") {
    reply["result"] = json::object{{"roots", json::array{client->root()}}};
  } else {
    reply["error"] = json::object{{"code", -32601}, {"message", "Method not found: " + std::string(method)}};
  }
  reply_to_server(client, std::move(reply));
}

void handle_notification(McpClient& client, std::string_view method, const json::object& message) {
  if (method == "notifications/tools/list_changed") {
    client.tools_changed();
  } else if (method == "notifications/progress") {
    const auto* params = message.if_contains("params");
    const auto* token = params && params->is_object() ? params->get_object().if_contains("progressToken") : nullptr;
    if (!token) return;
    // The token is the request's own id, put there by request(). A token that can't be read as an
    // id, or names a request no longer pending, is ignored.
    if (auto id = request_id_of(*token)) {
      if (auto waiting = client.find_pending(*id)) waiting->progressed();
    }
  }
}

// Holds the client only weakly while it waits, so this task doesn't keep an unused client alive.
// The end of the channel closes the client, which ends its requests; when the client is gone the
// task returns, and the receiver it owns goes with it.
asio::awaitable<void> reader_task(std::weak_ptr<McpClient> weak, Incoming::Receiver incoming) {
  for (;;) {
    auto message = co_await incoming.next();
    auto client = weak.lock();
    if (!message) {
      if (client) close_client(*client);
      co_return;
    }
    if (!client) co_return;
    handle_message(client, std::move(*message));
  }
}

std::string last_component(const std::filesystem::path& dir) {
  std::string name;
  // Keeps the last part that is a real name: "/home/a/" ends in an empty part and "/home/a/." in a
  // dot, and both give "a". A bare root gives an empty name.
  for (const auto& part : dir) {
    if (part.empty() || part == "." || part == ".." || part == dir.root_name() || part == dir.root_directory()) {
      continue;
    }
    name = part.string();
  }
  return text::lossy_utf8(name);
}

// Whether a wait may end by `now + limit`: false when that cannot be told
// apart from never.
bool deadline_fits(time::Clock::Instant now, std::chrono::nanoseconds limit) {
  // Compares with the time left up to the clock's last instant, because now + limit could itself
  // overflow. A limit of nanoseconds::max() thus counts as no limit once the clock is past zero.
  return limit <= time::Clock::Instant::max() - now;
}

// A poke of `waiting` after `limit`, or nothing when the limit is too far
// off to represent.
std::shared_ptr<void> wake_after(time::Clock& clock, std::chrono::nanoseconds limit,
                                 const std::shared_ptr<McpClient::Waiting>& waiting) {
  // The poke only wakes the wait; whoever waits compares the clock with the deadline on its own.
  // Callers keep the returned handle for as long as they wait.
  if (!deadline_fits(clock.now(), limit)) return nullptr;
  // Held weakly so that a timer far in the future doesn't keep a finished wait alive.
  std::weak_ptr<McpClient::Waiting> weak = waiting;
  return clock.call_after(std::chrono::duration_cast<time::Clock::Duration>(limit), [weak] {
    if (auto w = weak.lock()) w->wake.notify();
  });
}

// Fires a signal on the way out, however the way out comes.
struct FireOnExit {
  async::Signal signal;
  ~FireOnExit() { signal.fire(); }
};

// Starts the send without waiting for it and reports its end through `waiting`. The task owns a
// reference to the client, the message and the wait, so it may finish after the caller has stopped
// waiting. The client must already be owned by a shared_ptr, as shared_from_this requires.
void start_send(McpClient& client, json::value message, const std::shared_ptr<McpClient::Waiting>& waiting,
                async::Signal abandon) {
  auto task = [](std::shared_ptr<McpClient> client, json::value message, std::shared_ptr<McpClient::Waiting> waiting,
                 async::Signal abandon) -> asio::awaitable<void> {
    auto outcome = co_await client->transport().send(message, &abandon);
    // A send that finds the connection gone ends the client at once, so the
    // next call starts the server again instead of meeting the dead
    // connection before its reader has seen the end.
    if (!outcome && outcome.error().is<McpError::Closed>() && !abandon.fired()) close_client(*client);
    // Reported after the close above, so a request woken by its failed send finds the client
    // already closed. A send that was given up doesn't close the client, as the abandon check
    // there keeps its error from counting as a lost connection.
    waiting->send_ended(std::move(outcome));
  };
  asio::co_spawn(client.runtime().executor, task(client.shared_from_this(), std::move(message), waiting, abandon),
                 asio::detached);
}

// The transport's send of one message, awaited for at most `limit` (a
// Timeout carrying `limit` after that) unless `abandon` fires first.
asio::awaitable<McpResult<void>> send_within(McpClient& client, json::value message, std::chrono::nanoseconds limit,
                                             const async::Signal* abandon) {
  auto& clock = *client.runtime().clock;
  auto waiting = std::make_shared<McpClient::Waiting>(client.runtime().executor);
  // Fires on each return below, so a send that is still running when the limit or `abandon` ends
  // the wait is told to stop.
  FireOnExit give_up;
  start_send(client, std::move(message), waiting, give_up.signal);
  const bool bounded = deadline_fits(clock.now(), limit);
  const auto deadline = bounded ? clock.now() + limit : time::Clock::Instant::max();
  auto timer = wake_after(clock, limit, waiting);
  async::Signal::Hook hook;
  if (abandon) hook = abandon->on_fire([waiting] { waiting->wake.notify(); });
  for (;;) {
    {
      // A finished send is looked at first, so one that ended right at the deadline still gives
      // its own outcome and not a Timeout.
      std::lock_guard lock(waiting->mutex);
      if (waiting->sent) co_return std::move(*waiting->sent);
    }
    if (abandon && abandon->fired()) co_return mcp_fail(McpError::Closed{});
    if (bounded && clock.now() >= deadline) co_return mcp_fail(McpError::Timeout{limit});
    co_await waiting->wake.wait();
  }
}

json::object message_head(std::string_view method) {
  json::object m;
  m["jsonrpc"] = "2.0";
  m["method"] = method;
  return m;
}

// Small and fair: where the checks of a wait start each time it resumes.
std::size_t random_start(std::size_t n) {
  // One generator for each thread, so no lock is needed.
  thread_local std::minstd_rand rng(std::random_device{}());
  return static_cast<std::size_t>(rng() % n);
}

}  // namespace

// Reads an id as the server sent it back: 7 gives 7, a string goes through the decimal reader, and
// -1, null, true or a double such as 7.5 gives none, so no pending request can match it.
std::optional<std::uint64_t> request_id_of(const json::value& id) {
  if (id.is_uint64()) return id.get_uint64();
  if (id.is_int64()) {
    if (id.get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(id.get_int64());
  }
  if (!id.is_string()) return std::nullopt;
  return text::plus_decimal(id.get_string());
}

asio::awaitable<std::optional<json::value>> parse_message(const Runtime& runtime, std::string text) {
  // Below this a hop to the pool costs more than the parse.
  constexpr std::size_t kInline = 64 * 1024;
  // Takes `text` by reference and moves it out, so it may run only once. On the pool the reference
  // still holds, because this coroutine's frame, where `text` lives, stays suspended until the
  // parse is done.
  auto parse = [&text]() -> std::optional<json::value> {
    auto doc = velmoran::json::Document::parse(std::move(text));
    if (!doc) return std::nullopt;
    return velmoran::json::to_value(doc->root());
  };
  if (text.size() <= kInline) co_return parse();
  co_return co_await async::run_blocking(runtime.blocking, parse);
}

// True once the signal fires, false when the limit runs out first. It borrows a Waiting only for
// its wake-up; the signal is checked before the clock, so one that fired just as time ran out
// still counts.
asio::awaitable<bool> wait_signal_for(const Runtime& runtime, const async::Signal& signal,
                                      std::chrono::nanoseconds limit) {
  if (signal.fired()) co_return true;
  auto& clock = *runtime.clock;
  auto waiting = std::make_shared<McpClient::Waiting>(runtime.executor);
  const bool bounded = deadline_fits(clock.now(), limit);
  const auto deadline = bounded ? clock.now() + limit : time::Clock::Instant::max();
  auto timer = wake_after(clock, limit, waiting);
  async::Signal::Hook hook = signal.on_fire([waiting] { waiting->wake.notify(); });
  for (;;) {
    if (signal.fired()) co_return true;
    if (bounded && clock.now() >= deadline) co_return false;
    co_await waiting->wake.wait();
  }
}

json::object root_entry(const std::filesystem::path& dir) {
  json::object root;
  if (dir.is_absolute()) {
    std::string uri = "file://";
    for (const auto& part : dir.relative_path()) {
      uri += '/';
      uri += boost::urls::encode(part.string(), boost::urls::pchars);
    }
    if (dir.relative_path().empty()) uri += '/';
    root["uri"] = uri;
  } else {
    root["uri"] = "file://" + dir.string();
  }
  std::string name = last_component(dir);
  if (name.empty()) {
    // The name is there even when no part of the path can serve as one, as for "/", and is null
    // then.
    root["name"] = nullptr;
  } else {
    root["name"] = name;
  }
  return root;
}

std::shared_ptr<McpClient> new_client(Runtime runtime, std::unique_ptr<McpTransport> transport,
                                      Incoming::Receiver incoming, std::chrono::nanoseconds time_limit,
                                      const std::filesystem::path& working_directory,
                                      std::function<void()> on_tools_changed) {
  // Copied first, since the runtime is moved into the client on the next line and the reader still
  // needs the executor.
  auto executor = runtime.executor;
  auto client = std::make_shared<McpClient>(std::move(runtime), std::move(transport), time_limit,
                                            root_entry(working_directory), std::move(on_tools_changed));
  asio::co_spawn(executor, reader_task(client, std::move(incoming)), asio::detached);
  return client;
}

// Sorts one message by its shape: a method with an id is a request from the server, a method
// without one is a notification, and an id alone is a reply to a request of ours. Anything that
// fits none of these, or isn't an object, is dropped.
void handle_message(const std::shared_ptr<McpClient>& client, json::value message) {
  auto* o = message.if_object();
  if (!o) return;
  const json::value* id = o->if_contains("id");
  // A null id counts as none, so a method that comes with one is taken for a notification and gets
  // no reply.
  if (id && id->is_null()) id = nullptr;
  if (const auto* method = o->if_contains("method"); method && method->is_string()) {
    if (id) {
      answer_server_request(client, *id, method->get_string());
    } else {
      handle_notification(*client, method->get_string(), *o);
    }
    return;
  }
  if (!id) return;
  auto request_id = request_id_of(*id);
  if (!request_id) return;
  auto waiting = client->take_pending(*request_id);
  if (!waiting) return;
  // An error wins over a result when both are there. A reply with neither still settles the
  // request, with null, so that it doesn't wait until its limit.
  if (const auto* error = o->if_contains("error")) {
    waiting->answer(std::unexpected(rpc_error(*error)));
  } else if (auto* result = o->if_contains("result")) {
    waiting->answer(std::move(*result));
  } else {
    waiting->answer(json::value(nullptr));
  }
}

bool is_closed(const McpClient& client) { return client.closed().fired(); }

std::optional<std::string> stderr_tail(const McpClient& client) { return client.transport().stderr_tail(); }

std::optional<std::string> client_instructions(const McpClient& client) {
  auto handshake = client.handshake();
  return handshake ? handshake->instructions : std::nullopt;
}

void close_client(McpClient& client) {
  // Fired before the table is emptied: a request that registers itself just after the drain isn't
  // answered there, but finds the signal fired in its first round of checks.
  client.closed().fire();
  for (auto& waiting : client.drain_pending()) waiting->answer(mcp_fail(McpError::Closed{}));
}

// Takes its own reference so that the client outlives the transport's closing, and ends the
// waiting requests first so they needn't wait for that.
asio::awaitable<void> shutdown_client(std::shared_ptr<McpClient> client) {
  close_client(*client);
  co_await client->transport().close();
}

asio::awaitable<McpResult<void>> send_notification(McpClient& client, std::string method,
                                                   std::optional<json::value> params, const async::Signal* abandon) {
  json::object message = message_head(method);
  if (params) message["params"] = std::move(*params);
  co_return co_await send_within(client, json::value(std::move(message)), client.time_limit(), abandon);
}

// Sends one request and waits for its reply, at most `limit` since the start or since the last
// progress seen. The error is Closed, Aborted, Timeout, the server's own or the send's; after
// Aborted or Timeout the server is told before this returns.
asio::awaitable<McpResult<json::value>> request(McpClient& client, std::string method,
                                                std::optional<json::value> params, std::chrono::nanoseconds limit,
                                                const async::Signal& cancel, const async::Signal* abandon) {
  // These two end the call before an id is taken or anything is sent, so the server has nothing to
  // be told about.
  if (is_closed(client)) co_return mcp_fail(McpError::Closed{});
  if (cancel.fired()) co_return mcp_fail(McpError::Aborted{});
  const std::uint64_t id = client.take_id();
  if (method == "tools/call" && params && params->is_object()) {
    // The request's own id serves as its token: progress that names 7 finds the pending request 7.
    // This replaces a `_meta` the caller may have put in the params.
    params->get_object()["_meta"] = json::object{{"progressToken", id}};
  }
  json::object message;
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  if (params) message["params"] = std::move(*params);

  auto& clock = *client.runtime().clock;
  auto waiting = std::make_shared<McpClient::Waiting>(client.runtime().executor);
  // Registered before the send starts, since the reply can arrive before the send is reported as
  // ended, and would be dropped if its id weren't known yet.
  client.insert_pending(id, waiting);
  // Takes the id out of the table on every way out, errors included. After a reply the entry is
  // already gone and this does nothing. It stands outside the block below, so a reply that comes
  // while the cancel notice goes out is taken in and never read.
  struct Unregister {
    McpClient& client;
    std::uint64_t id;
    ~Unregister() { client.drop_pending_request(id); }
  } unregister{client, id};
  auto poke = [waiting] { waiting->wake.notify(); };
  async::Signal::Hook on_close = client.closed().on_fire(poke);
  async::Signal::Hook on_cancel = cancel.on_fire(poke);
  async::Signal::Hook on_abandon;
  if (abandon) on_abandon = abandon->on_fire(poke);

  std::optional<McpError> outcome;  // Aborted or Timeout, told to the server below
  {
    FireOnExit give_up;  // an unfinished send is abandoned once the wait ends
    start_send(client, json::value(std::move(message)), waiting, give_up.signal);
    const bool bounded = deadline_fits(clock.now(), limit);
    auto deadline = bounded ? clock.now() + limit : time::Clock::Instant::max();
    auto timer = wake_after(clock, limit, waiting);
    bool send_done = false;
    while (!outcome) {
      std::optional<McpResult<json::value>> finished;
      // The six checks run in a ring from a random start: 4 gives 4, 5, 0, 1, 2, 3. The first one
      // that settles the wait stops the round, so when a reply and a cancel are both there,
      // neither wins each time.
      const std::size_t start = random_start(6);
      for (std::size_t k = 0; k < 6 && !finished && !outcome; ++k) {
        switch ((start + k) % 6) {
          case 0: {
            if (send_done) break;
            std::lock_guard lock(waiting->mutex);
            if (!waiting->sent) break;
            // Only a failed send ends the wait; after a good one the reply is still to come.
            // Either way `send_done` keeps this outcome from being looked at again.
            if (!*waiting->sent) finished.emplace(std::unexpected(std::move(waiting->sent->error())));
            send_done = true;
            break;
          }
          case 1: {
            std::lock_guard lock(waiting->mutex);
            // Taken even when the send hasn't been reported as ended, since a reply shows that the
            // server has the request.
            if (waiting->reply) finished = std::move(waiting->reply);
            break;
          }
          case 2: {
            bool progressed;
            {
              std::lock_guard lock(waiting->mutex);
              // Read and cleared in one step under the lock, so progress that comes right after
              // sets the flag anew and isn't lost.
              progressed = std::exchange(waiting->progress, false);
            }
            if (progressed && bounded) {
              // The full limit starts again from now: with a limit of 60 s, progress seen at 50 s
              // moves the deadline to 110 s. The timer has to be replaced along with it, or
              // nothing would wake the wait at the new deadline.
              deadline = clock.now() + limit;
              timer = wake_after(clock, limit, waiting);
            }
            break;
          }
          case 3:
            if (client.closed().fired() || (abandon && abandon->fired())) finished.emplace(mcp_fail(McpError::Closed{}));
            break;
          case 4:
            if (cancel.fired()) outcome = McpError{McpError::Aborted{}};
            break;
          case 5:
            if (bounded && clock.now() >= deadline) outcome = McpError{McpError::Timeout{limit}};
            break;
        }
      }
      // Leaves with no word to the server: the request was answered, its send failed or the
      // connection is closed.
      if (finished) co_return std::move(*finished);
      // Reached only when a whole round has settled nothing, so whatever was true before the first
      // sleep has already been seen.
      if (!outcome) co_await waiting->wake.wait();
    }
  }
  // MCP doesn't let a client cancel its initialize request, so that one just ends.
  if (method != "initialize") {
    const std::string reason = outcome->is<McpError::Aborted>() ? "Aborted" : "Request timed out";
    json::object notice = message_head("notifications/cancelled");
    // The caller gets its error only after this send ends, so its time is kept short: the smaller
    // of 2 s and the client's limit, which is 2 s for a limit of 60 s and 500 ms for one of 500
    // ms. Its own outcome changes nothing.
    notice["params"] = json::object{{"requestId", id}, {"reason", reason}};
    (void)co_await send_within(client, json::value(std::move(notice)), std::min<std::chrono::nanoseconds>(2s, client.time_limit()),
                               nullptr);
  }
  co_return std::unexpected(std::move(*outcome));
}

// ---- initialize ----

namespace {

constexpr std::string_view kAcceptedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// Never fired: the handshake and listings do not give up on their own.
const async::Signal& never() {
  static const async::Signal signal;
  return signal;
}

// Gives null for anything that isn't an object as well as for a missing key, so lookups can follow
// one another without a check of each type.
const json::value* member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// Blank text counts as none, which lets callers fall back to another field.
std::optional<std::string> trimmed_text(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = text::trim(std::string_view(v->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// Makes the handshake in the order the protocol needs: ask, check the version, tell the transport,
// then confirm. What the server declared is kept only at the end, so a handshake that failed
// anywhere leaves none, and list_mcp_tools then gives an empty list.
asio::awaitable<McpResult<void>> initialize_mcp_session(McpClient& client, const async::Signal* abandon) {
  json::object client_info;
  client_info["name"] = "velmoran";
  client_info["version"] = kVersion;
  json::object params;
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = json::object{{"roots", json::object()}};
  params["clientInfo"] = std::move(client_info);
  auto result = co_await request(client, "initialize", json::value(std::move(params)), client.time_limit(), never(),
                                 abandon);
  if (!result) co_return std::unexpected(std::move(result.error()));

  // Stays empty when the server names no version or one that isn't text, and is then refused like
  // an unknown one.
  std::string version;
  if (const auto* v = member(*result, "protocolVersion"); v && v->is_string()) version = v->get_string();
  if (std::ranges::find(kAcceptedVersions, version) == std::end(kAcceptedVersions)) {
    co_return mcp_other("The server speaks MCP version \"" + version + "\", which this app doesn't");
  }
  // Set before the confirmation goes out, so the transport knows the agreed version from that
  // message on.
  client.transport().set_protocol_version(version);
  auto sent = co_await send_notification(client, "notifications/initialized", std::nullopt, abandon);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  HandshakeInfo info;
  info.instructions = trimmed_text(member(*result, "instructions"));
  // The key alone tells that the server has tools, so an empty object under it is enough.
  if (const auto* caps = member(*result, "capabilities")) info.tools = member(*caps, "tools") != nullptr;
  client.keep_handshake(std::move(info));
  co_return McpResult<void>{};
}

// ---- tools ----

namespace {

constexpr std::size_t kMostPages = 1000;
constexpr std::string_view kNotAList = "The server's list of tools isn't one";
constexpr std::string_view kEndless = "The server's list of tools doesn't end";

}  // namespace

// Reads one entry of the list, or gives none when it lacks a text name or an object as its input
// schema. The description falls back to the title and then to the title in the annotations, and
// may stay empty.
std::optional<ServerTool> read_server_tool(const json::value& entry) {
  const auto* name = member(entry, "name");
  if (!name || !name->is_string()) return std::nullopt;
  const auto* schema = member(entry, "inputSchema");
  if (!schema || !schema->is_object()) return std::nullopt;
  ServerTool tool{std::string(name->get_string()), std::nullopt, schema->get_object()};
  // Fills in what a bare schema leaves out, so {} becomes an object type with no properties; keys
  // the server did send stay as they are.
  if (!tool.input_schema.contains("type")) tool.input_schema["type"] = "object";
  if (!tool.input_schema.contains("properties")) tool.input_schema["properties"] = json::object();
  tool.description = trimmed_text(member(entry, "description"));
  if (!tool.description) tool.description = trimmed_text(member(entry, "title"));
  if (!tool.description) {
    if (const auto* annotations = member(entry, "annotations")) tool.description = trimmed_text(member(*annotations, "title"));
  }
  return tool;
}

// Collects the pages one after another, each asked for with the cursor the last one gave. An error
// on a later page drops the tools read so far, so callers get the whole list or none of it.
asio::awaitable<McpResult<std::vector<ServerTool>>> list_mcp_tools(McpClient& client, const async::Signal* abandon) {
  auto handshake = client.handshake();
  std::vector<ServerTool> tools;
  // A server that declared no tools isn't asked at all, and its list is empty rather than an
  // error.
  if (!handshake || !handshake->tools) co_return tools;
  std::optional<std::string> cursor;
  std::unordered_set<std::string> seen;
  for (std::size_t requests = 1;; ++requests) {
    std::optional<json::value> params;
    if (cursor) params = json::object{{"cursor", *cursor}};
    auto page = co_await request(client, "tools/list", std::move(params), client.time_limit(), never(), abandon);
    if (!page) co_return std::unexpected(std::move(page.error()));
    const auto* list = member(*page, "tools");
    if (!list || !list->is_array()) co_return mcp_other(std::string(kNotAList));
    for (const auto& entry : list->get_array()) {
      auto tool = read_server_tool(entry);
      // One entry that can't be read fails the whole listing, instead of leaving a tool out
      // unnoticed.
      if (!tool) co_return mcp_other(std::string(kNotAList));
      tools.push_back(std::move(*tool));
    }
    const auto* next = member(*page, "nextCursor");
    if (!next || !next->is_string() || next->get_string().empty()) co_return tools;
    cursor = std::string(next->get_string());
    // Stops a server that goes in circles: if page 1 and page 2 both give the cursor "a", the
    // second insert fails. New cursors each time end at page 1000, which is accepted only when it
    // names no further page.
    if (!seen.insert(*cursor).second || requests == kMostPages) co_return mcp_other(std::string(kEndless));
  }
}

asio::awaitable<McpResult<json::object>> request_tool_call(McpClient& client, std::string name, json::value arguments,
                                                           std::chrono::nanoseconds limit, const async::Signal& cancel) {
  json::object params;
  params["name"] = std::move(name);
  // The call needs an object here, so null or any other kind of value is sent as {}.
  params["arguments"] = arguments.is_object() ? std::move(arguments) : json::object();
  auto answer = co_await request(client, "tools/call", json::value(std::move(params)), limit, cancel);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto* result = answer->if_object();
  const auto* content = result ? result->if_contains("content") : nullptr;
  if (!result || (content && !content->is_array())) co_return mcp_other("The server's answer isn't a tool's result");
  // A result without content gets an empty array, so callers can count on finding one; content of
  // another type was refused above.
  if (!content) (*result)["content"] = json::array();
  co_return std::move(*result);
}

}  // namespace velmoran::agent::mcp
