/*
 * Adapts the proxy client, the turn loop, the MCP server sets and the codemode tool to the
 * interfaces the session layer calls. The two factories at the end wrap a shared proxy client and
 * return it behind those interfaces. A run builds its dependencies and hands the session to
 * turn::run_session. The server set made for a session reports back through that session's
 * warnings and is closed through it as well.
 */
#include "agent/parts.hpp"

#include "agent/codemode/codemode.hpp"
#include "agent/mcp/server_set.hpp"
#include "agent/proxy/catalog.hpp"
#include "agent/tools/images.hpp"
#include "agent/turn/session_turns.hpp"

namespace velmoran::agent {
namespace {

mcp::Directories directories(const session::Session& s) { return {s.agent().config_dir, s.agent().data_dir}; }

class CatalogueProvider final : public session::Provider {
 public:
  explicit CatalogueProvider(std::shared_ptr<proxy::ProxyClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<Result<void>> find_model(std::string model_id) override {
    auto found = co_await proxy::find_model(client_, std::move(model_id));
    // Only the message of the error goes on, and on success the model itself is dropped: the
    // caller learns just whether the lookup worked.
    if (!found) co_return fail(std::move(found.error().message));
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<proxy::ProxyClient> client_;
};

// A session's MCP servers: the servers of agent.toml, each started as the
// session is made, their notices told to the thread as warnings.
class McpServers final : public session::SessionServers {
 public:
  explicit McpServers(std::shared_ptr<mcp::ServerSet> set) : set_(std::move(set)) {}

  boost::asio::awaitable<void> wait_for_servers(bool all, bool codemode) override {
    co_await set_->wait_for_servers(all, codemode);
  }
  std::vector<std::shared_ptr<tools::Tool>> tools() override { return set_->mcp_tools(); }
  std::vector<session::ServerSummary> codemode_servers() override {
    std::vector<session::ServerSummary> out;
    for (auto& server : set_->codemode_servers()) {
      // The name shown here is the server's name_space, where servers() uses its name. The last
      // field, which servers() fills with the instructions, stays empty.
      out.push_back({std::move(server.name_space), std::move(server.description), std::nullopt});
    }
    return out;
  }
  std::vector<session::ServerSummary> servers() override {
    std::vector<session::ServerSummary> out;
    for (auto& server : set_->server_infos()) {
      out.push_back({std::move(server.name), std::move(server.description), std::move(server.instructions)});
    }
    return out;
  }
  boost::asio::awaitable<void> close() override { co_await set_->close(); }

 private:
  std::shared_ptr<mcp::ServerSet> set_;
};

// Holds nothing but the client; the session comes in with each call, so one object can serve many
// sessions.
class TurnLoopParts final : public session::EngineParts {
 public:
  explicit TurnLoopParts(std::shared_ptr<proxy::ProxyClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<void> run(std::shared_ptr<session::Session> s, async::Signal cancel) override {
    // Named, not braced inside the co_await: g++ 12 would destroy it twice.
    turn::TurnDeps deps{client_};
    // Captures the directories and not the session, which is moved away below. The configuration
    // is loaded on each call, so the settings aren't fixed when the run starts.
    deps.compaction_settings = [dirs = directories(*s)](std::string_view model_id) -> Result<turn::CompactionSettings> {
      auto config = mcp::load_agent_config(dirs);
      // A configuration that can't be loaded is passed on as an error, not replaced by default
      // settings.
      if (!config) return std::unexpected(std::move(config.error()));
      // The reserve depends on the model asked about; keep_recent is the same for every model.
      return turn::CompactionSettings{mcp::compaction_reserve(*config, model_id), config->compaction.keep_recent};
    };
    co_await turn::run_session(std::move(s), std::move(cancel), std::move(deps));
  }
  session::InlineImage inline_image(std::string bytes, std::string mime) override {
    auto image = tools::inline_image(std::move(bytes), mime);
    if (!image) return std::unexpected(std::move(image.error()));
    // The type returned is the one the converted image reports, not the one the caller passed in.
    return session::ConvertedImage{std::move(image->mime), std::move(image->data), std::move(image->notes)};
  }
  boost::asio::awaitable<void> close_session(std::shared_ptr<session::Session> s) override {
    // A session without servers has a null pointer here and nothing to wait for. The coroutine's
    // own copy of s keeps the session alive during the close.
    if (const auto& servers = s->servers()) co_await servers->close();
  }
  boost::asio::awaitable<void> close_screens(std::shared_ptr<session::Session>) override { co_return; }
  std::shared_ptr<tools::Tool> codemode_tool(const std::shared_ptr<session::Session>& s) override {
    return codemode::session_codemode_tool(s);
  }
  std::shared_ptr<session::SessionServers> session_servers(const std::shared_ptr<session::Session>& s) override {
    // The set keeps the callback below. With a strong pointer in it, a session that holds its
    // servers would be kept alive by them and never freed.
    std::weak_ptr<session::Session> weak = s;
    const auto& agent = s->agent();
    mcp::SetSetup setup{{agent.executor, agent.blocking, agent.clock}, directories(*s), s->working_directory(),
                        [weak](std::string text) {
                          // The lock keeps the session alive for the length of the call; a warning
                          // that comes after the session is gone is dropped.
                          if (auto session = weak.lock()) session->emit_warning(std::move(text));
                        }};
    return std::make_shared<McpServers>(mcp::ServerSet::build(std::move(setup)));
  }

 private:
  std::shared_ptr<proxy::ProxyClient> client_;
};

}  // namespace

std::shared_ptr<session::EngineParts> turn_loop_parts(std::shared_ptr<proxy::ProxyClient> client) {
  return std::make_shared<TurnLoopParts>(std::move(client));
}

std::shared_ptr<session::Provider> catalogue_provider(std::shared_ptr<proxy::ProxyClient> client) {
  return std::make_shared<CatalogueProvider>(std::move(client));
}

}  // namespace velmoran::agent
