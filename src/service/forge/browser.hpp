#pragma once

// The desktop's sign-in through the user's browser: the authorization code
// grant with PKCE, answered on a loopback listener at /forge/callback, and
// ending in the same forge.json as a terminal's login.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/proc.hpp"
#include "base/result.hpp"
#include "service/forge/record.hpp"
#include "base/signal.hpp"

namespace velmoran::service::forge {

struct BrowserSignIn {
  std::string redirect_address;  // http://127.0.0.1:<port>/forge/callback
  std::string state;
  std::string verifier;
  std::string authorize_address;  // where the browser is sent
  proc::Fd listener;
};

// A listener on a port of the system's choosing, with the texts of one
// attempt.
Result<BrowserSignIn> forge_callback_listener();

// Waits (600 seconds at most, or until `cancel` is set) for the browser to
// come back with this attempt's state, answers it with a one-line page, and
// stores the sign-in. None: nothing came, or the wait was called off.
std::optional<Result<SignedInAccount>> wait_for_forge_callback(BrowserSignIn sign_in, const async::Signal& cancel,
                                                               const std::filesystem::path& data_dir);

std::string escape_html(std::string_view text);

}  // namespace velmoran::service::forge
