#include "service/state/service_state.hpp"

#include "agent/agent.hpp"
#include "base/async.hpp"
#include "protocol/server_message.hpp"

namespace velmoran::service {

ServiceState::ServiceState(std::string host_name, std::string service_id, std::filesystem::path data_dir,
                           storage::Store store, ServerBroadcast::Sender broadcast,
                           boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking)
    : host_name(std::move(host_name)),
      service_id(std::move(service_id)),
      data_dir(std::move(data_dir)),
      broadcast(std::move(broadcast)),
      db{{}, std::move(store)},
      executor(executor),
      blocking(std::move(blocking)),
      thread_list_signal(std::make_unique<async::Notify>(std::move(executor))) {}

ServiceState::~ServiceState() = default;

void ServiceState::signal_thread_list() const { thread_list_signal->notify(); }

}  // namespace velmoran::service
