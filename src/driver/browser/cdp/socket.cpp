/*
 * Runs the client end of a DevTools WebSocket on loopback. Connecting checks the host, dials on a
 * strand and spawns a reader that routes each message: a reply goes to the command waiting under
 * its id, while an event first updates the tables of sessions, dialogs, crashes and frames and is
 * then copied into the subscribers' queues. The tables are guarded by several mutexes, and waiting
 * commands are answered after the mutex of theirs is released. When the stream ends or the socket
 * is destroyed, commands and subscribers are told and the tables emptied.
 */
#include "driver/browser/cdp/socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>

#include <exception>
#include <utility>

#include "base/json_lenient.hpp"
#include "driver/browser/cdp/endpoint.hpp"
#include "driver/browser/cdp/socket_state.hpp"

namespace quv::browser::cdp {

namespace asio = boost::asio;
namespace json = boost::json;
using velmoran::Result;

namespace {

// Deep enough for the DOM of any page a browser's HTML parser builds (each
// element level nests an object and its "children" array).
constexpr std::size_t kMaxDepth = 4096;

// Accepts both integer kinds, as Boost stores a number above the signed 64-bit range as unsigned.
// A negative or non-numeric id gives none, and the message is then tried as an event.
std::optional<std::uint64_t> reply_id(const json::value* id) {
  if (!id) return std::nullopt;
  if (id->is_int64() && id->get_int64() >= 0) return static_cast<std::uint64_t>(id->get_int64());
  if (id->is_uint64()) return id->get_uint64();
  return std::nullopt;
}

// The view points into the JSON value, so it must be copied before that value is moved or
// destroyed. A missing key, a non-object and a non-string all give none.
std::optional<std::string_view> string_member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (!object) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string());
}

// An error member wins over a result, and one that is not an object still fails the command, with
// the default text. A reply with neither counts as success with null. The result is moved out of
// the message.
ReplyOutcome reply_outcome(json::object& message) {
  if (auto* error = message.if_contains("error")) {
    CdpErrorReply reply;
    reply.message = "unknown CDP error";
    if (auto* fields = error->if_object()) {
      if (auto* code = fields->if_contains("code"); code && code->is_int64()) reply.code = code->get_int64();
      if (auto text = string_member(*error, "message")) reply.message = std::string(*text);
    }
    return reply;
  }
  if (auto* result = message.if_contains("result")) return std::move(*result);
  return json::value(nullptr);
}

void route_reply(CdpSocketShared& shared, std::uint64_t id, json::object& message) {
  std::optional<ReplySlot> slot;
  {
    std::lock_guard lock(shared.pending_mutex);
    auto it = shared.pending.find(id);
    if (it == shared.pending.end()) return;
    slot.emplace(std::move(it->second.slot));
    shared.pending.erase(it);
  }
  // Sent after the mutex is released, so whatever the send wakes can take it. The entry is already
  // out of the table, so a second reply with the same id finds nothing and is dropped.
  slot->send(reply_outcome(message));
}

