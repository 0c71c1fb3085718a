/*
 * Runs one OAuth authorization-code sign-in, from server discovery to saved tokens, with
 * mcp_sign_in driving the steps in order. The local listener is opened before a client is chosen,
 * because its port becomes part of the redirect address, and that address decides whether a stored
 * registration still fits. The same redirect address, verifier and state value then run through
 * the authorize URL, the wait for the browser and the code exchange, so none of them may change
 * midway.
 */
#include "agent/mcp/sign_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

#include "agent/mcp/callback.hpp"
#include "agent/mcp/oauth.hpp"
#include "base/async.hpp"
#include "base/digest.hpp"
#include "base/net/http.hpp"
#include "base/text.hpp"

namespace velmoran::agent::mcp {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kDefaultRedirect = "http://127.0.0.1/callback";
constexpr std::string_view kDefaultClientName = "Velmoran";
constexpr std::string_view kCancelled = "Sign-in cancelled";

std::optional<std::uint16_t> explicit_port(const boost::urls::url_view& u) {
  if (!u.has_port() || u.port().empty()) return std::nullopt;
  return u.port_number();
}

}  // namespace

// Takes the port from the configured address, then callback_port, then the first stored redirect
// address, and otherwise leaves the choice to the system. The listener is bound before the address
// is built, so the address names a port this process already holds.
McpResult<Redirect> open_redirect(const Runtime& runtime, const std::optional<OAuth>& settings,
                                  const StoredSignIn& stored) {
  const std::optional<std::string> configured = settings ? settings->callback_url : std::nullopt;
  // The parsed view points into this string, so it must stay a named local until base has taken
  // its own copy.
  const std::string base_text = configured.value_or(std::string(kDefaultRedirect));
  auto parsed = boost::urls::parse_absolute_uri(base_text);
  if (!parsed) return mcp_other("oauth.callbackUrl: " + parsed.error().message());
  boost::urls::url base(*parsed);
  // However the address is spelt ("[::1]", "[0:0::1]"), the browser comes back over IPv6.
  const bool ipv6 = base.host_type() == boost::urls::host_type::ipv6;

  // Zero asks the system for any free port. remembered marks a port that is only preferred, not
  // required.
  std::uint16_t port = 0;
  bool remembered = false;
  if (auto p = explicit_port(base)) {
    port = *p;
  } else if (settings && settings->callback_port) {
    port = *settings->callback_port;
  } else if (stored.client && !stored.client->redirect_uris.empty()) {
    // Using the earlier port again makes the address come out the same, which lets mcp_sign_in
    // reuse the stored registration instead of making a new one.
    auto first = boost::urls::parse_absolute_uri(stored.client->redirect_uris.front());
    if (first) {
      if (auto p = explicit_port(*first)) {
        port = *p;
        remembered = true;
      }
    }
  }
  auto listener = CallbackListener::bind(runtime.executor, ipv6, port);
  // Only a remembered port may be swapped for a free one. A port set in the entry was asked for by
  // number, so failing to bind it is an error.
  if (!listener && remembered) listener = CallbackListener::bind(runtime.executor, ipv6, 0);
  if (!listener) {
    return mcp_other("Couldn't listen for the browser on port " + std::to_string(port) + ": " +
                     listener.error().message());
  }
  // Returned exactly as configured, because authorization servers compare redirect addresses as
  // strings.
  if (configured && explicit_port(base)) return Redirect{*configured, std::move(*listener)};
  base.set_port_number((*listener)->port());
  if (base.encoded_path().empty()) base.set_path_absolute(true);
  return Redirect{std::string(base.buffer()), std::move(*listener)};
}

