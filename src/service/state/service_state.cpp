#include "service/state/service_state.hpp"

#include "base/async.hpp"
#include "protocol/server_message.hpp"

namespace velmoran::service {

ServiceState::ServiceState(std::string host_name, std::string service_id, storage::Store store,
                           ServerBroadcast::Sender broadcast)
    : host_name(std::move(host_name)),
      service_id(std::move(service_id)),
      broadcast(std::move(broadcast)),
      db{{}, std::move(store)} {}

ServiceState::~ServiceState() = default;

void ServiceState::attach_runtime(boost::asio::any_io_executor ex, boost::asio::thread_pool& pool) {
  executor = ex;
  blocking = &pool;
  thread_list_signal = std::make_unique<async::Notify>(std::move(ex));
}

void ServiceState::signal_thread_list() const {
  if (thread_list_signal) thread_list_signal->notify();
}

}  // namespace velmoran::service