// Ends the wait of every command sent on the session.
void fail_session_commands(CdpSocketShared& shared, const std::string& session, SessionLost lost) {
  std::vector<ReplySlot> slots;
  {
    std::lock_guard lock(shared.pending_mutex);
    for (auto it = shared.pending.begin(); it != shared.pending.end();) {
      if (it->second.session_id == session) {
        slots.push_back(std::move(it->second.slot));
        it = shared.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& slot : slots) slot.send(lost);
}

std::optional<std::string> attached_target(CdpSocketShared& shared, const std::string& session) {
  std::lock_guard lock(shared.attached_mutex);
  auto it = shared.attached.find(session);
  if (it == shared.attached.end()) return std::nullopt;
  return it->second;
}

// A session's page that crashed, or came back with a navigation: each
// session of the page hears of it on its own.
void keep_crash_books(CdpSocketShared& shared, const CdpEvent& event) {
  const bool crashed = event.method == "Inspector.targetCrashed";
  if (!crashed && event.method != "Inspector.targetReloadedAfterCrash") return;
  if (auto target = attached_target(shared, *event.session_id)) {
    std::lock_guard lock(shared.crashed_mutex);
    if (crashed) {
      shared.crashed.insert(*target);
    } else {
      shared.crashed.erase(*target);
    }
  }
  // Comes after the mark, so a command that ends here finds its known target already listed as
  // crashed. A reload ends no commands, it only clears the mark.
  if (crashed) fail_session_commands(shared, *event.session_id, SessionLost{true});
}

// The commands waiting on every session of the target.
void fail_target_commands(CdpSocketShared& shared, const std::string& target, SessionLost lost) {
  std::vector<std::string> sessions;
  {
    std::lock_guard lock(shared.attached_mutex);
    for (const auto& [session, of] : shared.attached) {
      if (of == target) sessions.push_back(session);
    }
  }
  for (const auto& session : sessions) fail_session_commands(shared, session, lost);
}

// Out-of-process frames as the browser reports them (a target info of type
// "iframe"), whichever session or discovery it came by. A frame whose
// renderer died keeps its target, without an address, and answers nothing
// until it loads a document again; the browser tells of the crash only to a
// socket that discovers targets, and not on the sessions a read attaches
// after it.
void keep_frame_books(CdpSocketShared& shared, const CdpEvent& event) {
  if (event.method == "Target.targetCrashed" || event.method == "Target.targetDestroyed") {
    auto target = string_member(event.params, "targetId");
    if (!target) return;
    const std::string id(*target);
    {
      std::lock_guard lock(shared.crashed_mutex);
      // A page's crash reaches the page's own sessions.
      if (!shared.frame_urls.contains(id)) return;
      // A destroyed frame is forgotten altogether, so its last address is gone too; a crashed one
      // keeps it.
      if (event.method == "Target.targetDestroyed") {
        shared.frame_urls.erase(id);
        shared.crashed.erase(id);
        return;
      }
      shared.crashed.insert(id);
    }
    fail_target_commands(shared, id, SessionLost{true});
    return;
  }
  if (event.method != "Target.targetCreated" && event.method != "Target.targetInfoChanged" &&
      event.method != "Target.attachedToTarget") {
    return;
  }
  const auto* params = event.params.if_object();
  const json::value* info = params ? params->if_contains("targetInfo") : nullptr;
  if (!info || string_member(*info, "type") != "iframe") return;
  auto target = string_member(*info, "targetId");
  if (!target) return;
  const auto url = string_member(*info, "url").value_or("");
  std::lock_guard lock(shared.crashed_mutex);
  // Creates an empty address for a frame seen for the first time, which is enough for a later
  // crash to be accepted. An empty address in the report leaves the known one and the crash mark
  // alone; a real one replaces the first and clears the second.
  auto& known = shared.frame_urls[std::string(*target)];
  if (url.empty()) return;
  known = std::string(url);
  shared.crashed.erase(std::string(*target));
}

std::string dialog_kind(const json::value& params) {
  auto type = string_member(params, "type");
  for (std::string_view kind : {"alert", "confirm", "prompt", "beforeunload"}) {
    if (type == kind) return std::string(kind);
  }
  return "other";
}

// Every attach of a flat-mode session, ours or another's, with its target;
// a session that detached answers nothing more.
void keep_attach_books(CdpSocketShared& shared, const CdpEvent& event) {
  auto session = string_member(event.params, "sessionId");
  if (!session) return;
  if (event.method == "Target.attachedToTarget") {
    // The params are known to be an object here, because a sessionId was found in them.
    const auto* info = event.params.get_object().if_contains("targetInfo");
    if (auto target = info ? string_member(*info, "targetId") : std::nullopt) {
      std::lock_guard lock(shared.attached_mutex);
      shared.attached[std::string(*session)] = std::string(*target);
    }
  } else if (event.method == "Target.detachedFromTarget") {
    {
      std::lock_guard lock(shared.attached_mutex);
      shared.attached.erase(std::string(*session));
    }
    fail_session_commands(shared, std::string(*session), SessionLost{false});
  }
}

// The session and dialog bookkeeping an event brings, done before it is
// broadcast so that a subscriber finds the tables already updated.
void keep_books(CdpSocketShared& shared, const CdpEvent& event) {
  keep_attach_books(shared, event);
  keep_frame_books(shared, event);
  if (event.session_id) {
    keep_crash_books(shared, event);
    std::optional<std::string> target;
    {
      std::lock_guard lock(shared.sessions_mutex);
      // Only sessions registered by a caller are looked up, not every attached one; dialogs on
      // other sessions use up a number but are not recorded.
      if (auto it = shared.sessions.find(*event.session_id); it != shared.sessions.end()) target = it->second;
    }
    if (event.method == "Page.javascriptDialogClosed" && target) {
      std::lock_guard lock(shared.dialogs_mutex);
      shared.dialogs.erase(*target);
    } else if (event.method == "Page.javascriptDialogOpening") {
      // Every opening takes a number, also on a session nobody registered.
      const auto sequence = shared.dialog_sequence.fetch_add(1);
      if (target) {
        // A page target's main frame carries the target's own id.
        const bool top = string_member(event.params, "frameId") == *target;
        std::string page_url(top ? string_member(event.params, "url").value_or("") : "");
        std::lock_guard lock(shared.dialogs_mutex);
        // A target keeps one dialog, so a new opening overwrites the old record. The address stays
        // empty unless the dialog names the main frame as its own.
        shared.dialogs[*target] =
            PendingDialog{dialog_kind(event.params), *event.session_id, sequence, false, std::move(page_url)};
      }
    }
    return;
  }
  if (event.method != "Target.detachedFromTarget") return;
  auto detached = string_member(event.params, "sessionId");
  if (!detached) return;
  const std::string session(*detached);
  {
    std::lock_guard lock(shared.sessions_mutex);
    shared.sessions.erase(session);
  }
  {
    std::lock_guard lock(shared.media_mutex);
    std::erase_if(shared.emulated_media, [&](const auto& entry) { return entry.second == session; });
  }
  std::lock_guard lock(shared.dialogs_mutex);
  // The dialog is kept and only flagged, so a lookup by target still finds it but can see that its
  // session is gone.
  for (auto& [target, dialog] : shared.dialogs) {
    if (dialog.session_id == session) dialog.session_detached = true;
  }
}

// A queue whose reader was dropped refuses the push and is removed here, at the next event, rather
// than when the reader goes.
void broadcast(CdpSocketShared& shared, const CdpEvent& event) {
  std::lock_guard lock(shared.subscribers_mutex);
  std::erase_if(shared.subscribers, [&](const auto& queue) { return !queue->push(event); });
}

// Holds the stream and the shared tables but not the CdpSocket, so dropping the last reference to
// the socket can end the loop. A read error and an end of stream both leave it.
asio::awaitable<void> run_cdp_reader(std::shared_ptr<velmoran::ws::Socket> ws, std::shared_ptr<CdpSocketShared> shared) {
  try {
    for (;;) {
      auto text = co_await ws->read_text();
      if (!text || !*text) break;
      route_cdp_message(*shared, **text);
    }
  } catch (const std::exception&) {
    // A failed allocation for one huge message ends the socket like a read error.
  }
  // When the socket is being destroyed, its destructor empties the tables itself.
  if (!shared->released) mark_cdp_closed(*shared);
}

// Waits for one event; a null clock means no time limit. The queue has room for one waiter, so
// only one wait may run on it at a time. The shared pointer keeps the queue alive even when its
// CdpEvents goes during the wait.
asio::awaitable<std::optional<CdpEvent>> take_event(std::shared_ptr<CdpEvents::Queue> queue,
                                                    velmoran::time::Clock* clock,
                                                    velmoran::time::Clock::Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Room for one signal, so a push that comes between the unlock and the receive is kept and not
    // missed.
    auto wake = std::make_shared<CdpEvents::Queue::Wake>(ex, 1);
    {
      std::lock_guard lock(queue->mutex);
      if (!queue->events.empty()) {
        auto event = std::move(queue->events.front());
        queue->events.pop_front();
        co_return event;
      }
      // Checked after the queue, so events that came before the end are still delivered. Setting
      // the waiter under the same lock leaves no gap for a push to slip through.
      if (queue->ended) co_return std::nullopt;
      queue->waiter = wake;
    }
    std::shared_ptr<void> timer;
    if (clock) timer = clock->call_after(limit, [wake] { wake->close(); });
    // The tuple form turns a closed channel into a value instead of an exception; timeout and end
    // both wake the wait that way.
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    timer.reset();
    std::lock_guard lock(queue->mutex);
    queue->waiter.reset();
    // Looked at again because an event may have arrived together with the timeout, and it wins.
    if (!queue->events.empty()) {
      auto event = std::move(queue->events.front());
      queue->events.pop_front();
      co_return event;
    }
    // With a limit there is a single wait, and none can mean timeout or end; ended() tells them
    // apart. Without one the loop waits again.
    if (queue->ended || clock) co_return std::nullopt;
  }
}

}  // namespace

