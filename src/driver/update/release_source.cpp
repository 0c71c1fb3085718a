/*
 * Finds the newest version of a channel by asking up to three sources in turn and stopping at the
 * first that gives an acceptable one. Versions marked as withdrawn in the install script filter
 * the later sources too. The feed's tags are rebuilt as the same JSON objects the API returns, so
 * one filter judges both. Failures are collected along the way and become a single error once the
 * last source has given nothing. The lookup reaches the network through a function it is handed,
 * and fetch_latest_release supplies the real one, the settings, the token and the clock.
 */
#include "driver/update/release_source.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <cstdlib>

#include "base/net/http.hpp"
#include "base/json_tree.hpp"
#include "base/log.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "driver/update/cache.hpp"

namespace quv::update {

using boost::json::value;
namespace semver = velmoran::semver;

namespace {

constexpr std::string_view kTarget = "quv_driver::release_source";
constexpr std::size_t kMaxBody = std::size_t{10} << 20;
// With 100 releases to a page, a lookup reads at most 1,000 releases from the API.
constexpr int kPages = 10;
constexpr std::size_t kPageSize = 100;

void debug(const std::string& message) { velmoran::log::write(velmoran::log::Level::debug, kTarget, message); }

// A variable set to the empty string counts as unset, so the shipped address is used.
std::string setting(const char* variable, std::string_view shipped) {
  const char* v = std::getenv(variable);
  return v && *v ? std::string(v) : std::string(shipped);
}

ReleaseSourceError other(std::string message) {
  return ReleaseSourceError{.kind = ReleaseSourceError::Kind::other, .message = std::move(message)};
}

ReleaseSourceError network(std::string_view url, std::string detail) {
  return ReleaseSourceError{.kind = ReleaseSourceError::Kind::network, .host = url_host(url), .detail = std::move(detail)};
}

std::string no_match(Channel channel) { return "no matching " + std::string(tag_prefix(channel)) + "* release found"; }

// The comparison is exact, so callers pass lower-case names and rely on the reply's names being
// lower-case too. The first match wins, and the returned view is valid only as long as the reply.
std::optional<std::string_view> header(const FeedReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// A missing header and one that is not a number both give none, so callers cannot tell them apart.
std::optional<std::uint64_t> header_number(const FeedReply& r, std::string_view name) {
  auto v = header(r, name);
  if (!v) return std::nullopt;
  return velmoran::text::plus_decimal(velmoran::text::trim(*v));
}

// The empty string is refused, which keeps a missing part from passing as a number.
bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// A release the channel may offer: its version, or none.
std::optional<semver::Version> channel_release(const value& element, Channel channel,
                                               const std::vector<std::string>& withdrawn) {
  const auto* o = element.if_object();
  if (!o) return std::nullopt;
  const auto* tag = o->if_contains("tag_name");
  if (!tag || !tag->is_string()) return std::nullopt;
  const std::string_view text = tag->get_string();
  const auto prefix = tag_prefix(channel);
  if (!text.starts_with(prefix)) return std::nullopt;
  // A missing draft field, or one that is not a boolean, counts as published.
  if (const auto* draft = o->if_contains("draft"); draft && draft->is_bool() && draft->get_bool()) return std::nullopt;
  const auto rest = text.substr(prefix.size());
  auto v = semver::parse_version(rest);
  if (!v) return std::nullopt;
  // Withdrawn versions are compared as text with what follows the prefix, not by precedence, so
  // the list must spell a version just as its tag does.
  for (const auto& w : withdrawn) {
    if (w == rest) return std::nullopt;
  }
  // Semantic-version precedence ignores build metadata, so two tags that differ only there would
  // rank as equal.
  if (!v->build.empty()) return std::nullopt;
  if (channel == Channel::stable) return v->pre.empty() ? std::optional(*v) : std::nullopt;
  // A nightly needs exactly three pre-release parts: 1.5.0-nightly.20250102.3 passes,
  // 1.5.0-nightly.3 does not. The eight digits are not checked to be a real date. The size test
  // must stay first, since it guards the indexing after it.
  if (v->pre.size() != 3 || v->pre[0] != "nightly" || v->pre[1].size() != 8 || !digits(v->pre[1]) ||
      !digits(v->pre[2])) {
    return std::nullopt;
  }
  auto sequence = velmoran::text::plus_decimal(v->pre[2]);
  if (!sequence || *sequence == 0) return std::nullopt;
  return *v;
}

// What the install script says about versions: the stable one it names, without a leading v, and
// those that must not be offered.
struct Manifest {
  std::optional<std::string> candidate;
  std::vector<std::string> withdrawn;
};

// The text between the quote right after the marker and the next quote.
std::optional<std::string_view> quoted_value(std::string_view line, std::string_view marker) {
  // The caller has already matched the marker at the start of the line. For a remainder of "1.4.2"
  // in quotes, the closing quote is at index 6 and the five characters from index 1 are returned;
  // text after that quote is ignored.
  auto rest = line.substr(marker.size());
  if (!rest.starts_with('"')) return std::nullopt;
  const auto end = rest.find('"', 1);
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(1, end - 1);
}

// Reads the script as plain text and does not run it. Assignments count only at the very start of
// a line, so an indented one is skipped. The last assignment of a name wins, as it would in the
// shell.
Manifest read_manifest(std::string_view body) {
  constexpr std::string_view kBaked = "QUV_DRIVER_RS_BAKED_VERSION=";
  constexpr std::string_view kWithdrawn = "QUV_DRIVER_RS_WITHDRAWN_VERSIONS=";
  Manifest m;
  while (!body.empty()) {
    const auto end = body.find('\n');
    auto line = body.substr(0, end);
    // Without a final newline the last line is still read whole, and the emptied body then ends
    // the loop.
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kBaked)) {
      // Cleared before parsing, so a later line that is malformed removes an earlier good value
      // instead of leaving it in force.
      m.candidate.reset();
      auto v = quoted_value(line, kBaked);
      if (!v) continue;
      while (v->starts_with('v')) v->remove_prefix(1);
      auto parsed = semver::parse_version(*v);
      // Only a plain release is accepted, with neither pre-release nor build part. The text is
      // kept as written, because it is compared with the withdrawn list as text.
      if (parsed && parsed->pre.empty() && parsed->build.empty()) m.candidate = std::string(*v);
    } else if (line.starts_with(kWithdrawn)) {
      m.withdrawn.clear();
      auto v = quoted_value(line, kWithdrawn);
      if (!v) continue;
      std::string_view rest = *v;
      // Splits on white space, so "1.4.0  1.4.1" gives two entries and an empty value gives none.
      // Stepping by code point rather than by byte keeps a multi-byte character from being cut in
      // half.
      for (;;) {
        rest.remove_prefix(velmoran::text::leading_white_space(rest));
        if (rest.empty()) break;
        std::size_t i = 0;
        while (i < rest.size() && velmoran::text::leading_white_space(rest.substr(i)) == 0) {
          velmoran::text::next_code_point(rest, i);
        }
        m.withdrawn.emplace_back(rest.substr(0, i));
        rest.remove_prefix(i);
      }
    }
  }
  return m;
}

// 403 with a rate-limit sign, or any 429.
bool is_rate_limit(const FeedReply& r) {
  if (r.status == 429) return true;
  if (r.status != 403) return false;
  // A 403 can also mean plain refusal, so one of three signs is required: no requests remaining, a
  // numeric retry-after, or the words "rate limit" in the body in any letter case. Without one it
  // is reported as an ordinary HTTP status.
  if (auto remaining = header(r, "x-ratelimit-remaining"); remaining && velmoran::text::trim(*remaining) == "0") {
    return true;
  }
  if (header_number(r, "retry-after")) return true;
  return velmoran::text::ascii_lower(r.body).find("rate limit") != std::string::npos;
}

// A GET outside the API that failed or answered outside 2xx.
std::optional<ReleaseSourceError> plain_failure(const velmoran::Result<FeedReply>& reply, const std::string& url) {
  // No reply at all is a network error, while a reply with a bad status is of the other kind. The
  // difference decides which error is reported when several sources fail.
  if (!reply) return network(url, reply.error().full());
  if (reply->status < 200 || reply->status > 299) {
    return other(url_host(url) + " returned HTTP " + std::to_string(reply->status));
  }
  return std::nullopt;
}

// Rounds minutes up, so a reset is not announced too early: 89 gives "in 89 s", 90 gives "in 2
// min", 5399 gives "in 90 min" and 5400 gives "in 1 h 30 min". The first test also keeps the
// unsigned subtraction from wrapping.
std::string relative(std::uint64_t reset, std::uint64_t now) {
  if (reset <= now) return "now";
  const auto d = reset - now;
  if (d <= 89) return "in " + std::to_string(d) + " s";
  const auto m = (d + 59) / 60;
  if (d < 5400) return "in " + std::to_string(m) + " min";
  return "in " + std::to_string(m / 60) + " h " + std::to_string(m % 60) + " min";
}

}  // namespace

