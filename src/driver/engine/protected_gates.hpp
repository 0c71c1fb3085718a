#pragma once

// The engine's gates before a tool touches something protected: the
// permission policies and the manifest's tool lists, the classes a call
// touches, and for each class the exact resource and the sentence put to a
// person (or the refusal). Services of a real driver derive from
// GatedServices and add what they own.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driver/engine/compatibility.hpp"
#include "driver/engine/consent.hpp"
#include "driver/engine/services.hpp"
#include "driver/policy/permission_policy.hpp"

namespace quv::engine {

// The protected classes a call touches, and its risk tier.
Classification classify_protected_operation(std::string_view tool, const boost::json::value& arguments);

// Text an agent supplied, as a consent sentence shows it: quoted, on one
// line, control and bidirectional-override characters escaped, cut to 80
// characters.
std::string quoted_for_consent(std::string_view text);

// What history and the recorder keep of a call's arguments: the reviewed
// copy with the canonical paths the consent step wrote into the working
// arguments, and prompt texts, clipboard contents and paths, download roots
// and upload lists hidden.
boost::json::value record_safe_arguments(std::string_view tool, const boost::json::value& reviewed,
                                         const boost::json::value& working);

class GatedServices : public EngineServices {
 public:
  explicit GatedServices(std::shared_ptr<ConsentHost> host, const policy::PolicySlots& policies = policy::process_policies(),
                         velmoran::time::WallClock clock = &velmoran::time::wall_ms)
      : host_(std::move(host)), policies_(policies), store_(clock), clock_(std::move(clock)) {}

  std::optional<std::string> authorize(std::string_view tool, const boost::json::value& arguments,
                                       const AuthorizationContext& authorization) override;
  std::optional<std::string> manifest_not_in_force(const AuthorizationContext& authorization) override;
  Classification classify(std::string_view tool, const boost::json::value& arguments) override {
    return classify_protected_operation(tool, arguments);
  }
  boost::asio::awaitable<std::optional<ToolResult>> admit_protected(ProtectedCall& call) override;
  bool launched_by_runtime(std::string_view consent_key, const boost::json::value& fingerprint) override;
  // Under a ceiling, a call without an enclosing one runs under the
  // process's compatibility authorization; without one, under the runtime's.
  velmoran::Result<AuthorizationContext> fresh_authorization(const AuthorizationContext& runtime) override;
  void set_compatibility_ceiling(RuntimeAuthorizationOptions ceiling) { ceiling_ = std::move(ceiling); }
  void record_launch(std::string_view consent_key, const boost::json::value& fingerprint) override;

  // The output directory of the session's active recording, if one runs.
  [[nodiscard]] virtual std::optional<std::string> active_recording_directory(std::string_view /*session*/) const {
    return std::nullopt;
  }

  [[nodiscard]] ConsentStore& consent_store() { return store_; }

 private:
  std::shared_ptr<ConsentHost> host_;
  const policy::PolicySlots& policies_;
  ConsentStore store_;
  velmoran::time::WallClock clock_;
  std::optional<RuntimeAuthorizationOptions> ceiling_;
};

}  // namespace quv::engine
