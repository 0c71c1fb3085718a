#pragma once

// The OAuth sign-in of one HTTP MCP server: discovery, the loopback
// listener and the client (configured, stored or registered now), the
// browser's round trip or a pasted address, and the token exchange, whose
// tokens land in mcp-auth.json. It reaches the desktop only through the
// steps it is given.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/mcp/error.hpp"
#include "agent/mcp/sign_in_store.hpp"
#include "base/signal.hpp"

namespace velmoran::agent::mcp {

// How long the sign-in waits for the browser.
inline constexpr std::chrono::seconds kBrowserWait{300};

// What a running sign-in shows the desktop that asked for it.
class SignInSteps {
 public:
  virtual ~SignInSteps() = default;
  virtual void show_auth_url(std::string_view url) = 0;
  virtual void show_progress(std::string_view text) = 0;
  // Asks for the address the browser ended up on; none when no answer will
  // come (the prompt was closed or the sign-in cancelled).
  virtual boost::asio::awaitable<std::optional<std::string>> ask_for_address() = 0;
  // Closes the prompt while it waits: its wait ends with none.
  virtual void close_prompt() = 0;
};

class CallbackListener;

// Where the browser comes back to, exactly as sent, and the loopback
// listener behind it: the entry's callbackUrl and callbackPort, else the
// port of the stored client's address, else any free port.
struct Redirect {
  std::string uri;
  std::shared_ptr<CallbackListener> listener;
};
McpResult<Redirect> open_redirect(const Runtime& runtime, const std::optional<OAuth>& settings,
                                  const StoredSignIn& stored);

// Signs the server in; `cancel` stops it wherever it waits ("Sign-in
// cancelled"). Success means tokens were saved.
boost::asio::awaitable<McpResult<void>> mcp_sign_in(std::shared_ptr<StoredAuthState> state,
                                                    std::shared_ptr<SignInSteps> steps, async::Signal cancel);

}  // namespace velmoran::agent::mcp
