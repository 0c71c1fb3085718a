#pragma once

// MCP sign-ins that run on this host on behalf of its clients: the table of
// running sign-ins, the steps through which a sign-in talks to the client
// that asked, and that client's answers and cancels. A client reaches only
// its own sign-ins.

#include <boost/asio/awaitable.hpp>

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/mcp/sign_in.hpp"
#include "base/async.hpp"
#include "base/result.hpp"
#include "base/signal.hpp"
#include "protocol/service_records.hpp"

namespace velmoran::service {

// Queues one text for a client alone; false once the client has gone.
using ClientPush = std::function<bool(std::string text)>;

class LoginRegistry : public std::enable_shared_from_this<LoginRegistry> {
 public:
  struct Key {
    std::uint64_t client;
    std::uint64_t login;  // the id of the mcp_login request
    auto operator<=>(const Key&) const = default;
  };
  struct Running {
    std::shared_ptr<agent::mcp::SignInSteps> steps;  // to the client that asked
    async::Signal cancel;                            // fired by its cancel
  };

  // Enters a sign-in before it runs; none when the client cancelled it
  // already (the sign-in then fails with "Sign-in cancelled" unstarted).
  std::optional<Running> enter(Key key, ClientPush push);
  // Takes a finished sign-in out; a prompt still open ends with nothing.
  void leave(Key key);
  // login_answer: "no such login" unless the client has that sign-in running.
  Result<void> answer_mcp_login(Key key, std::uint32_t prompt, std::string value);
  // login_cancel: never fails; a cancel that comes first stops the sign-in
  // from starting.
  void cancel_mcp_login(Key key);
  // A client left: its sign-ins are cancelled and its early cancels forgotten.
  void cancel_client_logins(std::uint64_t client);

 private:
  class SignInRelay;
  struct Entry {
    std::optional<async::Oneshot<std::string>> prompt;
    async::Signal token;
  };
  std::mutex mutex_;
  std::map<Key, Entry> running_;
  std::set<Key> early_cancels_;
};

}  // namespace velmoran::service
