#pragma once

// A test-only HTTP/1.1 front for the envelope receiver on 127.0.0.1: each
// request is handed to handle_remote_request as a route request (the
// generation from "x-quv-driver-generation"), its result written as the
// listener writes it. A client that goes away while its request runs
// drops the route call, as a transport may. No program links it.

#include <memory>
#include <string>

#include "driver/sdk/receiver.hpp"

namespace quv::sdk::testing {

class LoopbackFront {
 public:
  explicit LoopbackFront(std::shared_ptr<EnvelopeConnectionRegistry> registry, std::size_t loops = 2);
  ~LoopbackFront();
  LoopbackFront(const LoopbackFront&) = delete;
  LoopbackFront& operator=(const LoopbackFront&) = delete;

  // "http://127.0.0.1:<port>"
  [[nodiscard]] const std::string& url() const { return url_; }
  // How many route calls are running now.
  [[nodiscard]] std::size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::string url_;
};

}  // namespace quv::sdk::testing
