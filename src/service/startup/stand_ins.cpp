// Until the network edge, the model proxy and the agent engine exist, the
// service binds, accepts and closes: start-up runs whole, nothing is served.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/proxy/migrate.hpp"
#include "service/startup/dirs.hpp"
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

  boost::asio::awaitable<Result<void>> serve(std::shared_ptr<ServiceState>,
                                             boost::asio::ip::tcp::acceptor listener,
                                             std::optional<PublicAuth>) override {
    for (;;) {
      auto [ec, socket] = co_await listener.async_accept(
          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return fail(ec.message());
    }
  }

  void migrate_proxy_settings(const std::filesystem::path& config_dir,
                              const std::filesystem::path& data_dir) override {
    auto user_config = user_config_dir();
    auto user_data = user_data_dir();
    std::optional<settings::Directories> defaults;
    if (user_config && user_data) defaults = settings::Directories{*user_config, *user_data};
    agent::proxy::migrate_proxy_settings({config_dir, data_dir}, defaults);
  }

  std::shared_ptr<ModelProvider> new_proxy_client(const std::filesystem::path&,
                                                  const std::filesystem::path&) override {
    return std::make_shared<NoProvider>();
  }

  std::shared_ptr<AgentEngine> new_agent(std::shared_ptr<ServiceHooks>,
                                         std::shared_ptr<ModelProvider>) override {
    return std::make_shared<NoAgent>();
  }

  void start_background_tasks(std::shared_ptr<ServiceState>) override {}
};

}  // namespace

std::unique_ptr<Neighbours> stand_in_neighbours() { return std::make_unique<StandIns>(); }

}  // namespace velmoran::service::startup
