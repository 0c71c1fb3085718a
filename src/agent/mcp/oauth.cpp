/*
 * Signs the MCP client in by OAuth: it finds a server's authorization server, builds the browser
 * address, reads the callback, and trades grants for tokens. discover_auth_server reads the
 * resource's metadata first, because that names the issuer whose own metadata is fetched next, and
 * the AuthServer it yields feeds authorize_url and post_token_request. refresh_access_token runs
 * the same token request for a stored sign-in, falling back on discovery when no authorization
 * server was recorded. Refreshes that share a key take turns on one lock and read the stored
 * record again under it. Failures come back as values in the result types, and secrets and grants
 * are posted only to addresses that pass is_https_or_loopback.
 */
#include "agent/mcp/oauth.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "agent/mcp/http.hpp"
#include "agent/mcp/resolve.hpp"
#include "base/async.hpp"
#include "base/digest.hpp"
#include "base/net/http.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace velmoran::agent::mcp {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Caps the token endpoint's answer as well as metadata documents.
constexpr std::size_t kMetadataLimit = 1024 * 1024;
// One deadline is made from this for each request and covers both sending and reading the body, so
// a slow body gets only the time the headers left over.
constexpr auto kRequestLimit = 15s;

// Only a full URI with a scheme parses; a relative reference such as "/token" gives nullopt. The
// result owns its text, so it may outlive the argument.
std::optional<boost::urls::url> absolute_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  return boost::urls::url(*parsed);
}

// Splits on runs of white space and never yields an empty word: "  a  b " gives "a" and "b", and a
// blank text gives an empty list.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    while (std::size_t n = text::leading_white_space(text)) text.remove_prefix(n);
    if (text.empty()) return out;
    // leading_white_space gives the byte length of the white space at the front, or 0, so the word
    // ends at the first position where it is not 0. After the skip above, the first byte belongs
    // to a word, so each round removes at least one byte and the loop ends.
    std::size_t end = 0;
    while (end < text.size() && text::leading_white_space(text.substr(end)) == 0) ++end;
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::ranges::find(list, item) != list.end();
}

// nullopt means the text did not parse. A document that is the literal null still gives a value,
// which the member helpers then treat as having no members.
std::optional<json::value> parse_json(std::string_view text) {
  auto doc = velmoran::json::Document::parse(std::string(text));
  if (!doc) return std::nullopt;
  return velmoran::json::to_value(doc->root());
}

