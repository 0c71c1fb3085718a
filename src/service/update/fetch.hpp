#pragma once

// Blocking GETs for the update code, which runs on a worker thread that may
// block: each fetch drives the HTTP client on an io_context of its own.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace velmoran::service::update {

class Fetch {
 public:
  // Sends the GET and waits for the answer's head: 20 seconds to connect,
  // 30 to hear back. Only http and https addresses are fetched. The error
  // has no context: callers name the address.
  static Result<Fetch> get(const std::string& url);
  Fetch(Fetch&&) noexcept;
  Fetch& operator=(Fetch&&) noexcept;
  ~Fetch();

  [[nodiscard]] unsigned status() const;
  // Fails unless the status is one of success.
  [[nodiscard]] Result<void> succeeded() const;
  // The next piece of the body (none at its end), each under 30 seconds.
  Result<std::optional<std::string>> next_piece();
  // The whole body, refused once it passes `limit` bytes.
  Result<std::string> read_body(std::size_t limit);

  struct State;

 private:
  explicit Fetch(std::unique_ptr<State> state);
  std::unique_ptr<State> st_;
};

}  // namespace velmoran::service::update
