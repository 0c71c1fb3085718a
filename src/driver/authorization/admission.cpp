#include "driver/authorization/admission.hpp"

#include "base/async.hpp"
#include "driver/authorization/consent_request.hpp"
#include "driver/authorization/manifest_checks.hpp"
#include "driver/authorization/risk.hpp"

namespace quv::authorization {

namespace asio = boost::asio;

namespace {

// The permit of the prompt gate, given back however the admission ends.
struct GatePermit {
  velmoran::async::Semaphore& gate;
  ~GatePermit() { gate.release(); }
};

Duration seconds_of(const std::optional<std::uint64_t>& s) {
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(s.value_or(0))));
}

}  // namespace

std::optional<std::expected<void, AuthorizationFailure>> admit_without_consent(std::string_view adapter_id,
                                                                               const boost::json::value& resource,
                                                                               const AuthorizationContext& a) {
  using Failure = AuthorizationFailure;
  const ProtectedAdapter* row = find_adapter(adapter_id);
  if (!row) {
    return std::unexpected(
        Failure::provider_failed("protected resource adapter '" + std::string(adapter_id) + "' is not registered"));
  }
  if (a.manifest) {
    if (auto outside = scope_within_manifest(*a.manifest, row->id, resource)) {
      return std::unexpected(Failure::outside_manifest(std::move(*outside)));
    }
  }
  if (row->id == "process_control" && a.mode == PermissionMode::standard && resource.is_object()) {
    const auto* owned = resource.get_object().if_contains("driver_owned");
    if (owned && owned->is_bool() && owned->get_bool()) return std::expected<void, Failure>();
  }
  switch (mode_enforcement(row->profile_behavior_class, a.mode)) {
    case ModeEnforcement::allow: return std::expected<void, Failure>();
    case ModeEnforcement::manifest: {
      auto manifest = bounded_manifest_or_failure(a.manifest);
      if (!manifest) return std::unexpected(std::move(manifest.error()));
      return std::expected<void, Failure>();
    }
    case ModeEnforcement::deny:
      return std::unexpected(Failure::provider_failed("adapter '" + std::string(row->id) + "' is denied in " +
                                                      std::string(permission_mode_name(a.mode)) + " mode"));
    case ModeEnforcement::require_grant: break;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<Admission, AuthorizationFailure>> admit_protected_operation(AdmissionRequest r) {
  const AuthorizationContext& a = r.authorization;
  if (auto decided = admit_without_consent(r.adapter_id, r.resource, a)) {
    if (!*decided) co_return std::unexpected(std::move(decided->error()));
    co_return Admission{};
  }
  const ProtectedAdapter* row = find_adapter(r.adapter_id);
  ConsentStore& store = r.store;
  GrantKey key = protected_grant_key(a, r.session, row->id, protected_scope_digest(row->id, r.resource));
  if (auto grant = find_protected_grant(store, key, a)) co_return Admission{std::move(*grant)};
  co_await store.prompt_gate().acquire();
  const GatePermit permit{store.prompt_gate()};
  if (auto grant = find_protected_grant(store, key, a)) co_return Admission{std::move(*grant)};
  const ProtectedConsentRequest request = make_consent_request(
      store.context(), a, {std::string(row->id), row->risk_class, r.resource, std::move(r.human_summary), r.session});
  auto evidence = co_await await_confirmation(store.context(), request);
  if (!evidence) co_return std::unexpected(std::move(evidence.error()));
  const Instant now = store.context().clocks->monotonic();
  ProtectedGrant grant{std::string(row->id), key.scope_digest,      std::move(*evidence),
                       a.managed_policy_sha256, a.user_policy_sha256, now, now,
                       seconds_of(row->idle_ttl_seconds), seconds_of(row->absolute_ttl_seconds), a.mode};
  insert_protected_grant(store, std::move(key), grant);
  co_return Admission{std::move(grant)};
}

}  // namespace quv::authorization
