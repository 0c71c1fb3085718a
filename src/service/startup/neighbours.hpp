#pragma once

// What start-up calls of the network edge, the model proxy and the agent
// engine, each built elsewhere and joined by `service_neighbours`.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "service/edge/bearer.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service::startup {

class Neighbours {
 public:
  virtual ~Neighbours() = default;

  // Network edge.
  virtual void prepare_updates() = 0;
  virtual Result<void> forge_login(std::string_view word) = 0;
  virtual edge::Authorizer prepare_public_auth(const std::optional<std::string>& url) = 0;
  // Serves one bound listener until it fails; the result is that failure.
  virtual boost::asio::awaitable<Result<void>> serve(std::shared_ptr<ServiceState> state,
                                                     boost::asio::ip::tcp::acceptor listener,
                                                     std::optional<edge::Authorizer> public_auth) = 0;

  // Model proxy.
  virtual void migrate_proxy_settings(const std::filesystem::path& config_dir,
                                      const std::filesystem::path& data_dir) = 0;

  // Agent engine and the service's background loops. The engine runs on the
  // state's executors, reaches the service through its hooks and sends its
  // model requests through a proxy client of its own; it fails when that
  // client cannot be set up.
  virtual Result<std::shared_ptr<agent::Agent>> new_agent(const std::filesystem::path& config_dir,
                                                          const std::filesystem::path& data_dir,
                                                          std::shared_ptr<ServiceState> state) = 0;
  virtual void start_background_tasks(std::shared_ptr<ServiceState> state) = 0;
};

std::unique_ptr<Neighbours> service_neighbours();

}  // namespace velmoran::service::startup
