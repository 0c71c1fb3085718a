#pragma once

// The host service's state: one per running service, shared by every
// listener, connection, request and background task.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/broadcast.hpp"
#include "service/storage/database.hpp"

namespace velmoran::protocol {
struct ServerMessage;
}

namespace velmoran::service {

struct ServiceState;

// The client of the user's model proxy, as the agent engine and title
// generation use it.
class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
};

// The agent engine: it owns the loaded sessions of the host.
class AgentEngine {
 public:
  virtual ~AgentEngine() = default;
  // Takes every session out, stops each and calls `done` once all closed.
  virtual void shutdown(std::function<void()> done) = 0;
};

// How the agent engine reaches the service. It holds the state weakly, so the
// engine kept inside the state does not keep the state alive.
class ServiceHooks {
 public:
  explicit ServiceHooks(std::weak_ptr<ServiceState> state) : state_(std::move(state)) {}
  [[nodiscard]] std::shared_ptr<ServiceState> state() const { return state_.lock(); }

 private:
  std::weak_ptr<ServiceState> state_;
};

using ServerMessagePtr = std::shared_ptr<const protocol::ServerMessage>;
using ServerBroadcast = Broadcast<ServerMessagePtr>;
inline constexpr std::size_t kBroadcastCapacity = 1024;

template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

struct ServiceState {
  ServiceState(std::string host_name, std::string service_id, storage::Store store,
               ServerBroadcast::Sender broadcast)
      : host_name(std::move(host_name)),
        service_id(std::move(service_id)),
        broadcast(std::move(broadcast)),
        db{{}, std::move(store)} {}

  const std::string host_name;
  const std::string service_id;
  std::shared_ptr<AgentEngine> agent;
  std::shared_ptr<ModelProvider> provider;
  ServerBroadcast::Sender broadcast;
  // The Store lock: held around storage operations only, never across a wait.
  Locked<storage::Store> db;
  // Threads whose creation with a first message is in progress, each with
  // whether its workspace is ready. Taken after the Store lock.
  Locked<std::map<std::string, bool>> starting;
};

}  // namespace velmoran::service