namespace {

asio::awaitable<McpResult<Registered>> register_client(const AuthServer& server, const std::string& redirect_uri,
                                                       const std::optional<OAuth>& settings,
                                                       const async::Signal& cancel) {
  if (!server.registration_endpoint) {
    co_return mcp_other(
        "The authorization server doesn't register clients itself: register one with it by hand and name it in "
        "the entry (oauth.clientId)");
  }
  const std::string& endpoint = *server.registration_endpoint;
  if (!is_http_scheme(endpoint)) {
    co_return mcp_other("The authorization server registers clients at what is no http(s) address");
  }
  // Plain http is accepted only for a loopback endpoint. The address comes from the server's
  // metadata, so it is checked before anything is posted.
  if (!is_https_or_loopback(endpoint)) {
    co_return mcp_other("The registration endpoint " + endpoint + " is not https: nothing is sent there");
  }
  const std::optional<std::string> named = settings ? settings->client_name : std::nullopt;
  json::object body;
  body["client_name"] = named.value_or(std::string(kDefaultClientName));
  body["redirect_uris"] = json::array{json::string(redirect_uri)};
  body["grant_types"] = json::array{"authorization_code", "refresh_token"};
  body["response_types"] = json::array{"code"};
  // The app asks to be a public client without a secret; the PKCE verifier does the proving at the
  // token exchange. A server may still answer with a secret, which is then kept.
  body["token_endpoint_auth_method"] = "none";
  body["application_type"] = "native";
  http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  req.body = json::serialize(body);
  // One deadline covers both the request and the reading of its reply, 15 seconds together.
  const auto deadline = http::Clock::now() + 15s;
  auto http_client = shared_http_client();
  auto sent = co_await http_client->send(std::move(req), deadline, &cancel);
  if (!sent) co_return std::unexpected(error_chain_text(sent.error(), endpoint));
  auto text = co_await (*sent)->read_rest(deadline);
  if (!text) co_return std::unexpected(error_chain_text(text.error(), endpoint));
  // The body is read before the status is looked at so that a refusal can quote the server's own
  // words.
  const unsigned status = (*sent)->status();
  if (status < 200 || status > 299) {
    std::string hint;
    if (status == 403 && body["client_name"].as_string() == kDefaultClientName) {
      hint = "The server may only let clients it knows sign in: give the entry a client name it accepts "
             "(oauth.clientName), such as Claude Code. ";
    }
    co_return mcp_other(hint + "The authorization server refused to register the app (HTTP " +
                        std::to_string(status) + "): " + clip_error_body(text::lossy_utf8(*text)));
  }
  auto doc = velmoran::json::Document::parse(*text);
  if (!doc) co_return mcp_other("The authorization server's registration is not usable: " + doc.error().message());
  auto registered = velmoran::json::read<Registered>(doc->root());
  if (!registered) {
    co_return mcp_other("The authorization server's registration is not usable: " + registered.error().message);
  }
  // mcp_sign_in looks for the redirect address in this list on the next run. If a server's silence
  // left it empty, the stored registration would never match and each sign-in would register
  // again.
  if (registered->redirect_uris.empty()) registered->redirect_uris = {redirect_uri};
  if (registered->client_secret && registered->client_secret->empty()) registered->client_secret.reset();
  co_return std::move(*registered);
}

std::string hex(const std::vector<unsigned char>& bytes) { return digest::hex(bytes.data(), bytes.size()); }

// The browser's callback, a pasted address, the time limit or the cancel:
// whichever comes first.
asio::awaitable<CallbackResult> wait_for_browser(const Runtime& runtime, CallbackListener& listener,
                                                 const std::string& redirect_uri, const std::string& state,
                                                 const std::shared_ptr<SignInSteps>& steps,
                                                 const async::Signal& cancel) {
  // The listener, the paste prompt, the timer and the cancel hook each hold a copy, and the wait
  // below ends with what one of them sends.
  CallbackOutcome outcome(runtime.executor);
  auto path = boost::urls::parse_absolute_uri(redirect_uri);
  if (!path) co_return fail("oauth.callbackUrl: " + path.error().message());
  // A browser asks for "/" where the address has no path.
  std::string expected(path->encoded_path());
  if (expected.empty()) expected = "/";
  listener.serve(std::move(expected), state, outcome);
  // Captures nothing and takes everything by value: a coroutine keeps its parameters but not its
  // lambda's captures, and this detached one may outlive the surrounding call.
  auto pasted = [](std::shared_ptr<SignInSteps> steps, std::string redirect_uri, std::string state,
                   CallbackOutcome outcome) -> asio::awaitable<void> {
    auto text = co_await steps->ask_for_address();
    // Closing the prompt or leaving it blank cancels the whole sign-in, even while the listener is
    // still waiting.
    if (!text || text::is_blank(*text)) {
      outcome.send(fail(std::string(kCancelled)));
    } else {
      outcome.send(parse_pasted_callback(*text, redirect_uri, state));
    }
  };
  asio::co_spawn(runtime.executor, pasted(steps, redirect_uri, state, outcome), asio::detached);
  // The cast to minutes rounds down, so a wait of 150 seconds would be reported as 2 minutes.
  auto timer = runtime.clock->call_after(kBrowserWait, [outcome] {
    outcome.send(fail("Nobody signed in within " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::minutes>(kBrowserWait).count()) +
                                 " minutes"));
  });
  auto on_cancel = cancel.on_fire([outcome] { outcome.send(fail(std::string(kCancelled))); });
  auto got = co_await outcome.wait();
  // Whichever source won, the others are shut down: a pasted address ends the listener, and a
  // browser callback takes down the prompt.
  listener.close();
  steps->close_prompt();
  if (!got) co_return fail(std::string(kCancelled));
  co_return std::move(*got);
}

}  // namespace

