#pragma once

// This host's service inside another program (the desktop): what
// velmoran_service serves, on a runtime of its own (io threads, blocking
// pool, connection loops), so that the program's own work never waits on
// it. No signal handlers, self-update or process exit: the program that
// holds it has its own, and its own logging and folders, set up before.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"

namespace velmoran::service::startup {

class EmbeddedService {
 public:
  // Starts serving on `port` and returns at once.
  static std::unique_ptr<EmbeddedService> start(std::uint16_t port);
  // Stops it, as stop() does.
  ~EmbeddedService();
  EmbeddedService(const EmbeddedService&) = delete;
  EmbeddedService& operator=(const EmbeddedService&) = delete;

  // Whether it has ended and its runtime is torn down.
  [[nodiscard]] bool finished() const;
  // How it ended, once it has: an error when it failed; none while it runs.
  [[nodiscard]] std::optional<Result<void>> outcome() const;
  // Shuts the agent down, ends the listeners and the runtime, and waits for that.
  void stop();

  struct State;

 private:
  explicit EmbeddedService(std::unique_ptr<State> state);
  std::unique_ptr<State> st_;
};

}  // namespace velmoran::service::startup