// Answers null for a missing key and also when `doc` is not an object, so callers need not check
// the shape first. The pointer leads into `doc` and is good only while that lives unchanged.
const json::value* member(const json::value& doc, std::string_view key) {
  const auto* o = doc.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// A member of another type counts as absent, so a number under "error" or "access_token" is
// ignored rather than converted.
std::optional<std::string> string_member(const json::value& doc, std::string_view key) {
  const auto* v = member(doc, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// An address without a path has the path "/", as a browser reads it.
bool has_root_path(const boost::urls::url_view& u) { return u.encoded_path().empty() || u.encoded_path() == "/"; }

std::string no_slashes_at_end(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// `path` begins with "/". It is appended rather than set: Boost.URL 1.81
// writes a path set to "/" as "/./".
std::string origin_with_path(const boost::urls::url_view& base, std::string_view path) {
  boost::urls::url u(base);
  u.remove_query();
  u.remove_fragment();
  u.set_encoded_path("");
  return std::string(u.buffer()) + std::string(path);
}

// A request must not go to plain http beyond this machine.
McpResult<void> require_secure(std::string_view url, std::string_view what) {
  if (is_https_or_loopback(url)) return {};
  return mcp_other("The " + std::string(what) + " " + std::string(url) + " is not https: nothing is sent there");
}

}  // namespace

// A clock set before 1970 gives 0; casting the negative count would wrap to a huge time, and
// tokens would look valid for ages.
std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The test subtracts instead of adding, since the sum itself could wrap. With now = 10, any
// `seconds` above the maximum less 10 gives the maximum.
std::uint64_t saturating_add(std::uint64_t now, std::uint64_t seconds) {
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  return seconds > most - now ? most : now + seconds;
}

// Looks at the scheme alone, so plain http to any host passes. Places that send something or open
// the sign-in page also need require_secure or is_https_or_loopback.
bool is_http_scheme(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const std::string scheme = text::ascii_lower(parsed->scheme());
  return scheme == "http" || scheme == "https";
}

std::string well_known_url(std::string_view base, std::string_view name) {
  auto parsed = absolute_url(base);
  if (!parsed) return std::string(base);
  std::string_view path = parsed->encoded_path();
  if (path.ends_with('/')) path.remove_suffix(1);
  return origin_with_path(*parsed, "/.well-known/" + std::string(name) + std::string(path));
}

std::string issuer_endpoint(std::string_view base, std::string_view path) {
  auto parsed = absolute_url(base);
  if (!parsed) return std::string(base);
  return origin_with_path(*parsed, path);
}

// Joins the lists in argument order and keeps the first place of each scope: "x y", nothing and "y
// z" give "x y z". If no word is left the answer is nullopt and not an empty string, so that no
// empty scope parameter is sent.
std::optional<std::string> merge_scopes(const std::optional<std::string>& a, const std::optional<std::string>& b,
                                        const std::optional<std::string>& c) {
  std::vector<std::string> kept;
  for (const auto* t : {&a, &b, &c}) {
    if (!*t) continue;
    for (auto& w : words(**t)) {
      if (!contains(kept, w)) kept.push_back(std::move(w));
    }
  }
  if (kept.empty()) return std::nullopt;
  std::string out = kept[0];
  for (std::size_t i = 1; i < kept.size(); ++i) out += " " + kept[i];
  return out;
}

std::string clip_error_body(std::string_view body) {
  std::string_view t = text::trim(body);
  if (t.size() <= 500) return std::string(t);
  // Byte 500 is the first one to be dropped. While it is a UTF-8 continuation byte (10xxxxxx) the
  // cut moves back, so a character that straddles the limit is left out whole: a three-byte
  // character starting at 499 gives a cut of 499.
  std::size_t cut = 500;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut));
}

// Lenient on purpose of its callers' input: a null document, a missing key or a value that is no
// array gives an empty list, and elements that are not strings are skipped.
std::vector<std::string> json_string_list(const json::value* document, std::string_view key) {
  std::vector<std::string> out;
  if (!document) return out;
  const auto* v = member(*document, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (e.is_string()) out.emplace_back(e.get_string());
  }
  return out;
}

// An absent list and an empty one both mean that the server stated no preference. The registered
// method wins if it is one of the three known here and the server doesn't exclude it. Registered
// "client_secret_post" against a list of only "client_secret_basic" yields "client_secret_basic"
// when there is a secret, and "none" when there isn't.
std::string choose_auth_method(const std::optional<std::string>& registered,
                               const std::optional<std::vector<std::string>>& supported, bool has_secret) {
  const bool listed = supported && !supported->empty();
  if (registered && (*registered == "none" || *registered == "client_secret_basic" ||
                     *registered == "client_secret_post")) {
    if (!listed || contains(*supported, *registered)) return *registered;
  }
  if (!has_secret) return "none";
  if (!listed) return "client_secret_basic";
  for (std::string_view m : {"client_secret_basic", "client_secret_post", "none"}) {
    if (contains(*supported, m)) return std::string(m);
  }
  // Reached when the server lists only methods unknown here, for example just "private_key_jwt":
  // the secret is then tried in the body.
  return "client_secret_post";
}

// The three required addresses are checked for an http(s) scheme only; whether they are secure is
// tested where they are used, in authorize_url and post_token_request.
McpResult<AuthServer> parse_auth_server_metadata(const json::value& document) {
  const std::string lead = "The authorization server's metadata is not usable: ";
  auto tree = velmoran::json::Document::of(document);
  if (!tree) return mcp_other(lead + tree.error().message());
  auto read = velmoran::json::read<AuthServer>(tree->root());
  if (!read) return mcp_other(lead + read.error().message);
  for (const std::string& address : {read->issuer, read->authorization_endpoint, read->token_endpoint}) {
    if (!is_http_scheme(address)) return mcp_other(lead + address + " is no http(s) address");
  }
  // An empty registration endpoint is made the same as a missing one, so that later code has a
  // single case to test.
  if (read->registration_endpoint && read->registration_endpoint->empty()) read->registration_endpoint.reset();
  return std::move(*read);
}

QueryParams query_map(std::string_view query) {
  QueryParams out;
  // A key given twice keeps its last value; bytes that are not UTF-8 become U+FFFD.
  for (auto& [name, value] : text::form_decode(query)) {
    out.insert_or_assign(text::lossy_utf8(name), text::lossy_utf8(value));
  }
  return out;
}

CallbackResult parse_callback(const QueryParams& params, std::string_view state) {
  // A refusal carries no code, so it is looked for first; otherwise the user would read about a
  // missing code and not the server's own reason. The description is preferred over the bare error
  // code.
  if (auto error = params.find("error"); error != params.end()) {
    auto description = params.find("error_description");
    return fail("The sign-in was turned down: " +
                           (description != params.end() ? description->second : error->second));
  }
  auto given = params.find("state");
  // The state ties the answer to the sign-in that was started here. A missing state is refused
  // just like a wrong one, and this happens before the code is looked at.
  if (given == params.end() || given->second != state) {
    return fail("That is another sign-in's address, not this one's");
  }
  auto code = params.find("code");
  if (code == params.end()) return fail("The address has no code in it: the sign-in didn't get through");
  AuthorizationResponse out{code->second, std::nullopt};
  // The issuer is handed on as given, not compared here.
  if (auto iss = params.find("iss"); iss != params.end()) out.iss = iss->second;
  return out;
}

// Accepts the address only if its scheme, host, port and path match the redirect address; its
// query then goes through parse_callback like that of any other callback. White space around the
// pasted text is dropped.
CallbackResult parse_pasted_callback(std::string_view pasted, std::string_view redirect_uri, std::string_view state) {
  auto parsed_redirect = boost::urls::parse_uri(redirect_uri);
  if (!parsed_redirect) return fail(parsed_redirect.error().message());
  const boost::urls::url redirect(*parsed_redirect);
  auto given = absolute_url(text::trim(pasted));
  // Only the schemes with a (scheme, host, port) origin compare; an address
  // of any other scheme has an opaque origin and matches nothing.
  auto default_port = [](std::string_view scheme) -> std::optional<std::string_view> {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return std::nullopt;
  };
  auto same = [&](const boost::urls::url& a, const boost::urls::url& b) {
    const std::string scheme = text::ascii_lower(a.scheme());
    const auto fallback = default_port(scheme);
    if (!fallback) return false;
    auto port = [&](const boost::urls::url& u) { return u.has_port() ? std::string(u.port()) : std::string(*fallback); };
    // These schemes always have a path: none written is "/".
    auto path = [](const boost::urls::url& u) {
      const std::string_view written = u.encoded_path();
      return written.empty() ? std::string_view("/") : written;
    };
    return scheme == text::ascii_lower(b.scheme()) &&
           text::ascii_lower(a.encoded_host()) == text::ascii_lower(b.encoded_host()) && port(a) == port(b) &&
           path(a) == path(b);
  };
  if (!given || !same(*given, redirect)) {
    return fail("Paste the whole address the browser ended up on: it starts with " +
                           std::string(redirect_uri));
  }
  return parse_callback(query_map(given->encoded_query()), state);
}

std::string form_encode(const FormPairs& pairs) {
  // The views point into `pairs`, so they serve only within this call. The order of the pairs is
  // kept.
  std::vector<std::pair<std::string_view, std::string_view>> fields(pairs.begin(), pairs.end());
  return text::form_encode(fields);
}

// The S256 form of PKCE: the sign-in page gets only this hash, and the verifier itself goes to the
// token endpoint later, which hashes it and compares.
std::string code_challenge(std::string_view verifier) {
  return text::base64url_encode(digest::sha256(verifier));
}

McpResult<std::vector<unsigned char>> secret_bytes() {
  std::vector<unsigned char> bytes(32);
  // A failure is passed on as an error, so a sign-in cannot go ahead on the zeros the vector was
  // filled with.
  if (!ids::secret_random_bytes(bytes)) return mcp_other("The system gave no random bytes for the sign-in: try again");
  return bytes;
}

// A metadata list that is absent doesn't stop the sign-in; only a list that is present and lacks
// "code" or "S256" does. An empty list that is present therefore refuses.
McpResult<std::string> authorize_url(const AuthServer& server, const AuthorizeRequest& request) {
  if (server.response_types_supported && !contains(*server.response_types_supported, "code")) {
    return mcp_other("The authorization server doesn't do the code flow, the one this app signs in with");
  }
  if (server.code_challenge_methods_supported && !contains(*server.code_challenge_methods_supported, "S256")) {
    return mcp_other("The authorization server doesn't do PKCE with S256, which this app signs in with");
  }
  auto endpoint = absolute_url(server.authorization_endpoint);
  if (!endpoint || !is_http_scheme(server.authorization_endpoint)) {
    return mcp_other("The authorization server's sign-in page is no http(s) address");
  }
  if (auto secure = require_secure(server.authorization_endpoint, "sign-in page"); !secure) {
    return std::unexpected(std::move(secure.error()));
  }
  FormPairs pairs{{"response_type", "code"},
                  {"client_id", request.client_id},
                  {"code_challenge", code_challenge(request.verifier)},
                  {"code_challenge_method", "S256"},
                  {"redirect_uri", request.redirect_uri},
                  {"state", request.state}};
  if (request.scope) {
    pairs.emplace_back("scope", *request.scope);
    // OpenID Connect ties offline access to the user's consent, and a server may ignore
    // offline_access without this prompt. The scope is split into words first, so that a longer
    // name containing the text doesn't match.
    if (contains(words(*request.scope), "offline_access")) pairs.emplace_back("prompt", "consent");
  }
  if (request.resource) pairs.emplace_back("resource", *request.resource);
  std::string query(endpoint->encoded_query());
  if (!query.empty()) query += '&';
  query += form_encode(pairs);
  endpoint->set_encoded_query(query);
  return std::string(endpoint->buffer());
}

// ---- discovery ----

bool is_skippable_metadata_failure(const MetadataFailure& failure) {
  // Tells the discovery loops to go on to the next candidate. A 404 or a 502 passes; a 500, a body
  // that is not JSON and a transport failure do not.
  return failure.kind == MetadataFailure::Kind::status &&
         ((failure.status >= 400 && failure.status <= 499) || failure.status == 502);
}

asio::awaitable<MetadataResult> fetch_metadata(std::string url, const async::Signal* stop) {
  http::Request req;
  // Copied rather than moved, because the error texts below still need `url` after the request is
  // gone.
  req.url = url;
  req.headers = {{"Accept", "application/json"}, {"MCP-Protocol-Version", std::string(kProtocolVersion)}};
  const auto deadline = http::Clock::now() + kRequestLimit;
  auto http_client = shared_http_client();
  auto sent = co_await http_client->send(std::move(req), deadline, stop);
  if (!sent) co_return std::unexpected(MetadataFailure{MetadataFailure::Kind::transport, 0, error_chain_text(sent.error(), url)});
  const unsigned status = (*sent)->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(MetadataFailure{MetadataFailure::Kind::status, static_cast<std::uint16_t>(status)});
  }
  auto body = co_await (*sent)->read_up_to(deadline, kMetadataLimit);
  if (!body) co_return std::unexpected(MetadataFailure{MetadataFailure::Kind::transport, 0, error_chain_text(body.error(), url)});
  // When read_up_to sets the flag beside the bytes, the body is not parsed at all and is reported
  // as not_json. An empty answer such as a 204 ends up as not_json too.
  auto doc = body->second ? std::nullopt : parse_json(body->first);
  if (!doc) co_return std::unexpected(MetadataFailure{MetadataFailure::Kind::not_json});
  co_return std::move(*doc);
}

