#include "driver/engine/consent.hpp"

#include <array>

#include "base/digest.hpp"
#include "base/json_tree.hpp"
#include "driver/authorization/manifest_checks.hpp"
#include "driver/engine/results.hpp"

namespace quv::engine {

using boost::json::object;
using boost::json::value;

namespace {

constexpr std::int64_t kPromptLifetimeMs = 120000;

std::string_view mode_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::standard: return "standard";
    case PermissionMode::bounded: return "bounded";
    case PermissionMode::unrestricted: return "unrestricted";
  }
  return "standard";
}

std::string risk_name(int risk) { return risk >= 0 && risk <= 4 ? "r" + std::to_string(risk) : "unclassified"; }


std::int64_t ms(std::chrono::seconds s) { return std::chrono::duration_cast<std::chrono::milliseconds>(s).count(); }

}  // namespace

std::string ConsentStore::grant_key(const ConsentRequest& request) {
  auto text = [](const std::optional<std::string>& s) { return s ? value(*s) : value(nullptr); };
  return velmoran::json::write_sorted(value(object{{"class", request.protected_class},
                                                   {"scope", request.scope},
                                                   {"session", text(request.session_key)},
                                                   {"transport", text(request.transport)}}));
}

bool ConsentStore::reuse_grant(const ConsentRequest& request, PermissionMode mode) {
  const std::string key = grant_key(request);
  const std::int64_t now = now_ms();
  std::lock_guard lock(mutex_);
  auto it = grants_.find(key);
  if (it == grants_.end()) return false;
  Grant& g = it->second;
  if (now - g.last_used_ms >= g.idle_ms || now - g.created_ms >= g.absolute_ms) {
    grants_.erase(it);
    return false;
  }
  if (g.mode != mode) return false;
  g.last_used_ms = now;
  return true;
}

void ConsentStore::record_grant(const ConsentRequest& request, PermissionMode mode) {
  const std::int64_t now = now_ms();
  std::lock_guard lock(mutex_);
  grants_.insert_or_assign(grant_key(request),
                           Grant{mode, now, now, ms(request.idle_lifetime), ms(request.absolute_lifetime)});
}

void ConsentStore::record_launch(const ConsentKey& key, const ProcessFingerprint& fingerprint) {
  std::lock_guard lock(mutex_);
  launches_[key].insert_or_assign(fingerprint.pid, fingerprint);
}

bool ConsentStore::has_launch(const ConsentKey& key, std::int64_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = launches_.find(key);
  return it != launches_.end() && it->second.contains(pid);
}

bool ConsentStore::find_launch(const ConsentKey& key, const ProcessFingerprint& fingerprint) {
  std::lock_guard lock(mutex_);
  auto it = launches_.find(key);
  if (it == launches_.end()) return false;
  auto grant = it->second.find(fingerprint.pid);
  if (grant == it->second.end()) return false;
  if (same_process(grant->second, fingerprint)) return true;
  it->second.erase(grant);
  if (it->second.empty()) launches_.erase(it);
  return false;
}

ConsentPrompt write_consent_prompt(const ConsentRequest& request, PermissionMode mode, std::int64_t now_ms) {
  ConsentPrompt prompt{request, {}, {}, now_ms + kPromptLifetimeMs};
  object doc{{"absolute_lifetime_secs", request.absolute_lifetime.count()},
             {"class", request.protected_class},
             {"expires_at_ms", prompt.expires_at_ms},
             {"idle_lifetime_secs", request.idle_lifetime.count()},
             {"permission_mode", mode_name(mode)},
             {"resource", request.scope},
             {"risk_class", risk_name(request.risk)},
             {"schema", "quv-protected-consent-request-v1"},
             {"session", request.session_key ? value(*request.session_key) : value(nullptr)},
             {"summary", request.message}};
  prompt.document = velmoran::json::write_sorted(doc);
  prompt.digest = velmoran::digest::sha256_hex(prompt.document);
  return prompt;
}

ToolResult consent_refusal(const ConsentAnswer& answer) {
  using Kind = ConsentAnswer::Kind;
  switch (answer.kind) {
    case Kind::approved:
      return refusal_result("authorization_scope_mismatch",
                            "confirmation response did not match the exact request digest");
    case Kind::declined: return refusal_result("authorization_declined", "confirmation was declined");
    case Kind::canceled: return refusal_result("authorization_canceled", "confirmation was canceled");
    case Kind::failed: return refusal_result("authorization_host_failed", "confirmation provider failed: " + answer.text);
    case Kind::refused: return refusal_result(answer.code.value_or("authorization_host_failed"), answer.text);
  }
  return refusal_result("authorization_host_failed", answer.text);
}

boost::asio::awaitable<std::optional<ToolResult>> request_consent(const ConsentRequest& request, ConsentStore& store,
                                                                  ConsentHost* host,
                                                                  const AuthorizationContext& authorization) {
  if (authorization.manifest) {
    if (auto outside =
            authorization::manifest_covers_resource(*authorization.manifest, request.protected_class, request.scope)) {
      co_return refusal_result("bounded_resource_outside_manifest",
                               "protected resource is outside the capability manifest: " + *outside);
    }
  }
  if (authorization.mode == PermissionMode::unrestricted) co_return std::nullopt;
  if (store.reuse_grant(request, authorization.mode)) co_return std::nullopt;
  if (!host) {
    co_return refusal_result("authorization_required", "no request-bound confirmation provider is available");
  }
  const ConsentPrompt prompt = write_consent_prompt(request, authorization.mode, store.now_ms());
  ConsentAnswer answer = co_await host->ask(prompt);
  if (answer.kind != ConsentAnswer::Kind::approved) co_return consent_refusal(answer);
  if (answer.digest != prompt.digest) co_return consent_refusal(answer);
  if (store.now_ms() > prompt.expires_at_ms) {
    co_return refusal_result("authorization_expired", "confirmation expired before activation");
  }
  store.record_grant(request, authorization.mode);
  co_return std::nullopt;
}

}  // namespace quv::engine
