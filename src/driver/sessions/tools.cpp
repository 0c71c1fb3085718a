/*
 * Turns four session tool calls into operations on one shared Registry, and the outcomes into
 * results with a text and a structured part. Start, end and get first resolve a session key from
 * the call's scope and pair it with an owner, the connection's session or else the key itself; the
 * registry then decides what that owner may see or change. Listing needs no key but insists on a
 * connection session. Refusals come back as tool results that callers can read. Order matters most
 * in start, where permission, leftover cleanup, start and capture scope follow one another, and in
 * end, where the cleanup status is read after the end is requested.
 */
#include "driver/sessions/tools.hpp"

#include <algorithm>
#include <limits>

#include "base/json_record.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/contract/descriptors.hpp"
#include "driver/contract/conventions.hpp"
#include "driver/contract/session_inputs.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"

namespace quv::sessions {

using boost::json::object;
using boost::json::value;
using engine::ToolResult;

namespace {

// The connection's session the call came on (non-empty), else the key.
std::string transport_or(const engine::CallScope& scope, std::string_view key) {
  auto transport = scope.transport_session();
  // Without a connection session the key doubles as the owner, so later calls that also lack one
  // and name the same key arrive with the same owner string.
  return std::string(transport && !transport->empty() ? *transport : key);
}

ToolResult error_with(std::string message, value structured) {
  ToolResult r = engine::tool_error_result(std::move(message));
  r.structured = std::move(structured);
  return r;
}

// Takes `extra` by value so that `code` can be set beside the caller's fields; a `code` already
// among them would be overwritten.
ToolResult coded_error(std::string message, std::string_view code, object extra = {}) {
  extra["code"] = code;
  return error_with(std::move(message), std::move(extra));
}

ToolResult refusal_of(contract::ArgumentRefusal refusal) {
  ToolResult r = engine::tool_error_result(std::move(refusal.message));
  // Without details the structured part stays as tool_error_result left it, so only the message is
  // certain to reach the caller.
  if (refusal.details) r.structured = std::move(*refusal.details);
  return r;
}

ToolResult text_with(std::string text, value structured) {
  ToolResult r = engine::text_tool_result(std::move(text));
  r.structured = std::move(structured);
  return r;
}

// The label the pipeline gave the caller's session, when it is not empty.
std::optional<std::string_view> caller_label(const engine::CallScope& scope) {
  auto label = scope.public_label();
  return label && !label->empty() ? label : std::nullopt;
}

// The caller's own label when it gave one; else the public form of the key
// when the caller named a session; else "implicit".
std::string session_display_label(const engine::CallScope& scope, std::string_view key) {
  if (auto label = caller_label(scope)) return std::string(*label);
  // Both "" and "default" count as not naming a session, the same rule session_key_from_arguments
  // uses, so a key that came from the scope's own session id is shown as "implicit".
  if (auto named = scope.named_session(); named && !named->empty() && *named != "default") {
    return std::string(public_session_label(key));
  }
  return "implicit";
}

std::string_view scope_name(contract::CaptureScope scope) {
  switch (scope) {
    case contract::CaptureScope::window: return "window";
    case contract::CaptureScope::desktop: return "desktop";
    // Leaves the switch for the shared return below, so a value outside the enumerators also
    // yields "auto" and the function cannot run off its end.
    case contract::CaptureScope::auto_: break;
  }
  return "auto";
}

// The authorization's idle lifetime, when it sets a positive one.
std::optional<Duration> idle_ttl_override(const engine::CallScope& scope) {
  const auto secs = scope.authorization.session_idle_ttl_secs;
  // Zero seconds means no override rather than instant expiry.
  if (!secs || *secs == 0) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates before multiplying, since an unsigned product would wrap to a small lifetime. 90
  // seconds gives 90000 ms.
  const std::uint64_t ms = *secs > kMax / 1000 ? kMax : *secs * 1000;
  // The second bound keeps the conversion to Duration in range: it leaves room for a factor of
  // 1000000, the step from milliseconds to nanoseconds. It also makes the cast to a signed 64-bit
  // value below lossless.
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max() / 1000000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs)));
}

// The returned reference points at the contract's own descriptor, which is what lets tool objects
// of one name share it. A missing name goes to contract_stop, which must not return, because the
// pointer is dereferenced right after.
const engine::ToolDescriptor& contract_descriptor(std::string_view name) {
  const auto* descriptor = contract::contract_tool_descriptor(name);
  if (!descriptor) contract::contract_stop("canonical contract missing " + std::string(name));
  return *descriptor;
}

