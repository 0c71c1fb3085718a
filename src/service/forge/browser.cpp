#include "service/forge/browser.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "auth/pkce.hpp"
#include "base/text.hpp"
#include "service/forge/client.hpp"
#include "service/forge/settings.hpp"
#include "service/forge/sign_in.hpp"

namespace velmoran::service::forge {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(600);
constexpr auto kPollEvery = std::chrono::milliseconds(200);
constexpr std::size_t kHeadLimit = 8192;
constexpr auto kHeadTime = std::chrono::seconds(5);

void answer_browser(int fd, std::string_view status, std::string_view message) {
  const std::string page = fmt::format(
      "<!doctype html><meta charset=utf-8><title>Velmoran</title><body "
      "style=\"font:16px system-ui;display:grid;place-items:center;height:90vh\"><p>{}</p>",
      message);
  const std::string reply =
      fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                  status, page.size(), page);
  for (std::size_t sent = 0; sent < reply.size();) {
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the browser went: nothing to tell it
    sent += static_cast<std::size_t>(n);
  }
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` can be read, `until` passes or the sign-in is cancelled,
// looking at the cancel flag at least every 200 milliseconds. True when it
// can be read.
bool readable(int fd, Clock::time_point until, const std::atomic<bool>& cancel) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0 || cancel.load()) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kPollEvery)).count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The query of the request's target, by name; the last of a repeated name.
// The whole head must come within 5 seconds of the connection: a browser
// that sends it slowly holds the sign-in no longer than that.
std::map<std::string, std::string> read_query(int fd, const std::atomic<bool>& cancel) {
  const auto until = Clock::now() + kHeadTime;
  std::string head;
  char buf[1024];
  while (head.size() < kHeadLimit && head.find("\r\n\r\n") == std::string::npos) {
    if (!readable(fd, until, cancel)) return {};
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kHeadLimit - head.size()), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return {};
    if (n == 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string line = text::lossy_utf8(head.substr(0, head.find('\n')));
  if (line.ends_with('\r')) line.pop_back();
  const auto space = line.find(' ');
  if (space == std::string::npos) return {};
  const std::string target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  const auto question = target.find('?');
  std::map<std::string, std::string> query;
  if (question == std::string::npos) return query;
  for (auto& [name, value] : text::form_decode(std::string_view(target).substr(question + 1))) {
    query.insert_or_assign(std::move(name), std::move(value));
  }
  return query;
}

Result<SignedInAccount> outcome_of(const std::map<std::string, std::string>& query, const BrowserSignIn& sign_in,
                                   const std::filesystem::path& data_dir) {
  if (auto code = query.find("code"); code != query.end()) {
    auto tokens = exchange_forge_code(code->second, sign_in.verifier, sign_in.redirect_address);
    if (!tokens) return std::unexpected(tokens.error().error());
    return finish_forge_sign_in(*tokens, data_dir);
  }
  auto error = query.find("error");
  if (error == query.end()) return fail("the forge said nothing");
  if (error->second == "access_denied") return fail("the sign-in was turned down");
  return fail("the forge said " + error->second);
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

Result<BrowserSignIn> forge_callback_listener() {
  const auto& settings = forge_settings();
  BrowserSignIn s;
  s.listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (s.listener.get() < 0 || ::bind(s.listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listener.get(), 16) != 0 ||
      ::getsockname(s.listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(system_error("listen for the browser", errno));
  }
  s.redirect_address = fmt::format("http://127.0.0.1:{}/forge/callback", ntohs(address.sin_port));
  auto state = auth::random_url_token(16);
  auto pkce = auth::pkce_pair();
  if (!state) return std::unexpected(std::move(state.error()));
  if (!pkce) return std::unexpected(std::move(pkce.error()));
  s.state = std::move(*state);
  s.verifier = std::move(pkce->verifier);
  const std::pair<std::string_view, std::string_view> query[] = {
      {"response_type", "code"},         {"client_id", settings.client_id}, {"redirect_uri", s.redirect_address},
      {"scope", "profile"},              {"state", s.state},                {"code_challenge", pkce->challenge},
      {"code_challenge_method", "S256"}};
  s.authorize_address = settings.address + "/oauth/authorize?" + text::form_encode(query);
  return s;
}

std::optional<Result<SignedInAccount>> wait_for_forge_callback(BrowserSignIn sign_in, const std::atomic<bool>& cancel,
                                                               const std::filesystem::path& data_dir) {
  const int listener = sign_in.listener.get();
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(system_error("wait for the browser", errno));
  }
  const auto deadline = Clock::now() + kWaitLimit;
  for (;;) {
    if (Clock::now() >= deadline || cancel.load()) return std::nullopt;
    if (!readable(listener, deadline, cancel)) continue;
    proc::Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.get() < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        return std::unexpected(system_error("wait for the browser", errno));
      }
      continue;
    }
    const auto query = read_query(connection.get(), cancel);
    if (cancel.load()) return std::nullopt;
    auto state = query.find("state");
    // Another tab, an icon, a stale attempt, a head too slow to come: not
    // this one, and the wait goes on.
    if (state == query.end() || state->second != sign_in.state) {
      answer_browser(connection.get(), "404 Not Found", "Not found");
      continue;
    }
    auto outcome = outcome_of(query, sign_in, data_dir);
    if (outcome) {
      answer_browser(connection.get(), "200 OK",
                     "Signed in to the forge as " + escape_html(outcome->username) + ". Back to Velmoran!");
    } else {
      answer_browser(connection.get(), "200 OK", "Couldn't sign in: " + escape_html(outcome.error().full()));
    }
    return outcome;
  }
}

}  // namespace velmoran::service::forge
