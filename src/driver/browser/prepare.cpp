/*
 * Finds or launches a driver-owned Chromium with its own profile and proves that its DevTools
 * endpoint belongs to that launch. prepare_isolated_profile first tries an existing endpoint, then
 * runs the refusals, resolves a profile directory, starts the browser, and polls first for the
 * port file and then for the listener's owner. Failures of the launch itself feed a back-off kept
 * in the engine under backoff_mutex, which holds up later launches until a delay has passed; a
 * success clears it. A launched browser ends up in engine.owned together with its profile,
 * sessions and process handle.
 */
#include "driver/browser/prepare.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include <fstream>
#include <limits>
#include <sstream>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "driver/browser/cdp/endpoint.hpp"
#include "driver/browser/profile.hpp"
#include "driver/browser/targets.hpp"

namespace quv::browser {

using boost::json::object;
namespace stdfs = std::filesystem;
using Instant = velmoran::time::Clock::Instant;

namespace {

BrowserError route(std::string message) {
  return cdp::browser_error(BrowserErrorKind::browser_route_unavailable, std::move(message));
}

// Gives an empty string when there is no detail, no reason, or a reason that is not a string, so
// callers can compare the result directly.
std::string detail_reason(const BrowserError& error) {
  if (!error.detail || !error.detail->is_object()) return {};
  const auto* reason = error.detail->get_object().if_contains("reason");
  return reason && reason->is_string() ? std::string(reason->get_string()) : std::string();
}

// Whether something accepts a loopback connection on the port.
bool port_accepts(std::uint16_t port) {
  // SOCK_CLOEXEC keeps this probe socket from being inherited by a program started at the same
  // moment. The connect below blocks, so the launch loop calls this function through run_blocking.
  velmoran::proc::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::optional<std::string> read_text_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  // A file that is missing and one that is not valid UTF-8 give the same empty result, which the
  // launch loop takes as "not ready yet" and polls again.
  if (!velmoran::text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// What a launch that got past its start undoes before its error is returned.
void launch_clean_up(BrowserEngine& engine, IsolatedBrowserProcess& process, const OwnedProfile& owned,
                     const BrowserError& error) {
  // The process is killed and waited for before the profile is touched, so it no longer writes to
  // the directory being released.
  process.kill();
  process.wait();
  // Only an ephemeral profile is released here. The release runs under the browser's token, as the
  // reading of the port file does.
  if (owned.ephemeral) (void)process.run_with_browser_token([&] { release_owned_profile(owned); });
  // A prompt that appeared during the launch is passed as forced, which starts the back-off at the
  // first failure instead of the third.
  record_launch_failure(engine, engine.clock->now(), detail_reason(error) == "security_prompt_appeared", error.message);
}

}  // namespace

// Reads the port from the first line and the browser's WebSocket path from the second, ignoring
// whatever follows. "9222" alone yields one line and "9222\n" an empty second one; both give
// nothing, so a half-written file is simply read again on the next poll.
std::optional<PortFile> parse_port_file(std::string_view text) {
  std::vector<std::string_view> lines;
  while (lines.size() < 2) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 2) return std::nullopt;
  const std::string_view port = lines[0];
  // Digits only, so signs and spaces are refused. Five digits can still be too large, as in 99999;
  // the limit of 65535 passed to parse_unsigned is there for that, ahead of the narrowing cast.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto number = cdp::parse_unsigned(port, 65535);
  if (!number || lines[1].size() < 18 || !lines[1].starts_with("/devtools/browser/")) return std::nullopt;
  return PortFile{static_cast<std::uint16_t>(*number), std::string(lines[1])};
}

// Lets a launch through when no delay is set or the delay is over. It does not lower the failure
// count, so a launch that fails after the wait continues the series with a longer delay, up to the
// cap.
BrowserResult<void> check_launch_backoff(BrowserEngine& engine, Instant now) {
  std::lock_guard lock(engine.backoff_mutex);
  const LaunchBackoff& b = engine.backoff;
  if (!b.retry_after || now >= *b.retry_after) return {};
  // The cast drops fractions, so 400 ms left would read as 0; it is raised to 1 so that the
  // message does not announce a wait of 0s.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*b.retry_after - now).count();
  if (left < 1) left = 1;
  const std::string last = b.last_failure.value_or("unknown");
  return std::unexpected(cdp::with_browser_error_detail(
      route("Quv Driver stopped launching isolated browsers after " + std::to_string(b.consecutive_failures) +
            " failed launches in a row (last failure: " + last +
            "). Fix the cause before retrying; the next launch is allowed in " + std::to_string(left) + "s."),
      object{{"reason", "isolated_launch_backoff"},
             {"consecutive_failures", b.consecutive_failures},
             {"retry_after_seconds", left},
             {"last_failure", last}}));
}

// Counts one failure and, from the third in a row, sets the time before which check_launch_backoff
// refuses. It takes backoff_mutex itself, so a caller must not hold it.
void record_launch_failure(BrowserEngine& engine, Instant now, bool forced, std::string message) {
  std::lock_guard lock(engine.backoff_mutex);
  LaunchBackoff& b = engine.backoff;
  // Stops at the largest value instead of wrapping to 0, which would end the back-off.
  if (b.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++b.consecutive_failures;
  // A forced first failure goes from 1 to 3 and so gets the 30 s delay at once. A count already at
  // 3 or more is left alone.
  if (forced && b.consecutive_failures < 3) b.consecutive_failures = 3;
  b.last_failure = std::move(message);
  if (b.consecutive_failures >= 3) {
    const std::uint32_t shift = b.consecutive_failures - 3;
    // The multiplier doubles with each failure: the third gives 30 s, the fourth 60 s, the seventh
    // 480 s. The eighth would give 960 s and gets the 600 s cap. The test on shift keeps a long
    // series from shifting by more bits than the type has.
    const std::uint64_t m = shift >= 32 ? std::numeric_limits<std::uint32_t>::max() : (std::uint64_t{1} << shift);
    // 20 times 30 s is exactly the cap, so comparing the multiplier first avoids multiplying a
    // huge one.
    const auto delay = m <= 20 ? std::chrono::seconds(30 * m) : std::chrono::seconds(600);
    b.retry_after = now + delay;
  }
}

// The two cases carry different reasons. "security_prompt_open" is returned before anything is
// launched and is not counted as a failure; "security_prompt_appeared" is the string
// launch_clean_up looks for to force the back-off, so both places must change together.
BrowserError security_prompt_refusal(bool already_open) {
  if (already_open) {
    return cdp::with_browser_error_detail(
        route("A Keychain or password prompt is open, so Quv Driver did not launch a browser: another launch could add "
              "another prompt. Quv Driver never answers these prompts. Ask the user to deal with it (Deny is safe for "
              "a browser's Safe Storage prompt), then retry."),
        object{{"reason", "security_prompt_open"}});
  }
  return cdp::with_browser_error_detail(
      route("A Keychain or password prompt appeared while Quv Driver was launching an isolated browser, so it stopped "
            "that browser and will not retry for now. Quv Driver launches isolated browsers with a mock keychain on "
            "macOS, so this browser build ignored that switch or another process raised the prompt. Quv Driver never "
            "answers these prompts. Ask the user to deal with it (Deny is safe for a browser's Safe Storage prompt)."),
      object{{"reason", "security_prompt_appeared"}});
}

// The request is taken by value because the coroutine keeps using it after suspending; the engine
// is a reference and must outlive the call. Checks that leave nothing behind come first, so that a
// refusal there has nothing to undo.
boost::asio::awaitable<BrowserResult<PrepareOutcome>> prepare_isolated_profile(BrowserEngine& engine,
                                                                               PrepareRequest request) {
  using Out = BrowserResult<PrepareOutcome>;
  BrowserPlatform& platform = *engine.platform;
  if (request.pid) {
    auto detected = co_await platform.detect_owned_endpoint(request);
    if (detected) co_return *detected;
    // Only browser_requires_setup means "go on and launch". Any other error from the detection is
    // final.
    if (detected.error().kind != BrowserErrorKind::browser_requires_setup) co_return std::unexpected(detected.error());
  }
  if (!request.allow_launch) {
    co_return std::unexpected(cdp::browser_error(
        BrowserErrorKind::browser_requires_setup,
        "no owned endpoint is available; pass allow_launch=true with an isolated profile and verified approval"));
  }
  if (!request.profile) {
    co_return std::unexpected(cdp::browser_error(BrowserErrorKind::browser_consent_required,
                                                 "acting setup requires profile.mode=isolated_new or isolated_named"));
  }
  if (auto valid = validate_profile_request(*request.profile); !valid) co_return std::unexpected(valid.error());

  std::string executable;
  if (request.pid) {
    auto identity = co_await platform.identify_browser_process(*request.pid);
    if (!identity) co_return std::unexpected(identity.error());
    if (!identity->supported || identity->engine != EngineFamily::chromium) {
      co_return std::unexpected(
          unsupported_engine_refusal(identity->engine, identity->product, "prepare_isolated_profile"));
    }
    auto fingerprint = co_await platform.browser_process_fingerprint(*request.pid);
    if (!fingerprint) co_return std::unexpected(fingerprint.error());
    if (!fingerprint->executable) {
      co_return std::unexpected(route("could not prove the requested browser executable for isolated launch"));
    }
    // The isolated browser runs the same executable as the process the caller named; without a
    // pid, the platform attests a binary instead.
    executable = *fingerprint->executable;
  } else {
    auto attested =
        co_await velmoran::async::run_blocking(engine.blocking, [&] { return platform.attest_browser_binary(); });
    if (!attested) co_return std::unexpected(attested.error());
    executable = *attested;
  }
  // Back-off and open prompts are checked before the profile is resolved, so these refusals need
  // no release.
  if (auto allowed = check_launch_backoff(engine, engine.clock->now()); !allowed)
    co_return std::unexpected(allowed.error());
  if (platform.security_prompt_present()) co_return std::unexpected(security_prompt_refusal(true));
  const auto policy = platform.browser_managed_policy(executable);
  if (policy) {
    velmoran::log::info("quv_driver_core::browser::prepare",
                        "managed policy forces browser extensions; the isolated launch keeps extensions on",
                        {{"source", *policy}});
  }
  const PrepareProfile profile = *request.profile;
  // From here until the browser has started, each early return must release the profile first.
  // These refusals do not count as launch failures.
  auto owned =
      co_await velmoran::async::run_blocking(engine.blocking, [&] { return resolve_owned_profile_dir(profile); });
  if (!owned) co_return std::unexpected(owned.error());
  auto root = browser_profile_root();
  if (!root) {
    release_owned_profile(*owned);
    co_return std::unexpected(root.error());
  }
  const auto& directory = owned->directory;
  auto refusing = co_await velmoran::async::run_blocking(engine.blocking,
                                                         [&] { return refuse_unapproved_downloads(directory); });
  if (!refusing) {
    release_owned_profile(*owned);
    co_return std::unexpected(refusing.error());
  }
  auto command = isolated_browser_args(executable, *root, *owned, policy.has_value());
  if (!command) {
    release_owned_profile(*owned);
    co_return std::unexpected(command.error());
  }
  // When the start itself fails there is no process to kill, so this branch releases the profile
  // and records the failure on its own instead of going through launch_clean_up.
  auto launched = platform.launch_standard_user_browser(*command, owned->directory);
  if (!launched) {
    release_owned_profile(*owned);
    record_launch_failure(engine, engine.clock->now(), false, launched.error().message);
    co_return std::unexpected(launched.error());
  }
  // Shared ownership lets the entry in engine.owned keep the process handle after this coroutine
  // has ended.
  std::shared_ptr<IsolatedBrowserProcess> process = std::move(*launched);
  // Once the process runs, errors must be returned through this helper, or the browser would keep
  // running and the failure would go uncounted. The clean-up reads the error before it is moved
  // into the result.
  auto fail = [&](BrowserError error) -> Out {
    launch_clean_up(engine, *process, *owned, error);
    return std::unexpected(std::move(error));
  };

  // The port file, once the browser listens.
  const auto port_file = owned->directory / "DevToolsActivePort";
  const Instant port_deadline = engine.clock->now() + kPortFileWait;
  bool launcher_exited_cleanly = false;
  std::optional<PortFile> found;
  // Each round looks for a prompt, then an early exit, then the port file, and only then at the
  // deadline, so the file is read at least once and one that turns up in the last round still
  // counts.
  for (;;) {
    if (platform.security_prompt_present()) co_return fail(security_prompt_refusal(false));
    if (!launcher_exited_cleanly) {
      auto state = process->try_wait();
      if (!state) co_return fail(route("could not inspect the isolated browser process: " + state.error().message));
      if (*state) {
        if ((*state)->success()) {
          // A clean exit may be a launcher that handed over to another process, so polling goes
          // on; the flag stops further exit checks and selects the timeout message. A failed exit
          // ends the launch at once.
          launcher_exited_cleanly = true;
        } else {
          co_return fail(route("isolated browser exited before exposing DevTools (" + exit_status_text(**state) + ")"));
        }
      }
    }
    std::optional<std::string> text;
    auto read = process->run_with_browser_token([&] { text = read_text_file(port_file); });
    // This tests whether the read could run under the browser's token at all, and a failure there
    // is final. A file that is not there yet shows up as an empty text instead.
    if (!read) {
      co_return fail(
          route("could not read the isolated browser profile with the browser's token: " + read.error().message));
    }
    if (text) {
      if (auto parsed = parse_port_file(*text)) {
        const std::uint16_t port = parsed->port;
        const bool accepts =
            co_await velmoran::async::run_blocking(engine.blocking, [port] { return port_accepts(port); });
        // A well-formed file is not enough: if it names a port nobody listens on, the loop keeps
        // polling.
        if (accepts) {
          found = std::move(parsed);
          break;
        }
      }
    }
    if (engine.clock->now() >= port_deadline) {
      co_return fail(route(launcher_exited_cleanly
                               ? "isolated browser launcher exited cleanly, but its process tree did not expose a "
                                 "loopback DevTools endpoint before timeout"
                               : "isolated browser did not expose a loopback DevTools endpoint before timeout"));
    }
    co_await velmoran::async::sleep(*engine.clock, std::chrono::milliseconds(kPollInterval));
  }
  // The launched process is entered as owner only provisionally; the listener check below replaces
  // both the owner and the provenance.
  EndpointRecord endpoint{"ws://127.0.0.1:" + std::to_string(found->port) + found->path, found->port, process->id(),
                          "driver-spawned process and private profile port file"};

  // The listener must belong to the launched process tree.
  const Instant listener_deadline = engine.clock->now() + kListenerWait;
  std::optional<SpawnedEndpoint> listener;
  for (;;) {
    auto discover = platform.discover_spawned_browser_endpoint(process->id(), endpoint.url);
    auto discovered = co_await std::move(discover);
    if (!discovered) co_return fail(discovered.error());
    // An accepted connection does not say who is listening, so both port and URL must match what
    // the platform finds for the launched process. No match yet means another poll, while an error
    // from the discovery ends the launch.
    if (*discovered && (*discovered)->port == endpoint.port && (*discovered)->url == endpoint.url) {
      listener = **discovered;
      break;
    }
    if (engine.clock->now() >= listener_deadline) {
      co_return fail(route("the isolated browser profile endpoint did not match live loopback socket ownership"));
    }
    co_await velmoran::async::sleep(*engine.clock, std::chrono::milliseconds(kPollInterval));
  }
  // The listener may belong to another process than the one started, when a launcher has handed
  // over. Later steps use this pid, not process->id().
  endpoint.owner_pid = listener->owner_pid;
  endpoint.provenance = listener->owner_pid == process->id()
                            ? "driver-owned profile port file plus live loopback socket owner"
                            : "driver-owned profile port file plus live loopback socket owner promoted from a "
                              "short-lived launcher process";
  // A last look, because a prompt may have opened while the listener was being checked. After this
  // point the launch counts as a success.
  if (platform.security_prompt_present()) co_return fail(security_prompt_refusal(false));

  {
    // The block ends the lock before the next co_await; a std::mutex must be unlocked by the
    // thread that locked it, and a coroutine may resume on another one.
    std::lock_guard lock(engine.backoff_mutex);
    engine.backoff = {};
  }
  std::vector<std::string> sessions{request.session_key};
  // The transport session is added only when it differs from the session key, so the same session
  // is not recorded twice.
  if (request.transport_session && *request.transport_session != request.session_key) {
    sessions.push_back(*request.transport_session);
  }
  std::optional<ProcessFingerprint> fingerprint;
  // Failing to read the fingerprint does not undo the launch: the outcome is still returned,
  // record_launched is not called, and the owned entry holds an empty fingerprint.
  if (auto read = co_await platform.browser_process_fingerprint(endpoint.owner_pid)) {
    fingerprint = *read;
    if (request.record_launched) {
      for (const auto& session : sessions) request.record_launched(session, *fingerprint);
    }
  }
  PrepareOutcome outcome;
  outcome.lifecycle = Lifecycle::launched_isolated_browser;
  outcome.browser_pid = endpoint.owner_pid;
  outcome.endpoint = endpoint;
  outcome.message =
      "Launched a separate driver-owned isolated Chromium process; no existing browser process was modified or "
      "terminated.";
  outcome.side_effects.launched_browser = true;
  outcome.side_effects.created_profile = owned->created;
  outcome.side_effects.reused_driver_profile = !owned->created;
  outcome.side_effects.restored_frontmost_app = false;
  {
    std::lock_guard lock(engine.owned_mutex);
    // sessions is moved here, after its last use above. The entry stores the listener's pid beside
    // the process handle, since the two can differ.
    engine.owned.push_back({fingerprint, *owned, std::move(sessions), process, endpoint.owner_pid});
  }
  co_return outcome;
}

}  // namespace quv::browser