namespace {

std::string status_failure(std::string_view address, std::uint16_t status) {
  return "The authorization server's metadata at " + std::string(address) + " is not to be had (HTTP " +
         std::to_string(status) + ")";
}

std::string not_json_failure(std::string_view address) {
  return "The authorization server's metadata at " + std::string(address) + " is not JSON";
}

// Each field stays empty if the document doesn't give it, and all three stay empty if no document
// was found.
struct ResourceMetadata {
  std::optional<std::string> issuer;
  std::optional<std::string> resource;
  std::optional<std::string> scopes;
};

// Finding no metadata is no error: the result is then empty and discover_auth_server falls back on
// the server's own origin. The arguments are references held across suspensions, so the caller
// must await this at once and keep them alive.
asio::awaitable<McpResult<ResourceMetadata>> discover_resource(const std::string& server_url,
                                                               const std::optional<std::string>& named,
                                                               const async::Signal* stop) {
  std::vector<std::string> candidates;
  // A challenge's address is outside input: only a secure one is fetched;
  // metadata read in the clear could send the sign-in anywhere.
  if (named && is_https_or_loopback(*named)) {
    candidates.push_back(*named);
  } else {
    candidates.push_back(well_known_url(server_url, "oauth-protected-resource"));
    auto parsed = absolute_url(server_url);
    if (parsed && !has_root_path(*parsed)) {
      candidates.push_back(origin_with_path(*parsed, "/.well-known/oauth-protected-resource"));
    }
  }
  std::optional<json::value> document;
  for (const auto& candidate : candidates) {
    auto fetched = co_await fetch_metadata(candidate, stop);
    if (fetched) {
      document = std::move(*fetched);
      break;
    }
    // A transport failure is the one kind of failed fetch that ends discovery with an error. A 500
    // or a body that is not JSON only ends the search, leaving `document` empty.
    if (fetched.error().kind == MetadataFailure::Kind::transport) co_return std::unexpected(fetched.error().transport_error);
    if (!is_skippable_metadata_failure(fetched.error())) break;
  }
  ResourceMetadata out;
  if (!document) co_return out;
  auto scopes = json_string_list(&*document, "scopes_supported");
  std::string joined;
  for (const auto& scope : scopes) joined += (joined.empty() ? "" : " ") + scope;
  if (!joined.empty()) out.scopes = std::move(joined);
  if (auto resource = string_member(*document, "resource")) {
    // The document's resource is checked against the server's address by resource_url, and a
    // refusal ends discovery, so that tokens are not asked for under a name the server may not
    // claim.
    auto accepted = resource_url(server_url, *resource);
    if (!accepted) co_return std::unexpected(std::move(accepted.error()));
    out.resource = std::move(*accepted);
  }
  auto servers = json_string_list(&*document, "authorization_servers");
  // Only the first server listed is used; the others are not tried if it fails.
  if (!servers.empty()) out.issuer = servers.front();
  co_return out;
}

McpResult<void> check_override(const std::string& address) {
  if (absolute_url(address) && is_https_or_loopback(address)) return {};
  return mcp_other("oauth.authServerMetadataUrl (" + address + ") must be an https URL");
}

// An override is a single address with no fallback, so even a 404, which the other searches skip,
// is reported here.
asio::awaitable<McpResult<AuthServer>> fetch_override(const std::string& address, const async::Signal* stop) {
  if (auto checked = check_override(address); !checked) co_return std::unexpected(checked.error());
  auto fetched = co_await fetch_metadata(address, stop);
  if (!fetched) {
    const auto& f = fetched.error();
    if (f.kind == MetadataFailure::Kind::transport) co_return std::unexpected(f.transport_error);
    co_return mcp_other(f.kind == MetadataFailure::Kind::status ? status_failure(address, f.status)
                                                             : not_json_failure(address));
  }
  co_return parse_auth_server_metadata(*fetched);
}

// Tries the well-known places in turn and takes the first document that is served. One that is
// unusable or names another issuer ends the search instead of leading on to the next place.
asio::awaitable<McpResult<AuthServer>> fetch_issuer_metadata(const std::string& issuer, const async::Signal* stop) {
  auto parsed = absolute_url(issuer);
  if (!parsed || !is_http_scheme(issuer)) {
    co_return mcp_other("The server names an authorization server that is no http(s) address: " + issuer);
  }
  if (auto secure = require_secure(issuer, "authorization server"); !secure) co_return std::unexpected(secure.error());
  std::vector<std::string> candidates{well_known_url(issuer, "oauth-authorization-server"),
                                      well_known_url(issuer, "openid-configuration")};
  if (!has_root_path(*parsed)) {
    candidates.push_back(
        origin_with_path(*parsed, no_slashes_at_end(parsed->encoded_path()) + "/.well-known/openid-configuration"));
  }
  for (const auto& candidate : candidates) {
    auto fetched = co_await fetch_metadata(candidate, stop);
    if (fetched) {
      auto server = parse_auth_server_metadata(*fetched);
      if (!server) co_return server;
      if (no_slashes_at_end(server->issuer) != no_slashes_at_end(issuer)) {
        co_return mcp_other("The authorization server at " + issuer + " says it is " + server->issuer);
      }
      co_return server;
    }
    const auto& f = fetched.error();
    if (is_skippable_metadata_failure(f)) continue;
    if (f.kind == MetadataFailure::Kind::transport) co_return std::unexpected(f.transport_error);
    co_return mcp_other(f.kind == MetadataFailure::Kind::status ? status_failure(candidate, f.status)
                                                             : not_json_failure(candidate));
  }
  // Every place answered with a 4xx or 502, so default endpoints at the issuer's origin are
  // assumed. The lists stay nullopt, which authorize_url and choose_auth_method read as no
  // restriction.
  co_return AuthServer{issuer,
                       issuer_endpoint(issuer, "/authorize"),
                       issuer_endpoint(issuer, "/token"),
                       issuer_endpoint(issuer, "/register"),
                       std::nullopt,
                       std::nullopt,
                       std::nullopt,
                       std::nullopt};
}

}  // namespace

