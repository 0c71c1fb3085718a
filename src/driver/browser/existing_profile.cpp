#include "driver/browser/existing_profile.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include "base/log.hpp"
#include "base/signal.hpp"
#include "driver/authorization/manifest_checks.hpp"
#include "driver/browser/cdp/claim.hpp"
#include "driver/browser/cdp/endpoint.hpp"
#include "driver/browser/targets.hpp"

namespace quv::browser {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;
using velmoran::async::Signal;
using Clock = velmoran::time::Clock;

// A failure through the attachment's failure path; the awaitable named
// first, as g++ 12 needs.
#define QUV_FAIL(...)                             \
  do {                                            \
    auto failing_ = fail(__VA_ARGS__);            \
    co_return co_await std::move(failing_);       \
  } while (false)

namespace {

constexpr std::string_view kLogTarget = "quv_driver_core::browser::prepare";

BrowserError refusal(BrowserErrorKind kind, std::string message) { return cdp::browser_error(kind, std::move(message)); }

value optional_text_value(const std::optional<std::string_view>& text) {
  return text ? value(*text) : value(nullptr);
}

// Whether the executor runs the calling thread.
bool runs_this_thread(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (const auto* pool = executor.target<asio::thread_pool::executor_type>()) return pool->running_in_this_thread();
  return false;
}

// Wakes once either signal fired or `limit` passed on `clock`.
asio::awaitable<void> until_any(Clock& clock, std::optional<Clock::Duration> limit, Signal a,
                                std::optional<Signal> b = std::nullopt) {
  Signal woken;
  auto wake = [woken] { woken.fire(); };
  Signal::Hook first = a.on_fire(wake);
  Signal::Hook second;
  if (b) second = b->on_fire(wake);
  std::shared_ptr<void> timer;
  if (limit) timer = clock.call_after(*limit, [woken] { woken.fire(); });
  co_await woken.wait();
}

// A task run alongside the caller, its outcome kept once it settles; dropping
// the watch stops the task at its next wait.
template <class T>
class Watch {
 public:
  struct State {
    Signal done;
    std::optional<T> value;
  };

