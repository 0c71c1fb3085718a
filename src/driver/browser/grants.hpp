#pragma once

// Existing-profile grants: the standing permission to operate one of the
// user's own running browsers, bound to one session, one exact process and
// window, its approved endpoint and the connection generation that holds
// its socket. A grant ends after 30 idle minutes, 8 hours, a change of
// permission mode or policy files, a revocation or its session's end.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/time.hpp"
#include "driver/authorization/consent_store.hpp"
#include "driver/browser/platform.hpp"

namespace quv::browser {

struct BrowserEngine;
using authorization::PermissionMode;

inline constexpr std::chrono::seconds kGrantIdleTimeout{1800};
inline constexpr std::chrono::seconds kGrantAbsoluteLifetime{28800};
inline constexpr std::uint8_t kGrantReconnectBudget = 3;

struct BrowserGrantKey {
  std::string session;
  std::string transport_session;
  std::uint64_t pid = 0;
  friend auto operator<=>(const BrowserGrantKey&, const BrowserGrantKey&) = default;
};
BrowserGrantKey browser_grant_key(const std::string& session, const std::optional<std::string>& transport,
                                  std::uint64_t pid);

struct BrowserGrant {
  std::string session;
  std::string transport_session;
  std::uint64_t pid = 0;
  std::uint64_t window_id = 0;
  ProcessFingerprint fingerprint;
  std::string engine_family;
  BrowserProduct product = BrowserProduct::chromium;
  std::string endpoint_url;
  std::optional<authorization::GrantEvidence> consent_decision;
  bool remote_debugging_enabled = false;
  std::uint64_t connection_generation = 0;
  std::uint8_t reconnect_budget = kGrantReconnectBudget;
  PermissionMode permission_mode = PermissionMode::standard;
  std::optional<std::string> managed_policy_file;
  std::optional<std::string> policy_file;
  velmoran::time::Clock::Instant created_at{};
  velmoran::time::Clock::Instant last_used_at{};
};

struct ProfileCleanup {
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
  BrowserProduct product = BrowserProduct::chromium;
};

struct BrowserGrantStore {
  std::mutex mutex;
  std::map<BrowserGrantKey, BrowserGrant> grants;
  std::atomic<std::uint64_t> next_generation{0};
  std::mutex cleanups_mutex;
  std::map<std::string, std::vector<ProfileCleanup>> pending_profile_cleanups;

  std::uint64_t new_generation() { return next_generation.fetch_add(1) + 1; }
};

// What record_browser_grant is told beside the key.
struct GrantApproval {
  std::uint64_t window_id = 0;
  ProcessFingerprint fingerprint;
  std::string engine_family = "chromium";
  BrowserProduct product = BrowserProduct::chromium;
  std::string endpoint_url;
  bool remote_debugging_enabled = false;
  std::optional<authorization::GrantEvidence> consent_decision;
};

// `mode` is the permission mode in force for the calling task (none: not
// known, which ends any grant it checks).
boost::asio::awaitable<BrowserResult<std::optional<BrowserGrant>>> check_browser_grant(
    BrowserEngine& engine, const std::string& session, const std::optional<std::string>& transport, std::uint64_t pid,
    std::optional<PermissionMode> mode);
BrowserGrant record_browser_grant(BrowserEngine& engine, const std::string& session,
                                  const std::optional<std::string>& transport, std::uint64_t pid,
                                  GrantApproval approval, std::optional<PermissionMode> mode);
boost::asio::awaitable<void> revoke_browser_grant(BrowserEngine& engine, const std::string& session,
                                                  const std::optional<std::string>& transport, std::uint64_t pid);
// The ending of a removed grant: the platform clean-up it owes, its
// generation's hold on the socket, its consent decision.
boost::asio::awaitable<void> retire_browser_grant(BrowserEngine& engine, BrowserGrant removed,
                                                  const std::string& session, bool close_now);

}  // namespace quv::browser
