#include "service/startup/entry.hpp"

#include <atomic>
#include <mutex>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/async_group.hpp"
#include "base/log.hpp"
#include "base/loops.hpp"
#include "base/platform.hpp"
#include "base/proc.hpp"
#include "base/signal.hpp"
#include "base/version.hpp"
#include "service/startup/agent_shutdown.hpp"
#include "service/startup/embedded.hpp"
#include "service/startup/key_command.hpp"
#include "service/startup/recover_command.hpp"
#include "service/commands/commands.hpp"
#include "service/commands/dirs.hpp"
#include "service/edge/edge_log.hpp"
#include "service/startup/logging.hpp"
#include "service/startup/network.hpp"
#include "service/startup/service_toml.hpp"
#include "service/state/interruptions.hpp"
#include "service/storage/database.hpp"
#include "service/storage/entries.hpp"
#include "base/threads.hpp"

namespace velmoran::service::startup {

using commands::claim_data_dir;
using commands::default_config_dir;
using commands::default_data_dir;
using commands::parse_args;
using commands::record_dir_overrides;
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

constexpr std::string_view kTarget = "velmoran_service";
constexpr std::chrono::seconds kTailnetLimit{5};
constexpr std::chrono::seconds kPoolStopLimit{1};
constexpr std::size_t kBlockingThreads = 4;

// The io threads, the one blocking pool that everything of the service hands
// its blocking work to, and the loops the connections run on. The loops are
// freed last: what the io context still holds at the end may own a
// connection's socket.
struct Runtime {
  async::LoopPool connections{io_threads()};
  asio::io_context io;
  asio::thread_pool blocking{kBlockingThreads};

  static unsigned io_threads() { return std::clamp(threads::processors(), 2u, 4u); }
  // Runs the io context on its threads, the calling one among them, until it stops.
  void run_io() {
    threads::run_shares("service io", io_threads(), [this](unsigned) { io.run(); });
  }
};

// Waits at most `limit` for the pool's threads to end; false when work is
// still running (the caller then leaves without it).
bool joined_within(asio::thread_pool& pool, std::chrono::milliseconds limit) {
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  auto started = threads::start_detached("pool join", [&pool, joined] {
    pool.join();
    joined->set_value();
  });
  return started && done.wait_for(limit) == std::future_status::ready;
}

struct ListenerEntry {
  ListenAddress address;
  std::optional<edge::ForgeCheckSettings> public_auth;  // only the public listener has one
};

struct ListenerFailed {
  Error error;
};

// A port that is taken says by whom, when the system lets us see it, and
// where another is chosen.
Result<asio::ip::tcp::acceptor> bind_listener(asio::io_context& io, const ListenerEntry& entry) {
  const ListenAddress& address = entry.address;
  asio::ip::tcp::endpoint endpoint(address.ip, address.port);
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && address.ip.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor;
  std::string why = ec.message();
  if (ec == asio::error::address_in_use) {
    if (auto holder = platform::tcp_port_holder(address.port)) {
      why += fmt::format(" (by {}, pid {})", holder->name, holder->pid);
    }
    why += entry.public_auth ? ": choose another port in service.toml's [public] listen"
                             : ": stop it, or choose another port with VELMORAN_PORT";
  }
  return std::unexpected(Error(std::move(why)).context(fmt::format("bind {}", address.text())));
}

awaitable<void> serve_one(std::shared_ptr<ServiceState> state, asio::ip::tcp::acceptor listener,
                          std::optional<edge::ForgeCheckSettings> public_auth) {
  auto served = co_await serve_listener(std::move(state), std::move(listener), std::move(public_auth));
  if (!served) throw ListenerFailed{std::move(served.error())};
}

}  // namespace

std::unique_ptr<storage::ReadPool> open_readers(const std::filesystem::path& database) {
  auto readers = storage::ReadPool::open(database, kBlockingThreads);
  if (readers) return std::move(*readers);
  log::warn(kTarget, "reading on the main connection: " + readers.error().full());
  return nullptr;
}