ReleaseSettings ReleaseSettings::from_environment() {
  return {setting("QUV_DRIVER_INSTALLER_URL", "https://quv.dev/install.sh"),
          setting("QUV_DRIVER_RELEASES_API_URL", "https://api.github.com/repos/quv-dev/quv-driver/releases"),
          setting("QUV_DRIVER_RELEASES_FEED_URL", "https://github.com/quv-dev/quv-driver/releases.atom"),
          setting("QUV_DRIVER_RELEASE_PAGE_URL", "https://github.com/quv-dev/quv-driver")};
}

std::string install_command(const ReleaseSettings& settings) { return "curl -fsSL " + settings.installer + " | bash"; }

// Two kinds return from the switch; a rate limit leaves it and gets its message built below. A
// limit of 60 without a token reads "60 requests/hour, unauthenticated".
std::string error_text(const ReleaseSourceError& e, const ReleaseSettings& settings, std::uint64_t now) {
  switch (e.kind) {
    case ReleaseSourceError::Kind::network:
      return "Could not reach " + e.host + ": " + e.detail + ". Check your network, DNS, proxy or TLS settings and try again.";
    case ReleaseSourceError::Kind::other:
      return e.message;
    case ReleaseSourceError::Kind::rate_limited:
      break;
  }
  const std::string word = e.authenticated ? "authenticated" : "unauthenticated";
  const auto quota = e.limit ? std::to_string(*e.limit) + " requests/hour, " + word : word;
  const auto reset = e.reset_unix ? "Resets at " + utc_timestamp(*e.reset_unix) + " (" +
                                        relative(*e.reset_unix, e.refused_unix.value_or(now)) + ")."
                                  : std::string("The reset time was not reported.");
  // Advice to set a token would not help someone whose token was already used, so that case points
  // to the installer instead.
  const auto hint = e.authenticated ? "Wait for the reset, or run the installer directly: " + install_command(settings)
                                    : std::string("Set GITHUB_TOKEN or GH_TOKEN to use your own quota.");
  return "GitHub API rate limit exceeded (" + quota + "). " + reset + " " + hint;
}

