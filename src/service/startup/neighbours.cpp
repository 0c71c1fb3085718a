// What start-up joins: the network edge on every listener with the forge's
// sign-in and token checks, the real model proxy client and agent engine
// with its turn loop, the proxy's status, the service's background loops,
// and self-update.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>

#include "agent/agent.hpp"
#include "agent/proxy/provider.hpp"
#include "agent/proxy/client.hpp"
#include "agent/proxy/migrate.hpp"
#include "service/orchestration/tool.hpp"
#include "service/startup/agent_shutdown.hpp"
#include "service/commands/dirs.hpp"
#include "service/startup/forge_check.hpp"
#include "service/startup/neighbours.hpp"
#include "service/startup/service_edge.hpp"
#include "service/state/hooks.hpp"
#include "service/state/proxy.hpp"
#include "service/state/sessions.hpp"
#include "service/state/thread_list.hpp"
#include "service/update/service_updates.hpp"

namespace velmoran::service::startup {

using commands::default_data_dir;
using commands::dir_args;
using commands::user_config_dir;
using commands::user_data_dir;

namespace {

// The listeners' one edge, held by them alone: it must go with the runtime
// whose executors its connections and channels use.
std::mutex g_edge_mutex;
std::weak_ptr<ServiceEdge> g_edge;

}  // namespace

void prepare_updates() {
  auto data_dir = default_data_dir();
  if (!data_dir) return;
  update::prepare_updates({*data_dir, !dir_args().empty(), [] { shutdown_agent(); }});
}

edge::ForgeCheckSettings prepare_public_auth(const std::optional<std::string>& url) {
  // Only a host with a data folder gets here: start-up has read it already.
  return forge_check_settings(url, default_data_dir().value_or(std::filesystem::path()));
}

boost::asio::awaitable<Result<void>> serve_listener(std::shared_ptr<ServiceState> state,
                                                  boost::asio::ip::tcp::acceptor listener,
                                                  std::optional<edge::ForgeCheckSettings> public_auth) {
  std::shared_ptr<ServiceEdge> edge;
  {
    std::lock_guard lock(g_edge_mutex);
    edge = g_edge.lock();
    if (!edge) {
      edge = std::make_shared<ServiceEdge>(state);
      g_edge = edge;
    }
  }
  co_return co_await edge->serve(std::move(listener), std::move(public_auth));
}

void migrate_proxy_settings(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir) {
  auto user_config = user_config_dir();
  auto user_data = user_data_dir();
  std::optional<agent::proxy::Directories> defaults;
  if (user_config && user_data) defaults = agent::proxy::Directories{*user_config, *user_data};
  agent::proxy::migrate_proxy_settings({config_dir, data_dir}, defaults);
}

Result<std::shared_ptr<agent::Agent>> new_agent(const std::filesystem::path& config_dir,
                                              const std::filesystem::path& data_dir,
                                              std::shared_ptr<ServiceState> state,
                                              const ComputerSettings& computer) {
  agent::proxy::ClientOptions options;
  options.dirs = {config_dir, data_dir};
  options.blocking = state->blocking;
  auto client = agent::proxy::new_proxy_client(std::move(options));
  if (!client) return std::unexpected(std::move(client.error()));
  auto monitor = make_proxy_monitor(state, *client);
  if (!monitor) return std::unexpected(std::move(monitor.error()));
  state->proxy = *client;
  state->proxy_monitor = std::move(*monitor);
  agent::AgentSetup setup{config_dir, data_dir,
                          std::make_shared<ServiceHooks>(state, orchestration::thread_tools(state)),
                          agent::proxy::proxy_provider(*client), state->executor, state->blocking, nullptr};
  if (computer.screen_user) setup.screens.user = *computer.screen_user;
  if (computer.driver_quickstart) setup.driver_quickstart = *computer.driver_quickstart;
  return agent::Agent::new_agent(std::move(setup));
}

void start_background_tasks(std::shared_ptr<ServiceState> state) {
  auto ex = state->executor;
  boost::asio::co_spawn(ex, thread_list_loop(state), boost::asio::detached);
  boost::asio::co_spawn(ex, maintenance_loop(state), boost::asio::detached);
  boost::asio::co_spawn(ex, proxy_sampling_loop(std::move(state)), boost::asio::detached);
}

}  // namespace velmoran::service::startup
