#pragma once

// GETs for the update code, which runs on a worker thread that may block:
// each one runs to its end on an io_context of its own.

#include <chrono>
#include <string>

#include "base/net/http.hpp"
#include "base/result.hpp"

namespace velmoran::service::update {

// How long the update client waits for one whole answer.
inline constexpr std::chrono::seconds kAnswerTime{30};

// One GET with the update code's user agent and 20 seconds to connect; the
// rest is `limits`' (by default kAnswerTime and 10 MiB). Only http and https
// addresses are fetched. The error has no context: callers name the address.
// `agent` is the user agent, the service's when empty.
Result<http::Fetched> get(const std::string& url, http::FetchLimits limits = {.limit = kAnswerTime},
                          const std::string& agent = {});

// Fails unless the status is one of success.
Result<void> succeeded(const http::Fetched& answer);

}  // namespace velmoran::service::update