// False means the reader was dropped and the subscription can go. After the end, events are
// ignored but the push still succeeds. The waiter is moved out, so one wait gets one signal at
// most.
bool CdpEvents::Queue::push(const CdpEvent& event) {
  std::shared_ptr<Wake> woken;
  {
    std::lock_guard lock(mutex);
    if (dropped) return false;
    if (ended) return true;
    events.push_back(event);
    woken = std::move(waiter);
  }
  if (woken) woken->try_send(boost::system::error_code{});
  return true;
}

void CdpEvents::Queue::end() {
  std::shared_ptr<Wake> woken;
  {
    std::lock_guard lock(mutex);
    ended = true;
    woken = std::move(waiter);
  }
  if (woken) woken->close();
}

CdpEvents::CdpEvents(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
CdpEvents::CdpEvents(CdpEvents&&) noexcept = default;
CdpEvents& CdpEvents::operator=(CdpEvents&&) noexcept = default;
CdpEvents::~CdpEvents() {
  // A moved-from object has no queue. Otherwise the queue may outlive this object in the
  // subscriber list, so it is emptied now and flagged for the next push.
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->dropped = true;
  queue_->events.clear();
}

asio::awaitable<std::optional<CdpEvent>> CdpEvents::next() { return take_event(queue_, nullptr, {}); }

asio::awaitable<std::optional<CdpEvent>> CdpEvents::next_for(velmoran::time::Clock& clock,
                                                             velmoran::time::Clock::Duration limit) {
  // The clock is passed on as a plain pointer and must outlive the wait.
  return take_event(queue_, &clock, limit);
}

bool CdpEvents::ended() const {
  std::lock_guard lock(queue_->mutex);
  // Not yet true while events are queued: ended with two left, it turns true once both are taken.
  return queue_->ended && queue_->events.empty();
}

void mark_cdp_closed(CdpSocketShared& shared) {
  // Set before anyone is woken, so a command that ends with SocketClosed already sees the socket
  // as closed.
  shared.closed = true;
  std::unordered_map<std::uint64_t, PendingCommand> pending;
  {
    std::lock_guard lock(shared.pending_mutex);
    // Swapping empties the table in one step and lets the slots be answered without the mutex. A
    // repeated call does not answer them again.
    pending.swap(shared.pending);
  }
  for (auto& [id, command] : pending) command.slot.send(SocketClosed{});
  std::vector<std::shared_ptr<CdpEvents::Queue>> subscribers;
  {
    std::lock_guard lock(shared.subscribers_mutex);
    subscribers.swap(shared.subscribers);
  }
  for (auto& queue : subscribers) queue->end();
  {
    std::lock_guard lock(shared.sessions_mutex);
    shared.sessions.clear();
  }
  {
    std::lock_guard lock(shared.dialogs_mutex);
    shared.dialogs.clear();
  }
  {
    std::lock_guard lock(shared.attached_mutex);
    shared.attached.clear();
  }
  {
    std::lock_guard lock(shared.crashed_mutex);
    shared.crashed.clear();
    shared.frame_urls.clear();
  }
  std::lock_guard lock(shared.media_mutex);
  shared.emulated_media.clear();
}

void route_cdp_message(CdpSocketShared& shared, std::string_view text) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec, json::storage_ptr(), options);
  if (ec && text.find("\\u") != std::string_view::npos) {
    // Chromium escapes a lone surrogate of a page's text as it is
    // ("\ud800"), which Boost refuses: read it as U+FFFD, so that the reply
    // still answers its command instead of leaving it to time out.
    auto lenient = velmoran::json::parse_with(std::string(text), nullptr,
                                              {.depth = static_cast<int>(kMaxDepth), .replace_lone_surrogates = true});
    if (!lenient) return;
    parsed = velmoran::json::to_value(lenient->root());
    ec.clear();
  }
  if (ec || !parsed.is_object() || parsed.get_object().empty()) return;
  auto& message = parsed.get_object();
  if (auto id = reply_id(message.if_contains("id"))) {
    route_reply(shared, *id, message);
    return;
  }
  auto method = string_member(parsed, "method");
  if (!method) return;
  CdpEvent event;
  event.method = std::string(*method);
  if (auto session = string_member(parsed, "sessionId")) event.session_id = std::string(*session);
  if (auto* params = message.if_contains("params")) event.params = std::move(*params);
  keep_books(shared, event);
  broadcast(shared, event);
}