// The strings are taken by value so that they live in this coroutine's frame while the helpers
// hold references to them.
asio::awaitable<McpResult<Discovery>> discover_auth_server(std::string server_url,
                                                           std::optional<std::string> resource_metadata,
                                                           std::optional<std::string> metadata_override,
                                                           const async::Signal* stop) {
  auto resource = co_await discover_resource(server_url, resource_metadata, stop);
  if (!resource) co_return std::unexpected(std::move(resource.error()));
  Discovery out;
  out.resource = std::move(resource->resource);
  out.scopes = std::move(resource->scopes);
  auto parsed = absolute_url(server_url);
  const std::string issuer = resource->issuer.value_or(parsed ? origin_with_path(*parsed, "/") : server_url);
  // A placeholder only; both branches below assign it.
  McpResult<AuthServer> server = mcp_fail(McpError::Closed{});
  // An override replaces just the issuer's metadata. The resource's metadata was read all the
  // same, since the resource and the scopes come from there.
  if (metadata_override) {
    server = co_await fetch_override(*metadata_override, stop);
  } else {
    server = co_await fetch_issuer_metadata(issuer, stop);
  }
  if (!server) co_return std::unexpected(std::move(server.error()));
  out.auth_server = std::move(*server);
  co_return out;
}

// ---- the token endpoint ----