// The form written to the debug log when a source fails. It leaves out the time of the refusal.
std::string error_debug(const ReleaseSourceError& e) {
  const auto opt = [](const std::optional<std::uint64_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
  };
  switch (e.kind) {
    case ReleaseSourceError::Kind::network:
      return "Network { host: \"" + e.host + "\", detail: \"" + e.detail + "\" }";
    case ReleaseSourceError::Kind::rate_limited:
      return "RateLimited { limit: " + opt(e.limit) + ", reset_unix: " + opt(e.reset_unix) +
             ", authenticated: " + (e.authenticated ? "true" : "false") + " }";
    case ReleaseSourceError::Kind::other:
      break;
  }
  return "Other(\"" + e.message + "\")";
}

velmoran::Result<FeedReply> fetch_feed_text(const std::string& url, const std::string& accept,
                                            const std::optional<std::string>& token, std::chrono::milliseconds limit) {
  // Comes before the token is attached, so a token is not sent over plain http to another machine.
  if (!velmoran::http::secure_or_loopback(url)) return velmoran::fail("refusing " + url + ": it is not https");
  velmoran::http::Request request{"GET", url, {{"Accept", accept}}, {}};
  if (token) {
    // A header value may hold no control character but the tab.
    const auto control = [](unsigned char c) { return (c < 32 && c != '\t') || c == 127; };
    // A line break inside the token would end the header and start a new one, so the request is
    // given up rather than sent with an altered token.
    if (std::ranges::any_of(*token, control)) return velmoran::fail("the token holds a character no header may carry");
    request.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  velmoran::http::ClientSettings settings{.user_agent = "quv-driver-rs/" + std::string(velmoran::kDriverVersion),
                                          .connect_limit = limit};
  auto fetched = velmoran::http::fetch_blocking(settings, std::move(request), limit, kMaxBody);
  if (!fetched) return velmoran::fail(fetched.error().error.full());
  // The code that later walks the text by code point or parses it as JSON can then count on valid
  // UTF-8.
  if (!velmoran::text::is_valid_utf8(fetched->body)) return velmoran::fail("stream did not contain valid UTF-8");
  FeedReply reply{fetched->status, {}, std::move(fetched->body)};
  // A header with a character outside printable ASCII is dropped without failing the reply.
  // Lower-casing the names here is what header() depends on.
  for (auto& [name, v] : fetched->headers) {
    bool printable = true;
    for (unsigned char c : v) printable = printable && (c == '\t' || (c >= 32 && c <= 126));
    if (printable) reply.headers.emplace_back(velmoran::text::ascii_lower(name), v);
  }
  return reply;
}

// Strictly newer: equal versions give false. Numbers are compared as numbers, so 1.10.0 is newer
// than 1.9.0.
bool is_newer_version(std::string_view a, std::string_view b) {
  auto va = semver::parse_version(a);
  auto vb = semver::parse_version(b);
  return va && vb && semver::compare(*va, *vb) == std::strong_ordering::greater;
}

// Works on the text alone. A port stays part of the result, and an address without a scheme is
// read from its first character.
std::string url_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find_first_of("/?")));
}

