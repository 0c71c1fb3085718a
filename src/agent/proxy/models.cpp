/*
 * Adapts the proxy client to the Models interface: both calls go on to functions of the namespace,
 * and proxy_models hands out the adapter as its base type.
 */
#include "agent/proxy/models.hpp"

#include "agent/proxy/catalog.hpp"

namespace velmoran::agent::proxy {
namespace {

class ProxyModels final : public Models {
 public:
  explicit ProxyModels(std::shared_ptr<ProxyClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<Outcome<Model>> find_model(std::string id) override {
    co_return co_await proxy::find_model(client_, std::move(id));
  }
  boost::asio::awaitable<ModelReply> send(const ModelRequest& request, const EventSink& sink,
                                          async::Signal cancel) override {
    // The coroutine keeps request and sink as references, so the caller must hold both until the
    // reply arrives.
    co_return co_await send_model_request(*client_, request, sink, cancel);
  }

 private:
  std::shared_ptr<ProxyClient> client_;
};

}  // namespace

std::shared_ptr<Models> proxy_models(std::shared_ptr<ProxyClient> client) {
  return std::make_shared<ProxyModels>(std::move(client));
}

}  // namespace velmoran::agent::proxy
