// The wait of async_bash: a registered waiter that the session wakes with a
// one-line text, raced against the run's cancellation and a time limit.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "base/async.hpp"
#include "agent/session/session.hpp"

namespace velmoran::agent::session {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAlreadyQueued = "Already queued for you (in full in the next message):";
constexpr std::string_view kQueuedForEnd = "Queued for when your turn ends (end it to get them):";
constexpr std::string_view kNothingToWaitFor =
    "Nothing to wait for: no jobs or sub-agents running that would wake you.";

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::function<void()> poker(const std::shared_ptr<Wake>& wake) {
  return [weak = std::weak_ptr<Wake>(wake)] {
    if (auto w = weak.lock()) w->try_send(boost::system::error_code{});
  };
}

void add_lines(std::string& out, std::string_view head, const std::vector<std::string>& lines) {
  if (!out.empty()) out += '\n';
  out += head;
  for (const auto& line : lines) {
    out += '\n';
    out += line;
  }
}

}  // namespace

// The channel of one wait: texts in, and a poke for the wait on each.
struct Session::Waiter {
  tools::WaiterId id = 0;
  std::mutex mutex;
  std::deque<std::string> texts;
  std::function<void()> on_text;

  void push(std::string text) {
    std::function<void()> poke;
    {
      std::lock_guard lock(mutex);
      texts.push_back(std::move(text));
      poke = on_text;
    }
    if (poke) poke();
  }
};

// The registry lists its jobs in the order they started.
std::vector<tools::JobPtr> sorted_jobs(const tools::JobRegistry& registry) { return tools::waited_jobs(registry); }

tools::WaiterId Session::add_waiter() {
  auto waiter = std::make_shared<Waiter>();
  std::lock_guard lock(waiters_mutex_);
  waiter->id = ++next_waiter_;
  waiters_.push_back(waiter);
  return waiter->id;
}

void Session::remove_waiter(tools::WaiterId waiter) {
  std::lock_guard lock(waiters_mutex_);
  std::erase_if(waiters_, [&](const std::shared_ptr<Waiter>& w) { return w->id == waiter; });
}

void Session::notify_waiters(const std::string& text) {
  std::lock_guard lock(waiters_mutex_);
  for (const auto& waiter : waiters_) waiter->push(text);
}

// The immediate answer of a wait, or none when it must block for a text;
// an error when the host cannot tell whether a child thread runs.
asio::awaitable<Result<std::optional<std::string>>> Session::decide_wait() {
  bool running = !sorted_jobs(jobs_).empty();
  if (!running) {
    auto children =
        co_await async::run_blocking(agent_->blocking, [&] { return agent_->host->has_busy_children(thread_id_); });
    if (!children) co_return std::unexpected(std::move(children.error()));
    running = *children;
  }
  std::vector<std::string> steering;
  std::vector<std::string> follow_up;
  {
    auto state = lock_state();
    for (const auto& item : state->steering) steering.push_back(queued_summary(item));
    for (const auto& item : state->follow_up) {
      if (const auto* notice = std::get_if<protocol::Notice>(&item)) {
        follow_up.push_back(summary_line(notice_text(*notice)));
      }
    }
  }
  std::string out;
  if (!steering.empty()) add_lines(out, kAlreadyQueued, steering);
  if (!follow_up.empty()) add_lines(out, kQueuedForEnd, follow_up);
  if (!out.empty()) co_return out;
  if (!running) co_return std::string(kNothingToWaitFor);
  co_return std::nullopt;
}

asio::awaitable<tools::WakeOutcome> Session::wait_for_wake(tools::WaiterId waiter_id,
                                                           std::chrono::duration<double> limit, async::Signal abort) {
  using Kind = tools::WakeOutcome::Kind;
  const time::Clock::Instant started = agent_->clock->now();
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(waiters_mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w->id == waiter_id; });
    if (it != waiters_.end()) waiter = *it;
  }
  // Every source pokes one channel; each poke re-checks the three branches
  // in their fixed order, so of several ready at once the earlier wins.
  auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor, 1);
  auto poke = poker(wake);
  if (waiter) {
    std::lock_guard lock(waiter->mutex);
    waiter->on_text = poke;
  }
  auto abort_hook = abort.on_fire(poke);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto delay = std::chrono::ceil<std::chrono::milliseconds>(
      std::min(limit, std::chrono::duration<double>(std::chrono::hours(24 * 365))));
  auto timer = agent_->clock->call_after(std::max(delay, std::chrono::milliseconds(0)), [timed_out, poke] {
    timed_out->store(true);
    poke();
  });

  enum class Stage { host_calls, decide, receive } stage = Stage::host_calls;
  async::Signal::Hook host_calls_hook;
  for (;;) {
    std::optional<std::string> text;
    if (stage == Stage::host_calls) {
      // Watch before reading, so a change in between still pokes.
      host_calls_hook = host_calls_.on_next_change(poke);
      if (host_calls_.get() == 0) stage = Stage::decide;
    }
    if (stage == Stage::decide) {
      auto decided = co_await decide_wait();
      if (!decided) co_return tools::WakeOutcome{Kind::failed, decided.error().full()};
      text = std::move(*decided);
      if (!text) stage = Stage::receive;
    }
    const std::int64_t elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(agent_->clock->now() - started).count();
    if (stage == Stage::receive) {
      std::optional<std::string> received;
      if (waiter) {
        std::lock_guard lock(waiter->mutex);
        if (!waiter->texts.empty()) {
          received = std::move(waiter->texts.front());
          waiter->texts.pop_front();
        }
      } else {
        received.emplace();  // no channel: it counts as closed, with an empty text
      }
      if (received) {
        text = fmt::format("Woke after {} on this (in full in the next message):\n{}",
                           tools::format_elapsed(elapsed_ms), *received);
      }
    }
    if (text) co_return tools::WakeOutcome{Kind::woken, std::move(*text), elapsed_ms};
    if (abort.fired()) co_return tools::WakeOutcome{Kind::aborted, {}, elapsed_ms};
    if (timed_out->load()) co_return tools::WakeOutcome{Kind::timed_out, {}, elapsed_ms};
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace velmoran::agent::session
