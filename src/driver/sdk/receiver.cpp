#include "driver/sdk/receiver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>
#include <exception>
#include <vector>

#include "base/async.hpp"
#include "base/ids.hpp"
#include "base/json_tree.hpp"
#include "base/text.hpp"

namespace quv::sdk {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using velmoran::async::Wakeup;

namespace {

constexpr auto kIdleLimit = std::chrono::seconds(300);
constexpr std::size_t kMaxCancelIdLength = 256;

// A request's cancel signal: false until cancelled, or until its sending
// side (the ledger's) is gone. Set at most once; setting it wakes the
// request that watches it.
struct CancelState {
  std::mutex mutex;
  bool cancelled = false;
  Wakeup::Link watcher;

  void set() {
    std::lock_guard lock(mutex);
    cancelled = true;
    watcher.poke();
  }
  [[nodiscard]] bool is_set() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
  void watch(Wakeup::Link link) {
    std::lock_guard lock(mutex);
    watcher = std::move(link);
  }
};

// The ledger's side: dropping it counts as a cancel.
class CancelSender {
 public:
  explicit CancelSender(bool cancelled) : state_(std::make_shared<CancelState>()) { state_->cancelled = cancelled; }
  CancelSender(CancelSender&&) = default;
  CancelSender& operator=(CancelSender&&) = default;
  ~CancelSender() {
    if (state_) state_->set();
  }
  void set() const { state_->set(); }
  [[nodiscard]] std::shared_ptr<CancelState> receiver() const { return state_; }

 private:
  std::shared_ptr<CancelState> state_;
};

}  // namespace

// An asynchronous lock served in arrival order; a waiter learns that it
// holds the lock through its wake-up and may leave the queue at any time.
class DispatchLock {
 public:
  struct Ticket {
    Wakeup::Link link;
    bool granted = false;
  };

  std::shared_ptr<Ticket> enqueue(Wakeup::Link link) {
    auto ticket = std::make_shared<Ticket>(Ticket{std::move(link)});
    std::lock_guard lock(mutex_);
    if (!held_) {
      held_ = true;
      ticket->granted = true;
    } else {
      queue_.push_back(ticket);
    }
    return ticket;
  }
  bool granted(const Ticket& ticket) {
    std::lock_guard lock(mutex_);
    return ticket.granted;
  }
  // Leaves the queue; a lock handed over meanwhile goes on.
  void withdraw(const std::shared_ptr<Ticket>& ticket) {
    std::lock_guard lock(mutex_);
    if (ticket->granted) {
      unlock_locked();
      return;
    }
    std::erase(queue_, ticket);
  }
  void unlock() {
    std::lock_guard lock(mutex_);
    unlock_locked();
  }

 private:
  void unlock_locked() {
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    auto next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;
    next->link.poke();
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Ticket>> queue_;
};

class RemoteConnection {
 public:
  RemoteConnection(std::shared_ptr<DriverAdapter> adapter)
      : generation(velmoran::ids::uuid_v4()), adapter(std::move(adapter)) {}
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;
  ~RemoteConnection() { close_remote_connection(*this); }

