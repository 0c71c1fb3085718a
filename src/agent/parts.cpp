#include "agent/parts.hpp"

#include "agent/codemode/codemode.hpp"
#include "agent/proxy/catalog.hpp"
#include "agent/tools/images.hpp"
#include "agent/turn/session_turns.hpp"

namespace velmoran::agent {
namespace {

class CatalogueProvider final : public session::Provider {
 public:
  explicit CatalogueProvider(std::shared_ptr<proxy::ProxyClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<Result<void>> find_model(std::string model_id) override {
    auto found = co_await proxy::find_model(client_, std::move(model_id));
    if (!found) co_return fail(std::move(found.error().message));
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<proxy::ProxyClient> client_;
};

class TurnLoopParts final : public session::EngineParts {
 public:
  explicit TurnLoopParts(std::shared_ptr<proxy::ProxyClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<void> run(std::shared_ptr<session::Session> s, async::Signal cancel) override {
    // Named, not braced inside the co_await: g++ 12 would destroy it twice.
    turn::TurnDeps deps{client_};
    co_await turn::run_session(std::move(s), std::move(cancel), std::move(deps));
  }
  session::InlineImage inline_image(std::string bytes, std::string mime) override {
    auto image = tools::inline_image(std::move(bytes), mime);
    if (!image) return std::unexpected(std::move(image.error()));
    return session::ConvertedImage{std::move(image->mime), std::move(image->data), std::move(image->notes)};
  }
  boost::asio::awaitable<void> close_session(std::shared_ptr<session::Session>) override { co_return; }
  boost::asio::awaitable<void> close_screens(std::shared_ptr<session::Session>) override { co_return; }
  std::shared_ptr<tools::Tool> codemode_tool(const std::shared_ptr<session::Session>& s) override {
    return codemode::session_codemode_tool(s);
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