std::string token_error_text(const TokenError& error) {
  if (!error.code) return auth_server_error_text({error.text});
  return auth_server_error_text({AuthServerRefusal::Refusal{*error.code, error.text}});
}

// Serves any grant: the caller gives the grant's own pairs, and the client's identity and the
// resource are added here. In the error, `code` is set only if the server sent an OAuth error;
// run_refresh relies on that to tell a refusal from a network failure.
asio::awaitable<std::expected<Tokens, TokenError>> post_token_request(const AuthServer& server,
                                                                    const TokenClient& client, FormPairs pairs,
                                                                    std::optional<std::string> resource,
                                                                    const async::Signal* stop) {
  if (!absolute_url(server.token_endpoint) || !is_https_or_loopback(server.token_endpoint)) {
    co_return std::unexpected(
        TokenError{std::nullopt, "The token endpoint " + server.token_endpoint + " is not https: nothing is sent there"});
  }
  const std::string method = choose_auth_method(client.auth_method, server.token_endpoint_auth_methods_supported,
                                                client.client_secret.has_value());
  if (resource) pairs.emplace_back("resource", *resource);
  http::Request req;
  req.method = "POST";
  req.url = server.token_endpoint;
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  // The client goes either into the header or into the body, not both. If the method is
  // "client_secret_basic" but there is no secret, the body is used and carries client_id alone.
  if (method == "client_secret_basic" && client.client_secret) {
    // As given, not form-encoded first: the servers this talks to compare
    // the decoded pair with what they issued.
    req.headers.emplace_back("Authorization",
                             "Basic " + text::base64_encode(client.client_id + ":" + *client.client_secret));
  } else {
    pairs.emplace_back("client_id", client.client_id);
    if (method == "client_secret_post" && client.client_secret) pairs.emplace_back("client_secret", *client.client_secret);
  }
  req.body = form_encode(pairs);
  const auto deadline = http::Clock::now() + kRequestLimit;
  auto http_client = shared_http_client();
  auto sent = co_await http_client->send(std::move(req), deadline, stop);
  if (!sent) co_return std::unexpected(TokenError{std::nullopt, mcp_error_text(error_chain_text(sent.error(), server.token_endpoint))});
  auto body = co_await (*sent)->read_up_to(deadline, kMetadataLimit);
  if (!body) co_return std::unexpected(TokenError{std::nullopt, mcp_error_text(error_chain_text(body.error(), server.token_endpoint))});
  const unsigned status = (*sent)->status();
  const std::string text = text::lossy_utf8(body->first);
  // A body that is not JSON becomes a JSON null, in which every lookup finds nothing, so it ends
  // in the "gave no token" message with the HTTP status.
  const json::value doc = parse_json(text).value_or(json::value());
  // Checked before the status, so an error sent with HTTP 200 is still treated as one.
  if (auto error = string_member(doc, "error")) {
    co_return std::unexpected(TokenError{*error, string_member(doc, "error_description").value_or(*error)});
  }
  auto access = string_member(doc, "access_token");
  const bool ok = status >= 200 && status <= 299;
  if (!access || access->empty() || !ok) {
    std::string message = "The authorization server gave no token (HTTP " + std::to_string(status) + ")";
    // The body is quoted only for a failing status. A 2xx answer without an access token may still
    // hold other token values, and these stay out of the message.
    if (!ok) message += ": " + clip_error_body(text);
    co_return std::unexpected(TokenError{std::nullopt, std::move(message)});
  }
  Tokens tokens;
  tokens.access_token = std::move(*access);
  // An empty refresh token or scope counts as not sent, which lets run_refresh keep the old one.
  if (auto refresh = string_member(doc, "refresh_token"); refresh && !refresh->empty()) tokens.refresh_token = refresh;
  if (auto scope = string_member(doc, "scope"); scope && !scope->empty()) tokens.scope = scope;
  std::optional<double> lifetime;
  if (const auto* e = member(doc, "expires_in")) {
    if (e->is_number()) {
      lifetime = e->to_number<double>();
    } else if (e->is_string()) {
      const std::string s(e->get_string());
      double v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // The lifetime may come as a string, and the whole string must be a number: "3600" is taken,
      // "3600s" is ignored and leaves expires_at unset.
      if (ec == std::errc{} && end == s.data() + s.size()) lifetime = v;
    }
  }
  if (lifetime) {
    // NaN and negative lifetimes become 0, so the token counts as expired from now; 3599.9 becomes
    // 3599.
    double secs = std::isnan(*lifetime) || *lifetime < 0 ? 0 : std::floor(*lifetime);
    // As a double the maximum rounds up to 2^64. Casting a value that large or infinite to an
    // integer would be undefined, so the test below uses >= and takes the integer maximum instead.
    const auto most = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    tokens.expires_at =
        saturating_add(unix_now_secs(), secs >= most ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(secs));
  }
  co_return tokens;
}