// Common base that binds a tool to its registry and descriptor and adapts the synchronous `run` to
// the coroutine interface. Both are held by reference, so the registry must outlive each tool made
// over it.
class SessionTool : public engine::DriverTool {
 public:
  SessionTool(Registry& registry, std::string_view name)
      : registry_(registry), descriptor_(contract_descriptor(name)) {}
  [[nodiscard]] const engine::ToolDescriptor& descriptor() const override { return descriptor_; }
  // The arguments are taken by value and so live in the coroutine frame, while `scope` is a
  // reference the caller must keep alive until the awaitable has finished. Nothing is awaited
  // inside, so once started the call runs to its end without suspending.
  boost::asio::awaitable<ToolResult> invoke(const engine::CallScope& scope, value arguments) const override {
    co_return run(scope, arguments);
  }

 protected:
  [[nodiscard]] virtual ToolResult run(const engine::CallScope& scope, const value& arguments) const = 0;
  Registry& registry_;

 private:
  const engine::ToolDescriptor& descriptor_;
};

class StartSessionTool final : public SessionTool {
 public:
  explicit StartSessionTool(Registry& registry) : SessionTool(registry, "start_session") {}

 private:
  [[nodiscard]] ToolResult run(const engine::CallScope& scope, const value& arguments) const override {
    auto key = session_key_from_arguments(scope);
    if (!key) {
      return engine::tool_error_result(
          "start_session requires an authenticated transport lease or a non-empty `session` label.");
    }
    // Runs ahead of the typed read, so arguments that would fail both are answered with this
    // check's refusal.
    if (auto refused = contract::check_start_session_arguments(arguments)) return refusal_of(std::move(*refused));
    auto input = contract::read_tool_arguments<contract::StartSessionInput>("start_session", arguments);
    if (!input) return refusal_of(std::move(input.error()));

    StartRequest request;
    request.key = *key;
    request.owner = transport_or(scope, *key);
    if (auto label = caller_label(scope)) request.label = std::string(*label);
    request.idle_ttl = idle_ttl_override(scope);
    const auto requested = input->capture_scope;

    // Compares scopes before anything is changed, so a conflicting request leaves cleanup and
    // session state untouched. A session holding `window` that is asked for `desktop` gets
    // session_policy_conflict with both names; a request without a scope skips the test.
    if (auto held = registry_.capture_scope_for_session(*key); requested && held && held->scope != *requested) {
      return coded_error("session already uses a different deprecated capture policy", "session_policy_conflict",
                         {{"capture_scope", scope_name(held->scope)},
                          {"requested_capture_scope", scope_name(*requested)}});
    }
    // One reply serves a refused revival, incomplete cleanup and a failed start, so the caller
    // cannot tell these apart from the result.
    const auto unavailable = [] {
      return coded_error("session is not available to this transport", "session_unavailable");
    };
    // A key already in the table must pass the ownership check first, so that a refused caller
    // does not set off cleanup, and its cleanup must then be complete before the session starts
    // again. Other keys go straight to the start.
    if (registry_.session_table_contains(*key)) {
      if (!registry_.start_revive_allowed(*key, request.owner)) return unavailable();
      if (!registry_.run_session_cleanup(*key).complete) return unavailable();
    }
    auto started = registry_.start_session(request);
    if (!started) return unavailable();
    // The start yields two separate answers: an empty result means refused, while the flag inside
    // tells a revived session from one that was not.
    const bool revived = *started;

    // Filled from the claim when a scope was requested, else from the scope the session already
    // holds; if it holds none, it stays as constructed here.
    contract::SessionCaptureScope capture;
    if (requested) {
      auto claimed = registry_.claim_session_capture_scope(*key, *requested);
      if (!claimed) {
        return coded_error("session '" + *key + "' could not be revived", "session_ended", {{"session", *key}});
      }
      capture = *claimed;
      // The claim returns the scope actually in force, which need not be the requested one.
      // Testing it again catches a scope that was set after the first comparison above.
      if (capture.scope != *requested) {
        return coded_error("session '" + *key + "' already uses capture_scope='" +
                               std::string(scope_name(capture.scope)) +
                               "'; capture scope is immutable until the session ends",
                           "session_policy_conflict",
                           {{"session", *key},
                            {"capture_scope", scope_name(capture.scope)},
                            {"requested_capture_scope", scope_name(*requested)}});
      }
    } else if (auto held = registry_.capture_scope_for_session(*key)) {
      capture = *held;
    }
    // Announced only after the scope claim has succeeded, so a start that ends in one of the
    // errors above sends no revival notice.
    if (revived) registry_.notify_session_revived(*key, request.owner);

    contract::StartSessionOutput output;
    output.state = contract::build_capture_scope_state(session_display_label(scope, *key), capture.scope,
                                                       capture.desktop_capture_authorized);
    output.revived = revived;
    output.cursor_motion = input->cursor_motion;
    const auto* o = arguments.if_object();
    // Tests the raw arguments for the key itself, so the wording depends on whether the caller
    // sent capture_scope and not on the value read from it.
    const bool compat = o && o->contains("capture_scope");
    std::string text = "✅ Session '" + request.label.value_or("implicit") + "' is active" +
                       (compat ? " with deprecated capture_scope compatibility" : "") + ".";
    return text_with(std::move(text), contract::write_start_session_output(output));
  }
};