// Both shared pointers are taken by value so that they live across every suspension; runtime and
// settings below are references obtained from state.
asio::awaitable<McpResult<void>> mcp_sign_in(std::shared_ptr<StoredAuthState> state,
                                             std::shared_ptr<SignInSteps> steps, async::Signal cancel) {
  const Runtime& runtime = state->runtime();
  const auto& settings = state->settings();
  auto cancelled = [&] { return cancel.fired(); };

  steps->show_progress("Asking the server how to sign in\u2026");
  const std::optional<AuthChallenge> challenge = state->challenge();
  // Named first: g++ 12 destroys a temporary inside co_await twice.
  std::optional<std::string> named_metadata = challenge ? challenge->resource_metadata : std::nullopt;
  std::optional<std::string> metadata_override = settings ? settings->auth_server_metadata_url : std::nullopt;
  auto found = co_await discover_auth_server(state->url(), std::move(named_metadata), std::move(metadata_override),
                                             &cancel);
  // Checked ahead of the error so that a cancel is reported as one, not as the failure of the
  // request it interrupted.
  if (cancelled()) co_return mcp_other(std::string(kCancelled));
  if (!found) co_return std::unexpected(std::move(found.error()));
  const Discovery& discovery = *found;

  // This one snapshot supplies the preferred port, the client to reuse and the scope granted
  // earlier.
  const StoredSignIn stored = co_await async::run_blocking(runtime.blocking, [&] { return state->stored_record(); });
  auto redirect = open_redirect(runtime, settings, stored);
  if (!redirect) co_return std::unexpected(std::move(redirect.error()));
  // The listener closes however the run ends.
  struct Close {
    std::shared_ptr<CallbackListener> listener;
    // wait_for_browser closes the listener too, so close() has to tolerate a second call.
    ~Close() { listener->close(); }
  } close{redirect->listener};

  auto configured = co_await configured_client(*state);
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  Registered client;
  // A configured client wins, then a stored one registered for exactly this address, then a new
  // registration. A client stored for port 49152 is passed over when the listener ended up on
  // 50001.
  if (*configured) {
    client = {(*configured)->client_id, (*configured)->client_secret, {}, std::nullopt};
  } else if (stored.client && std::ranges::find(stored.client->redirect_uris, redirect->uri) !=
                                  stored.client->redirect_uris.end()) {
    client = *stored.client;
  } else {
    auto registered = co_await register_client(discovery.auth_server, redirect->uri, settings, cancel);
    if (cancelled()) co_return mcp_other(std::string(kCancelled));
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    client = std::move(*registered);
    // Saved before the browser opens, so a sign-in abandoned there can still reuse the
    // registration next time.
    auto saved = co_await async::run_blocking(runtime.blocking, [&] {
      return save_registration(state->store_path(), state->key(), client);
    });
    if (!saved) co_return mcp_other(saved.error().full());
  }

  // Read again: a refusal that came while discovery ran may ask for more.
  const std::optional<AuthChallenge> refusal = state->challenge();
  std::optional<std::string> previous;
  // When the refusal asks for more scope, the scope already granted is requested along with it.
  // With "read" stored and "write" demanded, both go to merge_scopes, so that gaining one doesn't
  // mean losing the other.
  if (refusal && refusal->error == "insufficient_scope" && refusal->scope && stored.tokens) {
    previous = stored.tokens->scope;
  }
  const std::optional<std::string> entry_scope = settings ? settings->scope : std::nullopt;
  auto scope = merge_scopes(entry_scope, previous, refusal ? refusal->scope : std::nullopt);
  // The discovered scopes are a fallback, used only when the entry, the earlier grant and the
  // refusal yield nothing.
  if (!scope) scope = discovery.scopes;

  // Two separate secrets: the verifier ties the token request to the authorize request, and the
  // state ties the callback to this run.
  auto verifier_bytes = secret_bytes();
  auto state_bytes = secret_bytes();
  if (!verifier_bytes) co_return std::unexpected(std::move(verifier_bytes.error()));
  if (!state_bytes) co_return std::unexpected(std::move(state_bytes.error()));
  const std::string verifier = text::base64url_encode(*verifier_bytes);
  const std::string expected_state = hex(*state_bytes);
  const AuthorizeRequest request{client.client_id, redirect->uri, expected_state, verifier, scope,
                                 discovery.resource};
  auto address = authorize_url(discovery.auth_server, request);
  if (!address) co_return std::unexpected(std::move(address.error()));

  steps->show_auth_url(*address);
  auto callback = co_await wait_for_browser(runtime, *redirect->listener, redirect->uri, expected_state, steps, cancel);
  if (!callback) co_return mcp_other(std::move(callback.error().message));
  const AuthServer& server = discovery.auth_server;
  // An issuer that is present must match. A missing one is refused only if the server announced
  // that it sends it. This comes before the exchange, so a code from another server is never
  // posted to this one.
  if (callback->iss ? *callback->iss != server.issuer : server.authorization_response_iss_parameter_supported == true) {
    co_return mcp_other("The sign-in came back from " + callback->iss.value_or("nobody it names") + ", not from " +
                        server.issuer);
  }

  const TokenClient token_client{client.client_id, client.client_secret, client.token_endpoint_auth_method};
  // The redirect address must repeat the one in the authorize request, and the verifier is what
  // the server checks against the challenge it was given there.
  FormPairs grant{{"grant_type", "authorization_code"},
                  {"code", callback->code},
                  {"code_verifier", verifier},
                  {"redirect_uri", redirect->uri}};
  auto tokens = co_await post_token_request(server, token_client, std::move(grant), discovery.resource, &cancel);
  if (cancelled()) co_return mcp_other(std::string(kCancelled));
  if (!tokens) {
    const auto& code = tokens.error().code;
    // These two codes reject the client itself, so the stored credentials are dropped and the next
    // attempt doesn't present them again. The token error is still what gets reported, unless the
    // removal fails.
    if (code == "invalid_client" || code == "unauthorized_client") {
      auto forgotten = co_await async::run_blocking(
          runtime.blocking, [&] { return forget_credentials(state->store_path(), state->key()); });
      if (!forgotten) co_return mcp_other(forgotten.error().full());
    }
    co_return mcp_other(token_error_text(tokens.error()));
  }
  // In OAuth a reply without a scope means the requested one was granted. Recording it gives a
  // later request for more scope something to build on.
  if (!tokens->scope) tokens->scope = scope;
  auto saved = co_await async::run_blocking(runtime.blocking, [&] {
    return save_tokens(state->store_path(), state->key(), *tokens, server, discovery.resource);
  });
  if (!saved) co_return mcp_other(saved.error().full());
  // Cleared only once the tokens are saved, so a failed save leaves the server's refusal in place
  // for the next attempt.
  state->set_challenge(AuthChallenge{});
  co_return McpResult<void>{};
}

}  // namespace velmoran::agent::mcp