// An empty optional means that the settings name no client, which is not an error; run_refresh
// then uses the registered one. The method is left unset, so choose_auth_method decides by the
// server's list.
asio::awaitable<McpResult<std::optional<TokenClient>>> configured_client(const StoredAuthState& state) {
  const auto& settings = state.settings();
  if (!settings || !settings->client_id) co_return std::optional<TokenClient>();
  TokenClient client{*settings->client_id, std::nullopt, std::nullopt};
  if (settings->client_secret) {
    const std::string label = "MCP server \"" + state.name() + "\": oauth.clientSecret";
    auto secret = co_await resolve_value(state.runtime(), *settings->client_secret, label);
    if (!secret) co_return mcp_other(std::move(secret.error().message));
    client.client_secret = std::move(*secret);
  }
  co_return client;
}

// ---- renewal ----

namespace {

// One lock per server while any refresh of it holds or awaits it: held
// weakly, so that none outlives the runtime whose executor it waits on.
std::shared_ptr<async::Mutex> refresh_lock(const std::string& key, const asio::any_io_executor& executor) {
  // Guards only the map and is released on return; the wait for a refresh happens on the async
  // lock, outside it.
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<async::Mutex>> refresh_locks;
  std::lock_guard lock(mutex);
  auto& slot = refresh_locks[key];
  // The caller must keep the returned pointer until it has unlocked. If it let go early, the weak
  // entry would expire, and the next caller would get a new lock and refresh at the same time.
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<async::Mutex>(executor);
    slot = held;
  }
  return held;
}