// Structured part shared by the pending and partial replies of end_session; cleanup_complete is
// fixed to false because neither reply is used for finished cleanup. A failed hook is listed by
// name with a constant error text. Unlike session_display_label, the label falls back to the key's
// public form and not to "implicit".
value cleanup_report(std::string_view code, const engine::CallScope& scope, std::string_view key, bool in_progress,
                     const std::vector<CleanupFailure>& failures) {
  boost::json::array hooks;
  for (const auto& failure : failures) hooks.push_back(object{{"hook", failure.hook}, {"error", "cleanup failed"}});
  return object{{"code", code},
                {"session", std::string(caller_label(scope).value_or(public_session_label(key)))},
                {"cleanup_complete", false},
                {"cleanup_in_progress", in_progress},
                {"failed_hooks", std::move(hooks)}};
}

class EndSessionTool final : public SessionTool {
 public:
  explicit EndSessionTool(Registry& registry) : SessionTool(registry, "end_session") {}

 private:
  [[nodiscard]] ToolResult run(const engine::CallScope& scope, const value& arguments) const override {
    auto key = session_key_from_arguments(scope);
    if (!key) {
      return engine::tool_error_result(
          "end_session requires an attached implicit session or a non-empty `session` label.");
    }
    auto input = contract::read_tool_arguments<contract::EndSessionInput>("end_session", arguments);
    if (!input) return refusal_of(std::move(input.error()));
    const std::string owner = transport_or(scope, *key);
    // Shared by three outcomes: a session the caller does not own, one with no cleanup recorded,
    // and one whose cleanup is complete.
    const auto success = [&] {
      const std::string label = session_display_label(scope, *key);
      return text_with("✅ Session '" + label + "' ended.",
                       velmoran::json::to_value_of(contract::EndSessionOutput{label, false}));
    };
    // A session that is not this caller's is reported as ended, unchanged.
    if (!registry_.owned_by(*key, owner)) return success();
    // Must come before the table and status are read, since the replies below describe the state
    // this request leaves behind.
    registry_.request_session_end(*key, EndKind::ended, true, owner);
    const auto pending = [&](const std::vector<CleanupFailure>& failures) {
      return error_with("Session is ending after its in-flight action completes; retry end_session for final "
                        "cleanup status.",
                        cleanup_report("session_cleanup_pending", scope, *key, true, failures));
    };
    // A key that is not in the table after the request is reported as still ending, with no
    // failures to list yet.
    if (!registry_.session_table_contains(*key)) return pending({});
    const CleanupStatus status = registry_.cleanup_status(*key);
    // The order of tests decides the reply: nothing recorded or all done is success, still running
    // is pending with the failures so far, and what remains is cleanup that stopped without
    // completing.
    if (!status.recorded || status.complete) return success();
    if (status.running) return pending(status.failures);
    return error_with("Session ended, but one or more cleanup hooks failed; retry end_session.",
                      cleanup_report("session_cleanup_partial", scope, *key, false, status.failures));
  }
};

class ListSessionsTool final : public SessionTool {
 public:
  explicit ListSessionsTool(Registry& registry) : SessionTool(registry, "list_sessions") {}

 private:
  [[nodiscard]] ToolResult run(const engine::CallScope& scope, const value& arguments) const override {
    auto input = contract::read_tool_arguments<contract::ListSessionsInput>("list_sessions", arguments);
    if (!input) return refusal_of(std::move(input.error()));
    auto transport = scope.transport_session();
    // There is no fallback to a key here, because the connection's session is what selects the
    // rows.
    if (!transport || transport->empty()) {
      return coded_error("list_sessions requires an authenticated transport lease", "transport_lease_required");
    }
    auto page = contract::list_sessions_page(*input);
    if (!page) return refusal_of(std::move(page.error()));

    // A session that ended or changed hands since its key was read drops out.
    std::vector<SnapshotRow> visible;
    for (const auto& key : registry_.owned_session_keys(*transport)) {
      if (auto row = registry_.visible_session_snapshot(key, *transport, kDefaultIdleLifetime)) {
        visible.push_back(std::move(*row));
      }
    }
    // Counted after the filtering above, so offsets refer to visible rows and not to owned keys.
    const std::uint64_t total = visible.size();
    // Saturating sum, so a huge offset cannot wrap round to a small end. With offset 50, limit 50
    // and 120 rows, end is 100, rows 50 to 99 are returned and the next cursor is made from 100.
    const std::uint64_t end = page->offset > std::numeric_limits<std::uint64_t>::max() - page->limit
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : page->offset + page->limit;
    contract::ListSessionsOutput output;
    // An offset at or past the total runs no iteration and gives an empty page without a cursor.
    // Moving from `visible` is fine because an index is visited once.
    for (std::uint64_t i = page->offset; i < std::min(end, total); ++i) {
      output.sessions.push_back(session_output_from_snapshot(registry_, std::move(visible[i])));
    }
    // The cursor is made from the next offset alone, so sessions that start or end between two
    // calls can shift which rows the next page shows.
    if (end < total) output.next_cursor = contract::list_sessions_cursor(end);
    std::string text = std::to_string(output.sessions.size()) + " visible session(s).";
    return text_with(std::move(text), velmoran::json::to_value_of(output));
  }
};

