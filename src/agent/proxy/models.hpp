#pragma once

// The models as the agent engine reaches them: a model's record in the
// catalogue, and one request's exchange. The service's are the proxy
// client's; tests answer from a script.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "agent/proxy/client.hpp"
#include "base/signal.hpp"

namespace velmoran::agent::proxy {

class Models {
 public:
  virtual ~Models() = default;
  // The failure texts are the catalogue's.
  virtual boost::asio::awaitable<Outcome<Model>> find_model(std::string id) = 0;
  // Never fails: whatever goes wrong is in the reply.
  virtual boost::asio::awaitable<ModelReply> send(const ModelRequest& request, const EventSink& sink,
                                                  async::Signal cancel) = 0;
};

// The catalogue and model requests of the user's model proxy.
std::shared_ptr<Models> proxy_models(std::shared_ptr<ProxyClient> client);

}  // namespace velmoran::agent::proxy