  Watch(asio::any_io_executor executor, asio::awaitable<T> task) : state_(std::make_shared<State>()) {
    asio::co_spawn(executor, run(std::move(task), state_, stop_), asio::detached);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { stop(); }

  // Ends the task at its next wait; what it settled on before stays.
  void stop() { stop_.fire(); }
  [[nodiscard]] bool done() const { return state_->done.fired(); }
  [[nodiscard]] const Signal& signal() const { return state_->done; }
  T& value() { return *state_->value; }

 private:
  // The stop cancels the task at its wait: a claim abandons, a prompt
  // search ends.
  static asio::awaitable<void> run(asio::awaitable<T> task, std::shared_ptr<State> state, Signal stop) {
    using namespace asio::experimental::awaitable_operators;
    auto stopped = stop.wait();
    try {
      auto raced = co_await (std::move(task) || std::move(stopped));
      if (raced.index() != 0) co_return;
      state->value.emplace(std::move(std::get<0>(raced)));
    } catch (...) {
      co_return;
    }
    state->done.fire();
  }

  std::shared_ptr<State> state_;
  Signal stop_;
};

using ClaimOutcome = velmoran::Result<cdp::CdpSocketRef>;

// The claim's outcome; cancelled, the claim is dropped and so abandoned.
asio::awaitable<ClaimOutcome> await_claim(cdp::PendingClaim claim) { co_return co_await claim.wait(); }

struct AttemptResult {
  ClaimOutcome outcome;
  bool displayed = false;
};

// A cause embedded in a detail: its whole refusal body, or null.
value cause_body(const std::optional<BrowserError>& cause) {
  return cause ? value(cdp::prepare_refusal_message(*cause)) : value(nullptr);
}

asio::awaitable<BrowserResult<AttemptResult>> await_remote_debugging_consent(Clock& clock, Watch<ClaimOutcome>& claim,
                                                                             std::chrono::nanoseconds deadline,
                                                                             std::optional<BrowserError> cause) {
  if (deadline == std::chrono::nanoseconds::zero()) {
    if (cause) co_return std::unexpected(*cause);
    co_return std::unexpected(remote_debugging_prompt_timeout(deadline, std::nullopt));
  }
  const auto limit = std::chrono::duration_cast<Clock::Duration>(deadline);
  co_await until_any(clock, limit, claim.signal());
  if (!claim.done()) co_return std::unexpected(remote_debugging_prompt_timeout(deadline, cause));
  if (claim.value()) co_return AttemptResult{claim.value(), true};
  co_return std::unexpected(cdp::with_browser_error_detail(
      refusal(BrowserErrorKind::browser_consent_revoked,
              "the browser closed the pending DevTools connection without approving it, so the remote-debugging "
              "prompt was cancelled or dismissed"),
      object{{"connection_error", claim.value().error().full()},
             {"driver_cause", cause_body(cause)},
             {"reason", "browser_consent_declined"}}));
}

// The claim raced against the platform's search for the browser's consent
// prompt, which may press it, then the person's answer.
asio::awaitable<BrowserResult<AttemptResult>> consent_attempt(Clock& clock, Watch<ClaimOutcome>& claim,
                                                              Watch<BrowserResult<bool>>& search,
                                                              const std::shared_ptr<bool>& pressed,
                                                              std::chrono::nanoseconds deadline) {
  const auto window_end = clock.now() + kPromptWindow;
  auto left = [&]() -> Clock::Duration {
    const auto now = clock.now();
    return now < window_end ? window_end - now : Clock::Duration::zero();
  };
  co_await until_any(clock, left(), claim.signal(), search.signal());
  if (claim.done() && !*pressed) co_return AttemptResult{claim.value(), false};
  if (claim.done() && !search.done()) co_await until_any(clock, left(), search.signal());
  bool window_elapsed = !search.done();
  if (*pressed) {
    if (window_elapsed) {
      co_await until_any(clock, std::nullopt, search.signal());
      if (!search.value()) {
        BrowserError late = search.value().error();
        late.message += " (consent attempt deadline expired)";
        co_return std::unexpected(std::move(late));
      }
    } else if (!search.value()) {
      co_return std::unexpected(search.value().error());
    }
    if (*search.value()) {
      co_return std::unexpected(refusal(BrowserErrorKind::browser_wrong_target_refused,
                                        "browser consent action did not produce a confirmed outcome"));
    }
    if (claim.done()) co_return AttemptResult{claim.value(), true};
    if (window_elapsed) {
      co_await until_any(clock, std::chrono::duration_cast<Clock::Duration>(kPromptWindow), claim.signal());
      if (!claim.done()) {
        co_return std::unexpected(refusal(BrowserErrorKind::browser_wrong_target_refused,
                                          "browser reconnect did not settle after confirmed consent"));
      }
    } else {
      co_await until_any(clock, std::nullopt, claim.signal());
    }
    co_return AttemptResult{claim.value(), true};
  }
  if (window_elapsed) {
    // Past its window the driver presses nothing: the answer is the person's.
    search.stop();
    auto waiting = await_remote_debugging_consent(clock, claim, deadline, std::nullopt);
    co_return co_await std::move(waiting);
  }
  if (search.value()) {
    const bool unconfirmed = *search.value();
    co_await until_any(clock, std::nullopt, claim.signal());
    co_return AttemptResult{claim.value(), !unconfirmed};
  }
  BrowserError cause = search.value().error();
  if (cause.kind == BrowserErrorKind::browser_route_unavailable) co_return std::unexpected(std::move(cause));
  auto waiting = await_remote_debugging_consent(clock, claim, deadline, std::move(cause));
  co_return co_await std::move(waiting);
}

asio::awaitable<BrowserError> annotate_abandoned_prompt(BrowserPlatform& platform, BrowserError error,
                                                        std::int64_t pid, std::uint64_t window) {
  auto closed = co_await platform.close_abandoned_consent_prompt(pid, window);
  object report = closed ? object{{"closed", *closed}}
                         : object{{"closed", false}, {"error", cdp::prepare_refusal_message(closed.error())}};
  co_return cdp::with_browser_error_member(std::move(error), "abandoned_consent_prompt", std::move(report));
}

asio::awaitable<BrowserResult<bool>> search_prompt(BrowserPlatformRef platform, std::shared_ptr<bool> pressed,
                                                   std::int64_t pid, std::uint64_t window, std::uint8_t attempt) {
  co_return co_await platform->find_consent_prompt(std::move(pressed), pid, window, attempt);
}

// One claim of the socket for the generation: alone for half a second, then
// alongside the consent prompt.
struct ClaimRound {
  ClaimOutcome outcome;
  bool displayed = false;
};
asio::awaitable<BrowserResult<ClaimRound>> claim_round(BrowserEngine& engine, const std::string& url,
                                                       std::uint64_t generation, std::int64_t pid,
                                                       std::uint64_t window, std::uint8_t attempt,
                                                       std::chrono::nanoseconds deadline) {
  auto executor = co_await asio::this_coro::executor;
  Watch<ClaimOutcome> claim(executor, await_claim(cdp::claim_approved_socket(engine.registry, url, generation)));
  co_await until_any(*engine.clock, std::chrono::duration_cast<Clock::Duration>(kFirstClaimWait), claim.signal());
  if (claim.done()) co_return ClaimRound{claim.value(), false};
  auto pressed = std::make_shared<bool>(false);
  Watch<BrowserResult<bool>> search(executor, search_prompt(engine.platform, pressed, pid, window, attempt));
  auto attempted = co_await consent_attempt(*engine.clock, claim, search, pressed, deadline);
  if (!attempted) co_return std::unexpected(attempted.error());
  co_return ClaimRound{std::move(attempted->outcome), attempted->displayed};
}

object setup_flags(const ExistingProfileSetup& s) {
  return object{{"closed_setup_page", s.closed_setup_page},
                {"enabled_remote_debugging", s.enabled_remote_debugging},
                {"focused_setup_address_field", s.focused_setup_address_field},
                {"foregrounded_window", s.foregrounded_window},
                {"injected_global_input", s.injected_global_input},
                {"opened_setup_page", s.opened_setup_page},
                {"used_bounded_pixel_fallback", s.used_bounded_pixel_fallback}};
}

}  // namespace

ExistingProfileSetupGuard::ExistingProfileSetupGuard(BrowserSetupRequest setup, BrowserPlatformRef platform,
                                                     asio::any_io_executor executor)
    : setup_(setup), platform_(std::move(platform)), executor_(std::move(executor)) {}

ExistingProfileSetupGuard::~ExistingProfileSetupGuard() {
  if (settled_) return;
  if (!runs_this_thread(executor_)) {
    velmoran::log::error(kLogTarget,
                         "existing-profile setup dropped outside a runtime; its pending setup was not rolled back");
    return;
  }
  velmoran::log::warn(kLogTarget, "existing-profile setup dropped before commit or rollback; scheduling rollback");
  asio::co_spawn(
      executor_,
      [](BrowserPlatformRef platform, BrowserSetupRequest setup) -> asio::awaitable<void> {
        auto rolled = platform->roll_back_browser_setup(
            setup, refusal(BrowserErrorKind::browser_requires_setup, std::string(kDroppedSetupMessage)));
        (void)co_await std::move(rolled);
      }(platform_, setup_),
      asio::detached);
}

BrowserError remote_debugging_prompt_timeout(std::chrono::nanoseconds waited,
                                             const std::optional<BrowserError>& driver_cause) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  const auto ms = static_cast<std::uint64_t>(seconds) * 1000 +
                  static_cast<std::uint64_t>((waited - std::chrono::seconds(seconds)).count() / 1000000);
  return cdp::with_browser_error_detail(
      refusal(BrowserErrorKind::browser_consent_required,
              "the browser's \"Allow remote debugging?\" prompt was not answered within " +
                  std::to_string(std::max<std::int64_t>(seconds, 4)) +
                  " s; the driver closed its pending connection and the prompt, and changed nothing else"),
      object{{"driver_cause", cause_body(driver_cause)},
             {"reason", "browser_consent_unanswered"},
             {"waited_for_person_ms", ms}});
}

authorization::ProtectedConsentRequest browser_consent_request(
    const authorization::ConsentContext& consent, const authorization::AuthorizationContext& context,
    const std::string& public_session, const std::optional<std::string>& transport_session, value resource,
    std::string summary) {
  return authorization::make_consent_request(
      consent, context,
      authorization::ConsentSubject{"browser_prepare.existing_profile", authorization::RiskClass::r2,
                                    std::move(resource), std::move(summary), public_session,
                                    std::string_view(transport_session ? *transport_session : public_session)});
}

asio::awaitable<BrowserResult<PrepareOutcome>> attach_existing_profile(BrowserEngine& engine,
                                                                      ExistingProfileAttachRequest request) {
  using Kind = BrowserErrorKind;
  auto refuse = [](Kind kind, std::string message) -> BrowserResult<PrepareOutcome> {
    return std::unexpected(refusal(kind, std::move(message)));
  };
  if (!request.pid) co_return refuse(Kind::browser_consent_required,
                                     "strategy=existing_profile requires an exact pid approval anchor");
  if (!request.window_id) {
    co_return refuse(Kind::browser_consent_required,
                     "strategy=existing_profile requires an exact window_id approval anchor");
  }
  const std::int64_t pid = *request.pid;
  const std::uint64_t window = *request.window_id;
  const AttachAuthority& authority = request.authority;
  if (!authority.mode) {
    co_return refuse(Kind::browser_consent_required, "permission mode is unavailable: " + authority.mode_error);
  }
  const PermissionMode mode = *authority.mode;
  const std::string mode_name(policy::permission_mode_name(mode));
  enum class Basis : std::uint8_t { host_consent, bounded_manifest, launch_grant, unrestricted };
  Basis basis = Basis::unrestricted;
  const authorization::ConsentContext* host =
      authority.consent && authority.consent->provider ? authority.consent : nullptr;
  if (mode == PermissionMode::bounded) {
    if (!authority.context || authorization::authorization_context_lapsed(*authority.context)) {
      co_return refuse(Kind::browser_consent_required,
                       "bounded existing-profile attachment requires a live session authorization context");
    }
    if (!authority.context->manifest) {
      co_return refuse(Kind::browser_consent_required,
                       "bounded existing-profile attachment requires an approved capability manifest");
    }
    const value arguments = object{{"pid", pid}, {"window_id", window}, {"strategy", object{{"kind", "existing_profile"}}}};
    if (auto outside =
            authorization::check_manifest_target_scope(*authority.context->manifest, "browser_prepare", arguments)) {
      co_return refuse(Kind::browser_consent_required, *outside);
    }
    basis = Basis::bounded_manifest;
  } else if (mode == PermissionMode::standard) {
    if (authority.launch_grant) {
      basis = Basis::launch_grant;
    } else if (host && authority.context) {
      basis = Basis::host_consent;
    } else {
      co_return std::unexpected(cdp::with_browser_error_detail(
          refusal(Kind::browser_consent_required,
                  "existing-profile attachment in standard mode requires --grant existing-profile or an embedding "
                  "authorization host; bounded mode requires a matching manifest. The running driver was started "
                  "without the grant, and a grant cannot be added to it: the person who owns this computer can stop "
                  "it (quv-driver stop) and start it again with the grant, for example by adding --grant "
                  "existing-profile to the quv-driver mcp command in the MCP client configuration"),
          object{{"authorization_host", host ? optional_text_value(host->provider->label()) : value(nullptr)},
                 {"authorization_required", true},
                 {"launch_grant", "existing-profile"},
                 {"permission_mode", mode_name},
                 {"reason", "launch_grant_required"}}));
    }
  }
  if (request.profile_given || request.allow_launch) {
    co_return refuse(Kind::browser_consent_required,
                     "strategy=existing_profile cannot be combined with profile or allow_launch");
  }
  BrowserPlatform& platform = *engine.platform;
  auto identity = co_await platform.identify_browser_process(pid);
  if (!identity) co_return std::unexpected(identity.error());
  if (!identity->supported || identity->engine != EngineFamily::chromium) {
    co_return std::unexpected(unsupported_engine_refusal(identity->engine, identity->product, "attach_existing_profile"));
  }
  const BrowserSetupRequest setup_request{pid, window, identity->product};

  // From here every failure passes through `fail`: the setup's side effects
  // noted, a pending setup rolled back.
  std::optional<ExistingProfileSetup> setup;
  std::unique_ptr<ExistingProfileSetupGuard> guard;
  bool displayed = false;
  auto fail = [&](BrowserError error, bool note_prompt = false) -> asio::awaitable<BrowserResult<PrepareOutcome>> {
    if (setup && setup->any()) {
      error.detail = value(object{{"cause", error.detail ? *error.detail : value(nullptr)},
                                  {"setup_side_effects", setup_flags(*setup)}});
    }
    if (note_prompt && displayed) error = cdp::with_browser_error_member(std::move(error), "displayed_consent_prompt", true);
    if (guard) {
      auto rolled = co_await platform.roll_back_browser_setup(setup_request, std::move(error));
      guard->settle();
      guard.reset();
      co_return std::unexpected(std::move(rolled));
    }
    co_return std::unexpected(std::move(error));
  };

  auto native = co_await prove_native_window_owner(platform, pid, window);
  if (!native) QUV_FAIL(native.error());
  if (!request.skip_background_check && !request.background_only) {
    if (auto limitation = platform.background_attach_limitation(pid)) {
      const auto front = platform.frontmost_pid();
      if (front != pid) {
        QUV_FAIL(cdp::with_browser_error_detail(
            refusal(Kind::background_unavailable,
                    *limitation +
                        ", so attaching now would bring the browser in front of the app the user is working in. "
                        "Nothing was changed, and browser_prepare is optional: use get_window_state on the browser "
                        "window and act through its accessibility tree (set_value, click by element token), which "
                        "needs no attachment. If the first read shows only browser chrome, read the window again. A "
                        "browser window on another Space than the user's also attaches in the background. Retry with "
                        "delivery_mode:\"foreground\" only when nobody is using this screen or the user agreed to the "
                        "browser coming forward; the driver then brings the user's app back."),
            object{{"alternative_delivery_mode", "foreground"},
                   {"background_attach_requires", "browser_window_on_another_space"},
                   {"browser_pid", pid},
                   {"frontmost_pid", front ? value(*front) : value(nullptr)},
                   {"limitation", *limitation},
                   {"visible_effects", true}}));
      }
    }
  }
  auto approved = co_await platform.browser_process_fingerprint(pid);
  if (!approved) QUV_FAIL(approved.error());
  const ProcessFingerprint fingerprint = *approved;

  auto found = co_await platform.find_existing_profile_endpoint(pid);
  if (!found) QUV_FAIL(found.error());
  std::optional<EndpointProof> endpoint = *found;
  if (!endpoint) {
    auto made = co_await platform.find_browser_listener(setup_request);
    if (!made) QUV_FAIL(made.error());
    setup = *made;
    guard = std::make_unique<ExistingProfileSetupGuard>(setup_request, engine.platform,
                                                        co_await asio::this_coro::executor);
    auto again = co_await prove_native_window_owner(platform, pid, window);
    if (!again) QUV_FAIL(again.error());
    auto now = co_await platform.browser_process_fingerprint(pid);
    if (!now) QUV_FAIL(now.error());
    if (!(*now == fingerprint)) {
      QUV_FAIL(refusal(Kind::browser_binding_stale,
                                      "the approved browser process changed while remote debugging was being enabled"));
    }
    endpoint = setup->endpoint;
    if (!endpoint) {
      auto last = co_await platform.find_existing_profile_endpoint(pid);
      if (!last) QUV_FAIL(last.error());
      endpoint = *last;
    }
    if (!endpoint) {
      QUV_FAIL(
          refusal(Kind::browser_requires_setup,
                  "the approved browser still has no uniquely proven DevTools endpoint after bounded setup"));
    }
  }
  if (endpoint->owner_pid != pid) {
    QUV_FAIL(refusal(Kind::browser_endpoint_owner_mismatch,
                                    "the existing-profile endpoint is not owned by the approved browser process"));
  }

  std::optional<authorization::GrantEvidence> decision;
  if (basis == Basis::host_consent) {
    const value resource = object{{"pid", pid},
                                  {"window_id", window},
                                  {"process_fingerprint", authorization::serialize_process_fingerprint(fingerprint)},
                                  {"browser_product", browser_product_value(identity->product)},
                                  {"endpoint_owner_pid", endpoint->owner_pid}};
    const auto consent_request = browser_consent_request(
        *host, *authority.context, request.public_session, request.transport_session, resource,
        "Attach Quv Driver to " + std::string(browser_product_display(identity->product)) + " window " +
            std::to_string(window) + " using its logged-in profile");
    auto answered = co_await authorization::await_confirmation(*host, consent_request);
    if (!answered) {
      QUV_FAIL(cdp::with_browser_error_detail(
          refusal(Kind::browser_consent_required, "existing-profile authorization was not granted: " +
                                                      authorization::authorization_failure_message(answered.error())),
          object{{"approval_request_id", consent_request.nonce},
                 {"permission_mode", mode_name},
                 {"provider", optional_text_value(host->provider->label())},
                 {"trusted_consent_required", true}}));
    }
    decision = std::move(*answered);
  }

  const auto upid = static_cast<std::uint64_t>(pid);
  auto existing = co_await check_browser_grant(engine, request.session, request.transport_session, upid, mode);
  if (!existing) {
    if (decision) authorization::revoke_grant_evidence(*decision);
    QUV_FAIL(existing.error());
  }
  const bool enabled_here = setup && setup->enabled_remote_debugging;
  GrantApproval approval{window,
                         fingerprint,
                         "chromium",
                         identity->product,
                         endpoint->url,
                         enabled_here || (*existing && (*existing)->remote_debugging_enabled),
                         decision};
  const BrowserGrant grant =
      record_browser_grant(engine, request.session, request.transport_session, upid, std::move(approval), mode);
  const std::uint64_t earlier_generation = *existing ? (*existing)->connection_generation : 0;
  if (*existing) {
    auto released = cdp::cdp_grant_socket_entry(engine.registry, (*existing)->endpoint_url, earlier_generation, false);
    co_await std::move(released);
    if ((*existing)->consent_decision) authorization::revoke_grant_evidence(*(*existing)->consent_decision);
  }
  auto release_grant = [&]() -> asio::awaitable<void> {
    co_await revoke_browser_grant(engine, request.session, request.transport_session, upid);
  };

  const std::chrono::nanoseconds deadline = request.background_only ? std::chrono::nanoseconds::zero()
                                                                    : std::chrono::nanoseconds(kConsentDeadline);
  auto first = co_await claim_round(engine, endpoint->url, grant.connection_generation, pid, window, 1, deadline);
  if (!first) {
    auto annotated = co_await annotate_abandoned_prompt(platform, first.error(), pid, window);
    co_await release_grant();
    QUV_FAIL(std::move(annotated));
  }
  displayed = first->displayed;
  ClaimOutcome outcome = std::move(first->outcome);
  bool fresh = false;
  if (!outcome && first->displayed) {
    fresh = true;
    auto second = co_await claim_round(engine, endpoint->url, grant.connection_generation, pid, window, 2, deadline);
    if (!second) {
      auto annotated = co_await annotate_abandoned_prompt(platform, second.error(), pid, window);
      co_await release_grant();
      QUV_FAIL(std::move(annotated), true);
    }
    displayed = displayed || second->displayed;
    outcome = std::move(second->outcome);
  }
  if (!outcome) {
    co_await release_grant();
    QUV_FAIL(
        cdp::with_browser_error_detail(
            refusal(Kind::browser_reconnect_exhausted, "the approved browser socket could not be claimed"),
            object{{"fresh_claim_failed", fresh}, {"retried_after_consent", fresh}}),
        true);
  }

  SideEffects effects;
  effects.displayed_consent_prompt = displayed;
  // The attachment never hands the front back to another app.
  effects.restored_frontmost_app = false;
  if (setup) {
    auto committed = co_await platform.commit_browser_setup(setup_request, displayed);
    guard->settle();
    guard.reset();
    if (!committed) {
      co_await release_grant();
      QUV_FAIL(committed.error(), true);
    }
    effects.opened_setup_page = setup->opened_setup_page;
    effects.closed_setup_page = *committed;
    effects.enabled_remote_debugging = setup->enabled_remote_debugging;
    effects.changed_preferences = setup->enabled_remote_debugging;
    effects.used_bounded_pixel_fallback = setup->used_bounded_pixel_fallback;
    effects.focused_setup_address_field = setup->focused_setup_address_field;
    effects.foregrounded_window = setup->foregrounded_window;
    effects.injected_global_input = setup->injected_global_input;
  }
  engine.bindings.remove_generation_bindings(pid, earlier_generation);
  PrepareOutcome result;
  result.lifecycle = Lifecycle::attached_existing_profile;
  result.capabilities_invalidated = true;
  result.browser_pid = pid;
  result.endpoint = EndpointRecord{endpoint->url, cdp::endpoint_port(endpoint->url).value_or(0), endpoint->owner_pid,
                                   std::string(endpoint_transport_value(endpoint->transport))};
  result.message =
      "Attached to the approved existing Chromium profile. Bind the native window again before using browser "
      "capabilities.";
  result.engine_family = "chromium";
  result.next_action = "get_browser_state";
  result.side_effects = effects;
  co_return result;
}

}  // namespace quv::browser