namespace {

awaitable<Result<void>> run_service(Runtime& rt, std::uint16_t port) {
  auto config_dir = default_config_dir();
  if (!config_dir) co_return std::unexpected(config_dir.error());
  auto data_dir = default_data_dir();
  if (!data_dir) co_return std::unexpected(data_dir.error());

  std::vector<ListenerEntry> entries;
  auto pool = rt.blocking.get_executor();
  for (auto& address : co_await async::run_blocking(pool, [&] { return bind_addresses(port, kTailnetLimit); })) {
    entries.push_back({address, std::nullopt});
  }

  auto settings = co_await async::run_blocking(pool, [&] { return read_service_toml(*config_dir); });
  if (!settings) co_return std::unexpected(settings.error());
  if (const auto& pub = settings->public_listener) {
    log::info(kTarget, "public listener on " + pub->listen.text(), {{"url", pub->url.value_or("?")}});
    auto auth = prepare_public_auth(pub->url);
    if (!auth.audience) {
      log::warn(kTarget, "public listener: API keys only, no forge tokens: " + auth.audience.error().message);
    }
    entries.push_back({pub->listen, std::move(auth)});
  }
  if (entries.empty()) co_return fail("no address to listen on");

  std::vector<asio::ip::tcp::acceptor> listeners;
  for (auto& entry : entries) {
    auto bound = bind_listener(rt.io, entry);
    if (!bound) co_return std::unexpected(bound.error());
    // Port 0 lets the system choose: the log names the one it chose.
    boost::system::error_code ec;
    if (const auto chosen = bound->local_endpoint(ec); !ec) entry.address.port = chosen.port();
    listeners.push_back(std::move(*bound));
    log::info(edge::kServerTarget,
              fmt::format("listening on ws://{}/ws{}", entry.address.text(),
                          entry.public_auth ? " (public: bearer token required)" : ""));
  }

  co_await async::run_blocking(pool, [&] { migrate_proxy_settings(*config_dir, *data_dir); });
  struct Opened {
    storage::Store store;
    std::string service_id;
    std::unique_ptr<storage::ReadPool> readers;
  };
  auto open = [&]() -> Result<Opened> {
    const auto database = *data_dir / "service.db";
    auto store = storage::open_store(database);
    if (!store) return std::unexpected(store.error());
    auto id = storage::service_id(*store);
    if (!id) return std::unexpected(id.error());
    return Opened{std::move(*store), std::move(*id), open_readers(database)};
  };
  auto opened = co_await async::run_blocking(pool, std::move(open));
  if (!opened) co_return std::unexpected(opened.error());
  std::string host = platform::host_name();
  log::info(kTarget, "service started",
            {{"host", host},
             {"data", data_dir->string()},
             {"settings", config_dir->string()},
             {"version", std::string(kVersion)}});

  // Each connection subscribes its own receiver; the first one goes at once.
  auto broadcast = ServerBroadcast::make(kBroadcastCapacity).first;
  auto state =
      std::make_shared<ServiceState>(std::move(host), std::move(opened->service_id), *data_dir,
                                     std::move(opened->store), std::move(broadcast), rt.io.get_executor(), pool);
  state->readers = std::move(opened->readers);
  state->connection_loops = &rt.connections;
  state->config_dir = *config_dir;
  // Both read and clear files, so they are made off the io threads.
  auto make_engine = [&]() -> Result<void> {
    auto agent = new_agent(*config_dir, *data_dir, state, settings->computer);
    if (!agent) return std::unexpected(std::move(agent.error()));
    state->agent = std::move(*agent);
    return {};
  };
  if (auto made = co_await async::run_blocking(pool, std::move(make_engine)); !made) {
    co_return std::unexpected(std::move(made.error()));
  }
  fill_agent_shutdown_slot(state->agent, rt.io.get_executor());
  // Before any client can see the threads.
  auto noted = co_await async::run_blocking(pool, [&state] { return note_interruptions(*state); });
  if (!noted) log::error(kTarget, noted.error().full());
  if (noted && *noted > 0) log::info(kTarget, fmt::format("told {} threads that their run was interrupted", *noted));
  start_background_tasks(state);

  auto executor = co_await asio::this_coro::executor;
  using Serving = decltype(asio::co_spawn(executor, std::declval<awaitable<void>>(), asio::deferred));
  std::vector<Serving> serving;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    serving.push_back(asio::co_spawn(
        executor, serve_one(state, std::move(listeners[i]), std::move(entries[i].public_auth)),
        asio::deferred));
  }
  auto [order, failures] = co_await async::wait_group(asio::experimental::make_parallel_group(std::move(serving)),
                                                       asio::experimental::wait_for_one_error());
  // The first listener to end decides; the others were stopped because of it.
  if (!order.empty() && failures[order.front()]) {
    try {
      std::rethrow_exception(failures[order.front()]);
    } catch (ListenerFailed& failed) {
      co_return std::unexpected(std::move(failed.error));
    } catch (const std::exception& e) {
      co_return fail(e.what());
    }
  }
  co_return Result<void>{};
}

