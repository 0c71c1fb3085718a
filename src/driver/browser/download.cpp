/*
 * Clicks one live page element, follows the browser's events for the download that click starts,
 * and proves the file it leaves. Argument, approval and directory checks come first, then the
 * tab's gate and the process-wide lock, both held until the call returns. From there the order
 * matters: subscribe to events, arm the guard, change the browser-wide setting, click, then match
 * events by download id. How the wait ends decides whether the setting is merely put back or a
 * running download is cancelled as well. The path proofs serve both ends, the directory before the
 * click and the entry after it.
 */
#include "driver/browser/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/object.hpp>

#include <system_error>

#include "base/proc.hpp"
#include "base/signal.hpp"
#include "base/text.hpp"
#include "driver/browser/action_steps.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/page_state.hpp"
#include "driver/engine/results.hpp"
#include "driver/input/readers.hpp"

namespace quv::browser {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using boost::json::object;
using boost::json::value;
using engine::ToolResult;
using Kind = BrowserErrorKind;

namespace {

// Component by component: repeated and trailing separators do not count,
// a "." does.
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  // Iterating "/srv/in/" yields "/", "srv", "in" and an empty last part; dropping the empty one
  // makes it equal to "/srv/in". "/srv/./in" keeps its "." and so differs.
  auto parts = [](const stdfs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
      if (!part.empty()) out.push_back(part.string());
    }
    return out;
  };
  return parts(a) == parts(b);
}

// The id is joined to the root as a path, where "../x" would climb out and "/etc/x" would replace
// the root altogether. Refusing any slash covers both; "." and ".." need their own test because
// they name directories without one.
bool plain_name(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos;
}

// The entry `id` in `root` when it is a regular file whose canonical parent
// is the root; its size.
enum class Entry { missing, not_regular, uncanonical, escaped };
// lstat does not follow a link, so a symlink comes out as not_regular even when it points at a
// regular file. The comparison of parents counts on `root` being canonical already, as
// check_destination_root returns it: with a root spelled through a link, its own entries would
// come out as escaped.
std::expected<std::pair<stdfs::path, std::uint64_t>, Entry> prove_entry(const stdfs::path& root, const std::string& id) {
  const stdfs::path candidate = root / id;
  struct stat info {};
  if (::lstat(candidate.c_str(), &info) != 0) return std::unexpected(Entry::missing);
  if (!S_ISREG(info.st_mode)) return std::unexpected(Entry::not_regular);
  std::error_code ec;
  auto canonical = stdfs::canonical(candidate, ec);
  if (ec) return std::unexpected(Entry::uncanonical);
  if (!canonical.has_parent_path() || !same_path(canonical.parent_path(), root)) return std::unexpected(Entry::escaped);
  return std::pair{canonical, static_cast<std::uint64_t>(info.st_size)};
}

// The reply is discarded, so a reset that fails changes neither the outcome nor the message of the
// call that asked for it.
asio::awaitable<void> restore_download_behavior(cdp::CdpSocketRef socket) {
  auto restoring = cdp::call_cdp(std::move(socket), "Browser.setDownloadBehavior",
                                 object{{"behavior", "default"}, {"eventsEnabled", false}});
  (void)co_await std::move(restoring);
}

// A download the call gives up on would go on writing into the approved
// directory, and complete there unasked: the browser stops it, its setting
// goes back, and what it left is removed.
asio::awaitable<void> abandon_download(cdp::CdpSocketRef socket, stdfs::path root, std::optional<std::string> id) {
  // The order matters: cancelled first, the browser has been told to stop writing before the files
  // are removed. Without an id no download was matched, and only the setting is put back. The
  // parameters are values because a detached run outlives the guard that started it.
  if (id) {
    auto cancelling = cdp::call_cdp(socket, "Browser.cancelDownload", object{{"guid", *id}});
    (void)co_await std::move(cancelling);
  }
  co_await restore_download_behavior(std::move(socket));
  remove_unfinished_download(root, id);
}