  const std::string generation;
  const std::shared_ptr<DriverAdapter> adapter;
  std::mutex mutex;
  bool closed = false;
  // Every identity the connection has seen, with its cancel signal.
  std::unordered_map<std::string, CancelSender> ledger;
  DispatchLock dispatch;
};

void close_remote_connection(RemoteConnection& connection) {
  {
    std::lock_guard lock(connection.mutex);
    if (connection.closed) return;
    connection.closed = true;
    for (auto& [id, signal] : connection.ledger) signal.set();
  }
  connection.adapter->interrupt();
  connection.adapter->finish_session_recording();
}

std::size_t seen_identities(RemoteConnection& connection) {
  std::lock_guard lock(connection.mutex);
  return connection.ledger.size();
}

bool is_closed(RemoteConnection& connection) {
  std::lock_guard lock(connection.mutex);
  return connection.closed;
}

// ---- the registry ----

struct RegistryAccess {
  static std::mutex& mutex(EnvelopeConnectionRegistry& r) { return r.mutex_; }
  static auto& table(EnvelopeConnectionRegistry& r) { return r.table_; }
  static const ReceiverClocks& clocks(EnvelopeConnectionRegistry& r) { return r.clocks_; }
  static const ConnectionFactory& factory(EnvelopeConnectionRegistry& r) { return r.factory_; }
};

EnvelopeConnectionRegistry::EnvelopeConnectionRegistry(ConnectionFactory factory, ReceiverClocks clocks)
    : factory_(std::move(factory)), clocks_(std::move(clocks)) {}

EnvelopeConnectionRegistry::~EnvelopeConnectionRegistry() { close_all_connections(*this); }

bool EnvelopeConnectionRegistry::try_take_permit() {
  std::size_t free = permits_.load();
  while (free > 0) {
    if (permits_.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

void EnvelopeConnectionRegistry::return_permit() { permits_.fetch_add(1); }

std::size_t EnvelopeConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

ConnectionLease::ConnectionLease(std::string id, std::shared_ptr<EnvelopeConnectionRegistry> registry,
                                 std::shared_ptr<RemoteConnection> connection)
    : id_(std::move(id)), registry_(std::move(registry)), connection_(std::move(connection)) {}

ConnectionLease::~ConnectionLease() {
  if (registry_) release_connection(*registry_, id_);  // else moved from
}

void release_connection(EnvelopeConnectionRegistry& registry, const std::string& id) {
  std::lock_guard lock(RegistryAccess::mutex(registry));
  auto& table = RegistryAccess::table(registry);
  if (auto it = table.find(id); it != table.end()) {
    --it->second.in_flight;
    it->second.last_used = RegistryAccess::clocks(registry).monotonic->now();
  }
}

std::expected<ConnectionLease, EnvelopeHttpRefusal> acquire_connection(
    const std::shared_ptr<EnvelopeConnectionRegistry>& registry, const std::string& id, const std::string& generation) {
  std::lock_guard lock(RegistryAccess::mutex(*registry));
  auto& table = RegistryAccess::table(*registry);
  auto it = table.find(id);
  if (it == table.end()) return std::unexpected(route_error::connection_not_found);
  if (it->second.connection->generation != generation) return std::unexpected(route_error::stale_connection);
  ++it->second.in_flight;
  it->second.last_used = RegistryAccess::clocks(*registry).monotonic->now();
  return ConnectionLease(id, registry, it->second.connection);
}

void prune_idle_connections(EnvelopeConnectionRegistry& registry) {
  std::lock_guard lock(RegistryAccess::mutex(registry));
  const auto now = RegistryAccess::clocks(registry).monotonic->now();
  std::erase_if(RegistryAccess::table(registry), [&](const auto& item) {
    const ConnectionEntry& entry = item.second;
    if (entry.in_flight != 0 || now < entry.last_used || now - entry.last_used < kIdleLimit) return false;
    close_remote_connection(*entry.connection);
    return true;
  });
}

void close_all_connections(EnvelopeConnectionRegistry& registry) {
  std::lock_guard lock(RegistryAccess::mutex(registry));
  for (auto& [id, entry] : RegistryAccess::table(registry)) close_remote_connection(*entry.connection);
}

std::shared_ptr<EnvelopeConnectionRegistry> make_envelope_registry(QuvDriver driver, policy::PermissionMode mode,
                                                                   ReceiverClocks clocks) {
  auto factory = [driver = std::move(driver), mode] { return open_remote_connection(driver, mode); };
  return std::make_shared<EnvelopeConnectionRegistry>(std::move(factory), std::move(clocks));
}

velmoran::Result<OpenedDriver> open_remote_connection(const QuvDriver& driver, policy::PermissionMode mode) {
  std::string label = "http-" + velmoran::ids::uuid_v4();
  TrustedSessionOptions options{label, mode, 3600, 300, std::nullopt, std::nullopt};
  auto session = driver.bind_trusted_session(options);
  if (!session) return velmoran::fail(session.error().display());
  return OpenedDriver{make_driver_adapter(driver, std::move(*session), label), std::move(label)};
}

// ---- cancel ----

namespace {

bool valid_identity(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIdLength) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

velmoran::Result<void> cancel_remote_request(RemoteConnection& connection, std::string_view generation,
                                             std::string_view request_id) {
  if (generation != connection.generation) return velmoran::fail("stale Driver connection");
  if (!valid_identity(request_id)) return velmoran::fail("invalid request identity");
  std::lock_guard lock(connection.mutex);
  if (connection.closed) return {};
  if (auto it = connection.ledger.find(std::string(request_id)); it != connection.ledger.end()) {
    it->second.set();
    return {};
  }
  if (connection.ledger.size() >= kMaxRequestIdentities) {
    return velmoran::fail("Driver connection request ledger is full");
  }
  connection.ledger.emplace(std::string(request_id), CancelSender(true));
  return {};
}

// ---- the receiver ----

namespace {

// An operation running apart from the request that started it, so the
// request can stop waiting for it; its outcome goes to the wake-up.
struct RunningOperation {
  std::mutex mutex;
  std::optional<SdkResult<value>> outcome;
  Wakeup::Link link;

  void finish(SdkResult<value> r) {
    std::lock_guard lock(mutex);
    outcome = std::move(r);
    link.poke();
  }
  std::optional<SdkResult<value>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(outcome, std::nullopt);
  }
};

asio::awaitable<void> run_operation(std::shared_ptr<DriverAdapter> adapter, std::shared_ptr<RunningOperation> running,
                                    std::string operation, std::string name, value arguments) {
  SdkResult<value> r = sdk_fail(SdkError::Protocol{"unknown operation"});
  if (operation == "metadata") {
    r = co_await adapter->metadata();
  } else if (operation == "list") {
    r = co_await adapter->list();
  } else {
    r = co_await adapter->call(std::move(name), std::move(arguments));
  }
  running->finish(std::move(r));
}

// A deadline timer on the monotonic clock that wakes the request.
struct DeadlineTimer {
  std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<void> handle;

  DeadlineTimer(velmoran::time::Clock& clock, std::chrono::milliseconds delay, Wakeup::Link link) {
    handle = clock.call_after(delay, [fired = fired, link = std::move(link)] {
      fired->store(true);
      link.poke();
    });
  }
};

// The request's place in the dispatch queue until it holds the lock.
struct QueuedForDispatch {
  DispatchLock& lock;
  std::shared_ptr<DispatchLock::Ticket> ticket;
  ~QueuedForDispatch() {
    if (ticket) lock.withdraw(ticket);
  }
};

// The dispatch lock while held; armed while the operation runs, it closes
// the connection when the request is dropped before the outcome is known.
struct DispatchGuard {
  RemoteConnection& connection;
  bool armed = false;
  ~DispatchGuard() {
    if (armed) close_remote_connection(connection);
    connection.dispatch.unlock();
  }
};

DriverReplyEnvelope ok_reply(std::string request_id, value result) {
  DriverReplyEnvelope reply;
  reply.request_id = std::move(request_id);
  reply.ok = true;
  reply.result = std::move(result);
  reply.completion_known = true;
  return reply;
}

DriverReplyEnvelope refusal_reply(std::string request_id, std::string code, std::string error, bool completion_known) {
  DriverReplyEnvelope reply;
  reply.request_id = std::move(request_id);
  reply.ok = false;
  reply.error = std::move(error);
  reply.error_code = std::move(code);
  reply.completion_known = completion_known;
  return reply;
}

// Steps that refuse without recording: the refusal, or none.
const Refusal* validation_refusal(const DriverRequestEnvelope& e, Uint128 now) {
  if (e.envelope_version != kEnvelopeVersion) return &refusal::unsupported_version;
  if (!valid_identity(e.request_id)) return &refusal::invalid_identity;
  const Uint128 deadline = e.deadline_unix_ms.ms;
  if (deadline <= now) return &refusal::deadline_elapsed;
  if (deadline - now > kDeadlineHorizonMs) return &refusal::deadline_too_far;
  velmoran::json::Writer w(128);
  velmoran::json::write(w, e);
  if (w.str().size() > kMaxEnvelopeBytes) return &refusal::too_large;
  if (e.operation == "list" || e.operation == "metadata") {
    if (e.name || e.arguments) return &refusal::unsupported_operation;
    return nullptr;
  }
  if (e.operation != "call") return &refusal::unsupported_operation;
  if (!e.name || !is_remote_callable_tool(*e.name)) return &refusal::not_remote_callable;
  if (!e.arguments) return nullptr;
  const object* args = e.arguments->if_object();
  if (!args) return &refusal::arguments_not_object;
  for (const auto& m : *args) {
    if (m.key().starts_with('_')) return &refusal::private_fields;
  }
  for (std::string_view path : {"screenshot_out_file", "image_path", "file_path"}) {
    if (const value* given = args->if_contains(path); given && !given->is_null()) return &refusal::local_paths;
  }
  return nullptr;
}

Uint128 wall_now(const ReceiverClocks& clocks) { return static_cast<Uint128>(std::max<std::int64_t>(clocks.wall(), 0)); }

asio::awaitable<DriverReplyEnvelope> receive(const ReceiverClocks& clocks, RemoteConnection& c,
                                             const std::string& generation, DriverRequestEnvelope e) {
  const std::string& op = e.operation;
  if (generation != c.generation) co_return refused_reply(e.request_id, refusal::stale_connection, op);
  if (const Refusal* refused = validation_refusal(e, wall_now(clocks))) {
    co_return refused_reply(e.request_id, *refused, op);
  }

  std::shared_ptr<CancelState> cancel;
  {
    std::lock_guard lock(c.mutex);
    if (c.closed) co_return refused_reply(e.request_id, refusal::connection_closed, op);
    if (c.ledger.contains(e.request_id)) co_return refused_reply(e.request_id, refusal::duplicate_request, op);
    if (c.ledger.size() >= kMaxRequestIdentities) co_return refused_reply(e.request_id, refusal::connection_full, op);
    cancel = c.ledger.emplace(e.request_id, CancelSender(false)).first->second.receiver();
  }

  const asio::any_io_executor wake_executor = co_await asio::this_coro::executor;
  Wakeup wake(wake_executor);
  cancel->watch(wake.link());
  const Uint128 now = wall_now(clocks);
  const auto left = e.deadline_unix_ms.ms > now ? static_cast<std::int64_t>(e.deadline_unix_ms.ms - now) : 0;
  DeadlineTimer timer(*clocks.monotonic, std::chrono::milliseconds(left), wake.link());

  {
    QueuedForDispatch queued{c.dispatch, c.dispatch.enqueue(wake.link())};
    for (;;) {
      if (cancel->is_set()) co_return refused_reply(e.request_id, refusal::cancelled_before_dispatch, op);
      if (timer.fired->load()) co_return refused_reply(e.request_id, refusal::deadline_before_dispatch, op);
      if (c.dispatch.granted(*queued.ticket)) break;
      co_await wake.wait();
    }
    queued.ticket.reset();
  }
  DispatchGuard held{c};
  bool closed = false;
  {
    std::lock_guard lock(c.mutex);
    closed = c.closed;
  }
  if (cancel->is_set() || closed) co_return refused_reply(e.request_id, refusal::cancelled_before_dispatch, op);
  if (wall_now(clocks) >= e.deadline_unix_ms.ms) {
    co_return refused_reply(e.request_id, refusal::deadline_before_dispatch, op);
  }

  held.armed = true;
  auto running = std::make_shared<RunningOperation>();
  running->link = wake.link();
  value arguments = e.arguments ? *e.arguments : value(object{});
  auto task = run_operation(c.adapter, running, op, e.name.value_or(""), std::move(arguments));
  auto failed = [running](std::exception_ptr failure) {
    if (failure) running->finish(sdk_fail(SdkError::Protocol{"driver operation failed"}));
  };
  asio::co_spawn(wake_executor, std::move(task), std::move(failed));
  std::optional<SdkResult<value>> outcome;
  for (;;) {
    if (cancel->is_set() || timer.fired->load()) break;
    if ((outcome = running->take())) break;
    co_await wake.wait();
  }
  held.armed = false;
  if (!outcome) {
    close_remote_connection(c);
    co_return refused_reply(e.request_id, refusal::interrupted_after_dispatch, op);
  }
  if (*outcome) co_return ok_reply(e.request_id, std::move(**outcome));
  const SdkError& failure = outcome->error();
  if (const auto* tool = failure.as<SdkError::Tool>()) {
    co_return refusal_reply(e.request_id, tool->error_code, failure.display(), true);
  }
  if (failure.as<SdkError::ActionInterrupted>()) {
    close_remote_connection(c);
    co_return refusal_reply(e.request_id, "action_interrupted", failure.display(), false);
  }
  if (op == "call") close_remote_connection(c);
  co_return refusal_reply(e.request_id, "driver_error", failure.display(), op != "call");
}

// The reply within the carrier's 16 MiB, else `response_too_large` with
// the connection closed.
void bound_reply_size(RemoteConnection& c, DriverReplyEnvelope& reply) {
  std::optional<value> result = std::exchange(reply.result, std::nullopt);
  std::size_t size = velmoran::json::write(reply).size();
  std::size_t left = kMaxReplyBytes;
  bool fits = size <= left;
  if (fits) left -= size;
  if (fits && result) fits = left >= 10 && (left -= 10, velmoran::json::take_byte_budget(*result, left));
  if (fits) {
    reply.result = std::move(result);
    return;
  }
  close_remote_connection(c);
  reply = refusal_reply(std::move(reply.request_id), std::string(refusal::response_too_large.code),
                       std::string(refusal::response_too_large.message), false);
}

value reply_value(DriverReplyEnvelope reply) {
  object o;
  o["envelope_version"] = kEnvelopeVersion;
  o["request_id"] = std::move(reply.request_id);
  o["ok"] = reply.ok;
  if (reply.result) o["result"] = std::move(*reply.result);
  if (reply.error) o["error"] = std::move(*reply.error);
  if (reply.error_code) o["error_code"] = std::move(*reply.error_code);
  o["completion_known"] = reply.completion_known;
  return o;
}

// "{}" or "[]" with white space around or inside.
bool read_empty_body(std::string_view body) {
  auto parsed = velmoran::json::parse_tree(body);
  if (!parsed) return false;
  if (const auto* o = parsed->if_object()) return o->empty();
  if (const auto* a = parsed->if_array()) return a->empty();
  return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The hyphenated form (either case) or the 32 digits alone.
bool parses_as_uuid(std::string_view s) {
  if (s.size() == 32) return std::ranges::all_of(s, is_hex);
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

RouteResult route_failure(EnvelopeHttpRefusal e) { return std::unexpected(e); }

RouteResult open_connection(const std::shared_ptr<EnvelopeConnectionRegistry>& registry,
                            const EnvelopeHttpRequest& request) {
  if (!read_empty_body(request.body)) return route_failure(route_error::invalid_json);
  std::lock_guard lock(RegistryAccess::mutex(*registry));
  auto& table = RegistryAccess::table(*registry);
  if (table.size() >= kMaxConnections) return route_failure(route_error::connection_limit);
  // Binding a session is in memory and never waits for a running tool, so
  // opens are serialised under the table lock.
  auto opened = RegistryAccess::factory(*registry)();
  if (!opened) return route_failure(route_error::session_unavailable);
  auto connection = std::make_shared<RemoteConnection>(std::move(opened->adapter));
  OpenConnectionReply reply{velmoran::ids::uuid_v4(), connection->generation, EnvelopeCapabilities{},
                            std::move(opened->public_session)};
  ConnectionEntry entry{0, std::move(connection), RegistryAccess::clocks(*registry).monotonic->now()};
  if (auto it = table.find(reply.connection_id); it != table.end()) {
    close_remote_connection(*it->second.connection);
    it->second = std::move(entry);
  } else {
    table.emplace(reply.connection_id, std::move(entry));
  }
  return velmoran::json::to_value_of(reply);
}

struct PermitGuard {
  EnvelopeConnectionRegistry& registry;
  ~PermitGuard() { registry.return_permit(); }
};

asio::awaitable<RouteResult> exchange(std::shared_ptr<EnvelopeConnectionRegistry> registry,
                                      const ConnectionLease& lease, const EnvelopeHttpRequest& request) {
  if (!registry->try_take_permit()) co_return route_failure(route_error::exchange_limit);
  PermitGuard permit{*registry};
  auto envelope = velmoran::json::read_text<DriverRequestEnvelope>(request.body);
  if (!envelope) co_return route_failure(route_error::invalid_json);
  RemoteConnection& c = lease.connection();
  auto reply = co_await receive(RegistryAccess::clocks(*registry), c, *request.generation, std::move(*envelope));
  bound_reply_size(c, reply);
  co_return reply_value(std::move(reply));
}

}  // namespace

asio::awaitable<RouteResult> handle_remote_request(std::shared_ptr<EnvelopeConnectionRegistry> registry,
                                                   EnvelopeHttpRequest request) {
  prune_idle_connections(*registry);
  constexpr std::string_view kConnections = "/v1/connections";
  if (request.method == "POST" && request.path == kConnections) co_return open_connection(registry, request);
  const std::string_view path = request.path;
  if (!path.starts_with("/v1/connections/")) co_return route_failure(route_error::unknown_route);
  std::vector<std::string_view> segments;
  for (std::string_view rest = path.substr(kConnections.size() + 1);;) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!parses_as_uuid(segments[0])) co_return route_failure(route_error::unknown_route);
  enum class Route { close, cancel, exchange } route;
  if (request.method == "DELETE" && segments.size() == 1) {
    route = Route::close;
  } else if (request.method == "POST" && segments.size() == 2 && segments[1] == "cancel") {
    route = Route::cancel;
  } else if (request.method == "POST" && segments.size() == 2 && segments[1] == "exchange") {
    route = Route::exchange;
  } else {
    co_return route_failure(route_error::unknown_route);
  }
  if (!request.generation) co_return route_failure(route_error::generation_required);
  auto lease = acquire_connection(registry, std::string(segments[0]), *request.generation);
  if (!lease) co_return route_failure(lease.error());
  switch (route) {
    case Route::close:
      if (!request.body.empty() && !read_empty_body(request.body)) co_return route_failure(route_error::invalid_json);
      close_remote_connection(lease->connection());
      co_return acknowledgement();
    case Route::cancel: {
      auto body = velmoran::json::read_text<Cancel>(request.body);
      if (!body) co_return route_failure(route_error::invalid_json);
      if (body->request_id.empty() || body->request_id.size() > kMaxCancelIdLength) {
        co_return route_failure(route_error::invalid_request_id);
      }
      auto cancelled = cancel_remote_request(lease->connection(), *request.generation, body->request_id);
      if (!cancelled) co_return route_failure(route_error::cancel_failed);
      co_return acknowledgement();
    }
    case Route::exchange: break;
  }
  co_return co_await exchange(registry, *lease, request);
}

}  // namespace quv::sdk
