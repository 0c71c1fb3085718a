#include "desktop/services/connection.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "base/net/websocket.hpp"
#include "protocol/close_reasons.hpp"
#include "protocol/text_limits.hpp"
#include "service/hosts/host_list.hpp"

namespace velmoran::desktop::services {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Duration = time::Clock::Duration;
using Instant = time::Clock::Instant;

constexpr Duration kFirstWait = 300ms;
constexpr Duration kLongestWait = 10s;
// A connection that breaks sooner than this was no success: the next one
// waits as after a refusal, so a host that breaks every connection is not
// dialled again at once.
constexpr Duration kHealthyConnection = 10s;
constexpr Duration kFirstMessageLimit = 20s;
// A host that greets and then answers none of the first lists readably is
// no host to show as connected: the connection is left after this long.
constexpr Duration kFirstAnswerLimit = 20s;
constexpr Duration kWaitAfterError = 60s;
constexpr Duration kOutsideServiceGrace = 2s;
constexpr Duration kRestartGap = 60s;
constexpr std::chrono::seconds kTunnelWait{60};
constexpr std::size_t kFrameShown = 200;
// A frame this big marks its message to give back the memory its copies took.
constexpr std::size_t kBigFrame = 4 << 20;
constexpr std::size_t kRefusalShown = 300;

// Sent with id 0 as each connection opens: the UI tells the first lists by it.
const protocol::ClientMessage kInitialRequests[] = {protocol::request::ListProjects{0},
                                                    protocol::request::ListThreads{0},
                                                    protocol::request::ListModels{0}};

// What the host said in place of the upgrade.
std::string refusal_text(const ws::Refusal& refusal) {
  const std::string body(text::first_chars(text::trim(text::lossy_utf8(refusal.body)), kRefusalShown));
  const std::string status = fmt::format("{} {}", refusal.status, refusal.reason);
  if (refusal.status == 401) return body.empty() ? status : "refused: " + body;
  return body.empty() ? status : status + ": " + body;
}

// "local" is this user's own service: one of another user on its port
// would be given our requests, so it gets no byte.
Result<void> check_local_listener(int socket, std::uint16_t port) {
  auto owner = platform::tcp_peer_uid(socket);
  if (!owner) return std::unexpected(std::move(owner.error()).context("who holds the local port"));
  if (*owner != ::geteuid()) return fail(fmt::format("another user's program holds 127.0.0.1:{}", port));
  return {};
}

// What a host that closed with a reason said; the revoked key's own close
// also says what to do.
std::string close_text(const ws::Closed& closed) {
  if (closed.reason == protocol::kKeyRevoked) {
    return std::string(protocol::kKeyRevoked) + ": ask the host for a new key and enter it under Settings › Hosts";
  }
  return fmt::format("It closed the connection: {} ({})", closed.reason, closed.code);
}

std::string mismatch_text(const std::string& version, std::uint32_t revision) {
  return fmt::format("It runs Velmoran {}, which {} here can't talk to: update {}", version, kVersion,
                     revision < protocol::kProtocolRevision ? "that host" : "this app");
}

// The embedded service as the task of "local" keeps it.
struct Embedded {
  LocalStarter starter;
  std::unique_ptr<LocalService> handle;
  std::optional<Instant> last_start;
  std::optional<std::string> stop_reason;  // cleared by each connection that opens
  std::optional<Instant> lost_at;          // of a service this desktop did not start
};

class Connection final : public ConnectionTask, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor executor, std::string name, HostAddress address,
             std::shared_ptr<Channel<protocol::ClientMessage>> requests, ConnectionContext context,
             std::optional<LocalStarter> local)
      : executor_(std::move(executor)),
        name_(std::move(name)),
        address_(std::move(address)),
        requests_(std::move(requests)),
        ctx_(std::move(context)),
        wake_(std::make_shared<async::Notify>(executor_)) {
    if (local) embedded_.emplace(Embedded{std::move(*local), nullptr, {}, {}, {}});
  }

  void start() {
    requests_->on_send([wake = wake_] { wake->notify(); });
    asio::co_spawn(executor_, run_host_connection(shared_from_this()), asio::detached);
  }

  void stop() override {
    stopped_ = true;
    if (auto live = live_.lock()) live->socket->close();
    requests_->close();
    wake_->notify();
  }

 private:
  // One open connection, shared with its reader.
  struct Live {
    std::unique_ptr<ws::Socket> socket;
    bool ended = false;
    bool first_seen = false;
    bool initial_due = false;
    bool answered = false;                   // a first list had a readable reply
    std::optional<std::string> unreadable;   // why the last message could not be read
    std::optional<std::string> broken;       // how the host broke the connection, as shown
    std::optional<ws::Closed> closed;        // the host's close frame with a reason
  };

  static asio::awaitable<void> run_host_connection(std::shared_ptr<Connection> self) { co_await self->attempts(); }

  asio::awaitable<void> attempts() {
    while (!stopped_) {
      status(HostStatus::Connecting, std::nullopt);
      auto opened = co_await connect();
      if (stopped_) co_return;
      if (!opened) {
        co_await failed_attempt(opened.error());
        continue;
      }
      failure_logged_ = false;
      if (embedded_) embedded_->stop_reason.reset();
      last_error_.reset();
      broken_.reset();
      revoked_.reset();
      const Instant opened_at = ctx_.clock->now();
      const bool answered = co_await exchange(std::move(*opened));
      if (!broken_ || (answered && ctx_.clock->now() - opened_at >= kHealthyConnection)) backoff_ = kFirstWait;
      if (stopped_) co_return;
      co_await end_of_connection();
    }
  }

  asio::awaitable<Result<std::unique_ptr<ws::Socket>>> connect() {
    service::hosts::HostListOptions options{ctx_.blocking, kTunnelWait, ctx_.data_dir};
    auto reached = co_await service::hosts::reach_host(name_, address_, std::move(options));
    if (!reached) co_return std::unexpected(std::move(reached.error()));
    ws::DialOptions dial;
    dial.bearer = std::move(reached->bearer);
    if (embedded_) {
      dial.check_connected = [port = embedded_->starter.port](int socket) { return check_local_listener(socket, port); };
    }
    auto dialled = co_await ws::dial(std::move(reached->url), std::move(dial));
    if (!dialled) {
      if (const auto& refusal = dialled.error().refusal) {
        // The key the host revoked on the last connection is now unknown to it.
        if (revoked_ && refusal->status == 401) co_return fail(*revoked_);
        co_return fail(refusal_text(*refusal));
      }
      co_return std::unexpected(std::move(dialled.error().error));
    }
    co_return std::move(*dialled);
  }

  asio::awaitable<void> failed_attempt(const Error& error) {
    // The first attempt at "local" normally fails: its service starts below.
    const bool quiet = embedded_ && !embedded_->stop_reason && !embedded_->handle;
    if (!quiet && !failure_logged_) {
      log::warn(kNetTarget, "connect " + shown_address(address_.url) + ": " + error.full() + " (retrying)",
                {{"host", name_}});
      failure_logged_ = true;
    }
    if (embedded_) supervise();
    requests_->discard();
    std::optional<std::string> text;
    if (embedded_ && embedded_->stop_reason) {
      text = std::string(kServiceStopped) + *embedded_->stop_reason;
    } else if (!quiet) {
      text = error.full();
    }
    status(HostStatus::Disconnected, std::move(text));
    co_await sleep_for(backoff_);
    backoff_ = std::min(backoff_ * 2, kLongestWait);
  }

  void supervise() {
    Embedded& e = *embedded_;
    const Instant now = ctx_.clock->now();
    if (e.lost_at && now - *e.lost_at < kOutsideServiceGrace) return;
    if (e.handle) {
      if (!e.handle->finished()) return;
      auto outcome = e.handle->outcome();
      std::string reason = outcome ? "its listeners closed" : outcome.error().full();
      e.handle.reset();
      if (reason != e.stop_reason) log::error(kNetTarget, "embedded service stopped: " + reason);
      e.stop_reason = std::move(reason);
    }
    if (!e.stop_reason) {
      log::info(kNetTarget, "starting embedded service on :" + std::to_string(e.starter.port));
    } else if (e.last_start && now - *e.last_start < kRestartGap) {
      return;
    }
    e.handle = e.starter.start();
    e.last_start = now;
  }

  // Whether a first list had a readable answer.
  asio::awaitable<bool> exchange(std::unique_ptr<ws::Socket> socket) {
    auto live = std::make_shared<Live>();
    live->socket = std::move(socket);
    live_ = live;
    const Instant deadline = ctx_.clock->now() + kFirstMessageLimit;
    auto timer = ctx_.clock->call_after(kFirstMessageLimit, [wake = wake_] { wake->notify(); });
    std::optional<Instant> answer_deadline;
    std::shared_ptr<void> answer_timer;
    asio::co_spawn(executor_, read_frames(shared_from_this(), live), asio::detached);
    while (!stopped_ && !live->ended) {
      if (!live->first_seen && ctx_.clock->now() >= deadline) {
        last_error_ = "It took the connection and said nothing";
        break;
      }
      if (!live->answered && answer_deadline && ctx_.clock->now() >= *answer_deadline) {
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kFirstAnswerLimit).count();
        live->broken = live->unreadable
                           ? fmt::format("It gave no readable answer to the first lists in {} s: {}", limit, *live->unreadable)
                           : fmt::format("It gave no answer to the first lists in {} s", limit);
        log::warn(kNetTarget, *live->broken, {{"host", name_}});
        break;
      }
      if (live->initial_due) {
        live->initial_due = false;
        // A failed one is left: the next is tried, and the reader ends the connection.
        for (const auto& initial : kInitialRequests) {
          std::string text = protocol::serialize_client_message(initial);
          (void)co_await live->socket->write_text(std::move(text));
        }
        answer_deadline = ctx_.clock->now() + kFirstAnswerLimit;
        answer_timer = ctx_.clock->call_after(kFirstAnswerLimit, [wake = wake_] { wake->notify(); });
        continue;
      }
      if (live->first_seen) {
        if (auto request = requests_->try_receive()) {
          std::string text = protocol::serialize_client_message(*request);
          auto written = co_await live->socket->write_text(std::move(text));
          if (!written) {
            log::warn(kNetTarget, "send: " + written.error().full(), {{"host", name_}});
            break;
          }
          continue;
        }
      }
      co_await wake_->wait();
    }
    live->ended = true;
    live->socket->close();
    broken_ = std::move(live->broken);
    if (live->closed && !last_error_ && !broken_) {
      const std::string text = close_text(*live->closed);
      if (live->closed->reason == protocol::kKeyRevoked) {
        last_error_ = text;
        revoked_ = text;
      } else {
        closed_ = text;
      }
    }
    co_return live->answered;
  }

  static asio::awaitable<void> read_frames(std::shared_ptr<Connection> self, std::shared_ptr<Live> live) {
    for (;;) {
      auto frame = co_await live->socket->read_text();
      if (live->ended || self->stopped_) co_return;
      if (!frame) {
        log::warn(kNetTarget, "read: " + frame.error().full(), {{"host", self->name_}});
        const Error& e = frame.error();
        if (e.message == ws::kPeerBrokeProtocol) {
          live->broken = "It broke the WebSocket protocol: " + (e.causes.empty() ? e.message : e.causes.front());
        }
      }
      if (frame && !*frame) {
        if (auto closed = live->socket->peer_closed(); closed && !closed->reason.empty()) live->closed = std::move(closed);
      }
      if (frame && *frame) self->take_frame(*live, std::move(**frame));
      if (!frame || !*frame || live->ended) {
        live->ended = true;
        self->wake_->notify();
        co_return;
      }
    }
  }

  void take_frame(Live& live, std::string frame) {
    const std::string shown(text::first_bytes(frame, kFrameShown));
    const bool big = frame.size() >= kBigFrame;
    auto [message, cuts, cached, left_out] = take_host_frame(*ctx_.cache, name_, std::move(frame));
    if (!message) {
      live.unreadable = message.error().full();
      warn_about_host(bad_frames_, "bad message (" + *live.unreadable + "): " + shown);
      return;
    }
    if (message->reply_to() == 0) live.answered = true;
    if (left_out > 0) {
      const std::string_view kind = protocol::kServerMessageTags[message->index()];
      warn_about_host(bad_frames_, fmt::format("{} unreadable records of a {} message: {}", left_out, kind, shown));
    }
    if (cuts.any()) {
      const std::string_view kind = protocol::kServerMessageTags[message->index()];
      warn_about_host(cut_texts_, fmt::format("cut over-long {} of a {} message", fmt::join(cuts.keys, ", "), kind));
    }
    if (const auto* hello = std::get_if<protocol::ServerMessage::Hello>(&*message)) {
      log::info(kNetTarget, "connected",
                {{"host", name_}, {"machine", hello->host_name}, {"version", hello->version},
                 {"protocol", std::to_string(hello->protocol)}});
      if (hello->protocol != protocol::kProtocolRevision) {
        last_error_ = mismatch_text(hello->version, hello->protocol);
        live.ended = true;
        return;
      }
    }
    if (!live.first_seen) {
      live.first_seen = true;
      requests_->discard();
      status(HostStatus::Connected, std::nullopt);
      live.initial_due = true;
      wake_->notify();
    }
    // A full disk fails every write: said a few times, not once a message.
    if (!cached) {
      if (auto line = cache_failures_.line("cache: " + cached.error().full())) log::error(kNetTarget, *line, {{"host", name_}});
    }
    ctx_.events->send(
        HostEvent{HostEvent::Message{name_, std::make_unique<protocol::ServerMessage>(std::move(*message)), big}});
  }

  asio::awaitable<void> end_of_connection() {
    requests_->discard();
    log::info(kNetTarget, "disconnected", {{"host", name_}});
    if (embedded_ && !embedded_->handle) embedded_->lost_at = ctx_.clock->now();
    if (last_error_) log::warn(kNetTarget, *last_error_, {{"host", name_}});
    if (last_error_) {
      status(HostStatus::Disconnected, last_error_);
      co_await sleep_for(kWaitAfterError);
    } else if (broken_) {
      // Shown until a connection holds; the wait grows as after refusals.
      status(HostStatus::Disconnected, broken_);
      co_await sleep_for(backoff_);
      backoff_ = std::min(backoff_ * 2, kLongestWait);
    } else {
      status(HostStatus::Disconnected, std::exchange(closed_, std::nullopt));
    }
  }

  // What a host sent wrongly: it can't fill the log by repeating it.
  void warn_about_host(log::Throttle& throttle, std::string text) {
    if (auto line = throttle.line(std::move(text))) log::warn(kNetTarget, *line, {{"host", name_}});
  }

  void status(HostStatus state, std::optional<std::string> detail) {
    ctx_.events->send(HostEvent{HostEvent::Status{name_, state, std::move(detail)}});
  }

  // Waits on the clock; requests that come meanwhile only wake it early.
  asio::awaitable<void> sleep_for(Duration wait) {
    const Instant deadline = ctx_.clock->now() + wait;
    auto timer = ctx_.clock->call_after(wait, [wake = wake_] { wake->notify(); });
    while (!stopped_ && ctx_.clock->now() < deadline) co_await wake_->wait();
  }

  asio::any_io_executor executor_;
  std::string name_;
  HostAddress address_;
  std::shared_ptr<Channel<protocol::ClientMessage>> requests_;
  ConnectionContext ctx_;
  std::shared_ptr<async::Notify> wake_;
  std::optional<Embedded> embedded_;
  std::weak_ptr<Live> live_;
  Duration backoff_ = kFirstWait;
  bool failure_logged_ = false;
  std::optional<std::string> last_error_;
  std::optional<std::string> broken_;   // how the host broke the last connection
  std::optional<std::string> closed_;   // the reason the host gave for closing it
  std::optional<std::string> revoked_;  // shown for the refusals that follow a revoked key's close
  log::Throttle bad_frames_ = log::Throttle::for_peer();
  log::Throttle cut_texts_ = log::Throttle::for_peer();
  log::Throttle cache_failures_ = log::Throttle::for_peer();
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<ConnectionTask> start_host_connection(asio::any_io_executor executor, std::string name,
                                                      HostAddress address,
                                                      std::shared_ptr<Channel<protocol::ClientMessage>> requests,
                                                      ConnectionContext context, std::optional<LocalStarter> local) {
  auto task = std::make_shared<Connection>(std::move(executor), std::move(name), std::move(address),
                                           std::move(requests), std::move(context), std::move(local));
  task->start();
  return task;
}

std::string shown_address(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto authority = scheme + 3;
  const auto end = url.find('/', authority);
  const auto at = url.substr(authority, end == std::string_view::npos ? std::string_view::npos : end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

}  // namespace velmoran::desktop::services
