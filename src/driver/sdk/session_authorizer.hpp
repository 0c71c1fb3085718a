#pragma once

// The step that authorizes a trusted session opened through the C entry.
// It is authorize_trusted_session on a fresh host lease and connection,
// where a stale generation, a foreign lease or a context that vanishes
// between its binding and its resolution cannot be set up on purpose: a
// test that must see how the entry answers those refusals puts a scripted
// step in its place for a scope. Nothing outside the process's own code
// reaches it.

#include <expected>
#include <functional>
#include <memory>

#include "driver/authorization/trusted_session.hpp"

namespace quv::sdk {

using SessionAuthorization =
    std::expected<std::shared_ptr<authorization::TrustedSession>, authorization::SessionAuthorizationError>;
using SessionAuthorizer =
    std::function<SessionAuthorization(const authorization::OwningRuntime&, authorization::TrustedSessionRequest)>;

// The step in force: the scripted one of the innermost live scope, else
// authorize_trusted_session.
SessionAuthorization authorize_direct_session(const authorization::OwningRuntime& owner,
                                              authorization::TrustedSessionRequest request);

class ScopedSessionAuthorizer {
 public:
  explicit ScopedSessionAuthorizer(SessionAuthorizer step);
  ~ScopedSessionAuthorizer();
  ScopedSessionAuthorizer(const ScopedSessionAuthorizer&) = delete;
  ScopedSessionAuthorizer& operator=(const ScopedSessionAuthorizer&) = delete;

 private:
  std::shared_ptr<const SessionAuthorizer> previous_;
};

}  // namespace quv::sdk
