/*
 * Checks the sign-in from discovery to renewal, mostly with tables whose rows pair an input with
 * the exact text or value expected. The first tests call the address, metadata and callback
 * functions directly; the listener tests send raw bytes over loopback sockets. The rest run
 * against token_endpoint.mjs, a peer process that is given replies through its /_control/ paths
 * and reports the requests it received. Refresh and Discovery build on the TokenRequests fixture,
 * so they share its loop, its peer and its base address. The peer keeps its record of requests
 * between calls, so tests that compare the whole record empty it first.
 */
#include "base/time.hpp"
#include "agent/mcp/oauth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "agent/mcp/callback.hpp"
#include "agent/mcp/mcp_test_support.hpp"
#include "agent/mcp/sign_in.hpp"
#include "base/net/http.hpp"
#include "base/test_support.hpp"
#include "base/text.hpp"

namespace velmoran::agent::mcp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Loop;
using testing::parse;

// The base's path goes behind the well-known name, while its query and fragment are dropped. Only
// one trailing slash goes: "/a%2Fb//" becomes "/a%2Fb/". The escape has to stay encoded, because a
// decoded %2F would split one path segment into two.
TEST(OAuth, AddressesOfDiscovery) {
  struct Case {
    std::string base, name, want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://a.example/mcp", "oauth-protected-resource", "https://a.example/.well-known/oauth-protected-resource/mcp"},
           {"https://a.example/", "oauth-authorization-server", "https://a.example/.well-known/oauth-authorization-server"},
           {"https://a.example/x/?k=v#f", "openid-configuration", "https://a.example/.well-known/openid-configuration/x"},
           {"https://a.example/a%2Fb//", "openid-configuration", "https://a.example/.well-known/openid-configuration/a%2Fb/"},
       }) {
    EXPECT_EQ(well_known_url(c.base, c.name), c.want) << c.base;
  }
  // Unlike a well-known address, an endpoint replaces the base's path and query altogether, so
  // "tenant1" does not survive.
  EXPECT_EQ(issuer_endpoint("https://a.example/tenant1?x", "/authorize"), "https://a.example/authorize");
  for (auto [url, secure] : std::vector<std::pair<std::string, bool>>{{"https://a.example/t", true},
                                                                      {"http://127.0.0.1:9/t", true},
                                                                      {"http://[::1]/t", true},
                                                                      {"http://localhost/t", true},
                                                                      {"https://a.example/t#f", true},
                                                                      {"http://a.example/t", false},
                                                                      {"http://127.0.0.2/t", false},
                                                                      {"ftp://a.example/t", false}}) {
    EXPECT_EQ(is_https_or_loopback(url), secure) << url;
  }
}

