#pragma once

// A run's stop signal: fired once from any thread; the work of the run hooks
// itself to it or waits on it.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "base/http.hpp"

namespace velmoran::agent::proxy {

class CancelSignal {
 public:
  void cancel() { abort_.fire(); }
  [[nodiscard]] bool cancelled() const { return abort_.fired(); }
  // Runs `stop` on cancel (at once when already cancelled) until the handle
  // is dropped. `stop` runs on the cancelling thread: keep it short.
  [[nodiscard]] std::shared_ptr<void> on_cancel(std::function<void()> stop) const {
    return abort_.on_fire(std::move(stop));
  }
  // Completes once the signal has fired (at once when it already has).
  boost::asio::awaitable<void> wait() const;

 private:
  http::Abort abort_;
};

}  // namespace velmoran::agent::proxy