// The browser-wide setting is put back on every outcome once it changed;
// a call dropped meanwhile would leave every later download of the browser
// landing unasked in the approved directory, and its own running on there,
// so the guard abandons the download then on a detached task.
class DownloadRestore {
 public:
  DownloadRestore(cdp::CdpSocketRef socket, stdfs::path root, asio::any_io_executor executor)
      : socket_(std::move(socket)), root_(std::move(root)), executor_(std::move(executor)) {}
  // A copy would be a second armed guard for the same setting and would abandon the download
  // twice.
  DownloadRestore(const DownloadRestore&) = delete;
  DownloadRestore& operator=(const DownloadRestore&) = delete;
  // A destructor cannot await, so the work becomes a coroutine of its own on the stored executor.
  // It receives copies of the members, which are gone by the time it runs.
  ~DownloadRestore() {
    if (armed_) asio::co_spawn(executor_, abandon_download(socket_, root_, id_), asio::detached);
  }
  void arm() { armed_ = true; }
  // The browser's id of the download the call started.
  void began(std::string id) { id_ = std::move(id); }
  asio::awaitable<void> restore() {
    // Cleared before the first suspension, so that the guard's destruction at the end of the call
    // does not start an abandon on top of this restore.
    armed_ = false;
    auto restoring = restore_download_behavior(socket_);
    co_await std::move(restoring);
  }
  asio::awaitable<void> abandon() {
    armed_ = false;
    auto abandoning = abandon_download(socket_, root_, id_);
    co_await std::move(abandoning);
  }

 private:
  cdp::CdpSocketRef socket_;
  stdfs::path root_;
  asio::any_io_executor executor_;
  // Empty until a downloadWillBegin event has been matched; abandoning then neither cancels nor
  // removes anything.
  std::optional<std::string> id_;
  bool armed_ = false;
};

// The browser writes a download readable by everyone; what the agent
// fetched is the user's alone, as the driver's other files are.
bool keep_private(const stdfs::path& file) {
  // The type check and the mode change go through one open descriptor, so both concern the same
  // file even if the name is given to another one in between. O_NOFOLLOW makes the open fail on a
  // symlink, and a descriptor that did not open counts as failure.
  velmoran::proc::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  return fd && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && ::fchmod(fd.get(), 0600) == 0;
}

ToolResult refuse(Kind kind, std::string message) { return browser_refusal_result(cdp::browser_error(kind, std::move(message))); }

// A download the call started that ended unfinished, with the `reason`
// that tells the next step.
ToolResult ended_unfinished(std::string_view reason, std::string message) {
  // These endings share one error kind; only `reason` lets a caller tell a cancelled download from
  // a timed-out one without reading the message.
  return browser_refusal_result(cdp::with_browser_error_detail(
      cdp::browser_error(Kind::browser_action_unavailable, std::move(message)), object{{"reason", reason}}));
}

}  // namespace

velmoran::Result<stdfs::path> check_destination_root(const std::string& root) {
  if (!root.starts_with('/')) return velmoran::fail("destination_root must be absolute");
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0) return velmoran::fail("destination_root must be an existing directory");
  if (S_ISLNK(info.st_mode)) return velmoran::fail("destination_root must name the directory directly, not a symlink");
  if (!S_ISDIR(info.st_mode)) return velmoran::fail("destination_root must be an existing directory");
  std::error_code ec;
  auto canonical = stdfs::canonical(root, ec);
  if (ec) return velmoran::fail("destination_root could not be canonicalized");
  // Catches what the type checks above let through. With a trailing slash lstat follows a link, so
  // "/srv/link/" looks like a directory there, but its canonical form is the link's target and the
  // two differ. "/srv/../srv/in" fails here as well, while "/srv/in/" passes.
  if (!same_path(canonical, root)) return velmoran::fail("destination_root must already be in canonical form");
  return canonical;
}

BrowserResult<std::uint64_t> verify_completed_download(const stdfs::path& root, const std::string& id) {
  auto unavailable = [](std::string message) {
    return std::unexpected(cdp::browser_error(Kind::browser_action_unavailable, std::move(message)));
  };
  // Must come before prove_entry, which joins the id to the root without looking at it.
  if (!plain_name(id)) return unavailable("the browser returned an invalid opaque download id");
  auto entry = prove_entry(root, id);
  if (entry) return entry->second;
  switch (entry.error()) {
    case Entry::missing: return unavailable("the completed download could not be proven inside the approved directory");
    case Entry::not_regular: return unavailable("the completed download is not a direct regular file");
    case Entry::uncanonical: return unavailable("the completed download could not be canonicalized");
    case Entry::escaped: return unavailable("the completed download escaped the approved directory");
  }
  return unavailable("the completed download could not be proven inside the approved directory");
}