TEST(OAuth, ScopesAuthMethodsAndClips) {
  // "write" occurs in the first and third text and keeps its first place. The double blank before
  // "admin" adds no empty word.
  EXPECT_EQ(merge_scopes("read write", std::nullopt, "write  admin"), "read write admin");
  // Texts without a single word give no scope at all instead of an empty one, so a caller can
  // leave the scope parameter out.
  EXPECT_EQ(merge_scopes(" \t", std::nullopt, std::string()), std::nullopt);
  using L = std::optional<std::vector<std::string>>;
  struct Case {
    std::optional<std::string> registered;
    L supported;
    bool secret;
    std::string want;
  };
  // The server's list outranks the registered method: a client registered for client_secret_post
  // gets "none" when that is all the list offers. Without a list the registered method stands,
  // even with no secret at hand. With neither, a secret means Basic. A list that holds none of the
  // known methods, such as private_key_jwt alone, falls back to client_secret_post when there is a
  // secret.
  for (const auto& c : std::vector<Case>{
           {"client_secret_basic", L{{"client_secret_basic"}}, true, "client_secret_basic"},
           {"client_secret_post", L{{"none"}}, true, "none"},
           {std::nullopt, L{}, false, "none"},
           {"client_secret_basic", std::nullopt, false, "client_secret_basic"},
           {std::nullopt, std::nullopt, true, "client_secret_basic"},
           {std::nullopt, L{{"client_secret_post"}}, true, "client_secret_post"},
           {std::nullopt, L{{"private_key_jwt"}}, true, "client_secret_post"},
       }) {
    EXPECT_EQ(choose_auth_method(c.registered, c.supported, c.secret), c.want);
  }
  EXPECT_EQ(clip_error_body("  <p>oops</p>\n"), "<p>oops</p>");
  // The two bytes of "é" sit at offsets 499 and 500, so a cut at 500 bytes would keep half of the
  // character. The cut moves back to 499 and the text stays valid UTF-8.
  const std::string long_text = std::string(499, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(clip_error_body(long_text), std::string(499, 'a'));
}

TEST(OAuth, MetadataIsReadAndChecked) {
  auto read = parse_auth_server_metadata(parse(
      R"({"issuer":"https://a/","authorization_endpoint":"https://a/auth","token_endpoint":"HTTPS://a/token",
          "registration_endpoint":"","response_types_supported":null,"scopes_supported":["x"]})"));
  ASSERT_TRUE(read) << mcp_error_text(read.error());
  EXPECT_EQ(read->registration_endpoint, std::nullopt);
  EXPECT_EQ(read->response_types_supported, std::nullopt);
  // The array form: all eight values in field order.
  auto listed = parse_auth_server_metadata(
      parse(R"(["https://a/","https://a/auth","https://a/token",null,["code"],null,null,null])"));
  ASSERT_TRUE(listed) << mcp_error_text(listed.error());
  EXPECT_EQ(*listed, (AuthServer{"https://a/", "https://a/auth", "https://a/token", {}, {{"code"}}, {}, {}, {}}));
  // The first row has three unusable addresses and the message names the issuer, so the issuer is
  // checked first. Relative addresses are refused, not resolved against the issuer. The array form
  // needs its full length, and a list with one element that is no string fails the whole document,
  // whereas json_string_list just passes such an element over.
  for (auto [doc, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"issuer":"ftp://a","authorization_endpoint":"/auth","token_endpoint":"/t"})", "ftp://a is no http(s) address"},
           {R"({"issuer":"https://a","authorization_endpoint":"https://a/x","token_endpoint":"/token"})",
            "/token is no http(s) address"},
           {R"(["https://a","https://a/x","https://a/t"])", "invalid length 3"},
           {R"({"issuer":"https://a","authorization_endpoint":"https://a/x"})", "token_endpoint"},
           {R"({"issuer":"https://a","authorization_endpoint":"https://a/x","token_endpoint":"https://a/t",
                "response_types_supported":["code",1]})", "expected a string"},
       }) {
    auto failed = parse_auth_server_metadata(parse(doc));
    ASSERT_FALSE(failed) << doc;
    // Each failure opens with the same sentence, so the part that differs is looked for as a
    // substring after it.
    EXPECT_THAT(mcp_error_text(failed.error()),
                ::testing::AllOf(::testing::StartsWith("The authorization server's metadata is not usable: "),
                                 ::testing::HasSubstr(want)));
  }
}

// Absent optional fields are left out when written, not written as null. Plain http to a host that
// is not loopback is accepted here, because parsing only asks for an http(s) address; the https
// rule is applied later, for instance by authorize_url.
TEST(OAuth, MetadataWithOnlyItsAddressesIsWrittenBackWithThreeKeys) {
  auto read = parse_auth_server_metadata(
      parse(R"({"issuer":"http://a","authorization_endpoint":"http://a/x","token_endpoint":"http://a/t"})"));
  ASSERT_TRUE(read) << mcp_error_text(read.error());
  EXPECT_EQ(velmoran::json::write(*read),
            R"({"issuer":"http://a","authorization_endpoint":"http://a/x","token_endpoint":"http://a/t"})");
}

// Discovery reads lists of a document it does not otherwise trust, and goes
// on to the next well-known address only past the failures that mean "not
// here".
TEST(OAuth, StringListsAndSkippableFailures) {
  // The 3 between the two addresses is skipped and the strings around it keep their order. A
  // missing key, a value that is no array, a document that is no object and a null pointer all
  // give an empty list, so callers need no checks of their own.
  const auto doc = parse(R"({"authorization_servers":["https://a",3,"https://b"],"name":"x"})");
  EXPECT_EQ(json_string_list(&doc, "authorization_servers"), (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_TRUE(json_string_list(&doc, "scopes_supported").empty());
  EXPECT_TRUE(json_string_list(&doc, "name").empty());
  const auto array = parse(R"(["https://a"])");
  EXPECT_TRUE(json_string_list(&array, "authorization_servers").empty());
  EXPECT_TRUE(json_string_list(nullptr, "authorization_servers").empty());

  using Kind = MetadataFailure::Kind;
  // The rows stand at the edges of the range: 399 and 500 fall outside it and 499 inside. 502 is
  // the one server error that lets the walk go on; 503 ends it.
  for (auto [status, skippable] : std::vector<std::pair<std::uint16_t, bool>>{
           {401, true}, {404, true}, {499, true}, {502, true}, {399, false}, {500, false}, {503, false}}) {
    EXPECT_EQ(is_skippable_metadata_failure(MetadataFailure{Kind::status, status}), skippable) << status;
  }
  // A failure without a status says nothing about whether another address has the document, so
  // neither kind is skipped.
  EXPECT_FALSE(is_skippable_metadata_failure(MetadataFailure{Kind::transport}));
  EXPECT_FALSE(is_skippable_metadata_failure(MetadataFailure{Kind::not_json}));
}

// A query can carry a secret, and error texts reach the user. The address here has no host, so the
// fetch fails before anything is sent, and the message has to describe the fault without quoting
// the address.
TEST(OAuth, AFailedFetchNeverShowsItsAddress) {
  Loop loop;
  const auto fetched = loop.start(fetch_metadata("http://?token=s3cret", nullptr)).get();
  ASSERT_FALSE(fetched);
  ASSERT_EQ(fetched.error().kind, MetadataFailure::Kind::transport);
  const std::string text = mcp_error_text(fetched.error().transport_error);
  EXPECT_THAT(text, ::testing::HasSubstr("has no host"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s3cret")));
}

TEST(OAuth, SignInAddress) {
  // The sign-in page already has a query and a fragment. The new pairs must follow "tenant=t1"
  // with "&" instead of a second "?", and "#top" must stay at the very end, since whatever follows
  // "#" is not sent to the server.
  AuthServer server{"https://a/", "https://a/authorize?tenant=t1#top", "https://a/token", {}, {}, {}, {}, {}};
  AuthorizeRequest request{"cid", "http://127.0.0.1:5/callback", "st", "verifier", "read offline_access",
                           "https://m/mcp"};
  auto url = authorize_url(server, request);
  ASSERT_TRUE(url);
  // The order of the pairs is part of the expected text. "prompt=consent" comes directly after the
  // scope because "offline_access" is one of its words. A blank in a value is written as "+",
  // while ":" and "/" are percent-encoded.
  EXPECT_EQ(*url, "https://a/authorize?tenant=t1&response_type=code&client_id=cid&code_challenge=" +
                      code_challenge("verifier") +
                      "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&state=st"
                      "&scope=read+offline_access&prompt=consent&resource=https%3A%2F%2Fm%2Fmcp#top");
  // Only the word itself asks for consent; without a scope neither pair.
  request.scope = "offline_access_x";
  request.resource.reset();
  EXPECT_THAT(*authorize_url(server, request), ::testing::EndsWith("&state=st&scope=offline_access_x#top"));
  request.scope.reset();
  EXPECT_THAT(*authorize_url(server, request), ::testing::EndsWith("&state=st#top"));
  // Puts back the complete request, so that the refusals below can come from the server's metadata
  // alone.
  request.scope = "read offline_access";
  request.resource = "https://m/mcp";
  // RFC 7636's example verifier and challenge.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  struct Case {
    AuthServer server;
    std::string want;
  };
  // Each server breaks one rule. Lists that are absent are no ground for refusal, as the
  // successful address above shows, whereas a list that is there must contain what the flow needs.
  // The token endpoint "t" is no address either, yet it is not complained about, because this
  // function sends nothing there.
  for (const auto& c : std::vector<Case>{
           {{"i", "https://a/x", "t", {}, std::vector<std::string>{"token"}, {}, {}, {}}, "doesn't do the code flow"},
           {{"i", "https://a/x", "t", {}, {}, std::vector<std::string>{"plain"}, {}, {}}, "doesn't do PKCE with S256"},
           {{"i", "/x", "t", {}, {}, {}, {}, {}}, "sign-in page is no http(s) address"},
           {{"i", "http://a.example/x", "t", {}, {}, {}, {}, {}}, "is not https: nothing is sent there"},
       }) {
    auto refused = authorize_url(c.server, request);
    ASSERT_FALSE(refused);
    EXPECT_THAT(mcp_error_text(refused.error()), ::testing::HasSubstr(c.want));
  }
}

TEST(OAuth, AddressesThatComeBack) {
  const std::string redirect = "http://127.0.0.1:5/callback";
  struct Case {
    std::string pasted;
    CallbackResult want;
  };
  // Blanks and line ends around the pasted text are dropped, and a repeated code keeps its last
  // value, "b". The byte %FF is not valid UTF-8 and becomes U+FFFD. Host, port and path must equal
  // the redirect's, and localhost does not stand for 127.0.0.1. A missing state is treated like a
  // wrong one.
  for (const auto& c : std::vector<Case>{
           {" http://127.0.0.1:5/callback?code=c1&state=s&iss=https%3A%2F%2Fa%2F \n",
            AuthorizationResponse{"c1", "https://a/"}},
           {"http://127.0.0.1:5/callback?code=a&code=b&state=s", AuthorizationResponse{"b", std::nullopt}},
           {"http://127.0.0.1:5/callback?code=%FFx&state=s", AuthorizationResponse{"\uFFFDx", std::nullopt}},
           {"http://127.0.0.1:5/callback?state=s&error=access_denied",
            fail("The sign-in was turned down: access_denied")},
           {"http://127.0.0.1:5/callback?state=s&error=x&error_description=no+way",
            fail("The sign-in was turned down: no way")},
           {"http://127.0.0.1:5/callback?code=c&state=old",
            fail("That is another sign-in's address, not this one's")},
           {"http://127.0.0.1:5/callback?state=s",
            fail("The address has no code in it: the sign-in didn't get through")},
           {"http://127.0.0.1:6/callback?code=c&state=s",
            fail("Paste the whole address the browser ended up on: it starts with " + redirect)},
           {"http://127.0.0.1:5/other?code=c&state=s",
            fail("Paste the whole address the browser ended up on: it starts with " + redirect)},
           {"http://localhost:5/callback?code=c&state=s",
            fail("Paste the whole address the browser ended up on: it starts with " + redirect)},
           {"http://127.0.0.1:5/callback?state=s&code=", AuthorizationResponse{"", std::nullopt}},
           {"http://127.0.0.1:5/callback?code=c", fail("That is another sign-in's address, not this one's")},
           {"http://127.0.0.1:5/callback?error=access_denied&error_description=&state=old",
            fail("The sign-in was turned down: ")},
       }) {
    // The order of the checks shows in the results: first the address, then an error from the
    // server, then the state, and the code last. That is why the last row reports the refusal
    // although its state is "old".
    EXPECT_EQ(parse_pasted_callback(c.pasted, redirect, "s"), c.want) << c.pasted;
  }
  // An address without a (scheme, host, port) origin is no one's redirect,
  // not even its own; a default port written out is that port.
  EXPECT_EQ(parse_pasted_callback("myapp://cb/done?code=c&state=s", "myapp://cb/done", "s"),
            CallbackResult(fail("Paste the whole address the browser ended up on: it starts with myapp://cb/done")));
  // 80 is http's default port, so the address with it and the one without it have the same origin.
  // The next check does the same for the path: an address without one matches "/".
  EXPECT_EQ(parse_pasted_callback("http://localhost:80/cb?code=c&state=s", "http://localhost/cb", "s"),
            CallbackResult(AuthorizationResponse{"c", std::nullopt}));
  EXPECT_EQ(parse_pasted_callback("http://127.0.0.1:5/?code=c&state=s", "http://127.0.0.1:5", "s"),
            CallbackResult(AuthorizationResponse{"c", std::nullopt}));
  // When the redirect address itself cannot be parsed, pasting again would not help, so the
  // message must not ask for it.
  const auto unparsed = parse_pasted_callback("http://127.0.0.1:5/?code=c&state=s", "no address", "s");
  ASSERT_FALSE(unparsed);
  EXPECT_THAT(unparsed.error().message, ::testing::Not(::testing::HasSubstr("Paste the whole address")));
}

// One raw request to the listener: the whole answer.
std::string exchange(int port, const std::string& request, bool shut = false) {
  // A plain socket is used because several requests are malformed on purpose, and an HTTP client
  // would refuse or repair them.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A peer that never answers fails the case instead of hanging the run.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The word "refused" lets a test tell a closed listener from one that accepted the connection
  // and answered nothing.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "refused";
  }
  (void)::write(fd, request.data(), request.size());
  // Closing only the sending side tells the listener that no more headers will come, while the
  // answer can still be read.
  if (shut) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  // Reads until the peer closes the connection, so the listener has to close it after each answer.
  // An error or the ten-second limit also ends the loop, and what has arrived until then is
  // returned.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

// One listener serves all rows, so a request for another path or with a stale state must leave the
// sign-in waiting. The first callback with the state "s1" settles the outcome, and later ones
// still get a page but no longer change it.
TEST(CallbackListener, AnswersEveryBrowserAndHandsOnTheFirstCallback) {
  Loop loop;
  // Port 0 lets the system choose a free port; port() then tells which one it is.
  auto listener = CallbackListener::bind(loop.runtime().executor, false, 0);
  ASSERT_TRUE(listener);
  const int port = (*listener)->port();
  CallbackOutcome outcome(loop.runtime().executor);
  (*listener)->serve("/callback", "s1", outcome);

  struct Case {
    std::string request;
    std::string status;
    std::string message;
  };
  // A wrong path gets 404 and a wrong state 400, but a callback that belongs to this sign-in gets
  // 200 even when it reports a refusal, because the browser did its part. Two blanks after GET
  // leave no usable target, hence 404. A target in absolute form is accepted, and its host and
  // port are not compared with the listener's.
  for (const auto& c : std::vector<Case>{
           {"GET /favicon.ico HTTP/1.1\r\n\r\n", "404 Not Found", "Not found"},
           {"GET  /callback?code=c HTTP/1.1\r\n\r\n", "404 Not Found", "Not found"},
           {"GET /callback?code=c&state=old HTTP/1.1\r\n\r\n", "400 Bad Request",
            "This sign-in isn't waiting any more: start it again from Velmoran."},
           // Bytes a browser leaves as they are, which a URL parser reads all the same.
           {"GET /callback?x=a|b{c}^`\"<>\xc3\xa9%zz&state=old HTTP/1.1\r\n\r\n", "400 Bad Request",
            "This sign-in isn't waiting any more: start it again from Velmoran."},
           // A head that never ends is answered from what came before its reading stopped.
           {"GET /callback?state=old HTTP/1.1\r\nX: " + std::string(20000, 'a'), "400 Bad Request",
            "This sign-in isn't waiting any more: start it again from Velmoran."},
           {"GET /call\"back|?state=s1 HTTP/1.1\r\n\r\n", "404 Not Found", "Not found"},
           {"GET http://[::1]:5/callback?x=[1]&state=old HTTP/1.1\r\n\r\n", "400 Bad Request",
            "This sign-in isn't waiting any more: start it again from Velmoran."},
           {"GET /callback?state=s1&error=x&error_description=a%3Cb%26%22c%22%3E HTTP/1.1\r\n\r\n", "200 OK",
            "The sign-in was turned down: a&lt;b&amp;\"c\">"},
           {"GET /callback?state=s1 HTTP/1.1\r\n\r\n", "200 OK",
            "The address has no code in it: the sign-in didn't get through"},
       }) {
    const std::string answer = exchange(port, c.request);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 " + c.status + "\r\n")) << c.request;
    // In the page "<" and "&" are escaped, because the description comes from outside and would
    // otherwise be read as markup. Quotes and ">" stay as they are, which is enough inside a
    // paragraph.
    EXPECT_THAT(answer, ::testing::EndsWith("<p>" + c.message + "</p>")) << c.request;
  }
  // The turned-down callback was the first to arrive: it is what the sign-in gets.
  auto first = loop.run(outcome.wait());
  ASSERT_TRUE(first);
  // The outcome carries the text unescaped: escaping belongs to the page alone, and the sign-in
  // shows its message elsewhere.
  EXPECT_EQ(*first, fail("The sign-in was turned down: a<b&\"c\">"));

  // The page's length counts bytes.
  const std::string page = callback_page("200 OK", "é");
  // "é" is one character but two bytes in UTF-8. A length counted in characters would be one too
  // small, and the browser would lose the last byte of the page. The expected number is the
  // distance from the doctype to the end, which leaves the headers out.
  EXPECT_THAT(page, ::testing::HasSubstr("Content-Length: " + std::to_string(page.size() - page.find("<!doctype"))));

  (*listener)->close();
  // Closing takes effect a moment after close() returns, so the test tries again until a
  // connection is refused, for at most 30 seconds.
  time::poll_until([&] { return exchange(port, "") == "refused"; }, 30s);
  EXPECT_EQ(exchange(port, "GET /callback?code=c&state=s1 HTTP/1.1\r\n\r\n"), "refused");
}

// The request is a POST, which is served like a GET: the path and the query decide, not the
// method. Its headers break off without the empty line, so the listener can only answer once the
// sending side is shut.
TEST(CallbackListener, AGoodCallbackAndARequestWithoutItsEmptyLine) {
  Loop loop;
  auto listener = CallbackListener::bind(loop.runtime().executor, false, 0);
  ASSERT_TRUE(listener);
  CallbackOutcome outcome(loop.runtime().executor);
  (*listener)->serve("/callback", "s1", outcome);
  // Headers that never end are answered once the client stops sending.
  const std::string answer = exchange((*listener)->port(), "POST /callback?code=c1&state=s1&iss=i HTTP/1.1\r\nX: y", true);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, ::testing::HasSubstr("Back to Velmoran, which finishes the sign-in: this page can be closed."));
  auto got = loop.run(outcome.wait());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (AuthorizationResponse{"c1", "i"}));
  (*listener)->close();
}

bool reaches_ipv6_loopback(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  const bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return reached;
}

TEST(CallbackListener, WhereTheBrowserComesBack) {
  Loop loop;
  // This listener stays open until the end of the test, which keeps its port busy for the
  // remembered client below and for the refused setting after the loop.
  auto taken = CallbackListener::bind(loop.runtime().executor, false, 0);
  ASSERT_TRUE(taken);
  const std::string busy = std::to_string((*taken)->port());
  auto with = [](std::optional<std::string> url, std::optional<std::uint16_t> port) {
    OAuth o;
    o.callback_url = std::move(url);
    o.callback_port = port;
    return std::optional<OAuth>(o);
  };
  StoredSignIn remembered;
  // A stored client whose registered redirect address names the busy port, as if another program
  // had taken that port since the last sign-in.
  remembered.client = Registered{"c", std::nullopt, {"http://127.0.0.1:" + busy + "/callback"}, std::nullopt};
  struct Case {
    std::optional<OAuth> settings;
    StoredSignIn stored;
    std::string want;  // the redirect address, "<port>" for the listener's
  };
  // Each case that names a port has one of its own: a closed listener lets go of its port a moment later.
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) ports.push_back(static_cast<std::uint16_t>(testing::free_port()));
  const auto p = [&](int i) { return std::to_string(ports[i]); };
  // A port in the callback address or in the port setting is used as it is; without either, the
  // listener's own port is put into the address. The host keeps its spelling, so
  // "[0:0:0:0:0:0:0:1]" is not shortened to "[::1]", and an address without a path gets "/".
  for (const auto& c : std::vector<Case>{
           {std::nullopt, {}, "http://127.0.0.1:<port>/callback"},
           {with(std::nullopt, ports[0]), {}, "http://127.0.0.1:" + p(0) + "/callback"},
           {with("http://localhost:" + p(1) + "/back/here", std::nullopt), {}, "http://localhost:" + p(1) + "/back/here"},
           {with("http://[::1]/cb", std::nullopt), {}, "http://[::1]:<port>/cb"},
           {with("http://[0:0:0:0:0:0:0:1]/cb", std::nullopt), {}, "http://[0:0:0:0:0:0:0:1]:<port>/cb"},
           {with("http://127.0.0.1", std::nullopt), {}, "http://127.0.0.1:<port>/"},
           {with("http://127.0.0.1/cb", ports[2]), {}, "http://127.0.0.1:" + p(2) + "/cb"},
           // A remembered port that is taken now gives way to a free one.
           {std::nullopt, remembered, "http://127.0.0.1:<port>/callback"},
       }) {
    auto opened = open_redirect(loop.runtime(), c.settings, c.stored);
    ASSERT_TRUE(opened) << c.want << ": " << mcp_error_text(opened.error());
    std::string want = c.want;
    // The chosen port is known only after opening, so it replaces the six characters of "<port>"
    // here. Where the port was free to choose, it must also differ from the busy one.
    if (auto at = want.find("<port>"); at != std::string::npos) {
      want.replace(at, 6, std::to_string(opened->listener->port()));
      EXPECT_NE(std::to_string(opened->listener->port()), busy);
    }
    EXPECT_EQ(opened->uri, want);
    // An IPv6 address is listened on over IPv6, however it is spelt.
    if (want.find("[") != std::string::npos) {
      EXPECT_TRUE(reaches_ipv6_loopback(opened->listener->port())) << want;
    }
    opened->listener->close();
  }
  // A port named in the settings is binding: when it is taken, the sign-in fails and says so. Only
  // a remembered port may give way to a free one, as the last row above shows.
  auto refused = open_redirect(loop.runtime(), with(std::nullopt, (*taken)->port()), {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(mcp_error_text(refused.error()), ::testing::StartsWith("Couldn't listen for the browser on port " + busy));
  (*taken)->close();
}


// The token endpoint as a scripted stand-in: what each request carried, and
// what each answer becomes.
class TokenRequests : public ::testing::Test {
 protected:
  // Waits for the peer's first line and takes the port from it, which starts after seven
  // characters. No request can go out before that, because base_ is still empty.
  TokenRequests() : peer_("token_endpoint.mjs") { base_ = "http://127.0.0.1:" + peer_.read_line().substr(7); }

  // An empty body makes a GET that reads something back, any other body a POST that changes
  // something; "reset" is therefore sent with "{}". A failed exchange gives the JSON value null,
  // and a caller that expects an array then throws instead of seeing an empty list.
  json::value control(std::string_view path, std::string_view body = {}) {
    auto client = *http::Client::make({"test", 5s, {}});
    http::Request req;
    req.url = base_ + "/_control/" + std::string(path);
    if (!body.empty()) {
      req.method = "POST";
      req.headers = {{"Content-Type", "application/json"}};
      req.body = std::string(body);
    }
    // The client and the request are parameters, not captures. A coroutine's frame keeps its
    // parameters, but captures live in the lambda object, which is a temporary here and could be
    // gone before the coroutine resumes.
    auto text = loop_.run([](std::shared_ptr<http::Client> c, http::Request r) -> boost::asio::awaitable<std::string> {
      auto sent = co_await c->send(std::move(r), http::Clock::now() + 5s);
      if (!sent) co_return std::string("null");
      co_return (co_await (*sent)->read_rest(http::Clock::now() + 5s)).value_or("null");
    }(client, std::move(req)));
    return parse(text);
  }
  void answer(const json::value& reply) {
    control("route", json::serialize(json::object{{"route", "POST /token"}, {"reply", reply}}));
  }
  // The grant, the refresh token and the resource are the same in each call, so differences
  // between requests come from the client and the supported methods alone.
  std::expected<Tokens, TokenError> post(const TokenClient& client, std::optional<std::vector<std::string>> methods) {
    AuthServer server;
    server.token_endpoint = base_ + "/token";
    server.token_endpoint_auth_methods_supported = std::move(methods);
    return loop_.run(post_token_request(server, client, {{"grant_type", "refresh_token"}, {"refresh_token", "r1"}},
                                        std::string("https://mcp.example/"), nullptr));
  }
  // The last request's header, or "" without it.
  std::string last_header(const json::value& requests, std::string_view name) {
    // Looks at the newest request, so it must be called after a post; with an empty record there
    // is no last element.
    const auto& headers = requests.as_array().back().at("headers").as_object();
    const auto* v = headers.if_contains(name);
    return v ? std::string(v->as_string()) : std::string();
  }

  Loop loop_;
  test_support::NodePeer peer_;
  // Has no trailing slash, so paths are appended with their leading one.
  std::string base_;
};

// With Basic the client's name and secret are in the header only and the body names neither. With
// "none" the body carries the client_id, and a secret that happens to be known is not sent. In the
// second row the server's list overrules the registered client_secret_post.
TEST_F(TokenRequests, TheClientAuthenticatesAsItsMethodSays) {
  const std::string id = "my client";
  // Form encoding changes four characters of this secret, to "s%2Bc%2Fr%3Dt%25", and the name has
  // a blank, so the rows can tell the raw pair in Basic from the encoded one in the body.
  const std::string secret = "s+c/r=t%";
  struct Case {
    std::optional<std::string> registered;
    std::optional<std::vector<std::string>> supported;
    bool with_secret;
    std::string authorization;
    std::string body;
  } cases[] = {
      // The pair goes into Basic as it is, neither part form-encoded first.
      {std::nullopt, std::nullopt, true, "Basic " + text::base64_encode(id + ":" + secret),
       "grant_type=refresh_token&refresh_token=r1&resource=https%3A%2F%2Fmcp.example%2F"},
      {"client_secret_post", std::vector<std::string>{"client_secret_basic"}, true,
       "Basic " + text::base64_encode(id + ":" + secret),
       "grant_type=refresh_token&refresh_token=r1&resource=https%3A%2F%2Fmcp.example%2F"},
      {"client_secret_post", std::nullopt, true, "",
       "grant_type=refresh_token&refresh_token=r1&resource=https%3A%2F%2Fmcp.example%2F&client_id=my+client&"
       "client_secret=s%2Bc%2Fr%3Dt%25"},
      {"none", std::nullopt, true, "",
       "grant_type=refresh_token&refresh_token=r1&resource=https%3A%2F%2Fmcp.example%2F&client_id=my+client"},
      {std::nullopt, std::vector<std::string>{"client_secret_basic"}, false, "",
       "grant_type=refresh_token&refresh_token=r1&resource=https%3A%2F%2Fmcp.example%2F&client_id=my+client"},
  };
  for (const auto& c : cases) {
    TokenClient client{id, c.with_secret ? std::optional<std::string>(secret) : std::nullopt, c.registered};
    auto got = post(client, c.supported);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->access_token, "fresh");
    // Control calls are not in the record, so the last entry is the token request just made.
    const auto requests = control("requests");
    EXPECT_EQ(last_header(requests, "authorization"), c.authorization) << c.registered.value_or("-");
    EXPECT_EQ(last_header(requests, "content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(last_header(requests, "accept"), "application/json");
    EXPECT_EQ(requests.as_array().back().at("body"), c.body.c_str()) << c.registered.value_or("-");
  }
}

// An "error" in the answer wins even with status 200 and an access token beside it. Without one,
// an answer lacking a usable token is reported by its status, and a failed status also brings the
// body, trimmed first and then cut to 500 bytes. The status 201 counts as success, "expires_in"
// may be a string of digits, and an empty refresh token is read as none.
TEST_F(TokenRequests, AnswersBecomeTokensOrTheirFailure) {
  const TokenClient client{"c", std::nullopt, std::nullopt};
  const std::string html = "<html>" + std::string(2000, 'x') + "</html>";
  struct Case {
    json::value reply;
    std::string failure;  // empty: tokens
  } cases[] = {
      {parse(R"({"status":200,"json":{"error":"invalid_grant","access_token":"a"}})"),
       "The authorization server said invalid_grant"},
      {parse(R"({"status":400,"json":{"error":"invalid_client","error_description":"who?"}})"),
       "The authorization server said invalid_client: who?"},
      {json::object{{"status", 500}, {"body", " " + html + "\n"}},
       "The authorization server gave no token (HTTP 500): " + html.substr(0, 500)},
      {parse(R"({"status":502,"body":"  "})"), "The authorization server gave no token (HTTP 502): "},
      {parse(R"({"status":200,"body":"not json"})"), "The authorization server gave no token (HTTP 200)"},
      {parse(R"({"status":200,"json":{"access_token":""}})"), "The authorization server gave no token (HTTP 200)"},
      {parse(R"({"status":201,"json":{"access_token":"a","refresh_token":"","scope":"s","expires_in":"3600"}})"), ""},
  };
  for (const auto& c : cases) {
    answer(c.reply);
    auto got = post(client, std::nullopt);
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->access_token, "a");
      EXPECT_FALSE(got->refresh_token);
      EXPECT_EQ(got->scope, "s");
      ASSERT_TRUE(got->expires_at);
      const auto now = static_cast<std::uint64_t>(time::wall_ms() / 1000);
      // The lifetime is added to the time the answer arrived, and the test reads the clock a
      // little later. Ten seconds to either side of now + 3600 cover that gap and the rounding to
      // whole seconds.
      EXPECT_GE(*got->expires_at, now + 3590);
      EXPECT_LE(*got->expires_at, now + 3610);
    } else {
      ASSERT_FALSE(got) << json::serialize(c.reply);
      EXPECT_EQ(token_error_text(got.error()), c.failure);
    }
  }
}


// A refresh of one stored sign-in against the same stand-in: what the store
// holds afterwards, what the caller is told, and how many token requests went
// out for it.
class Refresh : public TokenRequests {
 protected:
  Refresh() : path_(dir_.path() / "mcp-auth.json") {}

  // The end of these tokens, 5, is five seconds after the epoch and so long past. The other values
  // are short and distinct, which shows after a renewal which of them were kept and which
  // replaced.
  StoredSignIn signed_in(std::string token_endpoint = {}) {
    AuthServer server{base_, base_ + "/authorize", token_endpoint.empty() ? base_ + "/token" : std::move(token_endpoint),
                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    return {Registered{"c", std::nullopt, {}, std::nullopt}, Tokens{"t1", "r1", "s", 5}, std::move(server),
            "https://mcp.example/"};
  }
  // Removes the file first, so that nothing an earlier case left behind can mix with this record.
  void store(const StoredSignIn& record) {
    std::filesystem::remove(path_);
    ASSERT_TRUE(update_credentials(path_, key_, [&](StoredSignIn& r) { r = record; }));
  }
  std::optional<StoredSignIn> stored() {
    const SignInMap records = read_json_file(path_);
    const auto it = records.find(key_);
    return it == records.end() ? std::nullopt : std::optional(it->second);
  }
  // Each call makes a new object. Callers that run side by side then have only the runtime, the
  // file and the key in common, so sharing one renewal cannot depend on sharing a state object.
  std::shared_ptr<StoredAuthState> state() {
    return std::make_shared<StoredAuthState>(loop_.runtime(), path_, key_, "docs", "https://mcp.example/", std::nullopt);
  }
  std::string outcome(const McpResult<void>& result) { return result ? std::string() : mcp_error_text(result.error()); }
  // Takes the bodies of all recorded requests, not just those to /token, so a request the renewal
  // should not have made would show up as well.
  std::vector<std::string> token_bodies() {
    std::vector<std::string> out;
    const json::value requests = control("requests");
    for (const auto& r : requests.as_array()) out.emplace_back(r.at("body").as_string());
    return out;
  }

  // Must be declared before path_, which the constructor derives from it; members are initialised
  // in the order of their declaration.
  test_support::TempDir dir_;
  std::filesystem::path path_;
  const std::string key_ = "mcp__docs|https://mcp.example/";
};

// The stored token is "t1". A caller whose stale token differs from it, or who knows none,
// succeeds without a request, since the store may already hold something newer. A refused grant
// removes the tokens but keeps the client for the next sign-in, whereas a refused client makes the
// whole record useless. Other failures may pass, so they leave the record alone.
TEST_F(Refresh, RenewsDropsOrKeepsTheStoredSignInAsTheAnswerSays) {
  const std::string failed = "Refreshing the sign-in failed: ";
  const std::string grant =
      "grant_type=refresh_token&refresh_token=r1&resource=https%3A%2F%2Fmcp.example%2F&client_id=c";
  const StoredSignIn start = signed_in();
  StoredSignIn renewed = start;
  renewed.tokens = Tokens{"t2", "r1", "s", std::nullopt};  // the old end is not carried over
  StoredSignIn no_refresh = start;
  no_refresh.tokens->refresh_token.reset();
  StoredSignIn no_client = start;
  no_client.client.reset();
  StoredSignIn tokens_gone = start;
  tokens_gone.tokens.reset();
  const StoredSignIn plain_http = signed_in("http://example.com/token");
  struct Case {
    const char* name;
    StoredSignIn record;
    std::optional<std::string> stale;
    std::optional<json::value> reply;
    std::string said;  // empty: success
    std::optional<StoredSignIn> left;
    bool asked;
  } cases[] = {
      {"the caller's token was replaced meanwhile", start, "t0", std::nullopt, "", start, false},
      {"no token known to the caller", start, std::nullopt, std::nullopt, "", start, false},
      {"no refresh token", no_refresh, "t1", std::nullopt, "The server wants a sign-in", no_refresh, false},
      {"no client", no_client, "t1", std::nullopt, "The server wants a sign-in", no_client, false},
      {"new tokens keep the stored refresh token and scope", start, "t1",
       parse(R"({"status":200,"json":{"access_token":"t2","refresh_token":""}})"), "", renewed, true},
      {"a refused grant drops the tokens only", start, "t1", parse(R"({"status":400,"json":{"error":"invalid_grant"}})"),
       "The server wants a sign-in", tokens_gone, true},
      {"a refused client drops the whole record", start, "t1",
       parse(R"({"status":401,"json":{"error":"unauthorized_client"}})"), "The server wants a sign-in", std::nullopt,
       true},
      {"any other code is told and changes nothing", start, "t1",
       parse(R"({"status":503,"json":{"error":"temporarily_unavailable","error_description":"busy"}})"),
       failed + "The authorization server said temporarily_unavailable: busy", start, true},
      {"an answer without a token", start, "t1", parse(R"({"status":500,"body":" oops "})"),
       failed + "The authorization server gave no token (HTTP 500): oops", start, true},
      {"a token endpoint that is not https", plain_http, "t1", std::nullopt,
       failed + "The token endpoint http://example.com/token is not https: nothing is sent there", plain_http, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the peer's record, so that the bodies compared below belong to this case only.
    control("reset", "{}");
    if (c.reply) answer(*c.reply);
    store(c.record);
    EXPECT_EQ(outcome(loop_.run(refresh_access_token(state(), c.stale))), c.said);
    EXPECT_EQ(stored(), c.left);
    // Where nothing may be asked, the list must be empty. This proves that the missing refresh
    // token, the missing client and the plain-http endpoint are noticed before anything is sent.
    EXPECT_EQ(token_bodies(), c.asked ? std::vector<std::string>{grant} : std::vector<std::string>{});
  }
}

// Requests that found the same token at once share one renewal: the later
// ones wait for the first, then find the token replaced.
TEST_F(Refresh, OneRenewalForCallersThatFoundTheSameToken) {
  control("reset", "{}");
  // The delay keeps the first renewal under way while the other two callers arrive. With an
  // immediate answer they might only start after it was over, and the test would show nothing
  // about waiting.
  answer(parse(R"({"status":200,"delay_ms":200,"json":{"access_token":"t2"}})"));
  store(signed_in());
  std::vector<std::future<McpResult<void>>> running;
  // start() returns without waiting, so all three are running before the first result is fetched.
  for (int i = 0; i < 3; ++i) running.push_back(loop_.start(refresh_access_token(state(), "t1")));
  for (auto& r : running) EXPECT_EQ(outcome(r.get()), "");
  // A caller that did not look at the store again after its wait would send a second request with
  // "t1" still in mind, and the count would be above one.
  EXPECT_EQ(token_bodies().size(), 1u);
  EXPECT_EQ(stored()->tokens->access_token, "t2");
}

// Discovery against the same scripted stand-in: which metadata addresses are
// asked, in what order, and where the walk stops.
class Discovery : public TokenRequests {
 protected:
  void route(std::string_view path, const json::value& reply) {
    control("route", json::serialize(json::object{{"route", "GET " + std::string(path)}, {"reply", reply}}));
  }
  // The paths asked since the last call, and forgets them.
  std::vector<std::string> asked() {
    // Keeps only GET requests, the kind discovery makes, and empties the record at the end, so
    // each call reports just the discoveries since the one before.
    std::vector<std::string> out;
    const json::value requests = control("requests");
    for (const auto& r : requests.as_array()) {
      if (r.at("method") == "GET") out.emplace_back(r.at("url").as_string());
    }
    control("reset", "{}");
    return out;
  }
  // The result type is written mcp::Discovery because inside this fixture the bare name means the
  // fixture itself.
  McpResult<mcp::Discovery> discover(std::string server, std::optional<std::string> named = std::nullopt,
                                     std::optional<std::string> override_url = std::nullopt) {
    return loop_.run(discover_auth_server(std::move(server), std::move(named), std::move(override_url), nullptr));
  }
  // A reply of `json` text in which "B" stands for the stand-in's address.
  json::value answering(std::string json) {
    // Replaces the "B" alone and resumes the search behind the inserted address, so that address
    // is not searched again. "B/t" turns into the base address followed by "/t"; a "B" without a
    // slash after it stays.
    for (std::size_t at = json.find("B/"); at != std::string::npos; at = json.find("B/", at + base_.size())) {
      json.replace(at, 1, base_);
    }
    return parse(R"({"json":)" + json + "}");
  }
  // The endpoints /a and /t differ from the default /authorize and /token, so a test can tell
  // metadata that was read from the fallback.
  json::value metadata(std::string_view issuer) {
    return answering(R"({"issuer":")" + std::string(issuer) + R"(","authorization_endpoint":"B/a","token_endpoint":"B/t"})");
  }
  std::string error_of(const McpResult<mcp::Discovery>& found) {
    return found ? std::string("no error") : mcp_error_text(found.error());
  }
};

TEST_F(Discovery, WalksTheWellKnownAddressesAndFallsBackToTheOrigin) {
  const std::string prm = "/.well-known/oauth-protected-resource";
  const std::string as = "/.well-known/oauth-authorization-server";
  const std::string oidc = "/.well-known/openid-configuration";

  // Nothing anywhere: the origin is the issuer, with the default endpoints.
  auto found = discover(base_ + "/mcp");
  ASSERT_TRUE(found) << error_of(found);
  // The resource's metadata is looked for under the server's path and then at the root, and after
  // that the issuer's in its two forms. All four answer 404, which leads on to the next address
  // and finally to the defaults.
  EXPECT_EQ(asked(), (std::vector<std::string>{prm + "/mcp", prm, as, oidc}));
  EXPECT_EQ(found->auth_server.issuer, base_ + "/");
  EXPECT_EQ(found->auth_server.authorization_endpoint, base_ + "/authorize");
  EXPECT_EQ(found->auth_server.token_endpoint, base_ + "/token");
  EXPECT_EQ(found->auth_server.registration_endpoint, base_ + "/register");
  EXPECT_FALSE(found->resource);
  EXPECT_FALSE(found->scopes);

  // A root server asks one resource address; a named one is asked alone.
  ASSERT_TRUE(discover(base_ + "/mcp/sse"));
  // A deeper path adds no steps: parents such as "/mcp" are not tried, just the full path and the
  // root.
  EXPECT_EQ(asked(), (std::vector<std::string>{prm + "/mcp/sse", prm, as, oidc}));
  ASSERT_TRUE(discover(base_ + "/"));
  EXPECT_EQ(asked(), (std::vector<std::string>{prm, as, oidc}));
  // An address without a path has the root path.
  ASSERT_TRUE(discover(base_));
  EXPECT_EQ(asked(), (std::vector<std::string>{prm, as, oidc}));
  ASSERT_TRUE(discover(base_ + "/mcp", base_ + "/named"));
  // The named address fails here, yet the well-known resource addresses are not tried in its
  // place; the walk goes straight on to the authorization server.
  EXPECT_EQ(asked(), (std::vector<std::string>{"/named", as, oidc}));
  // Metadata is read only over https or on this machine: a plain-http
  // challenge address is passed over for the well-known ones, and a plain-http
  // authorization server is refused before it is asked anything. 0.0.0.0
  // reaches the stand-in without being a loopback name.
  const std::string plain = "http://0.0.0.0" + base_.substr(base_.rfind(':'));
  ASSERT_TRUE(discover(base_ + "/mcp", plain + "/named"));
  EXPECT_EQ(asked(), (std::vector<std::string>{prm + "/mcp", prm, as, oidc}));
  route(prm + "/mcp", answering(R"({"authorization_servers":[")" + plain + R"(/"]})"));
  found = discover(base_ + "/mcp");
  ASSERT_FALSE(found);
  EXPECT_EQ(error_of(found), "The authorization server " + plain + "/ is not https: nothing is sent there");
  EXPECT_EQ(asked(), (std::vector<std::string>{prm + "/mcp"}));

  // A 500 ends the resource search at once.
  route(prm + "/mcp", parse(R"({"status":500})"));
  // The root's resource address is not asked after the 500, but the failure is not fatal either:
  // discovery goes on with the origin as the issuer and succeeds.
  ASSERT_TRUE(discover(base_ + "/mcp"));
  EXPECT_EQ(asked(), (std::vector<std::string>{prm + "/mcp", as, oidc}));

  // An issuer with a path has a third candidate, without its query.
  route(prm + "/mcp",
        answering(R"({"authorization_servers":[3,"B/t?k=v"],"scopes_supported":["a",1,"b"],"resource":"B/mcp"})"));
  found = discover(base_ + "/mcp");
  ASSERT_TRUE(found) << error_of(found);
  // The first string in the list is the issuer and the 3 before it is skipped. Its path "/t" goes
  // behind the well-known name in the first two candidates and in front of it in the third.
  EXPECT_EQ(asked(), (std::vector<std::string>{prm + "/mcp", as + "/t", oidc + "/t", "/t" + oidc}));
  EXPECT_EQ(found->resource, base_ + "/mcp");
  EXPECT_EQ(found->scopes, "a b");
  // The default endpoints lie at the issuer's origin, so "/t" is not part of them.
  EXPECT_EQ(found->auth_server.authorization_endpoint, base_ + "/authorize");

  // So has an issuer named without one: no third candidate.
  route(prm + "/mcp", answering(R"({"authorization_servers":[")" + base_ + R"("]})"));
  found = discover(base_ + "/mcp");
  ASSERT_TRUE(found) << error_of(found);
  EXPECT_EQ(asked(), (std::vector<std::string>{prm + "/mcp", as, oidc}));
  EXPECT_EQ(found->auth_server.issuer, base_);

  // The issuer's own metadata must name it, trailing slashes aside.
  route(prm + "/mcp", answering(R"({"authorization_servers":["B/x/"]})"));
  route(as + "/x", metadata(base_ + "/x"));
  found = discover(base_ + "/mcp");
  ASSERT_TRUE(found) << error_of(found);
  EXPECT_EQ(found->auth_server.token_endpoint, base_ + "/t");
  route(as + "/x", metadata(base_ + "/y"));
  // Metadata that names another issuer ends discovery with an error. Falling back to the defaults
  // would hide that the answer belongs to a different server.
  EXPECT_EQ(error_of(discover(base_ + "/mcp")),
            "The authorization server at " + base_ + "/x/ says it is " + base_ + "/y");
  // 503 is not skippable, so unlike a 404 it gives an error and neither the next candidate nor the
  // default endpoints are used.
  route(as + "/x", parse(R"({"status":503})"));
  EXPECT_EQ(error_of(discover(base_ + "/mcp")),
            "The authorization server's metadata at " + base_ + as + "/x is not to be had (HTTP 503)");
  route(as + "/x", parse(R"({"body":"{"})"));
  EXPECT_EQ(error_of(discover(base_ + "/mcp")), "The authorization server's metadata at " + base_ + as + "/x is not JSON");
  control("reset", "{}");

  // A resource outside the server is refused.
  route(prm + "/mcp", answering(R"({"resource":"B/mcpx"})"));
  // "/mcpx" begins with the letters of "/mcp", but paths are compared by whole segments, so the
  // server does not lie within that resource.
  EXPECT_EQ(error_of(discover(base_ + "/mcp")),
            "The server says it is " + base_ + "/mcpx, which " + base_ + "/mcp isn't part of");
  control("reset", "{}");

  // The override: after the resource's metadata, refused off loopback
  // without being asked, else the one address.
  EXPECT_EQ(error_of(discover(base_ + "/", std::nullopt, std::string("http://a.example/m"))),
            "oauth.authServerMetadataUrl (http://a.example/m) must be an https URL");
  EXPECT_EQ(asked(), std::vector<std::string>{prm});
  // The override is the only candidate, so a 404, which would elsewhere lead to the next address,
  // is final here and the defaults are not used.
  EXPECT_EQ(error_of(discover(base_ + "/", std::nullopt, base_ + "/m")),
            "The authorization server's metadata at " + base_ + "/m is not to be had (HTTP 404)");
  EXPECT_EQ(asked(), (std::vector<std::string>{prm, "/m"}));
}

TEST_F(Discovery, ARefusedConnectionEndsTheRun) {
  // A port bound but not listening refuses connections while it is held.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address has port 0, so the system picks one, and getsockname() reads it back. Holding the
  // socket keeps other programs from taking the port before the connection is tried.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto found = discover("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/mcp");
  ::close(fd);
  ASSERT_FALSE(found);
  // The connection's own error is passed on as it is, not wrapped in the sentence about metadata
  // that is not to be had. A server that cannot be reached also gets no default endpoints.
  EXPECT_THAT(mcp_error_text(found.error()), ::testing::Not(::testing::HasSubstr("metadata")));
}

}  // namespace
}  // namespace velmoran::agent::mcp