class GetSessionTool final : public SessionTool {
 public:
  explicit GetSessionTool(Registry& registry) : SessionTool(registry, "get_session") {}

 private:
  [[nodiscard]] ToolResult run(const engine::CallScope& scope, const value& arguments) const override {
    auto input = contract::read_tool_arguments<contract::GetSessionInput>("get_session", arguments);
    if (!input) return refusal_of(std::move(input.error()));
    auto key = session_key_from_arguments(scope);
    constexpr std::string_view kNoImplicit = "no implicit session is attached to this transport";
    if (!key) return coded_error(std::string(kNoImplicit), "session_not_started");
    const std::string owner = transport_or(scope, *key);
    auto snapshot = registry_.visible_session_snapshot(*key, owner, kDefaultIdleLifetime);
    if (!snapshot) {
      // Without a label the key is the connection's own implicit session:
      // until a call starts it, none is attached, and saying it is hidden
      // would send the caller looking for another connection.
      const auto named = scope.named_session();
      // Picks only the wording; both cases carry the code session_not_started, so clients that
      // branch on the code treat them alike.
      const bool labelled = named && !named->empty() && *named != "default";
      return coded_error(labelled ? std::string("session is not visible to this transport") : std::string(kNoImplicit),
                         "session_not_started");
    }
    return text_with("Session is active.",
                     velmoran::json::to_value_of(session_output_from_snapshot(registry_, std::move(*snapshot))));
  }
};

}  // namespace

std::optional<std::string> session_key_from_arguments(const engine::CallScope& scope) {
  // The named session takes precedence. With "default" named and a session id of "c1" the result
  // is "c1"; if neither qualifies the caller gets nullopt and must refuse the call.
  for (auto key : {scope.named_session(), scope.session_id()}) {
    if (key && !key->empty() && *key != "default") return std::string(*key);
  }
  return std::nullopt;
}

contract::SessionOutput session_output_from_snapshot(const Registry& registry, SnapshotRow snapshot) {
  contract::SessionOutput out;
  // These two flags are asked of the registry now, not taken from the snapshot, so they can be
  // newer than the other fields.
  out.cursor_visible = registry.session_cursor_visible(snapshot.key);
  out.recording_active = registry.session_recording_active(snapshot.key);
  out.session = std::move(snapshot.public_label);
  out.implicit = snapshot.implicit;
  out.state = snapshot.ending ? contract::SessionLifecycleState::ending : contract::SessionLifecycleState::active;
  // Casts by number, so the registry's enums and the contract's output enums must keep matching
  // values; reordering one side would mislabel sessions without a compile error.
  out.client_kind = static_cast<contract::SessionClientKindOutput>(snapshot.client_kind);
  out.transport = static_cast<contract::SessionTransportOutput>(snapshot.transport);
  // Drops the fraction, so 10.9 s idle shows as 10 and 49.1 s remaining as 49. A negative duration
  // of a second or more would turn into a huge unsigned number, so the snapshot has to supply
  // values from zero up.
  const auto whole_seconds = [](Duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  out.idle_seconds = whole_seconds(snapshot.idle);
  out.expires_in_seconds = whole_seconds(snapshot.remaining);
  return out;
}

std::unique_ptr<engine::DriverTool> make_start_session_tool(Registry& registry) {
  return std::make_unique<StartSessionTool>(registry);
}
std::unique_ptr<engine::DriverTool> make_end_session_tool(Registry& registry) {
  return std::make_unique<EndSessionTool>(registry);
}
std::unique_ptr<engine::DriverTool> make_list_sessions_tool(Registry& registry) {
  return std::make_unique<ListSessionsTool>(registry);
}
std::unique_ptr<engine::DriverTool> make_get_session_tool(Registry& registry) {
  return std::make_unique<GetSessionTool>(registry);
}

}  // namespace quv::sessions
