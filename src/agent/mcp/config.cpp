/*
 * Converts tool server entries between JSON and `Server`, hides their secrets for display and
 * checks them before use. `masked_config` replaces secret values with a fixed marker, and
 * `restore_masked` later swaps that marker for the stored value, so the two must agree on which
 * fields are covered. `validate_server` turns an entry into either an `Http` or a `Stdio`
 * transport. URL checks go through `normalized` first, so that hosts, ports and schemes can be
 * compared as plain text. Nothing here keeps state between calls; failures come back as results.
 */
#include "agent/mcp/config.hpp"
#include "agent/mcp/http.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <vector>

#include "base/ipv4.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace velmoran::agent::mcp {

namespace {

// Any scheme other than "https" gets "80". The comparison is case-sensitive, so the scheme must
// already be in lower case.
std::string_view default_port(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// Exact text match, so it relies on a host that `normalized` has rewritten: "LOCALHOST" or
// "[0:0:0:0:0:0:0:1]" match only after that step. IPv6 hosts keep their brackets here.
bool loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// The URL with its scheme and host in lower case, an IPv4 host in its dotted
// form, an IPv6 one compressed, a default port dropped and an empty path
// made "/"; none unless it is absolute with a host.
std::optional<boost::urls::url> normalized(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  // The parser can stop a host early at a dotted quad ("1.2.3.4.5" reads as
  // 1.2.3.4 and a path ".5"); a path after a host always starts with "/".
  const auto path = parsed->encoded_path();
  if (!path.empty() && !path.starts_with('/')) return std::nullopt;
  boost::urls::url url(*parsed);
  url.normalize();
  // A name whose end is a number must be readable as an IPv4 address, or the whole URL is refused;
  // it is never kept as a name.
  if (url.host_type() == boost::urls::host_type::name && ipv4::ends_in_a_number(url.encoded_host())) {
    const auto address = ipv4::read_host(url.encoded_host());
    if (!address) return std::nullopt;
    url.set_host_ipv4(boost::urls::ipv4_address(*address));
  }
  // An IPv6 host in its one written form ("[::1]" however it was spelt), as
  // a browser's URL parser writes it.
  if (url.host_type() == boost::urls::host_type::ipv6) url.set_host_ipv6(url.host_ipv6_address());
  if (url.has_port() && (url.port().empty() || url.port() == default_port(url.scheme()))) url.remove_port();
  if (url.encoded_path().empty()) url.set_path_absolute(true);
  return url;
}

std::string prefixed(std::string_view name, std::string_view message) {
  return "server \"" + std::string(name) + "\": " + std::string(message);
}

// "$NAME" or "${NAME}" alone: a name, not a secret.
bool plain_reference(std::string_view value) {
  if (!value.starts_with('$')) return false;
  value.remove_prefix(1);
  // The size check leaves "${}" as it is, and its braces then fail the character test below, so it
  // does not count as a reference.
  if (value.starts_with('{') && value.ends_with('}') && value.size() > 2) value = value.substr(1, value.size() - 2);
  // A leading digit is refused, so "$5abc" is treated as a secret, as is "$A-b" because of the
  // dash.
  return !value.empty() && !(value[0] >= '0' && value[0] <= '9') && std::ranges::all_of(value, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// References stay readable because they show only a name. Everything else is hidden, an empty
// value included.
void mask(std::string& value) {
  if (!plain_reference(value)) value = std::string(kMaskedValue);
}

// Puts stored values back where the marker was sent in; any other value is taken as a new one and
// left alone. Keys are matched exactly, so a renamed key with a hidden value fails. It stops at
// the first failure, with earlier values already replaced.
Result<void> restore_map(std::string_view name, std::string_view kind, std::map<std::string, std::string>& values,
                         const std::map<std::string, std::string>* stored) {
  for (auto& [key, value] : values) {
    if (value != kMaskedValue) continue;
    // The default iterator only fills the branch without a stored map; the `!stored` test below
    // short-circuits before it could be compared.
    const auto it = stored ? stored->find(key) : std::map<std::string, std::string>::const_iterator{};
    if (!stored || it == stored->end()) {
      return fail(
          prefixed(name, std::string(kind) + " \"" + key + "\" is hidden in the settings list: give its value"));
    }
    value = it->second;
  }
  return {};
}

}  // namespace

boost::json::value masked_config(const Server& entry) {
  // Masking works on a copy, so the caller's entry keeps its real secrets.
  Server shown = entry;
  for (auto* values : {&shown.env, &shown.headers}) {
    for (auto& [key, value] : *values) mask(value);
  }
  if (shown.oauth && shown.oauth->client_secret) mask(*shown.oauth->client_secret);
  return server_to_json(shown);
}

// Call this on an edited entry before using or saving it, otherwise the marker itself would be
// taken as the secret. On failure `entry` may be partly restored and should be dropped.
Result<void> restore_masked(std::string_view name, Server& entry, const std::optional<Server>& stored) {
  if (auto env = restore_map(name, "env", entry.env, stored ? &stored->env : nullptr); !env) return env;
  if (auto headers = restore_map(name, "header", entry.headers, stored ? &stored->headers : nullptr); !headers) {
    return headers;
  }
  // An absent client secret does not equal the marker, so it stays absent instead of being filled
  // from the stored entry.
  if (entry.oauth && entry.oauth->client_secret == kMaskedValue) {
    if (!stored || !stored->oauth || !stored->oauth->client_secret) {
      return fail(prefixed(name, "oauth.clientSecret is hidden in the settings list: give its value"));
    }
    entry.oauth->client_secret = stored->oauth->client_secret;
  }
  return {};
}

namespace detail {

// Accepts a bare name or an object whose single key is the name; the value under that key is not
// looked at. `out` is written only on success, `err` only on failure.
bool read_exposure(json::View v, Exposure& out, std::string& err) {
  std::string_view name;
  if (v.is_string()) {
    name = v.text();
  } else if (v.is_object()) {
    if (v.size() != 1) {
      err = json::invalid_value("map", "map with a single key");
      return false;
    }
    name = v[0].key();
  } else {
    err = json::invalid_type(json::describe(v), "string or map");
    return false;
  }
  auto value = json::enum_from_name<Exposure>(name);
  if (!value) {
    err = std::move(value.error().message);
    return false;
  }
  out = *value;
  return true;
}

}  // namespace detail

Result<Server> server_from_json(const boost::json::value& config) {
  auto doc = json::Document::of(config);
  if (!doc) return fail(doc.error().message());
  return json::read<Server>(doc->root());
}

boost::json::value server_to_json(const Server& entry) { return json::to_value_of(entry); }

// "my-server" becomes "mcp__my_server".
std::string tool_namespace(std::string_view name) {
  std::string out = "mcp__" + std::string(name);
  std::ranges::replace(out, '-', '_');
  return out;
}

std::optional<std::string> normalized_http_url(std::string_view url) {
  auto parsed = normalized(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
  return std::string(parsed->buffer());
}

// Only the header's name counts, in any letter case: an entry that sets its own authorization
// header does not use OAuth, whatever the header's value.
bool signs_in_with_oauth(const Server& entry) {
  if (!entry.url) return false;
  return std::ranges::none_of(entry.headers,
                              [](const auto& header) { return text::ascii_iequals(header.first, "authorization"); });
}

// Each setting is optional and checked only when present; the first one that fails decides the
// message. Messages carry no server name, which `validate_server` adds.
Result<void> validate_oauth_settings(const OAuth& oauth) {
  if (oauth.callback_port && *oauth.callback_port == 0)
    return fail("oauth.callbackPort must be a port number");
  if (oauth.callback_url) {
    auto url = normalized(*oauth.callback_url);
    const bool fits = url && url->scheme() == "http" && loopback_host(url->encoded_host()) && !url->has_query() &&
                      !url->has_fragment();
    if (!fits) {
      return fail(
          "oauth.callbackUrl must be an http URI on localhost, 127.0.0.1, or [::1] without query or fragment");
    }
    if (oauth.callback_port && url->has_port() && url->port_number() != *oauth.callback_port) {
      return fail("oauth.callbackUrl and oauth.callbackPort name different ports");
    }
  }
  if (oauth.client_name && text::is_blank(*oauth.client_name)) {
    return fail("oauth.clientName must not be empty");
  }
  if (oauth.auth_server_metadata_url) {
    auto url = normalized(*oauth.auth_server_metadata_url);
    if (!url || !is_https_or_loopback(url->buffer())) {
      return fail(
          "oauth.authServerMetadataUrl must be an https URL, or http on localhost, 127.0.0.1, or [::1]");
    }
  }
  return {};
}

// The name is checked first because the later messages quote it. When no type is given and both a
// URL and a command are set, the URL wins.
Result<ServerTransport> validate_server(std::string_view name, const Server& entry) {
  const bool name_ok = !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!name_ok) {
    return fail("invalid server name \"" + std::string(name) + "\" (use letters, digits, \"_\" and \"-\")");
  }
  if (entry.timeout && *entry.timeout == 0)
    return fail(prefixed(name, "timeout must be a positive number of seconds"));
  // Tested ahead of the URL branch, which would not accept this type, so the user gets a specific
  // message instead of the general one at the end.
  if (entry.type == "sse") {
    return fail(
        prefixed(name, "the legacy SSE transport is not supported; use the server's streamable HTTP URL"));
  }
  if (entry.url && (!entry.type || entry.type == "http" || entry.type == "streamable-http")) {
    auto url = normalized_http_url(*entry.url);
    if (!url) return fail(prefixed(name, "url must be an http or https URL"));
    if (entry.oauth) {
      if (auto checked = validate_oauth_settings(*entry.oauth); !checked) {
        return fail(prefixed(name, checked.error().message));
      }
    }
    // The transport carries the normalized URL, while `entry.url` keeps the text as it was
    // written.
    return Http{std::move(*url)};
  }
  if (entry.command && !text::is_blank(*entry.command) && (!entry.type || entry.type == "stdio")) {
    return Stdio{*entry.command};
  }
  // Reached when the type and the fields do not fit together, such as type "http" with only a
  // command, and for unknown types or a blank command.
  return fail("server \"" + std::string(name) +
                         "\" needs either \"command\" (stdio) or \"url\" (streamable HTTP)");
}

}  // namespace velmoran::agent::mcp