// A thread of its own, since every pool thread may be held by a long call
// (git, say) that only ends once the children are killed by the teardown.
awaitable<void> stop_agent() {
  async::Oneshot<bool> stopped(co_await asio::this_coro::executor);
  auto started = threads::start_detached("agent shutdown", [stopped] {
    shutdown_agent();
    stopped.send(true);
  });
  if (started) co_await stopped.wait();
}

// After the io threads: the connections stop with them, before the agent's
// children go. What the pool still runs may wait on a child (git has ten
// minutes), so the children go first and the pool gets a short while to
// finish; false when it did not. The connections' requests go once no
// blocking work can use them, while the io context they may hold timers of
// is still there.
bool tear_down(Runtime& rt) {
  rt.connections.stop();
  proc::kill_every_group();
  rt.blocking.stop();
  if (!joined_within(rt.blocking, kPoolStopLimit)) return false;
  rt.connections.shutdown();
  return true;
}

awaitable<int> serve_until_stopped(Runtime& rt, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<asio::signal_set> stop;
  try {
    stop.emplace(rt.io, SIGINT, SIGTERM);
  } catch (const boost::system::system_error&) {
    // Without a stop signal the service serves until a failure ends it.
  }
  Result<void> served;
  if (stop) {
    auto outcome = co_await (run_service(rt, port) || stop->async_wait(use_awaitable));
    if (outcome.index() == 1) {
      log::info(kTarget, "told to stop");
      co_await stop_agent();
      co_return 0;
    }
    served = std::move(std::get<0>(outcome));
  } else {
    served = co_await run_service(rt, port);
  }
  if (!served) {
    log::error(kTarget, served.error().full());
    co_return 1;
  }
  co_return 0;
}

int serve() {
  auto data_dir = default_data_dir();
  // What is wrong with the folder is said before anything listens.
  auto claimed = data_dir ? claim_data_dir(*data_dir) : std::unexpected(data_dir.error());
  if (!claimed) {
    std::fputs(commands::error_report(claimed.error()).c_str(), stderr);
    return 1;
  }
  init_logging("service", *data_dir, NoColor::ignored);
  if (auto limit = platform::raise_open_file_limit(); !limit) {
    log::warn(kTarget, limit.error().full());
  }
  prepare_updates();
  std::uint16_t port = service_port();

  // The threads it serves on may not be had (a process limit).
  std::unique_ptr<Runtime> built;
  try {
    built = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    std::fputs(fmt::format("Failed building the Runtime: {}\n", e.what()).c_str(), stderr);
    return 1;
  }
  Runtime& rt = *built;
  int status = 1;
  // One strand for start-up and the stop race: the stop signal's handler
  // cancels start-up steps, and cancellation slots are not thread-safe.
  asio::co_spawn(asio::make_strand(rt.io), serve_until_stopped(rt, port), [&](std::exception_ptr e, int code) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& what) {
        log::error(kTarget, what.what());
      }
    }
    status = e ? 1 : code;
    rt.io.stop();
  });
  rt.run_io();
  if (!tear_down(rt)) {
    log::warn(kTarget, "blocking work did not end in time: leaving it");
    std::_Exit(status);
  }
  return status;
}

