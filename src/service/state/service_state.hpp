#pragma once

// The host service's state: one per running service, shared by every
// listener, connection, request and background task.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/broadcast.hpp"
#include "base/result.hpp"
#include "protocol/service_records.hpp"
#include "service/state/live_registry.hpp"
#include "service/state/screen_store.hpp"
#include "service/storage/database.hpp"
#include "service/storage/read_pool.hpp"
#include "service/storage/thread_list_cache.hpp"

namespace velmoran::agent {
class Agent;
}

namespace velmoran::agent::proxy {
struct ProxyClient;
class ProxyMonitor;
}

namespace velmoran::async {
class LoopPool;
class Notify;
}

namespace velmoran::protocol {
struct ServerMessage;
}

namespace velmoran::service {

// How the agent engine reaches the service (service/state/hooks.hpp).
class ServiceHooks;

using ServerMessagePtr = std::shared_ptr<const protocol::ServerMessage>;
using ServerBroadcast = Broadcast<ServerMessagePtr>;
inline constexpr std::size_t kBroadcastCapacity = 1024;

template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

// The live projects with their list's JSON, written once for every reply
// that carries the list as it is.
struct KnownProjects {
  std::vector<protocol::Project> list;
  std::string json;
};

struct ThreadListText;
// The thread list between broadcasts, and its text as last written from it.
struct KeptThreadList {
  storage::ThreadListCache rows;
  std::shared_ptr<const ThreadListText> text;
};

// The threads whose recorded workspace is not a usable working copy, and a
// count of moves into and out of workspaces, so that a sweep that raced one
// drops its result.
struct MissingWorkspaces {
  std::set<std::string, std::less<>> ids;
  std::uint64_t generation = 0;
};

struct ServiceState : std::enable_shared_from_this<ServiceState> {
  // `data_dir` holds service.db (open as `store`), the workspaces and the
  // jobs' logs; `executor` runs the state's own tasks and `blocking` its
  // storage and other blocking work: the runtime's io threads and its
  // blocking pool.
  ServiceState(std::string host_name, std::string service_id, std::filesystem::path data_dir, storage::Store store,
               ServerBroadcast::Sender broadcast, boost::asio::any_io_executor executor,
               boost::asio::any_io_executor blocking);
  ~ServiceState();
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // Asks the thread-list loop for one more broadcast.
  void signal_thread_list() const;

  const std::string host_name;
  const std::string service_id;
  const std::filesystem::path data_dir;
  // Where hosts.toml lies; set once by start-up before the first request.
  // Empty: this host knows no other hosts.
  std::filesystem::path config_dir;
  // The agent engine with every loaded session; none until start-up made it.
  std::shared_ptr<agent::Agent> agent;
  // The engine's client of the model proxy, and the proxy's status; none
  // until start-up made them.
  std::shared_ptr<agent::proxy::ProxyClient> proxy;
  std::shared_ptr<agent::proxy::ProxyMonitor> proxy_monitor;
  ServerBroadcast::Sender broadcast;
  // The Store lock: held around storage operations only, never across a wait.
  Locked<storage::Store> db;
  // Read-only connections for reads that must not wait for writes
  // (with_reader); none where they were not opened, and then those reads go
  // through the Store. Set once by start-up before the first request.
  std::unique_ptr<storage::ReadPool> readers;
  // The thread list between broadcasts. Taken before the Store lock.
  Locked<KeptThreadList> thread_list;
  // The live projects as last read, so listing them needs neither the pool
  // nor the Store: filled and emptied only under the Store lock (which is
  // taken first), emptied by every change to them.
  Locked<std::shared_ptr<const KnownProjects>> projects;
  LiveRegistry live;
  // Threads whose workspace folder has gone. Taken before the starting lock.
  Locked<MissingWorkspaces> missing_workspaces;
  // Threads whose creation with a first message is in progress, each with
  // whether its workspace is ready. Taken after the Store lock.
  Locked<std::map<std::string, bool>> starting;
  // The threads whose session's last write to the Store failed, with why:
  // what a prompt's check of its write is answered with.
  Locked<std::map<std::string, Error, std::less<>>> unstored;
  // The latest picture of each thread's screen, as run events fill it and
  // get_screen reads it.
  ScreenStore screens;

  const boost::asio::any_io_executor executor;
  const boost::asio::any_io_executor blocking;
  // The runtime's loops for connections, one thread each. Set once by
  // start-up before it listens; the edge needs them.
  async::LoopPool* connection_loops = nullptr;
  std::unique_ptr<async::Notify> thread_list_signal;
};

}  // namespace velmoran::service