void remove_unfinished_download(const stdfs::path& root, const std::optional<std::string>& id) {
  if (!id || !plain_name(*id)) return;
  // Chromium writes under "<id>.crdownload" until the download completes.
  for (const std::string& name : {*id, *id + ".crdownload"}) {
    // For the id "ab12" the names tried are "ab12" and "ab12.crdownload". Each is proven on its
    // own, and one that is missing, a link or a directory is skipped. A failed removal is dropped
    // in `ec`.
    auto entry = prove_entry(root, name);
    if (!entry) continue;
    std::error_code ec;
    stdfs::remove(entry->first, ec);
  }
}

std::string browser_download_path(const stdfs::path& root) { return root.string(); }

asio::awaitable<GateGuard> acquire_download_behavior_lock() {
  // Not the engine's gates: every runtime of the process has an engine of
  // its own, and two of them may drive one browser.
  static const auto lock = std::make_shared<KeyedGates>();
  // The key is the same for all callers, which is what makes them queue on a single gate. With a
  // browser's identity in it, downloads on different browsers would run side by side.
  const GateKey key{{}, "browser_download_behavior", false};
  auto acquiring = lock->acquire(key);
  co_return co_await std::move(acquiring);
}

namespace {

// The input's table, for its schema; the call reads the members with its own
// texts.
struct BrowserDownloadInput {
  std::string session, target_id, tab_id, ref, destination_root;
  static constexpr std::string_view json_name = "BrowserDownloadInput";
  static constexpr auto json_rules = contract::kOpenRules;
  using S = BrowserDownloadInput;
  // browser_download_call does not read its input through this table. A member added or renamed
  // here has to be changed in its list of required strings too, or schema and call drift apart.
  static constexpr auto json_fields = std::tuple{
      browser_session_property_schema(&S::session),
      contract::required("target_id", &S::target_id).describe("Opaque exact browser target id from get_browser_state."),
      contract::required("tab_id", &S::tab_id).describe("Opaque exact tab id from get_browser_state."),
      contract::required("ref", &S::ref).describe("Live page ref whose activation initiates the download."),
      contract::required("destination_root", &S::destination_root)
          .describe("Absolute, existing, canonical directory approved to receive the download.")};
};

}  // namespace

engine::ToolDescriptor browser_download_descriptor() {
  return browser_action_descriptor<BrowserDownloadInput>(
      "browser_download",
      "Trigger one download through an exact live browser ref and save it inside an explicitly approved directory. "
      "Requires MCP-host destructive-tool approval, refuses ambiguous or stale capabilities, and never returns the "
      "source URL, filename, or destination path.");
}