// Serves until it fails, its listeners close, or `stop` fires.
awaitable<Result<void>> serve_embedded(Runtime& rt, std::uint16_t port, async::Signal stop) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (run_service(rt, port) || stop.wait());
  if (outcome.index() == 1) {
    co_await stop_agent();
    co_return Result<void>{};
  }
  co_return std::move(std::get<0>(outcome));
}

Result<void> run_store_command(std::span<const std::string> words) {
  auto data_dir = default_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  if (!commands::is_key_command(words)) return recover_command(*data_dir, stderr);
  return key_command(words.subspan(1), *data_dir, stdout, stderr);
}

}  // namespace

struct EmbeddedService::State {
  // The data folder's lock, held while it serves.
  std::optional<fs::FileLock> data_lock;
  std::unique_ptr<Runtime> rt = std::make_unique<Runtime>();
  async::Signal stop;
  std::mutex mutex;
  std::optional<Result<void>> outcome;
  std::atomic<bool> finished{false};
  threads::Joinable runner;
};

std::unique_ptr<EmbeddedService> EmbeddedService::start(std::uint16_t port) {
  auto st = std::make_unique<State>();
  // One service a data folder, embedded or not.
  auto data_dir = default_data_dir();
  auto claimed = data_dir ? claim_data_dir(*data_dir) : std::unexpected(data_dir.error());
  if (!claimed) {
    st->outcome = std::unexpected(std::move(claimed.error()));
    st->finished.store(true, std::memory_order_release);
    return std::unique_ptr<EmbeddedService>(new EmbeddedService(std::move(st)));
  }
  st->data_lock.emplace(std::move(*claimed));
  if (auto limit = platform::raise_open_file_limit(); !limit) log::warn(kTarget, limit.error().full());
  State* raw = st.get();
  asio::co_spawn(asio::make_strand(raw->rt->io), serve_embedded(*raw->rt, port, raw->stop),
                 [raw](std::exception_ptr e, Result<void> served) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& what) {
                       served = fail(what.what());
                     }
                   }
                   std::lock_guard lock(raw->mutex);
                   raw->outcome = std::move(served);
                   raw->rt->io.stop();
                 });
  auto runner = threads::start_joinable("embedded", [raw] {
    raw->rt->run_io();
    if (!tear_down(*raw->rt)) {
      log::warn(kTarget, "blocking work of the embedded service did not end in time: leaving it");
      // What the pool still runs holds the runtime.
      (void)raw->rt.release();
    }
    raw->finished.store(true, std::memory_order_release);
  });
  if (runner) {
    raw->runner = std::move(*runner);
  } else {
    raw->outcome = std::unexpected(std::move(runner.error()));
    raw->finished.store(true, std::memory_order_release);
  }
  return std::unique_ptr<EmbeddedService>(new EmbeddedService(std::move(st)));
}

EmbeddedService::EmbeddedService(std::unique_ptr<State> state) : st_(std::move(state)) {}

EmbeddedService::~EmbeddedService() { stop(); }

bool EmbeddedService::finished() const { return st_->finished.load(std::memory_order_acquire); }

std::optional<Result<void>> EmbeddedService::outcome() const {
  std::lock_guard lock(st_->mutex);
  return st_->outcome;
}

void EmbeddedService::stop() {
  st_->stop.fire();
  st_->runner.join();
  st_->data_lock.reset();
}

int run_main(std::span<const std::string> args) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  auto parsed = parse_args(args, cwd, commands::HelpOption::unknown);
  if (!parsed) {
    std::fputs(commands::error_report(parsed.error()).c_str(), stderr);
    return 1;
  }
  record_dir_overrides(parsed->dirs);
  if (parsed->words.empty()) return serve();
  const auto& words = parsed->words;
  auto done = commands::is_store_command(words) ? run_store_command(words) : commands::run_command(words);
  std::fflush(stdout);
  if (!done) {
    std::fputs(commands::error_report(done.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace velmoran::service::startup
