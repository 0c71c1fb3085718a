// Until the model proxy client and the agent engine exist, start-up runs
// whole with stand-ins for them; the network edge serves every listener and
// the proxy settings move for real.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>

#include "agent/proxy/migrate.hpp"
#include "service/edge/service_edge.hpp"
#include "service/startup/dirs.hpp"
#include "service/startup/neighbours.hpp"
#include "service/state/sessions.hpp"
#include "service/state/thread_list.hpp"

namespace velmoran::service::startup {
namespace {

// Adds nothing to the interface; it lets new_proxy_client return a real object instead of null.
class NoProvider final : public ModelProvider {};

// An engine without sessions: looking one up and creating one both give null, so callers have to
// cope with null from either.
class NoAgent final : public AgentEngine {
 public:
  SessionPtr find_session(const std::string&) override { return nullptr; }
  SessionPtr create_session(LoadedThread) override { return nullptr; }
  void release_session(const std::string&) override {}
  std::vector<std::string> release_idle_sessions(std::chrono::steady_clock::duration) override { return {}; }
  // There is nothing to wind down, so `done` runs before this returns. It must still be called, or
  // a caller waiting for it would wait forever.
  void shutdown(std::function<void()> done) override { done(); }
};

class StandIns final : public Neighbours {
 public:
  void prepare_updates() override {}

  Result<void> forge_login(std::string_view word) override {
    return fail(std::string(word) + " is not available in this build");
  }

  // Just the presence of a url counts here, its text is not looked at. Without one the result
  // carries the reason.
  PublicAuth prepare_public_auth(const std::optional<std::string>& url) override {
    if (!url) return {"this service has no [public] url in service.toml"};
    return {};
  }

  boost::asio::awaitable<Result<void>> serve(std::shared_ptr<ServiceState> state,
                                             boost::asio::ip::tcp::acceptor listener,
                                             std::optional<PublicAuth> public_auth) override {
    // Listeners may start at the same time, yet they must share one edge. The first call builds it
    // from its `state`, and later calls wait for that if need be and reuse it. Should the
    // construction throw, the flag stays unset and the next call tries again.
    std::call_once(edge_made_, [&] { edge_ = std::make_unique<edge::ServiceEdge>(state); });
    co_return co_await edge_->serve(std::move(listener), std::move(public_auth));
  }

  void migrate_proxy_settings(const std::filesystem::path& config_dir,
                              const std::filesystem::path& data_dir) override {
    auto user_config = user_config_dir();
    auto user_data = user_data_dir();
    std::optional<settings::Directories> defaults;
    // The defaults need both folders: if either is unknown, the migration gets none at all.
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

  void start_background_tasks(std::shared_ptr<ServiceState> state) override {
    // Copied first because the last call below moves `state` away, and the order in which a call's
    // arguments are evaluated is not fixed.
    auto ex = state->executor;
    boost::asio::co_spawn(ex, thread_list_loop(state), boost::asio::detached);
    boost::asio::co_spawn(ex, maintenance_loop(std::move(state)), boost::asio::detached);
  }

 private:
  // Goes with `edge_`, which is null until the first serve and is not replaced afterwards.
  // Coroutines from serve use that edge, so this object has to outlive them.
  std::once_flag edge_made_;
  std::unique_ptr<edge::ServiceEdge> edge_;
};

}  // namespace

std::unique_ptr<Neighbours> stand_in_neighbours() { return std::make_unique<StandIns>(); }

}  // namespace velmoran::service::startup