CdpSocket::CdpSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}

CdpSocket::~CdpSocket() {
  auto& shared = *state_->shared;
  // Must come before the close: the reader wakes from it and would otherwise empty the tables too.
  shared.released = true;
  // Closing the stream ends the reader's wait; it then leaves the rest to us.
  auto ws = state_->ws;
  if (state_->strand.running_in_this_thread()) {
    ws->close();
  } else {
    // Off the strand the close is posted there, since the reader uses the stream on it. The
    // callback owns a reference, so the stream outlives this object.
    asio::post(state_->strand, [ws] { ws->close(); });
  }
  mark_cdp_closed(shared);
}

asio::awaitable<Result<CdpSocketRef>> connect_cdp_socket(velmoran::time::Clock::Duration limit, std::string url,
                                                         std::shared_ptr<velmoran::time::Clock> clock) {
  auto host = loopback_endpoint_host(url);
  if (!host) co_return std::unexpected(std::move(host.error()));
  velmoran::ws::DialOptions options;
  options.message_limit = kCdpMessageLimit;
  options.auto_fragment = false;
  options.no_delay = false;
  options.capitalised_connection_header = true;
  // Rounded up and at least 1 ms, so a short limit does not become zero: 200 microseconds give 1
  // ms, 1.5 ms give 2 ms.
  options.handshake_limit = std::max(std::chrono::ceil<std::chrono::milliseconds>(limit), std::chrono::milliseconds(1));
  // "localhost" never goes through the resolver, which a changed hosts file
  // could point off the machine.
  if (*host == "localhost") {
    options.addresses = {"127.0.0.1", "::1"};
  } else {
    options.addresses = {*host};
  }
  // Dialling, reading and closing run on this one strand and so do not overlap on the stream.
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  // Cut off from the caller's cancellation: a cancelled hand-off can end its
  // task with an exception nobody catches.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  auto dialling = velmoran::ws::dial(url, std::move(options));
  auto dialled = co_await asio::co_spawn(strand, std::move(dialling), token);
  if (!dialled) {
    if (dialled.error().timed_out) co_return velmoran::fail("CDP connect to " + url + " timed out");
    co_return std::unexpected(std::move(dialled.error().error));
  }
  if (!clock) clock = velmoran::time::steady_clock(strand);
  auto state = std::make_unique<CdpSocket::State>(strand, std::shared_ptr<velmoran::ws::Socket>(std::move(*dialled)),
                                                  std::move(clock));
  // Made from copies of the two pointers before the state moves into the socket; the detached task
  // then runs until the stream ends.
  auto reader = run_cdp_reader(state->ws, state->shared);
  asio::co_spawn(strand, std::move(reader), asio::detached);
  co_return std::make_shared<CdpSocket>(std::move(state));
}

