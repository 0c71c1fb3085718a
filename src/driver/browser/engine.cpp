/*
 * Decides which browser connection a session may use, and takes it down when the session ends. A
 * tab is opened by looking up its binding, connecting its socket and attaching to its page target.
 * The socket comes from a browser the driver launched, or from the user's own browser under a
 * grant that is checked again around each wait. Grants, owed clean-ups and owned browsers have a
 * mutex each; none is held across a co_await, and where two are needed the clean-ups' comes first.
 * A grant is taken out of the table under its lock and retired after the lock is released.
 */
#include "driver/browser/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdlib>

#include "base/async.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "driver/authorization/consent_store.hpp"
#include "driver/authorization/permission.hpp"
#include "driver/authorization/process_fingerprint.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/cdp/registry_state.hpp"
#include "driver/browser/profile.hpp"

namespace quv::browser {

using boost::json::object;
using boost::json::value;
using Instant = velmoran::time::Clock::Instant;

namespace {

BrowserError error_of(BrowserErrorKind kind, std::string message) {
  return cdp::browser_error(kind, std::move(message));
}

// An environment value read once per process; unset or not UTF-8: none.
std::optional<std::string> read_once(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !velmoran::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}
// The static inside fixes the value at the first call, so a later change of the environment is not
// seen.
const std::optional<std::string>& managed_policy_file() {
  static const auto value = read_once("QUV_DRIVER_MANAGED_POLICY_FILE");
  return value;
}
const std::optional<std::string>& user_policy_file() {
  static const auto value = read_once("QUV_DRIVER_POLICY_FILE");
  return value;
}

// Under the table's lock: a grant removed with the clean-up duty it owes
// handed to another grant of the same browser, when there is one.
void hand_over_profile_cleanup(BrowserGrantStore& store, BrowserGrant& removed) {
  if (!removed.remote_debugging_enabled) return;
  for (auto& [key, other] : store.grants) {
    if (other.pid == removed.pid && other.fingerprint == removed.fingerprint && other.product == removed.product) {
      other.remote_debugging_enabled = true;
      removed.remote_debugging_enabled = false;
      return;
    }
  }
}

constexpr std::chrono::milliseconds kPromotedBrowserExitLimit{5000};

// Ends a launched browser and removes its ephemeral profile; blocks while
// the browser exits, which takes Chromium over a second. A browser that a
// short-lived launcher handed over to is no child of ours: it is killed by
// its pid only while its start time still proves it, and the profile waits
// for its end. The launched process goes through our own handle, its whole
// group with it.
void end_isolated_browser(OwnedIsolatedBrowser browser) {
  // The pids differ when a launcher handed over to another process. A pid may be reused, so this
  // kill needs a recorded fingerprint of that same pid with a start time; without one, only the
  // launched process is ended.
  const auto& recorded = browser.fingerprint;
  if (browser.pid != browser.process->id() && recorded && recorded->pid == browser.pid && recorded->start_time) {
    (void)velmoran::proc::kill_started_at(static_cast<pid_t>(browser.pid), *recorded->start_time,
                                          kPromotedBrowserExitLimit);
  }
  browser.process->kill();
  (void)browser.process->wait();
  // Reached after the wait, when the launched process no longer uses the directory. A profile that
  // is not ephemeral stays on disk.
  if (browser.profile.ephemeral) {
    (void)browser.process->run_with_browser_token([&] { release_owned_profile(browser.profile); });
  }
}

// Takes its arguments by value because it runs detached and outlives the caller's grants. The
// evidence is revoked only after the registry has dealt with the socket.
boost::asio::awaitable<void> release_grant_socket(cdp::CdpSocketRegistryRef registry, std::string url,
                                                 std::uint64_t generation, bool close_now,
                                                 std::optional<authorization::GrantEvidence> decision) {
  co_await cdp::cdp_grant_socket_entry(std::move(registry), std::move(url), generation, close_now);
  if (decision) authorization::revoke_grant_evidence(*decision);
}

// Runs a registry operation on the registry's executor: the sockets it opens
// read there, never on the loop of the call that happened to open them. The
// call's cancellation (its deadline) ends the registry's wait.
template <class T>
boost::asio::awaitable<T> on_registry(BrowserEngine& engine, boost::asio::awaitable<T> task) {
  co_return co_await velmoran::async::run_on_cancellable<T>(engine.registry->state().executor, std::move(task));
}

}  // namespace

// A mode that could not be read from the environment gives none, the same as an absent one; the
// error itself is dropped.
std::optional<PermissionMode> driver_startup_mode() {
  const auto& mode = authorization::permission_mode_from_env();
  return mode ? std::optional(*mode) : std::nullopt;
}

// Blocks until the launched browsers have exited, with the table locked meanwhile.
BrowserEngine::~BrowserEngine() {
  // What the driver launched ends with it.
  std::lock_guard lock(owned_mutex);
  for (auto& browser : owned) end_isolated_browser(std::move(browser));
}

// Without a transport the session stands in for it: session "a" and pid 42 give {"a", "a", 42}.
// Grants recorded and looked up without a transport therefore meet under the same key.
BrowserGrantKey browser_grant_key(const std::string& session, const std::optional<std::string>& transport,
                                  std::uint64_t pid) {
  return {session, transport ? *transport : session, pid};
}

// There are three answers: a copy of the live grant, an empty value when none is recorded, and an
// error when one was found but no longer holds. The error comes once, because the grant is removed
// on the way; the next check finds nothing and returns the empty value.
boost::asio::awaitable<BrowserResult<std::optional<BrowserGrant>>> check_browser_grant(
    BrowserEngine& engine, const std::string& session, const std::optional<std::string>& transport, std::uint64_t pid,
    std::optional<PermissionMode> mode) {
  const auto key = browser_grant_key(session, transport, pid);
  const Instant now = engine.clock->now();
  if (!mode) mode = engine.startup_mode;
  std::optional<BrowserGrant> removed;
  {
    std::lock_guard lock(engine.grants.mutex);
    auto it = engine.grants.grants.find(key);
    if (it == engine.grants.grants.end()) co_return std::optional<BrowserGrant>{};
    BrowserGrant& grant = it->second;
    // `now` was read before the lock was taken, so another call may have stored a later time by
    // then. That counts as no idle time instead of a negative one.
    const auto idle = now > grant.last_used_at ? now - grant.last_used_at : Instant::duration::zero();
    // Use extends the idle limit but not the absolute one, which counts from created_at. The
    // permission mode must equal the one recorded at approval, and with no mode from the call or
    // the startup no grant is live.
    const bool live = idle <= kGrantIdleTimeout && now - grant.created_at <= kGrantAbsoluteLifetime && mode &&
                      *mode == grant.permission_mode && managed_policy_file() == grant.managed_policy_file &&
                      user_policy_file() == grant.policy_file;
    if (live) {
      grant.last_used_at = now;
      co_return std::optional<BrowserGrant>(grant);
    }
    // `grant` refers into the table and dies with the erase, so it is moved out first. The
    // hand-over needs the same lock and follows the erase.
    removed = std::move(grant);
    engine.grants.grants.erase(it);
    hand_over_profile_cleanup(engine.grants, *removed);
  }
  auto retired = retire_browser_grant(engine, std::move(*removed), session, true);
  co_await std::move(retired);
  co_return std::unexpected(error_of(BrowserErrorKind::browser_consent_required,
                                     "the existing-profile grant expired; approve this attachment again"));
}

BrowserGrant record_browser_grant(BrowserEngine& engine, const std::string& session,
                                  const std::optional<std::string>& transport, std::uint64_t pid,
                                  GrantApproval approval, std::optional<PermissionMode> mode) {
  const Instant now = engine.clock->now();
  BrowserGrant grant;
  // A fresh number ties sockets to this approval: the registry is asked for a socket by endpoint
  // and generation together.
  grant.connection_generation = engine.grants.new_generation();
  const auto key = browser_grant_key(session, transport, pid);
  grant.session = key.session;
  grant.transport_session = key.transport_session;
  grant.pid = pid;
  grant.window_id = approval.window_id;
  grant.fingerprint = std::move(approval.fingerprint);
  grant.engine_family = std::move(approval.engine_family);
  grant.product = approval.product;
  grant.endpoint_url = std::move(approval.endpoint_url);
  grant.consent_decision = std::move(approval.consent_decision);
  grant.remote_debugging_enabled = approval.remote_debugging_enabled;
  // The call's own mode wins, then the startup mode, then standard. Later checks compare against
  // the value stored here.
  grant.permission_mode = mode ? *mode : engine.startup_mode.value_or(PermissionMode::standard);
  grant.managed_policy_file = managed_policy_file();
  grant.policy_file = user_policy_file();
  grant.created_at = grant.last_used_at = now;
  std::lock_guard lock(engine.grants.mutex);
  engine.grants.grants[key] = grant;
  return grant;
}

// Does nothing when no grant is recorded, so revoking twice is harmless. The reconnect loop uses
// it where the browser's identity no longer fits the approval.
boost::asio::awaitable<void> revoke_browser_grant(BrowserEngine& engine, const std::string& session,
                                                  const std::optional<std::string>& transport, std::uint64_t pid) {
  std::optional<BrowserGrant> removed;
  {
    std::lock_guard lock(engine.grants.mutex);
    auto it = engine.grants.grants.find(browser_grant_key(session, transport, pid));
    if (it == engine.grants.grants.end()) co_return;
    removed = std::move(it->second);
    engine.grants.grants.erase(it);
    hand_over_profile_cleanup(engine.grants, *removed);
  }
  auto retired = retire_browser_grant(engine, std::move(*removed), session, true);
  co_await std::move(retired);
}

// Expects a grant already out of the table and past the hand-over; a flag still set then means
// that nobody else will do the clean-up. A failed clean-up is queued under the session, where
// end_browser_session picks it up. The evidence is revoked last, after the socket's release.
boost::asio::awaitable<void> retire_browser_grant(BrowserEngine& engine, BrowserGrant removed,
                                                  const std::string& session, bool close_now) {
  if (removed.remote_debugging_enabled) {
    auto cleaned = engine.platform->clean_up_existing_profile(static_cast<std::int64_t>(removed.pid), removed.window_id,
                                                              removed.product);
    if (!cleaned) {
      std::lock_guard lock(engine.grants.cleanups_mutex);
      engine.grants.pending_profile_cleanups[session].push_back(
          {static_cast<std::int64_t>(removed.pid), removed.window_id, removed.product});
    }
  }
  auto released =
      cdp::cdp_grant_socket_entry(engine.registry, removed.endpoint_url, removed.connection_generation, close_now);
  co_await std::move(released);
  if (removed.consent_decision) authorization::revoke_grant_evidence(*removed.consent_decision);
}

// The pid and session only find the record; the fingerprint decides, since the browser may have
// exited and its pid gone to another process. It is copied under the lock because reading the
// current one suspends. A missing record or a failed read gives false.
boost::asio::awaitable<bool> is_owned_isolated_browser(BrowserEngine& engine, const std::string& session,
                                                       std::int64_t pid) {
  std::optional<ProcessFingerprint> recorded;
  {
    std::lock_guard lock(engine.owned_mutex);
    for (const auto& browser : engine.owned) {
      if (browser.pid != pid ||
          std::find(browser.sessions.begin(), browser.sessions.end(), session) == browser.sessions.end()) {
        continue;
      }
      recorded = browser.fingerprint;
      break;
    }
  }
  if (!recorded) co_return false;
  auto current = co_await engine.platform->browser_process_fingerprint(pid);
  co_return current && authorization::same_process(*current, *recorded);
}

boost::asio::awaitable<BrowserResult<cdp::CdpSocketRef>> connect_owned_endpoint(BrowserEngine& engine,
                                                                                std::string url) {
  auto first_call = on_registry(engine, cdp::check_endpoint_ownership(engine.registry, url));
  auto first = co_await std::move(first_call);
  if (first) co_return *first;
  {
    auto& state = engine.registry->state();
    // A cached entry without proven ownership may be what made the first try fail, so it is
    // dropped and the endpoint checked once more. An entry with ownership is kept. The lock is
    // released by hand, and nothing suspends while it is held.
    co_await state.entries_lock.lock();
    if (auto it = state.entries.find(url); it != state.entries.end() && !it->second.ownership) {
      state.entries.erase(it);
    }
    state.entries_lock.unlock();
  }
  auto second_call = on_registry(engine, cdp::check_endpoint_ownership(engine.registry, url));
  auto second = co_await std::move(second_call);
  // When both tries fail, the message quotes the first failure, the one from before the cached
  // entry was dropped.
  if (second) co_return *second;
  co_return std::unexpected(error_of(BrowserErrorKind::browser_route_unavailable,
                                     "cannot connect to owned DevTools endpoint: " + first.error().message));
}

// The last member is true here and false in acquire_keyed_gate, which keeps a reconnect's key
// apart from a tab's on the same browser.
GateKey grant_gate_key(const BrowserGrant& grant) { return GateKey{grant.fingerprint, grant.endpoint_url, true}; }

boost::asio::awaitable<BrowserResult<std::pair<cdp::CdpSocketRef, BrowserGrant>>> reconnect_browser(
    BrowserEngine& engine, std::string session, std::optional<std::string> transport, std::uint64_t pid,
    std::optional<PermissionMode> mode) {
  using Out = std::pair<cdp::CdpSocketRef, BrowserGrant>;
  auto refuse = [](BrowserErrorKind kind, std::string message) -> BrowserResult<Out> {
    return std::unexpected(error_of(kind, std::move(message)));
  };
  auto read = co_await check_browser_grant(engine, session, transport, pid, mode);
  if (!read) co_return std::unexpected(read.error());
  if (!*read)
    co_return refuse(BrowserErrorKind::browser_consent_required,
                     "no live existing-profile grant remains for this browser session");
  // `grant` is a copy from here on. Other calls can change or remove the entry in the table, so
  // the copy is read again after the waits for the gate and for the connect.
  BrowserGrant grant = std::move(**read);
  {
    // While the generation's socket is alive this returns without the gate. The reconnect budget
    // is not looked at, so a grant with none left still works until its socket is lost.
    auto fast_call = on_registry(
        engine, cdp::require_grant_socket(engine.registry, grant.endpoint_url, grant.connection_generation));
    auto fast = co_await std::move(fast_call);
    if (fast) co_return Out{*fast, grant};
  }
  const GateKey gate_key = grant_gate_key(grant);
  auto gate = co_await engine.gates->acquire(gate_key);
  // Another call may have reconnected, or ended the grant, while this one was queued. The fresh
  // copy carries the new generation, and the second lookup then finds that call's socket instead
  // of spending another attempt.
  read = co_await check_browser_grant(engine, session, transport, pid, mode);
  if (!read) co_return std::unexpected(read.error());
  if (!*read)
    co_return refuse(BrowserErrorKind::browser_consent_required, "the existing-profile grant ended while reconnecting");
  grant = std::move(**read);
  {
    auto again_call = on_registry(
        engine, cdp::require_grant_socket(engine.registry, grant.endpoint_url, grant.connection_generation));
    auto again = co_await std::move(again_call);
    if (again) co_return Out{*again, grant};
  }
  const Instant deadline = engine.clock->now() + std::chrono::seconds(32);
  bool connect_failed = false;
  const auto ipid = static_cast<std::int64_t>(pid);
  for (;;) {
    // With a budget of 3, three failed connects bring it to 2, 1 and 0, and the fourth pass ends
    // here with the grant revoked. The deadline is looked at only between attempts and does not
    // cut a running one short.
    if (engine.clock->now() >= deadline || grant.reconnect_budget == 0) {
      co_await revoke_browser_grant(engine, session, transport, pid);
      co_return std::unexpected(cdp::with_browser_error_detail(
          error_of(BrowserErrorKind::browser_reconnect_exhausted,
                   "the bounded existing-profile reconnect attempts did not establish a proven browser socket"),
          object{{"attempt_limit", 3},
                 {"last_error", connect_failed ? value("connection_failed") : value(nullptr)},
                 {"retryable", false}}));
    }
    if (grant.pid != pid || grant.engine_family != "chromium") {
      co_await revoke_browser_grant(engine, session, transport, pid);
      co_return refuse(BrowserErrorKind::browser_consent_required,
                       "the reconnect request no longer matches the approved browser identity");
    }
    auto identity = co_await engine.platform->identify_browser_process(ipid);
    // Being unable to identify the process returns the error and leaves the grant in place, so a
    // later call may try again. Only a definite answer that it is another kind of browser revokes
    // it; the fingerprint below is treated the same way.
    if (!identity) co_return std::unexpected(identity.error());
    if (!identity->supported || identity->engine != EngineFamily::chromium) {
      co_await revoke_browser_grant(engine, session, transport, pid);
      co_return refuse(BrowserErrorKind::browser_consent_required,
                       "the approved process is no longer a supported Chromium browser");
    }
    auto fingerprint = co_await engine.platform->browser_process_fingerprint(ipid);
    if (!fingerprint) co_return std::unexpected(fingerprint.error());
    // The pid is unchanged but may belong to a new process by now. Approval was given to one
    // process, not to its number, so a different fingerprint ends the grant.
    if (!authorization::same_process(*fingerprint, grant.fingerprint)) {
      co_await revoke_browser_grant(engine, session, transport, pid);
      co_return refuse(BrowserErrorKind::browser_consent_required,
                       "the browser process changed; existing-profile attachment needs fresh approval");
    }
    auto rediscover = engine.platform->rediscover_existing_profile_endpoint(ipid, grant.endpoint_url);
    auto endpoint = co_await std::move(rediscover);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    if (!*endpoint)
      co_return refuse(BrowserErrorKind::browser_requires_setup,
                       "the approved browser endpoint disappeared during reconnect");
    if ((*endpoint)->owner_pid != ipid) {
      co_return refuse(BrowserErrorKind::browser_endpoint_owner_mismatch,
                       "the reconnect endpoint is not owned by the approved browser process");
    }
    // The approval covers one endpoint. A different address needs a fresh approval even though the
    // same process owns it, hence the revocation; an endpoint that is merely absent leaves the
    // grant standing.
    if ((*endpoint)->url != grant.endpoint_url) {
      co_await revoke_browser_grant(engine, session, transport, pid);
      co_return refuse(BrowserErrorKind::browser_endpoint_owner_mismatch,
                       "the browser DevTools endpoint changed during reconnect");
    }
    const std::uint64_t previous = grant.connection_generation;
    std::uint64_t next = 0;
    {
      // The platform calls above suspended, so the entry is looked up again and its own budget
      // tested, not the copy's. The attempt is paid for before the connect, so one that fails or
      // is dropped still counts.
      std::lock_guard lock(engine.grants.mutex);
      auto it = engine.grants.grants.find(browser_grant_key(session, transport, pid));
      if (it == engine.grants.grants.end()) {
        co_return refuse(BrowserErrorKind::browser_consent_required,
                         "no live existing-profile grant remains for reconnect");
      }
      if (it->second.reconnect_budget == 0) {
        co_return refuse(BrowserErrorKind::browser_reconnect_exhausted,
                         "the bounded existing-profile reconnect budget is exhausted");
      }
      --it->second.reconnect_budget;
      next = engine.grants.new_generation();
      it->second.connection_generation = next;
      it->second.last_used_at = engine.clock->now();
    }
    // Bindings made over the old connection go before the new one opens, so a target id from that
    // time is no longer found and the state has to be read again.
    engine.bindings.remove_generation_bindings(ipid, previous);
    // Chromium on Linux shows no remote-debugging prompt: the connect is awaited alone.
    auto connect_call =
        on_registry(engine, cdp::live_shared_sockets(engine.registry, (*endpoint)->url, previous, next));
    auto connected = co_await std::move(connect_call);
    if (!connected) connect_failed = true;
    // The grant may have been revoked or have expired while the connect was under way. A socket
    // that did open is then not handed out. Otherwise the copy picks up the new generation and the
    // reduced budget for the next pass.
    read = co_await check_browser_grant(engine, session, transport, pid, mode);
    if (!read) co_return std::unexpected(read.error());
    if (!*read)
      co_return refuse(BrowserErrorKind::browser_consent_required,
                       "the existing-profile grant ended while reconnecting");
    grant = std::move(**read);
    if (connected) co_return Out{*connected, grant};
  }
}

boost::asio::awaitable<BrowserResult<cdp::CdpSocketRef>> connect_binding_socket(BrowserEngine& engine,
                                                                                std::string session,
                                                                                BrowserBinding binding,
                                                                                std::optional<PermissionMode> mode) {
  // A window id of 0 marks a browser that the driver owns, which needs no grant. For the user's
  // own browser the grant must still name the same window: a binding for window 7 is stale once
  // the grant under that key names window 9.
  if (binding.existing_profile_window_id != 0) {
    auto reconnect =
        reconnect_browser(engine, session, binding.transport_session, static_cast<std::uint64_t>(binding.pid), mode);
    auto reconnected = co_await std::move(reconnect);
    if (!reconnected) co_return std::unexpected(reconnected.error());
    if (reconnected->second.window_id == binding.existing_profile_window_id) co_return reconnected->first;
    co_return std::unexpected(
        error_of(BrowserErrorKind::browser_binding_stale,
                 "the browser reconnected and invalidated this target; re-run get_browser_state"));
  }
  auto connect = connect_owned_endpoint(engine, binding.endpoint_url);
  co_return co_await std::move(connect);
}

// The key uses the browser's fingerprint and the CDP target, not the session's own ids, so two
// sessions driving the same tab wait for each other. The binding is read before the wait; a caller
// that has the gate must validate it again.
boost::asio::awaitable<BrowserResult<GateGuard>> acquire_keyed_gate(BrowserEngine& engine, std::string session,
                                                                    std::string target_id, std::string tab_id) {
  auto binding = engine.bindings.lookup_binding(session, target_id);
  if (!binding) co_return std::unexpected(binding.error());
  const TabEntry* tab = find_tab(*binding, tab_id);
  if (!tab) co_return std::unexpected(tab_not_known_error(tab_id, target_id));
  GateKey key{binding->fingerprint, tab->cdp_target_id, false};
  co_return co_await engine.gates->acquire(key);
}

boost::asio::awaitable<BrowserResult<std::string>> attach_page_target(cdp::CdpSocketRef socket, std::string target_id) {
  auto attach_call = cdp::call_cdp(socket, "Target.attachToTarget", object{{"targetId", target_id}, {"flatten", true}});
  auto attached = co_await std::move(attach_call);
  if (!attached) {
    co_return std::unexpected(error_of(BrowserErrorKind::browser_tab_not_found,
                                       "cannot attach to tab target " + target_id + ": " + attached.error().message));
  }
  const value* id = attached->is_object() ? attached->get_object().if_contains("sessionId") : nullptr;
  if (!id || !id->is_string()) {
    co_return std::unexpected(
        error_of(BrowserErrorKind::browser_tab_not_found, "attach to " + target_id + " returned no sessionId"));
  }
  std::string session_id(id->get_string());
  // A dialog that is still open on a live session ends the attach early: the id is returned
  // without Page.enable. The same goes for a target that already has a registered session.
  const auto dialog = cdp::pending_dialog_for_target(*socket, target_id);
  if (dialog && !dialog->session_detached) co_return session_id;
  if (cdp::target_has_cdp_session(*socket, target_id)) co_return session_id;
  // Registered before Page.enable is sent, so that events arriving during that call can already be
  // matched to the target.
  cdp::register_cdp_session(*socket, session_id, target_id);
  auto enable_call = cdp::send_cdp_command(socket, "Page.enable", object{}, session_id, kPageEnableTimeout);
  auto enabled = co_await std::move(enable_call);
  // Success shows that a dialog remembered from a detached session is gone. It is cleared by its
  // sequence, so that a newer dialog is left alone. On failure the registration is kept only if a
  // dialog is pending, as that explains the missing reply. The session id is returned in either
  // case.
  if (enabled) {
    if (dialog) cdp::clear_dialog_if_sequence(*socket, target_id, dialog->sequence);
  } else if (!cdp::pending_dialog_for_target(*socket, target_id)) {
    cdp::forget_cdp_session(*socket, session_id, target_id);
  }
  co_return session_id;
}

namespace {

// The browser's word for a target it no longer has, in a failed command's
// text.
bool names_no_target(const std::string& failure) { return failure.find("(-32602)") != std::string::npos; }

// The browser answers for its own targets at once, whatever their pages do.
constexpr std::chrono::seconds kTargetRecordTimeout{2};

}  // namespace

BrowserError tab_closed_error(const std::string& tab_id) {
  return error_of(BrowserErrorKind::browser_tab_not_found,
                  "tab " + tab_id + " no longer has a live CDP page target: it was closed");
}

// Tells apart why a tab stopped answering. A recorded crash wins over whatever the browser
// replies; a refusal that names no such target means closed; none means that neither is proven,
// for instance after a time-out, and the caller keeps its own error.
boost::asio::awaitable<std::optional<BrowserError>> lost_tab_refusal(cdp::CdpSocketRef socket, TabEntry tab) {
  const bool crashed = cdp::target_crashed(*socket, tab.cdp_target_id);
  auto asking = cdp::send_cdp_command(socket, "Target.getTargetInfo", object{{"targetId", tab.cdp_target_id}},
                                      std::nullopt, kTargetRecordTimeout);
  auto info = co_await std::move(asking);
  if (crashed) {
    boost::system::error_code ec;
    // The address the browser reports now is preferred; the tab's recorded one fills in when the
    // query failed or held no string.
    const value* url = info ? info->find_pointer("/targetInfo/url", ec) : nullptr;
    co_return cdp::with_browser_error_detail(
        error_of(BrowserErrorKind::browser_route_unavailable,
                 "the tab's page crashed; navigate or reload it with browser_navigate, then read it again"),
        object{{"reason", "page_crashed"},
               {"url", url && url->is_string() ? std::string(url->get_string()) : tab.url}});
  }
  if (!info && names_no_target(info.error().message)) co_return tab_closed_error(tab.tab_id);
  co_return std::nullopt;
}

// Bindings go first, then owned browsers, then grants and the clean-ups they owe. None is returned
// when all clean-ups succeed; otherwise their messages are joined, as in "first; second", and the
// failed ones are kept for the next end of this session.
boost::asio::awaitable<std::optional<std::string>> end_browser_session(BrowserEngine& engine,
                                                                      std::string session) {
  engine.bindings.remove_session(session);
  std::vector<OwnedIsolatedBrowser> ended;
  {
    std::lock_guard lock(engine.owned_mutex);
    for (auto it = engine.owned.begin(); it != engine.owned.end();) {
      // One matching session is enough: a browser shared by several ends for all of them. Moving
      // it out under the lock makes this call its sole owner, so no other call can end it twice.
      if (std::find(it->sessions.begin(), it->sessions.end(), session) != it->sessions.end()) {
        ended.push_back(std::move(*it));
        it = engine.owned.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Has to come before the browsers are ended, because that moves them out of `ended`. The
  // registry is held weakly, and one that is gone has nothing to forget.
  if (auto launched = engine.launched_processes.lock()) {
    for (const auto& browser : ended) {
      if (!browser.fingerprint) continue;
      for (const auto& key : browser.sessions) launched->forget(key, *browser.fingerprint);
    }
  }
  if (!ended.empty()) {
    // Waiting for a browser to exit blocks, so it is done on the blocking pool. The capture by
    // reference holds because this coroutine keeps `ended` alive until the work is done.
    auto end_all = [&ended] {
      for (auto& browser : ended) end_isolated_browser(std::move(browser));
    };
    co_await velmoran::async::run_blocking(engine.blocking, end_all);
  }
  // The clean-ups owed: earlier failures of this key first, then what the
  // removed grants owe the user's browser.
  std::vector<ProfileCleanup> cleanups;
  std::vector<BrowserGrant> removed;
  {
    std::lock_guard pending(engine.grants.cleanups_mutex);
    if (auto it = engine.grants.pending_profile_cleanups.find(session);
        it != engine.grants.pending_profile_cleanups.end()) {
      cleanups = std::move(it->second);
      engine.grants.pending_profile_cleanups.erase(it);
    }
    std::lock_guard lock(engine.grants.mutex);
    for (auto it = engine.grants.grants.begin(); it != engine.grants.grants.end();) {
      // Matches the session and the transport alike. With two grants on one browser, the first
      // passes its clean-up duty to the second, and the second, finding no other, keeps it, so the
      // browser is cleaned up once and not twice.
      if (it->second.session == session || it->second.transport_session == session) {
        removed.push_back(std::move(it->second));
        it = engine.grants.grants.erase(it);
        hand_over_profile_cleanup(engine.grants, removed.back());
      } else {
        ++it;
      }
    }
  }
  for (const auto& grant : removed) {
    if (grant.remote_debugging_enabled) {
      cleanups.push_back({static_cast<std::int64_t>(grant.pid), grant.window_id, grant.product});
    }
    if (grant.consent_decision) authorization::revoke_grant_evidence(*grant.consent_decision);
    // The socket goes on the registry's own time: idle out, or at once when
    // the grant owed the browser's clean-up. The decision is revoked again
    // after it, for whatever reached it meanwhile.
    boost::asio::co_spawn(engine.registry->state().executor,
                          release_grant_socket(engine.registry, grant.endpoint_url, grant.connection_generation,
                                               grant.remote_debugging_enabled, grant.consent_decision),
                          boost::asio::detached);
  }
  if (cleanups.empty()) co_return std::nullopt;
  std::vector<ProfileCleanup> failed;
  std::string failures;
  auto clean = [&] {
    for (const auto& c : cleanups) {
      auto done = engine.platform->clean_up_existing_profile(c.pid, c.window_id, c.product);
      if (done) continue;
      failed.push_back(c);
      if (!failures.empty()) failures += "; ";
      failures += done.error().message;
    }
  };
  co_await velmoran::async::run_blocking(engine.blocking, clean);
  if (failed.empty()) co_return std::nullopt;
  {
    std::lock_guard pending(engine.grants.cleanups_mutex);
    engine.grants.pending_profile_cleanups[session] = std::move(failed);
  }
  co_return failures;
}

// The hook keeps no engine alive: if it is gone by then, there is nothing to end. Otherwise the
// shared pointer holds it for the whole run. The calling thread blocks until the coroutine has
// finished, after which the future is ready, and an exception from the coroutine is rethrown here.
std::function<std::optional<std::string>(const std::string& session)> browser_session_end_hook(
    std::weak_ptr<BrowserEngine> weak) {
  return [weak = std::move(weak)](const std::string& session) -> std::optional<std::string> {
    const std::shared_ptr<BrowserEngine> engine = weak.lock();
    if (!engine) return std::nullopt;
    // A loop of its own on this thread: what the end waits for runs on the
    // blocking pool and the socket registry's executor, never on the loop
    // of whoever ended the session.
    boost::asio::io_context own(1);
    auto ended = boost::asio::co_spawn(own, end_browser_session(*engine, session), boost::asio::use_future);
    own.run();
    return ended.get();
  };
}

// The names are collected first, because ending a session takes the same locks and erases from the
// tables being walked. The prefix "r1-" picks "r1-a" but not "r2-a". A name may appear twice, once
// per grant or browser. Clean-up failures are not reported here.
boost::asio::awaitable<void> release_runtime_browser_connections(BrowserEngine& engine, std::string prefix) {
  std::vector<std::string> sessions;
  {
    std::lock_guard lock(engine.grants.mutex);
    for (const auto& [key, grant] : engine.grants.grants) {
      if (key.session.starts_with(prefix)) sessions.push_back(key.session);
    }
  }
  {
    std::lock_guard lock(engine.owned_mutex);
    for (const auto& browser : engine.owned) {
      for (const auto& s : browser.sessions) {
        if (s.starts_with(prefix)) sessions.push_back(s);
      }
    }
  }
  for (auto& session : sessions) {
    auto ending = end_browser_session(engine, session);
    (void)co_await std::move(ending);
  }
}

boost::asio::awaitable<BrowserResult<TabPage>> open_tab_page(BrowserEngine& engine, std::string session,
                                                             std::string target_id, std::string tab_id,
                                                             std::optional<PermissionMode> mode) {
  TabPage page;
  auto binding = engine.bindings.lookup_binding(session, target_id);
  if (!binding) co_return std::unexpected(binding.error());
  const TabEntry* tab = find_tab(*binding, tab_id);
  if (!tab) co_return std::unexpected(tab_not_known_error(tab_id, target_id));
  // `tab` points into the binding, so the entry is copied before the binding is moved away.
  page.tab = *tab;
  page.binding = std::move(*binding);
  auto connecting = connect_binding_socket(engine, session, page.binding, mode);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return std::unexpected(socket.error());
  page.socket = std::move(*socket);
  auto attaching = attach_page_target(page.socket, page.tab.cdp_target_id);
  auto attached = co_await std::move(attaching);
  if (!attached) {
    // The binding can outlive the tab. A reply that names no such target becomes the closed-tab
    // error with the caller's own tab id; other attach failures pass through unchanged.
    if (names_no_target(attached.error().message)) co_return std::unexpected(tab_closed_error(tab_id));
    co_return std::unexpected(attached.error());
  }
  page.session_id = std::move(*attached);
  co_return page;
}

}  // namespace quv::browser