asio::awaitable<McpResult<void>> run_refresh(std::shared_ptr<StoredAuthState> state, std::optional<std::string> stale) {
  const Runtime& runtime = state->runtime();
  auto lock = refresh_lock(state->key(), runtime.executor);
  co_await lock->lock();
  // Unlocks on every co_return and on an exception. It is declared after `lock`, so it is
  // destroyed first, while the mutex still exists.
  struct Unlock {
    async::Mutex& lock;
    ~Unlock() { lock.unlock(); }
  } unlock{*lock};

  // Read only once the lock is held: a refresh that ran while this one waited may have changed the
  // record.
  StoredSignIn record = co_await async::run_blocking(runtime.blocking, [&] { return state->stored_record(); });
  if (!record.tokens) co_return mcp_fail(McpError::AuthRequired{});
  const Tokens old = *record.tokens;
  // Success without a request if the token the caller found stale is no longer the stored one. Two
  // calls fail with token A; the first stores B, and the second gets the lock, sees A against B
  // and returns. A second refresh could fail where the server lets a refresh token be used once.
  // Without `stale` nothing is refreshed either.
  if (!stale || *stale != old.access_token) co_return McpResult<void>{};

  const auto& settings = state->settings();
  auto configured = co_await configured_client(*state);
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  TokenClient client;
  // A client from the settings wins over the one registered earlier. With neither, only a new
  // sign-in helps.
  if (*configured) {
    client = std::move(**configured);
  } else if (record.client) {
    client = {record.client->client_id, record.client->client_secret, record.client->token_endpoint_auth_method};
  } else {
    co_return mcp_fail(McpError::AuthRequired{});
  }
  if (!old.refresh_token) co_return mcp_fail(McpError::AuthRequired{});

  AuthServer server;
  std::optional<std::string> resource;
  // The recorded server and resource go together, as the tokens were issued for that pair.
  // Discovery runs only for records without a server.
  if (record.auth_server) {
    server = *record.auth_server;
    resource = record.resource;
  } else {
    auto challenge = state->challenge();
    // Named first: g++ 12 destroys a temporary inside co_await twice.
    std::optional<std::string> named_metadata = challenge ? challenge->resource_metadata : std::nullopt;
    std::optional<std::string> metadata_override = settings ? settings->auth_server_metadata_url : std::nullopt;
    auto found = co_await discover_auth_server(state->url(), std::move(named_metadata), std::move(metadata_override),
                                               nullptr);
    if (!found) co_return mcp_other("Refreshing the sign-in failed: " + mcp_error_text(found.error()));
    server = std::move(found->auth_server);
    resource = std::move(found->resource);
  }

  FormPairs grant{{"grant_type", "refresh_token"}, {"refresh_token", *old.refresh_token}};
  // No stop signal is passed: once the server has taken the old refresh token, an answer cut off
  // midway could lose its replacement.
  auto fresh = co_await post_token_request(server, client, std::move(grant), resource, nullptr);
  if (fresh) {
    // A server may leave out the refresh token or the scope when they don't change, so the old
    // values are carried over. Without this the next refresh would have no token to send.
    if (!fresh->refresh_token) fresh->refresh_token = old.refresh_token;
    if (!fresh->scope) fresh->scope = old.scope;
    auto replaced = co_await async::run_blocking(
        runtime.blocking, [&] { return replace_tokens(state->store_path(), state->key(), old, std::move(*fresh)); });
    if (!replaced) co_return std::unexpected(std::move(replaced.error()));
    co_return McpResult<void>{};
  }
  const TokenError& error = fresh.error();
  const std::string code = error.code.value_or("");
  // These codes say that the grant or the client itself is refused, so trying again can't help and
  // the tokens are dropped. With any other failure, such as a timeout or a 500 without a code,
  // they stay stored for a later attempt.
  if (code == "invalid_grant" || code == "invalid_client" || code == "unauthorized_client") {
    auto dropped = co_await async::run_blocking(
        runtime.blocking, [&] { return drop_refused_tokens(state->store_path(), state->key(), old, code); });
    if (!dropped) co_return std::unexpected(std::move(dropped.error()));
    // If nothing was dropped the call ends as a success, so the caller goes on with the stored
    // record instead of asking for a new sign-in.
    if (*dropped) co_return mcp_fail(McpError::AuthRequired{});
    co_return McpResult<void>{};
  }
  co_return mcp_other("Refreshing the sign-in failed: " + token_error_text(error));
}

}  // namespace

asio::awaitable<McpResult<void>> refresh_access_token(std::shared_ptr<StoredAuthState> state,
                                                      std::optional<std::string> stale) {
  // Taken out first, because `state` is moved away in the spawn below.
  auto executor = state->runtime().executor;
  // Shared between this coroutine and the completion handler, so the refresh can finish and store
  // its tokens even if the caller has stopped waiting by then.
  auto done = std::make_shared<async::Oneshot<McpResult<void>>>(executor);
  // On a strand of its own: a stop closes the refresh's HTTP stream from the
  // stream's executor, which must not be another io thread running it.
  asio::co_spawn(asio::make_strand(executor), run_refresh(std::move(state), std::move(stale)),
                 [done](std::exception_ptr e, McpResult<void> result) {
                   // An exception in the refresh reaches the caller as Closed, and its text is not
                   // passed on.
                   done->send(e ? McpResult<void>(mcp_fail(McpError::Closed{})) : std::move(result));
                 });
  auto result = co_await done->wait();
  if (!result) co_return mcp_fail(McpError::Closed{});
  co_return std::move(*result);
}

}  // namespace velmoran::agent::mcp
