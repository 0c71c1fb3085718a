#pragma once

// Page-owned JavaScript dialogs: the summary a blocked action hands the
// agent, the work (an input command, a page read) that returns early when
// a dialog blocks the page, and browser_dialog's inspect, accept and
// dismiss.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "driver/browser/cdp/socket.hpp"
#include "driver/browser/engine.hpp"
#include "driver/browser/validation.hpp"
#include "driver/engine/pipeline.hpp"

namespace quv::browser {

// {"present": true, "kind", "dialog_id", "resolvable"}.
boost::json::object dialog_summary(const cdp::PendingDialog& dialog);
// What a click answers when its handler opened a dialog.
boost::json::object dialog_escalation();

// Whether something other than a page dialog holds the page, asked every
// 100 ms while work on it is pending.
using HeldCheck = std::function<boost::asio::awaitable<bool>()>;

// The outcome of `work`, or the dialog of `target_id` that is open while it
// runs (checked every 25 ms on `clock`), other than the one numbered
// `known`: a page that shows a dialog answers nothing until the dialog
// goes; or, once `held` says so, neither (`held` set). Abandoned work goes
// on by itself and its outcome is dropped, so it must own what it uses.
template <class T>
struct Watched {
  std::optional<T> outcome;
  std::optional<cdp::PendingDialog> dialog;
  bool held = false;
};
template <class T>
boost::asio::awaitable<Watched<T>> run_watching_dialog(velmoran::time::Clock& clock, cdp::CdpSocketRef socket,
                                                       std::string target_id, boost::asio::awaitable<T> work,
                                                       std::optional<std::uint64_t> known = std::nullopt,
                                                       HeldCheck held = {}) {
  auto executor = co_await boost::asio::this_coro::executor;
  velmoran::async::Oneshot<T> done(executor);
  boost::asio::co_spawn(
      executor,
      [](velmoran::async::Oneshot<T> done, boost::asio::awaitable<T> work) -> boost::asio::awaitable<void> {
        done.send(co_await std::move(work));
      }(done, std::move(work)),
      boost::asio::detached);
  for (std::uint64_t tick = 1;; ++tick) {
    auto waiting = done.wait_for(clock, std::chrono::milliseconds(25));
    auto outcome = co_await std::move(waiting);
    if (outcome) co_return Watched<T>{std::move(*outcome), std::nullopt};
    auto dialog = cdp::pending_dialog_for_target(*socket, target_id);
    if (dialog && dialog->sequence != known) co_return Watched<T>{std::nullopt, std::move(*dialog)};
    if (held && tick % 4 == 0) {
      auto asking = held();
      if (co_await std::move(asking)) co_return Watched<T>{std::nullopt, std::nullopt, true};
    }
  }
}

// One command by run_watching_dialog.
using WatchedCommand = Watched<velmoran::Result<boost::json::value>>;
boost::asio::awaitable<WatchedCommand> send_watching_dialog(velmoran::time::Clock& clock, cdp::CdpSocketRef socket,
                                                            std::string target_id, std::string method,
                                                            boost::json::value params, std::string session_id,
                                                            HeldCheck held = {});

// What a page read answers when a page-owned dialog blocks the page.
BrowserError dialog_blocks_read(const cdp::PendingDialog& dialog);

// The refusal detail's `reason` when a navigation of the tab waits to
// commit behind a dialog that the browser no longer answers.
inline constexpr std::string_view kNavigationPending = "navigation_pending";

// What a navigation of `tab` answers when a dialog opened while it ran. A
// leave dialog holds the navigation until it is answered; a dialog of the
// page's own stops it, so that the tab stays on that page with a dialog
// the browser can still answer.
boost::asio::awaitable<BrowserError> navigation_held_by_dialog(const ValidatedTab& tab, cdp::PendingDialog dialog);

// Set once nobody waits for a read any more: what it would store for the
// tab then belongs to no answer, and would only replace a later read's refs.
using ReadAbandoned = std::shared_ptr<std::atomic<bool>>;

// A read of the page of `tab`, or at once the refusal naming the dialog
// that blocks it, open before the read or opened during it; a read given
// up on is marked `abandoned`. A read that fails as its tab closed is
// refused as closed.
template <class T>
boost::asio::awaitable<BrowserResult<T>> read_unless_dialog(velmoran::time::Clock& clock, cdp::CdpSocketRef socket,
                                                            TabEntry tab, ReadAbandoned abandoned,
                                                            boost::asio::awaitable<BrowserResult<T>> read) {
  std::optional<cdp::PendingDialog> dialog = cdp::pending_dialog_for_target(*socket, tab.cdp_target_id);
  if (!dialog) {
    auto watching = run_watching_dialog(clock, socket, tab.cdp_target_id, std::move(read));
    auto watched = co_await std::move(watching);
    if (!watched.dialog) {
      BrowserResult<T> result = std::move(*watched.outcome);
      if (!result) {
        auto asking = lost_tab_refusal(std::move(socket), std::move(tab));
        if (auto lost = co_await std::move(asking)) co_return std::unexpected(std::move(*lost));
      }
      co_return result;
    }
    dialog = std::move(watched.dialog);
  }
  abandoned->store(true);
  co_return std::unexpected(dialog_blocks_read(*dialog));
}

boost::asio::awaitable<engine::ToolResult> browser_dialog_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                               boost::json::value arguments);

}  // namespace quv::browser
