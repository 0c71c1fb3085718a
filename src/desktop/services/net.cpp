#include "desktop/services/net.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>

#include "base/log.hpp"
#include "base/loops.hpp"
#include "service/startup/embedded.hpp"

namespace velmoran::desktop::services {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kStopLimit{10};

class EmbeddedLocal final : public LocalService {
 public:
  explicit EmbeddedLocal(std::unique_ptr<service::startup::EmbeddedService> service) : service_(std::move(service)) {}
  [[nodiscard]] bool finished() const override { return service_->finished(); }
  [[nodiscard]] Result<void> outcome() const override {
    return service_->outcome().value_or(fail("it has not ended"));
  }

 private:
  std::unique_ptr<service::startup::EmbeddedService> service_;
};

}  // namespace

// Everything the thread owns. The loop is the thread; commands are posted
// to it, so they run there in the order the UI gave them.
struct NetHandle::Net {
  async::LoopPool loop{1, "net"};
  asio::thread_pool blocking{1};
  asio::any_io_executor executor = loop.next();
  NetSettings settings;
  std::unordered_map<std::string, std::shared_ptr<ConnectionTask>> tasks;  // on the thread only
};

namespace {

// Without its thread no host can be reached, the local one included: the
// desktop cannot start.
std::shared_ptr<NetHandle::Net> start_net() {
  try {
    return std::make_shared<NetHandle::Net>();
  } catch (const std::system_error& e) {
    const std::string message = "spawn net thread: " + e.code().message();
    log::error(kNetTarget, message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::_Exit(1);
  }
}

}  // namespace

NetHandle::NetHandle(const std::vector<std::pair<std::string, HostAddress>>& hosts, NetSettings settings)
    : net_(start_net()) {
  if (!settings.clock) settings.clock = time::steady_clock(net_->executor);
  net_->settings = std::move(settings);
  for (const auto& [name, address] : hosts) add_host(name, address);
}

NetHandle::~NetHandle() {
  for (auto& [name, channel] : hosts_) channel->close();
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  asio::post(net_->executor, [net = net_, stopped] {
    for (auto& [name, task] : net->tasks) task->stop();
    net->tasks.clear();
    stopped->set_value();
  });
  (void)done.wait_for(kStopLimit);
  net_->loop.stop();
  // A forge token on its way hands its answer to the loop: it goes first.
  net_->blocking.join();
  // What still waits on the loop goes with it, the local service included.
  net_->loop.shutdown();
}

void NetHandle::add_host(const std::string& name, HostAddress address) {
  log::info(kNetTarget, "host added", {{"host", name}, {"url", shown_address(address.url)}});
  auto requests = std::make_shared<Channel<protocol::ClientMessage>>();
  if (auto& earlier = hosts_[name]) earlier->close();
  hosts_[name] = requests;
  asio::post(net_->executor, [net = net_, name, address = std::move(address), requests] {
    // Two tasks would talk to one host twice, and for "local" run two services.
    if (auto earlier = net->tasks.find(name); earlier != net->tasks.end()) earlier->second->stop();
    const auto& s = net->settings;
    ConnectionContext context{s.cache, s.events, s.clock, net->blocking.get_executor(), s.data_dir};
    std::optional<LocalStarter> local;
    if (name == kLocalHost) local = s.local;
    net->tasks[name] = start_host_connection(net->executor, name, address, requests, std::move(context), local);
  });
}

void NetHandle::remove_host(const std::string& name) {
  log::info(kNetTarget, "host removed", {{"host", name}});
  if (auto found = hosts_.find(name); found != hosts_.end()) {
    found->second->close();
    hosts_.erase(found);
  }
  asio::post(net_->executor, [net = net_, name] {
    auto found = net->tasks.find(name);
    if (found == net->tasks.end()) return;
    found->second->stop();
    net->tasks.erase(found);
  });
}

void NetHandle::send_to_host(const std::string& name, protocol::ClientMessage message) {
  auto found = hosts_.find(name);
  if (found != hosts_.end()) found->second->send(std::move(message));
}

LocalStarter embedded_service(std::uint16_t port) {
  return LocalStarter{port, [port]() -> std::unique_ptr<LocalService> {
                        return std::make_unique<EmbeddedLocal>(service::startup::EmbeddedService::start(port));
                      }};
}

}  // namespace velmoran::desktop::services