asio::awaitable<Result<CdpSocketRef>> open_cdp_socket(std::string url, std::shared_ptr<velmoran::time::Clock> clock) {
  return connect_cdp_socket(kCdpConnectTimeout, std::move(url), std::move(clock));
}

bool cdp_socket_closed(const CdpSocket& socket) { return socket.state().shared->closed; }

bool is_existing_profile_socket(const CdpSocket& socket) { return socket.state().existing_profile; }

void mark_existing_profile_socket(const CdpSocket& socket) { socket.state().existing_profile = true; }

// Only events routed after this call are seen, so subscribe before sending the command whose
// events matter.
CdpEvents subscribe_cdp_events(const CdpSocket& socket) {
  auto queue = std::make_shared<CdpEvents::Queue>();
  auto& shared = *socket.state().shared;
  std::lock_guard lock(shared.subscribers_mutex);
  shared.subscribers.push_back(queue);
  return CdpEvents(std::move(queue));
}

void register_cdp_session(const CdpSocket& socket, const std::string& session_id, const std::string& target_id) {
  auto& shared = *socket.state().shared;
  std::lock_guard lock(shared.sessions_mutex);
  // One registered session per target: a newer one pushes out the older, whose dialog events are
  // then no longer recorded.
  std::erase_if(shared.sessions, [&](const auto& entry) { return entry.second == target_id; });
  shared.sessions[session_id] = target_id;
}