std::vector<semver::Version> select_channel_release(const value& releases, Channel channel,
                                                    const std::vector<std::string>& withdrawn) {
  std::vector<semver::Version> out;
  // Anything but an array, such as an error object sent with a 200, gives an empty list and so
  // ends as "no match".
  const auto* list = releases.if_array();
  if (!list) return out;
  for (const auto& element : *list) {
    if (auto v = channel_release(element, channel, withdrawn)) out.push_back(std::move(*v));
  }
  return out;
}

std::optional<std::string> highest_matching_release(const value& releases, Channel channel,
                                                    const std::vector<std::string>& withdrawn) {
  const auto versions = select_channel_release(releases, channel, withdrawn);
  // The list's own order does not matter, since precedence picks the winner. An empty list yields
  // end(), which must be tested before it is dereferenced.
  const auto best = std::ranges::max_element(
      versions, [](const auto& a, const auto& b) { return semver::compare(a, b) == std::strong_ordering::less; });
  if (best == versions.end()) return std::nullopt;
  return semver::to_string(*best);
}

// The token is taken by value because a rejected one is dropped for the rest of the lookup. A
// source that fails does not end the lookup; its error is stored and the next source is asked.
std::expected<std::string, ReleaseSourceError> query_release_sources(const HttpGet& get,
                                                                     const ReleaseSettings& settings, Channel channel,
                                                                     std::optional<std::string> token,
                                                                     const std::function<std::uint64_t()>& now) {
  std::vector<ReleaseSourceError> errors;
  std::vector<std::string> withdrawn;
  if (channel == Channel::stable) {
    // The token is passed to the API alone; the installer and feed requests go without it.
    auto reply = get(settings.installer, "text/plain", std::nullopt);
    if (auto failed = plain_failure(reply, settings.installer)) {
      debug("installer lookup failed: " + error_debug(*failed));
      errors.push_back(std::move(*failed));
    } else {
      auto manifest = read_manifest(reply->body);
      // Kept even when the script names no usable candidate, because the API and feed results are
      // filtered by it. If the candidate itself is withdrawn, the lookup goes on to find the
      // highest version that is not. For nightly the list stays empty.
      withdrawn = std::move(manifest.withdrawn);
      if (manifest.candidate &&
          std::find(withdrawn.begin(), withdrawn.end(), *manifest.candidate) == withdrawn.end()) {
        return *manifest.candidate;
      }
    }
  }
  for (int page = 1; page <= kPages; ++page) {
    const auto url = settings.api + "?per_page=" + std::to_string(kPageSize) + "&page=" + std::to_string(page);
    // Tracks whether the reply in hand was asked for with the token, so that a later rate-limit
    // message gives the right advice.
    bool sent_token = token.has_value();
    auto reply = get(url, "application/vnd.github+json", token);
    // A bad or expired token should not block a lookup that works without one. The page is asked
    // for once more, and the following pages go without the token as well.
    if (reply && reply->status == 401 && token) {
      debug("GitHub rejected the token; retrying unauthenticated");
      token.reset();
      sent_token = false;
      reply = get(url, "application/vnd.github+json", std::nullopt);
    }
    std::optional<ReleaseSourceError> failed;
    if (!reply) {
      failed = network(url, reply.error().full());
    } else if (reply->status >= 200 && reply->status <= 299) {
      auto parsed = velmoran::json::parse_tree(reply->body);
      if (!parsed) {
        failed = other("JSON parse error: " + parsed.error().full());
      } else if (auto found = highest_matching_release(*parsed, channel, withdrawn)) {
        // The highest match on this page is the answer; later pages are not asked for once one has
        // a match.
        return *found;
      } else if (parsed->is_array() && parsed->as_array().size() >= kPageSize && page < kPages) {
        // A full page without a match may have more behind it, so the loop goes on. A shorter page
        // is the last, and page 10 ends the search even when full.
        continue;
      } else {
        errors.push_back(other(no_match(channel)));
        break;
      }
    } else if (is_rate_limit(*reply)) {
      ReleaseSourceError e{.kind = ReleaseSourceError::Kind::rate_limited, .authenticated = sent_token};
      e.limit = header_number(*reply, "x-ratelimit-limit");
      e.reset_unix = header_number(*reply, "x-ratelimit-reset");
      e.refused_unix = now();
      // The reported reset time wins; retry-after is only a distance and needs a starting point.
      // With a refusal at 1000 and retry-after 60, the reset is 1060 and the user reads "in 60 s".
      if (!e.reset_unix) {
        // Counted from the refusal, not from the start of a lookup that may have waited on earlier requests.
        if (auto after = header_number(*reply, "retry-after")) e.reset_unix = *e.refused_unix + *after;
      }
      failed = std::move(e);
    } else {
      failed = other("GitHub API returned HTTP " + std::to_string(reply->status));
    }
    // An API failure ends the paging, since the next page would most likely fail the same way, and
    // the lookup moves on to the feed.
    if (failed) {
      debug("releases API lookup failed: " + error_debug(*failed));
      errors.push_back(std::move(*failed));
    }
    break;
  }
  auto reply = get(settings.feed, "application/atom+xml", std::nullopt);
  if (auto failed = plain_failure(reply, settings.feed)) {
    debug("releases feed lookup failed: " + error_debug(*failed));
    errors.push_back(std::move(*failed));
  } else {
    boost::json::array tags;
    constexpr std::string_view kLink = "/releases/tag/";
    std::string_view body = reply->body;
    // Searches for release links in the raw text instead of parsing the XML. A tag ends at a
    // quote, an ampersand or an opening angle bracket, or at the end of the body. A tag linked
    // twice is harmless, because only the highest version is taken.
    for (auto at = body.find(kLink); at != std::string_view::npos; at = body.find(kLink, at + kLink.size())) {
      const auto start = at + kLink.size();
      const auto end = body.find_first_of("\"&'<", start);
      const auto tag = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!tag.empty()) tags.push_back(boost::json::object{{"tag_name", tag}, {"draft", false}});
    }
    if (auto found = highest_matching_release(tags, channel, withdrawn)) return *found;
    errors.push_back(other(no_match(channel)));
  }
  // Returns the earliest error of a kind. A rate limit goes first because the user can act on it,
  // then other errors, then network ones: if the installer was unreachable and the API had no
  // match, "no match" is reported.
  const auto first_of = [&](ReleaseSourceError::Kind kind) {
    return std::find_if(errors.begin(), errors.end(), [&](const auto& e) { return e.kind == kind; });
  };
  if (auto it = first_of(ReleaseSourceError::Kind::rate_limited); it != errors.end()) return std::unexpected(*it);
  if (auto it = first_of(ReleaseSourceError::Kind::other); it != errors.end()) return std::unexpected(*it);
  if (!errors.empty()) return std::unexpected(errors.front());
  return std::unexpected(other(no_match(channel)));
}

std::optional<std::string> release_token() {
  for (const char* name : {"GH_TOKEN", "GITHUB_TOKEN"}) {
    const char* v = std::getenv(name);
    // A value that is not UTF-8, or is blank once trimmed, does not end the search; the next
    // variable is tried.
    if (!v || !velmoran::text::is_valid_utf8(v)) continue;
    auto trimmed = velmoran::text::trim(v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::expected<std::string, ReleaseSourceError> fetch_latest_release(Channel channel) {
  const auto now = [] {
    // A clock set before 1970 gives a negative count, which would turn into a huge number as
    // unsigned, so it is raised to 0.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  };
  // The lambda is needed because a default argument is not part of a function's type:
  // fetch_feed_text takes four parameters, HttpGet passes three, and the time limit is filled in
  // here.
  const HttpGet get = [](const std::string& url, const std::string& accept, const std::optional<std::string>& token) {
    return fetch_feed_text(url, accept, token);
  };
  return query_release_sources(get, ReleaseSettings::from_environment(), channel, release_token(), now);
}

}  // namespace quv::update
