#pragma once

// MCP sign-ins that run on this host on behalf of one client: the table of
// running sign-ins, the relay through which a sign-in talks to the client
// that asked, and the client's answers and cancels.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/signal.hpp"
#include "base/result.hpp"
#include "protocol/service_records.hpp"
#include "service/edge/connection.hpp"

namespace velmoran::service::edge {

struct LoginKey {
  std::uint64_t client;
  std::uint64_t login;  // the id of the mcp_login request
  auto operator<=>(const LoginKey&) const = default;
};

class LoginRegistry {
 public:
  // Enters a sign-in before it runs, with a fresh stop signal that a cancel
  // fires; none when the client cancelled it already (the sign-in then fails
  // with "Sign-in cancelled" without starting).
  std::optional<async::Signal> enter(LoginKey key);
  // Takes a finished sign-in out; a prompt still open ends with nothing.
  void leave(LoginKey key);

 private:
  friend class SignInRelay;
  friend Result<void> answer_mcp_login(LoginRegistry&, std::uint64_t, std::uint64_t, std::uint32_t,
                                       std::string);
  friend void cancel_mcp_login(LoginRegistry&, std::uint64_t, std::uint64_t);
  friend void cancel_client_logins(LoginRegistry&, std::uint64_t, const LogSink&);

  struct Entry {
    std::optional<async::Oneshot<std::string>> prompt;
    async::Signal token;
  };
  std::mutex mutex_;
  std::map<LoginKey, Entry> running_;
  std::set<LoginKey> early_cancels_;
};

// What one sign-in uses to reach the client that started it.
class SignInRelay {
 public:
  SignInRelay(std::shared_ptr<LoginRegistry> registry, ClientHandle client, std::uint64_t login)
      : registry_(std::move(registry)), client_(std::move(client)), login_(login) {}

  // Steps for a client that has gone are dropped.
  void send_auth_url(std::string_view url) const;
  void send_progress(std::string_view text) const;
  // Asks the client for the address the browser ended up on; none when no
  // answer will come.
  boost::asio::awaitable<std::optional<std::string>> ask_for_callback() const;
  // Closes a prompt that waits: its ask_for_callback ends with none.
  void close_prompt() const;

 private:
  void send_step(protocol::LoginStep step) const;
  std::shared_ptr<LoginRegistry> registry_;
  ClientHandle client_;
  std::uint64_t login_;
};

// login_answer: "no such login" unless the client has that sign-in running.
Result<void> answer_mcp_login(LoginRegistry& registry, std::uint64_t client, std::uint64_t login,
                              std::uint32_t prompt, std::string value);
// login_cancel: never fails; a cancel that comes first stops the sign-in from starting.
void cancel_mcp_login(LoginRegistry& registry, std::uint64_t client, std::uint64_t login);
// A client left: its sign-ins are cancelled and its early cancels forgotten.
void cancel_client_logins(LoginRegistry& registry, std::uint64_t client, const LogSink& log);

}  // namespace velmoran::service::edge