asio::awaitable<ToolResult> browser_download_call(BrowserEngine& engine, const engine::CallScope* scope,
                                                  value arguments) {
  auto session_arg = input::get_string_arg(arguments, "session");
  if (!session_arg) co_return std::move(session_arg.error());
  // The binding is the named session's, under its key.
  const auto named = scope ? scope->named_session() : std::nullopt;
  // A session named by the scope wins over the argument, yet the argument has been read by then,
  // so a call whose "session" cannot be read fails even if the scope names one.
  const std::string session = named ? std::string(*named) : std::move(*session_arg);
  if (velmoran::text::trim(session).empty() || session == "default") {
    co_return engine::tool_error_result("browser_download requires an explicit non-default session");
  }
  // The values come back in the order of the names, and the indexes below depend on it.
  auto read = required_strings(arguments, {"target_id", "tab_id", "ref", "destination_root"});
  if (!read) co_return std::move(read.error());
  const std::string& target_id = (*read)[0];
  const std::string& tab_id = (*read)[1];
  const std::string& ref = (*read)[2];
  const std::string& destination_root = (*read)[3];
  // Tested before the directory is looked at, so a call without approval gets the same refusal
  // whether or not the path exists.
  if (!scope || !scope->options.download_approved) {
    co_return refuse(Kind::browser_consent_required,
                     "browser_download requires approval through the MCP host's destructive-tool confirmation flow");
  }
  auto root = check_destination_root(destination_root);
  if (!root) co_return engine::tool_error_result(root.error().full());

  // The tab's gate is taken before the process-wide lock, so a call that waits for a busy tab does
  // not hold up downloads elsewhere. Both guards are locals of the coroutine and therefore still
  // held while the setting is put back.
  auto gating = acquire_keyed_gate(engine, session, target_id, tab_id);
  auto gate = co_await std::move(gating);
  if (!gate) co_return browser_refusal_result(gate.error());
  auto locking = acquire_download_behavior_lock();
  auto download_lock = co_await std::move(locking);
  // Done after both waits, since the tab may have closed or changed while the call was queued. The
  // ref is resolved later still, against the tab as validated here.
  auto validating = validate_browser_binding(engine, session, target_id, tab_id, scope ? &scope->authorization : nullptr);
  auto tab = co_await std::move(validating);
  if (!tab) co_return browser_refusal_result(tab.error());
  auto resolving = resolve_action_ref(engine, session, target_id, tab_id, *tab, ref,
                                      [](const RefTarget& target) -> std::optional<BrowserError> {
                                        if (ref_declares(target, SemanticAction::click)) return std::nullopt;
                                        return cdp::browser_error(Kind::browser_action_unavailable,
                                                                  "the semantic ref does not declare an activation action");
                                      });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return browser_refusal_result(resolved.error());
  const auto& socket = tab->socket;
  auto reading_tree = cdp::call_cdp(socket, "Page.getFrameTree", object{}, tab->session_id);
  auto tree = co_await std::move(reading_tree);
  if (!tree) co_return refuse(Kind::browser_route_unavailable, "the exact tab's main frame could not be proven");
  boost::system::error_code ec;
  const value* main_frame = tree->find_pointer("/frameTree/frame/id", ec);
  if (!main_frame || !main_frame->is_string()) {
    co_return refuse(Kind::browser_route_unavailable, "Page.getFrameTree did not identify the exact tab's main frame");
  }
  // A ref inside a child frame carries that frame's id, and its download is reported for that
  // frame; a ref without a frame identity belongs to the main frame. Downloads that begin in
  // another frame are not taken for this one.
  const std::string expected_frame = resolved->target.frame_identity ? resolved->target.frame_identity->frame_id
                                                                     : std::string(main_frame->get_string());
  // Runtime.callFunctionOn needs an object id, while the ref holds only a backend node id. A node
  // that has left the page fails to resolve, hence the stale-ref refusal.
  auto finding = cdp::call_cdp(socket, "DOM.resolveNode", object{{"backendNodeId", resolved->target.backend_node_id}},
                               resolved->session_id);
  auto found = co_await std::move(finding);
  if (!found) co_return refuse(Kind::browser_ref_stale, "the download ref no longer resolves in the live page");
  const value* object_id = found->find_pointer("/object/objectId", ec);
  if (!object_id || !object_id->is_string()) co_return refuse(Kind::browser_ref_stale, "the download ref has no live page object");

  // Subscribed before the setting changes and before the click, because the download may be
  // announced while the click's reply is still awaited.
  cdp::CdpEvents events = cdp::subscribe_cdp_events(*socket);
  auto executor = co_await asio::this_coro::executor;
  DownloadRestore restore(socket, *root, executor);
  // Armed before the command goes out: if the call is dropped while waiting for the reply, the
  // browser may have applied the setting already.
  restore.arm();
  // With "allowAndName" the browser saves the file under the download's guid. That is why the guid
  // from the events is later enough to find it as an entry of the root, whatever name the site
  // suggested.
  auto configuring = cdp::call_cdp(socket, "Browser.setDownloadBehavior",
                                   object{{"behavior", "allowAndName"},
                                          {"downloadPath", browser_download_path(*root)},
                                          {"eventsEnabled", true}});
  auto configured = co_await std::move(configuring);
  if (!configured) {
    co_await restore.restore();
    co_return refuse(Kind::browser_action_unavailable, "the browser could not configure the approved download");
  }
  auto activating = cdp::call_cdp(socket, "Runtime.callFunctionOn",
                                  object{{"objectId", *object_id},
                                         {"functionDeclaration", "function() { this.click(); }"},
                                         {"userGesture", true},
                                         {"awaitPromise", false}},
                                  resolved->session_id);
  auto activated = co_await std::move(activating);
  // A script that throws still gives a successful protocol reply, with the error under
  // "exceptionDetails", so both forms of failure are tested.
  if (!activated || (activated->is_object() && activated->get_object().contains("exceptionDetails"))) {
    co_await restore.restore();
    co_return refuse(Kind::browser_ref_stale, "the exact download ref could not be activated");
  }
  enum class Outcome { completed, canceled, closed, timed_out, stopped };
  Outcome outcome = Outcome::timed_out;
  std::optional<std::string> id;
  const auto deadline = engine.clock->now() + std::chrono::seconds(30);
  // A driver that stops ends the wait, so that the download is abandoned
  // while the browser still listens, not left running when the driver is gone.
  const velmoran::async::Signal* stopping = scope ? &scope->runtime.stopping() : nullptr;
  bool stopped = false;
  for (;;) {
    const auto now = engine.clock->now();
    // Once stopped, only what is queued already is taken.
    const auto left = !stopped && deadline > now ? deadline - now : velmoran::time::Clock::Duration::zero();
    auto waiting = events.next_for(*engine.clock, left);
    std::optional<cdp::CdpEvent> event;
    // After the stop has been seen, the events are awaited alone with no time left, so a
    // completion already in the queue can still turn the outcome into success.
    if (stopping && !stopped) {
      using namespace asio::experimental::awaitable_operators;
      auto race = std::move(waiting) || stopping->wait();
      auto raced = co_await std::move(race);
      if (raced.index() == 1) {
        stopped = true;
        continue;
      }
      event = std::move(std::get<0>(raced));
    } else {
      event = co_await std::move(waiting);
    }
    // No event means that the stream ended, the driver stopped or the time ran out. They are
    // tested in that order, so a closed connection is reported as such even during a stop. An
    // empty result before the deadline only starts another round.
    if (!event) {
      if (events.ended()) {
        outcome = Outcome::closed;
      } else if (stopped) {
        outcome = Outcome::stopped;
      }
      if (events.ended() || stopped || engine.clock->now() >= deadline) break;
      continue;
    }
    const auto* params = event->params.if_object();
    if (!params) continue;
    const value* guid = params->if_contains("guid");
    // The first matching download is taken and later ones are ignored. The guard learns the id at
    // once, so that a call dropped from here on can cancel it.
    if (event->method == "Browser.downloadWillBegin" && !id) {
      const value* frame = params->if_contains("frameId");
      if (frame && frame->is_string() && frame->get_string() == expected_frame && guid && guid->is_string()) {
        id = std::string(guid->get_string());
        restore.began(*id);
      }
    } else if (event->method == "Browser.downloadProgress" && id && guid && guid->is_string() &&
               guid->get_string() == *id) {
      // Other states, such as "inProgress", match neither test and leave the loop waiting.
      const value* state = params->if_contains("state");
      if (state && state->is_string() && state->get_string() == "completed") {
        outcome = Outcome::completed;
        break;
      }
      if (state && state->is_string() && state->get_string() == "canceled") {
        outcome = Outcome::canceled;
        break;
      }
    }
  }
  switch (outcome) {
    // `id` is set here, since this outcome is reached only through a progress event that matched
    // it. The order is restore, prove, then narrow the mode; a failure in either of the last two
    // turns the finished download into a refusal.
    case Outcome::completed: {
      co_await restore.restore();
      auto bytes = verify_completed_download(*root, *id);
      if (!bytes) co_return browser_refusal_result(bytes.error());
      if (!keep_private(*root / *id)) {
        co_return refuse(Kind::browser_action_unavailable,
                         "the completed download could not be made readable by this user alone; check the approved "
                         "directory's file system");
      }
      ToolResult r = engine::text_tool_result("browser download completed");
      r.structured = value(object{{"status", "completed"}, {"download_id", *id}, {"bytes", *bytes}});
      co_return r;
    }
    // The browser has ended this download itself, so there is nothing to cancel, and restoring the
    // setting and removing leftovers is enough.
    case Outcome::canceled:
      co_await restore.restore();
      remove_unfinished_download(*root, id);
      co_return ended_unfinished("download_canceled", "the approved browser download was canceled");
    case Outcome::closed:
      co_await restore.restore();
      remove_unfinished_download(*root, id);
      co_return ended_unfinished("connection_closed",
                                 "the browser connection closed before the approved download completed");
    case Outcome::stopped:
      co_await restore.abandon();
      co_return ended_unfinished("driver_stopping",
                                 "the driver stopped before the approved browser download completed");
    case Outcome::timed_out: break;
  }
  // The download may still be running, so it is cancelled as well. When no download was ever
  // matched, this only puts the setting back.
  co_await restore.abandon();
  co_return ended_unfinished("download_timed_out", "the approved browser download did not complete within 30 seconds");
}

}  // namespace quv::browser
