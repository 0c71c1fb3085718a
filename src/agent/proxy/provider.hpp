#pragma once

// The provider, how the agent engine reaches models: a model's record in
// the catalogue, and one request's exchange. The service's is the proxy
// client; tests answer from a script.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "agent/proxy/client.hpp"
#include "base/signal.hpp"

namespace velmoran::agent::proxy {

class Provider {
 public:
  virtual ~Provider() = default;
  // The failure texts are the catalogue's.
  virtual boost::asio::awaitable<Outcome<Model>> find_model(std::string id) = 0;
  // Never fails: whatever goes wrong is in the reply.
  virtual boost::asio::awaitable<ModelReply> send_model_request(const ModelRequest& request, const EventSink& sink,
                                                                async::Signal cancel) = 0;
};

// The catalogue and model requests of the user's model proxy.
std::shared_ptr<Provider> proxy_provider(std::shared_ptr<ProxyClient> client);

}  // namespace velmoran::agent::proxy