void forget_cdp_session(const CdpSocket& socket, const std::string& session_id, const std::string& target_id) {
  auto& shared = *socket.state().shared;
  std::lock_guard lock(shared.sessions_mutex);
  // Both must match, so a late call cannot drop a session that now stands for another target.
  if (auto it = shared.sessions.find(session_id); it != shared.sessions.end() && it->second == target_id) {
    shared.sessions.erase(it);
  }
}

bool target_has_cdp_session(const CdpSocket& socket, const std::string& target_id) {
  auto& shared = *socket.state().shared;
  std::lock_guard lock(shared.sessions_mutex);
  return std::any_of(shared.sessions.begin(), shared.sessions.end(),
                     [&](const auto& entry) { return entry.second == target_id; });
}

bool target_crashed(const CdpSocket& socket, const std::string& target_id) {
  auto& shared = *socket.state().shared;
  std::lock_guard lock(shared.crashed_mutex);
  return shared.crashed.contains(target_id);
}

std::string last_frame_url(const CdpSocket& socket, const std::string& target_id) {
  auto& shared = *socket.state().shared;
  std::lock_guard lock(shared.crashed_mutex);
  auto it = shared.frame_urls.find(target_id);
  return it == shared.frame_urls.end() ? std::string() : it->second;
}

std::optional<std::string> attached_session_target(const CdpSocket& socket, const std::string& session_id) {
  return attached_target(*socket.state().shared, session_id);
}

bool session_target_crashed(const CdpSocket& socket, const std::string& session_id) {
  auto target = attached_target(*socket.state().shared, session_id);
  return target && target_crashed(socket, *target);
}

std::optional<PendingDialog> pending_dialog_for_target(const CdpSocket& socket, const std::string& target_id) {
  auto& shared = *socket.state().shared;
  std::lock_guard lock(shared.dialogs_mutex);
  auto it = shared.dialogs.find(target_id);
  if (it == shared.dialogs.end()) return std::nullopt;
  return it->second;
}

void clear_dialog_if_sequence(const CdpSocket& socket, const std::string& target_id, std::uint64_t sequence) {
  auto& shared = *socket.state().shared;
  std::lock_guard lock(shared.dialogs_mutex);
  // Leaves a newer dialog alone: if dialog 3 was answered and 4 opened meanwhile, clearing 3 does
  // nothing.
  if (auto it = shared.dialogs.find(target_id); it != shared.dialogs.end() && it->second.sequence == sequence) {
    shared.dialogs.erase(it);
  }
}

std::string dialog_id(const PendingDialog& dialog) { return "dialog-" + std::to_string(dialog.sequence); }

std::optional<std::string> emulated_media_session(const CdpSocket& socket, const std::string& key) {
  auto& shared = *socket.state().shared;
  std::lock_guard lock(shared.media_mutex);
  auto it = shared.emulated_media.find(key);
  if (it == shared.emulated_media.end()) return std::nullopt;
  return it->second;
}

void record_emulated_media(const CdpSocket& socket, const std::string& key, const std::string& session_id) {
  auto& shared = *socket.state().shared;
  std::lock_guard lock(shared.media_mutex);
  shared.emulated_media[key] = session_id;
}

void forget_emulated_media_if_session(const CdpSocket& socket, const std::string& key, const std::string& session_id) {
  auto& shared = *socket.state().shared;
  std::lock_guard lock(shared.media_mutex);
  // Only the session that still owns the key may clear it; a later record by another session
  // survives.
  if (auto it = shared.emulated_media.find(key); it != shared.emulated_media.end() && it->second == session_id) {
    shared.emulated_media.erase(it);
  }
}

}  // namespace quv::browser::cdp
