#pragma once

// The newest published driver version of a channel: the installer script's
// baked version (stable only), then the releases API page by page, then
// the releases feed; one error by a fixed precedence when none answers.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/semver.hpp"
#include "driver/update/channel.hpp"

namespace quv::update {

// Each address a setting: QUV_DRIVER_INSTALLER_URL, QUV_DRIVER_RELEASES_API_URL,
// QUV_DRIVER_RELEASES_FEED_URL and QUV_DRIVER_RELEASE_PAGE_URL override the
// shipped ones. https, or http to a loopback address.
struct ReleaseSettings {
  std::string installer;  // the install script, which names the stable version
  std::string api;
  std::string feed;
  std::string page;  // the repository's web page
  static ReleaseSettings from_environment();
};
// "curl -fsSL <installer> | bash".
std::string install_command(const ReleaseSettings& settings);

struct ReleaseSourceError {
  enum class Kind { network, rate_limited, other };
  Kind kind = Kind::other;
  std::string host, detail;  // network
  std::optional<std::uint64_t> limit, reset_unix;
  // When the refusal was read: the reset's distance is told from then, so
  // a lookup that began a second earlier does not add a minute to it.
  std::optional<std::uint64_t> refused_unix;
  bool authenticated = false;  // rate_limited
  std::string message;         // other
};
// What users see; `now` is Unix seconds for the reset's distance when the
// refusal's own time is not known.
std::string error_text(const ReleaseSourceError& e, const ReleaseSettings& settings, std::uint64_t now);
std::string error_debug(const ReleaseSourceError& e);

struct FeedReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
};
// One GET: Accept, User-Agent and, with a token, Authorization; any status
// is a reply, only a failed exchange (or a body over 10 MiB, or not UTF-8)
// is an error text.
velmoran::Result<FeedReply> fetch_feed_text(const std::string& url, const std::string& accept,
                                            const std::optional<std::string>& token,
                                            std::chrono::milliseconds limit = std::chrono::seconds(4));
// What the lookup asks through: fetch_feed_text, or a test's wrapper of it.
using HttpGet = std::function<velmoran::Result<FeedReply>(const std::string& url, const std::string& accept,
                                                          const std::optional<std::string>& token)>;

// Semantic-version precedence; false when either does not parse.
bool is_newer_version(std::string_view a, std::string_view b);
std::string url_host(std::string_view url);
// The versions of the list's releases that the channel may offer, in list
// order: a tag of the channel's prefix, no draft, not withdrawn as written,
// and a version of the channel's shape.
std::vector<velmoran::semver::Version> select_channel_release(const boost::json::value& releases, Channel channel,
                                                              const std::vector<std::string>& withdrawn);
// The highest of them, in its normal text form.
std::optional<std::string> highest_matching_release(const boost::json::value& releases, Channel channel,
                                                    const std::vector<std::string>& withdrawn);

std::expected<std::string, ReleaseSourceError> query_release_sources(const HttpGet& get,
                                                                        const ReleaseSettings& settings,
                                                                        Channel channel,
                                                                        std::optional<std::string> token,
                                                                        const std::function<std::uint64_t()>& now);
// GH_TOKEN, else GITHUB_TOKEN, trimmed and not empty.
std::optional<std::string> release_token();
std::expected<std::string, ReleaseSourceError> fetch_latest_release(Channel channel);

}  // namespace quv::update
