// Whether a newer release of the service exists, and installing it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "service/dispatch/handlers.hpp"
#include "service/update/service_updates.hpp"

namespace velmoran::service::handlers {

namespace asio = boost::asio;
using protocol::ServerMessage;

namespace {

// Long enough for the request's answer to reach its client.
constexpr std::chrono::milliseconds kHandOver{500};

// Takes the executor by value, because the coroutine is spawned detached and runs on after the
// handler that started it has returned.
asio::awaitable<void> restart_soon(asio::any_io_executor blocking) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kHandOver);
  co_await timer.async_wait(asio::use_awaitable);
  auto restart = [] { update::restart_for_update(); };
  // The restart runs on the blocking pool, so it doesn't hold up the loop that serves connections.
  co_await async::run_blocking(blocking, std::move(restart));
}

}  // namespace

Reply handle(ServiceState& state, rq::CheckUpdate request, const Requester&) {
  auto check = []() -> Result<std::optional<update::Release>> {
    auto updater = update::service_updater();
    // Without an updater the answer is an update message with no version, the same as when no
    // newer release is found, and not an error.
    if (!updater) return std::optional<update::Release>{};
    return update::check_release(*updater);
  };
  auto release = co_await async::run_blocking_checked(state.blocking, "check for updates", std::move(check));
  // Two layers can fail: the outer result is that of running the job on the pool, the inner one is
  // the check's own. Below them sits the optional release, hence the double dereference before its
  // version is read.
  if (!release) co_return std::unexpected(std::move(release.error()));
  if (!*release) co_return std::unexpected(std::move(release->error()));
  std::optional<std::string> version;
  if (**release) version = (**release)->version;
  co_return ServerMessage::Update{request.id, std::move(version)};
}

Reply handle(ServiceState& state, rq::InstallUpdate request, const Requester&) {
  auto install = [] { return update::install_service_update(); };
  auto installed = co_await async::run_blocking_checked(state.blocking, "install the update", std::move(install));
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  if (!*installed) co_return std::unexpected(std::move(installed->error()));
  // Spawned only once the install has succeeded, and not awaited: the Ok has to be returned while
  // the restart is still waiting on its timer.
  asio::co_spawn(state.executor, restart_soon(state.blocking), asio::detached);
  co_return ServerMessage::Ok{request.id};
}

}  // namespace velmoran::service::handlers
