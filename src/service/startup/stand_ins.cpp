// Until the network edge, the model proxy and the agent engine exist, the
// service binds, accepts and closes: start-up runs whole, nothing is served.

#include <mutex>

#include "service/edge/service_edge.hpp"
#include "service/startup/neighbours.hpp"

namespace velmoran::service::startup {
namespace {

class NoProvider final : public ModelProvider {};

class NoAgent final : public AgentEngine {
 public:
  void shutdown(std::function<void()> done) override { done(); }
};

class StandIns final : public Neighbours {
 public:
  void prepare_updates() override {}

  Result<void> forge_login(std::string_view word) override {
    return fail(std::string(word) + " is not available in this build");
  }

  PublicAuth prepare_public_auth(const std::optional<std::string>& url) override {
    if (!url) return {"this service has no [public] url in service.toml"};
    return {};
  }

  boost::asio::awaitable<Result<void>> serve(std::shared_ptr<ServiceState> state,
                                             boost::asio::ip::tcp::acceptor listener,
                                             std::optional<PublicAuth> public_auth) override {
    std::call_once(edge_made_, [&] { edge_ = std::make_unique<edge::ServiceEdge>(state, listener.get_executor()); });
    co_return co_await edge_->serve(std::move(listener), std::move(public_auth));
  }

  void migrate_proxy_settings(const std::filesystem::path&, const std::filesystem::path&) override {}

  std::shared_ptr<ModelProvider> new_proxy_client(const std::filesystem::path&,
                                                  const std::filesystem::path&) override {
    return std::make_shared<NoProvider>();
  }

  std::shared_ptr<AgentEngine> new_agent(std::shared_ptr<ServiceHooks>,
                                         std::shared_ptr<ModelProvider>) override {
    return std::make_shared<NoAgent>();
  }

  void start_background_tasks(std::shared_ptr<ServiceState>) override {}

 private:
  std::once_flag edge_made_;
  std::unique_ptr<edge::ServiceEdge> edge_;
};

}  // namespace

std::unique_ptr<Neighbours> stand_in_neighbours() { return std::make_unique<StandIns>(); }

}  // namespace velmoran::service::startup
