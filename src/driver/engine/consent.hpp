#pragma once

// Consent for one protected resource: the request the engine states (class,
// exact scope, the sentence a person reads, two grant lifetimes, a risk
// class), the host that asks the person, the store of grants and of the
// processes this runtime launched, and the refusals a failed consent ends a
// call with.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "driver/engine/process_fingerprint.hpp"
#include "driver/engine/services.hpp"
#include "driver/engine/tool.hpp"

namespace quv::engine {

// Whose grants and launch proofs: the session a call runs in (the runtime's
// namespace when it has none) and the connection it came on. A grant made
// for one connection is never found by another.
struct ConsentKey {
  std::string session;
  std::string transport;
  friend auto operator<=>(const ConsentKey&, const ConsentKey&) = default;
};

struct ConsentRequest {
  std::chrono::seconds idle_lifetime{0};
  std::chrono::seconds absolute_lifetime{0};
  boost::json::value scope;  // the exact resource
  std::string protected_class;
  std::string message;  // "Allow Quv to ..."
  std::optional<std::string> session_key;  // as the person is shown it
  std::optional<std::string> transport;    // part of the grant's identity, not shown
  int risk = 0;  // 0 to 4: "r0" to "r4"
};

// What the approving host is shown: the request as written (keys in byte
// order) and the digest an answer must carry.
struct ConsentPrompt {
  const ConsentRequest& request;
  std::string document;  // the "quv-protected-consent-request-v1" text
  std::string digest;    // SHA-256 of `document`, lowercase hexadecimal
  std::int64_t expires_at_ms = 0;
};

struct ConsentAnswer {
  enum class Kind : std::uint8_t { approved, declined, canceled, failed, refused };
  Kind kind = Kind::declined;
  std::string digest;  // for approved: the digest of the request approved
  std::string text;    // for failed and refused
  std::optional<std::string> code;  // for refused
};

// The person's side: may wait as long as the person takes.
class ConsentHost {
 public:
  virtual ~ConsentHost() = default;
  virtual boost::asio::awaitable<ConsentAnswer> ask(const ConsentPrompt& prompt) = 0;
};

// Grants made from approved requests, and the processes launched under a
// session key. Safe from any thread.
class ConsentStore {
 public:
  explicit ConsentStore(velmoran::time::WallClock clock = &velmoran::time::wall_ms) : clock_(std::move(clock)) {}

  // A live grant for the exact request under the mode: its last use is
  // renewed. An expired one is dropped.
  bool reuse_grant(const ConsentRequest& request, PermissionMode mode);
  void record_grant(const ConsentRequest& request, PermissionMode mode);

  void record_launch(const ConsentKey& key, const ProcessFingerprint& fingerprint);
  // A launch grant for the pid under the key.
  bool has_launch(const ConsentKey& key, std::int64_t pid) const;
  // A launch grant that is the same process; one for the pid that is not
  // is stale and dropped.
  bool find_launch(const ConsentKey& key, const ProcessFingerprint& fingerprint);

  [[nodiscard]] std::int64_t now_ms() const { return clock_(); }

 private:
  struct Grant {
    PermissionMode mode;
    std::int64_t created_ms;
    std::int64_t last_used_ms;
    std::int64_t idle_ms;
    std::int64_t absolute_ms;
  };
  static std::string grant_key(const ConsentRequest& request);

  velmoran::time::WallClock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Grant> grants_;
  std::map<ConsentKey, std::map<std::int64_t, ProcessFingerprint>> launches_;
};

// The written request the host sees and the digest of it.
ConsentPrompt write_consent_prompt(const ConsentRequest& request, PermissionMode mode, std::int64_t now_ms);

// Asks for one request: a live grant is reused; otherwise, outside
// unrestricted mode, the host is asked and an approval recorded. A failure
// is the refusal the call ends with.
boost::asio::awaitable<std::optional<ToolResult>> request_consent(const ConsentRequest& request, ConsentStore& store,
                                                                  ConsentHost* host,
                                                                  const AuthorizationContext& authorization);

// The refusal of a consent that failed as the host answered.
ToolResult consent_refusal(const ConsentAnswer& answer);

}  // namespace quv::engine
