#pragma once

// What start-up calls of the network edge, the model proxy and the agent
// engine, each built elsewhere.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "service/edge/bearer.hpp"
#include "service/startup/service_toml.hpp"
#include "service/state/service_state.hpp"

namespace velmoran::service::startup {

// Network edge.
void prepare_updates();
edge::ForgeCheckSettings prepare_public_auth(const std::optional<std::string>& url);
// Serves one bound listener until it fails; the result is that failure.
// The listeners share one edge.
boost::asio::awaitable<Result<void>> serve_listener(std::shared_ptr<ServiceState> state,
                                                    boost::asio::ip::tcp::acceptor listener,
                                                    std::optional<edge::ForgeCheckSettings> public_auth);

// Model proxy.
void migrate_proxy_settings(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir);

// Agent engine and the service's background loops. The engine runs on the
// state's executors, reaches the service through its hooks and sends its
// model requests through a proxy client of its own; it fails when that
// client cannot be set up. `computer` overrides the computer tool's defaults.
Result<std::shared_ptr<agent::Agent>> new_agent(const std::filesystem::path& config_dir,
                                                const std::filesystem::path& data_dir,
                                                std::shared_ptr<ServiceState> state,
                                                const ComputerSettings& computer);
void start_background_tasks(std::shared_ptr<ServiceState> state);

}  // namespace velmoran::service::startup
