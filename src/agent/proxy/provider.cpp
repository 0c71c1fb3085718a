/*
 * Adapts the proxy client to the Provider interface: the class shares ownership of the client and
 * forwards both calls to functions of the namespace.
 */
#include "agent/proxy/provider.hpp"

#include "agent/proxy/catalog.hpp"

namespace velmoran::agent::proxy {
namespace {

class ProxyProvider final : public Provider {
 public:
  explicit ProxyProvider(std::shared_ptr<ProxyClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<Outcome<Model>> find_model(std::string id) override {
    co_return co_await proxy::find_model(client_, std::move(id));
  }
  boost::asio::awaitable<ModelReply> send_model_request(const ModelRequest& request, const EventSink& sink,
                                                        async::Signal cancel) override {
    // The qualifier is needed because the member of the same name hides the namespace function.
    // The caller keeps request and sink alive until the reply.
    co_return co_await proxy::send_model_request(*client_, request, sink, cancel);
  }

 private:
  std::shared_ptr<ProxyClient> client_;
};

}  // namespace

std::shared_ptr<Provider> proxy_provider(std::shared_ptr<ProxyClient> client) {
  return std::make_shared<ProxyProvider>(std::move(client));
}

}  // namespace velmoran::agent::proxy
