/*
 * Makes the update code's GETs; get returns an answer without looking at its status, so callers
 * pass it to succeeded.
 */
#include "service/update/fetch.hpp"

#include "base/text.hpp"
#include "service/update/release.hpp"

namespace velmoran::service::update {

Result<http::Fetched> get(const std::string& url, http::FetchLimits limits, const std::string& agent) {
  // Without "://" this takes the whole url, so a bare "http" would pass as a scheme; the separate
  // npos test below refuses it.
  const auto scheme = text::ascii_lower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
    return fail("only http and https addresses are fetched");
  }
  http::Request request;
  request.url = url;
  auto got = http::fetch_blocking({agent.empty() ? user_agent() : agent, std::chrono::seconds(20), {}}, std::move(request), limits);
  if (!got) return std::unexpected(std::move(got.error().error));
  return std::move(*got);
}

Result<void> succeeded(const http::Fetched& answer) {
  if (answer.status / 100 == 2) return {};
  return fail("the server answered " + std::to_string(answer.status));
}

}  // namespace velmoran::service::update
