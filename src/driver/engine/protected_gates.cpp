/*
 * Decides whether a protected tool call may go ahead by turning what it would touch into an exact
 * JSON scope and a consent sentence, and having admission judge both. admit_protected builds one
 * Gate and walks the steps in a fixed order, from observation through clipboard, files, input,
 * browser and process scopes to configuration; the first refusal ends the walk. The steps share
 * the ProtectedCall and write canonical paths, attested scopes and a process fingerprint back into
 * it. recheck_protected_scope later has the tool confirm a kept scope again, and
 * record_safe_arguments prepares the arguments for a record.
 */
#include "driver/engine/protected_gates.hpp"

#include "driver/contract/history_content.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/json_integers.hpp"
#include "base/text.hpp"
#include "driver/authorization/admission.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/exact_paths.hpp"
#include "driver/engine/process_fingerprint.hpp"
#include "driver/engine/pipeline.hpp"
#include "driver/engine/results.hpp"

namespace quv::engine {

using boost::json::object;
using boost::json::value;
using namespace std::chrono_literals;

namespace {

// Only a JSON true counts: a missing member, the string "true" or the number 1 all read as false,
// so a flag given in another type never widens what the scope says.
bool is_true(const value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m && m->is_bool() && m->get_bool();
}

// JSON integers arrive as either the signed or the unsigned kind, so both are tried. 1920 is kept
// in either kind; -1, 1920.0 and 9223372036854775808, one past INT64_MAX, give none.
std::optional<std::int64_t> non_negative(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= 0) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

// An observed process: only a pid that reads as one.
std::optional<std::uint32_t> observed_pid(const value& arguments) {
  const auto* v = member(arguments, "pid");
  return v ? parse_pid_value(*v) : std::nullopt;
}

// Covers the full unsigned 64-bit range, unlike non_negative. A negative or fractional window_id
// gives none, and the steps below then go on to the pid or the desktop as if no window were named.
std::optional<std::uint64_t> window_id_of(const value& arguments) {
  const auto* v = member(arguments, "window_id");
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

ToolResult host_failure(std::string message) { return refusal_result("authorization_host_failed", std::move(message)); }

// The tool's own error code wins when it has one; the fallback fills in only where the error
// carries none. The message is the tool's in both cases.
ToolResult tool_error_refusal(const ToolError& error, std::string_view fallback_code) {
  return refusal_result(error.code.value_or(std::string(fallback_code)), error.message);
}

// What one call of the gates works with.
struct Gate {
  // Held by reference, so a step that takes a const Gate can still write working arguments,
  // attested scopes and the process fingerprint back to the caller.
  ProtectedCall& call;
  authorization::ConsentStore& store;
  // True when the authorization carries a manifest. It switches off the shortcuts below:
  // unrestricted mode, a proven process and a tool's exemption then no longer skip admission.
  bool manifest;
  // True when the call already came with a process fingerprint. Without a manifest this skips
  // private observation, desktop input and process control. It is read once, when the Gate is
  // built, so a fingerprint stored during the walk doesn't change it.
  bool proven;
  std::optional<std::string> session_key;

  // The class admitted for the exact scope, or the refusal.
  boost::asio::awaitable<std::optional<ToolResult>> admit(std::string_view cls, const value& scope,
                                                          std::string summary) const {
    // The request only views the session key, so the text has to live in the Gate, which outlasts
    // the awaited admission.
    authorization::AdmissionRequest request{cls,   scope, call.authorization, session_key ? std::optional<std::string_view>(*session_key) : std::nullopt,
                                            store, std::move(summary)};
    auto admitted = co_await authorization::admit_protected_operation(std::move(request));
    // An empty result means "go on" for this and for the steps built on it; only a refusal carries
    // a value.
    if (admitted) co_return std::nullopt;
    authorization::Refusal refusal = authorization::authorization_refusal(std::move(admitted.error()));
    co_return refusal_result(refusal.code, std::move(refusal.message));
  }

  // The display's identity from the registry's screen tool.
  boost::asio::awaitable<std::expected<object, ToolResult>> display(std::string_view kind) const {
    // The screen tool is invoked directly and not through these gates, so describing the desktop
    // for a consent question doesn't itself raise another one.
    const DriverTool* screen = call.scope.runtime.registry().lookup("get_screen_size");
    if (!screen) co_return std::unexpected(host_failure("display identity is unavailable"));
    ToolResult size = co_await screen->invoke(call.scope, object{});
    if (size.error()) co_return std::unexpected(host_failure("display identity could not be read"));
    if (!size.structured) co_return std::unexpected(host_failure("display identity was not returned"));
    // A dimension that is missing or isn't a non-negative integer becomes null, so the scope has
    // the same members whatever the screen tool returned.
    auto dimension = [&](std::string_view key) -> value {
      auto n = non_negative(member(*size.structured, key));
      return n ? value(*n) : value(nullptr);
    };
    // The scale may be an integer or a fraction and is kept as reported. A missing, non-numeric or
    // non-finite one becomes null, since JSON has no number for infinity or NaN.
    const auto* scale = member(*size.structured, "scale_factor");
    object out{{"height", dimension("height")},
               {"kind", kind},
               {"scale_factor", scale && scale->is_number() && std::isfinite(scale->to_number<double>()) ? *scale
                                                                                                         : value(nullptr)},
               {"width", dimension("width")}};
    co_return out;
  }

  // With a manifest, the named process's fingerprint and application
  // identity join the scope, so the person and the manifest see which
  // process it is: for a window, the one that owns it, whatever pid the
  // call claims.
  boost::asio::awaitable<void> attach_process_identity(value& scope) const {
    auto pid = velmoran::json::signed_integer(member(scope, "pid"));
    // Without a manifest the scope stays as the step built it, and the tool lookups below are not
    // made. A scope with no pid, such as the desktop's, also passes through unchanged.
    if (!manifest || !pid) co_return;
    // The owner replaces only the local pid used for the lookups below. If the window has no known
    // owner, the claimed pid is looked up instead.
    if (auto window = window_id_of(scope)) {
      if (auto owner = co_await call.scope.runtime.services().window_owner(*window)) pid = *owner;
    }
    object& o = scope.get_object();
    auto fingerprint = co_await check_kill_app_fingerprint(call.scope.runtime.registry(), *pid);
    // Identity is added where it can be found. A missing fingerprint or application list leaves
    // those members out and doesn't refuse the call; judging the scope is left to admit.
    if (fingerprint) o["fingerprint"] = serialize_process_fingerprint(*fingerprint);
    const DriverTool* list_apps = call.scope.runtime.registry().lookup("list_apps");
    if (!list_apps) co_return;
    ToolResult listed = co_await list_apps->invoke(call.scope, object{});
    const value* apps = listed.structured ? member(*listed.structured, "apps") : nullptr;
    if (!apps || !apps->is_array()) co_return;
    for (const auto& app : apps->get_array()) {
      if (!app.is_object()) continue;
      // An entry whose pid is no signed 64-bit number names no process here.
      if (velmoran::json::signed_integer(app.get_object().if_contains("pid")) != *pid) continue;
      // Absent and null entries are skipped, so the scope never gains a null bundle_id or
      // launch_path from here.
      for (std::string_view key : {"bundle_id", "launch_path"}) {
        const auto* v = app.get_object().if_contains(key);
        if (v && !v->is_null()) o[key] = *v;
      }
      // The first entry with the pid settles the identity; a later entry for the same pid is not
      // merged in.
      break;
    }
  }
};

// The mode goes into both the scope and the sentence. bring_to_front counts as foreground whatever
// its arguments say, and a call that names no mode counts as background.
std::string delivery_mode(std::string_view tool, const value& reviewed) {
  if (tool == "bring_to_front") return "foreground";
  auto mode = string_at(reviewed, "delivery_mode");
  if (!mode) return "background";
  if (*mode == "background" || *mode == "foreground") return std::string(*mode);
  // An unknown mode is caller text, so it is quoted and escaped before it enters the consent
  // sentence: fast becomes "fast" with its quotation marks, and can't pass for one of the two
  // known modes.
  return quoted_for_consent(*mode);
}

// Names the tool at the end of the sentence: "Allow Quv to observe process 42" for
// get_window_state becomes "Allow Quv to observe process 42 using get_window_state".
std::string using_tool(std::string sentence, std::string_view tool) {
  return std::move(sentence) + " using " + std::string(tool);
}

// ---- observation ----

// The history's own scope, bound to this daemon, its policies and the session.
value history_scope(const Gate& g, const value& own_scope) {
  // own_scope must be an object with kind and operation, because as_object and at throw otherwise.
  // The policy hashes, the mode and the session are part of the scope, so a change in one of them
  // gives a different scope.
  const auto& auth = g.call.authorization;
  auto text = [](const std::optional<std::string>& s) { return s ? value(*s) : value(nullptr); };
  const auto& own = own_scope.as_object();
  return object{
      {"daemon_generation", auth.runtime_id},
      {"kind", own.at("kind")},
      {"managed_policy_sha256", text(auth.managed_policy_sha256)},
      {"operation", own.at("operation")},
      {"permission_mode", policy::permission_mode_name(auth.mode)},
      {"public_session", authorization::consent_session_text(auth, g.session_key)},
      {"user_policy_sha256", text(auth.user_policy_sha256)},
  };
}

// A history query or a private observation: the exact resource observed, or
// the refusal. Unrestricted mode asks no one, but still names something
// live: a browser target that attests no live page is refused, and the
// desktop is read off the display.
boost::asio::awaitable<std::optional<ToolResult>> observation_step(const Gate& g) {
  const auto& call = g.call;
  // History takes none of the shortcuts in the block below: a proven process or an exemption
  // matters only to private observation.
  const bool history = call.classes.has("computer_history");
  if (!history) {
    if (!call.classes.has("private_observation")) co_return std::nullopt;
    if (!g.manifest && g.proven) co_return std::nullopt;
    if (!g.manifest) {
      // The tool is asked for an exemption only when there is no manifest, so with a manifest even
      // an exempt observation is put to admission.
      const bool exempt = co_await call.object.is_exempt("private_observation", call.hook());
      if (exempt) co_return std::nullopt;
    }
  }
  const std::string_view cls = history ? "computer_history" : "private_observation";
  const auto target = string_at(call.reviewed, "target_id");
  const auto tab = string_at(call.reviewed, "tab_id");
  // Standard mode lets a private observation through without admission, but a call that names a
  // browser target must still get an attested resource for it. The attested value is only tested
  // for presence here and then dropped.
  if (call.authorization.mode == PermissionMode::standard && !g.manifest && !history) {
    if (!target) co_return std::nullopt;
    auto identity = co_await call.object.attest_resource(cls, call.hook());
    if (!identity) co_return tool_error_refusal(identity.error(), "authorization_host_failed");
    if (!*identity) co_return host_failure("browser observation did not attest a live top-level origin");
    co_return std::nullopt;
  }
  value scope;
  std::string sentence;
  if (auto consent = contract::history_consent_text(call.tool)) {
    scope = history_scope(g, consent->scope);
    sentence = consent->text;
  } else {
    // From here the scope narrows by preference: what the tool attests, then the window, then the
    // process, then a trajectory recording, and the whole desktop only when nothing narrower fits.
    auto attested = co_await call.object.attest_resource(cls, call.hook());
    if (!attested) co_return tool_error_refusal(attested.error(), "authorization_host_failed");
    const auto pid = observed_pid(call.reviewed);
    if (*attested) {
      scope = std::move(**attested);
      sentence = "Allow Quv to observe browser target " + (target ? quoted_for_consent(*target) : std::string("unknown"));
      if (tab) sentence += ", tab " + quoted_for_consent(*tab);
    } else if (target) {
      // A named target that attests nothing is refused here. Falling through would ask about a
      // window, a process or the desktop while the call is really about a browser page.
      co_return host_failure("browser observation did not attest a live top-level origin");
    } else if (auto window = window_id_of(call.reviewed)) {
      scope = object{{"kind", "window"}, {"pid", pid ? value(*pid) : value(nullptr)}, {"window_id", *window}};
      sentence = "Allow Quv to observe window " + std::to_string(*window) +
                 (pid ? " of process " + std::to_string(*pid) : std::string());
    } else if (pid) {
      scope = object{{"kind", "application"}, {"pid", *pid}};
      sentence = "Allow Quv to observe process " + std::to_string(*pid);
    } else if (call.tool == "start_recording" && !is_true(call.reviewed, "record_video")) {
      // A recording without video gets a scope of its own and not the desktop. With record_video
      // true, and no window or pid named, the call falls to the desktop branch below.
      scope = object{{"kind", "session_trajectory_recording"}, {"record_video", false}};
      sentence = "Allow Quv to record separately authorized actions in this session";
    } else {
      auto desktop = co_await g.display("display");
      if (!desktop) co_return std::move(desktop.error());
      scope = std::move(*desktop);
      sentence = "Allow Quv to observe the current desktop";
    }
    // attach_process_identity calls get_object on the scope, and an attested resource may be some
    // other kind of value, hence the test.
    if (scope.is_object()) co_await g.attach_process_identity(scope);
  }
  co_return co_await g.admit(cls, scope, using_tool(std::move(sentence), call.tool));
}

// ---- clipboard ----

boost::asio::awaitable<std::optional<ToolResult>> clipboard_step(const Gate& g) {
  const auto& call = g.call;
  // Only bounded mode or a manifest puts the clipboard to admission; standard and unrestricted
  // modes pass without one. A clipboard write of a local file can still be asked about in the file
  // step, which has its own condition.
  if (call.authorization.mode != PermissionMode::bounded && !g.manifest) co_return std::nullopt;
  value scope;
  std::string sentence;
  if (call.tool == "clipboard_read") {
    scope = object{{"content_kind", is_true(call.reviewed, "include_text") ? "text_and_types" : "types"},
                   {"kind", "system_clipboard"},
                   {"operation", "read"}};
    sentence = "Allow Quv to read the current system clipboard";
  } else {
    // The first content member found decides the kind, in the order text, image_path, then file
    // URL, so a call with both text and image_path is judged as text. The written text itself goes
    // into neither the scope nor the sentence.
    std::string_view kind = string_at(call.reviewed, "text")         ? "text"
                            : string_at(call.reviewed, "image_path") ? "image"
                                                                       : "file_url";
    scope = object{{"content_kind", kind}, {"kind", "system_clipboard"}, {"operation", "write"}};
    sentence = "Allow Quv to replace the current system clipboard";
  }
  co_return co_await g.admit("clipboard", scope, using_tool(sentence, call.tool));
}

// ---- files ----

// The members the file step may rewrite to their canonical form.
constexpr std::array<std::string_view, 7> kRewrittenMembers = {
    "output_dir", "screenshot_out_file", "destination_root", "dir", "image_path", "file_path", "files"};

// Missing members are written as null, so the scope shows that the caller gave no ref, tab or
// target.
value nullable_text(const value& arguments, std::string_view key) {
  auto t = string_at(arguments, key);
  return t ? value(*t) : value(nullptr);
}

// The exact scope and sentence of a file transfer, the paths in `copy`
// made canonical; or the refusal.
boost::asio::awaitable<std::optional<ToolResult>> request_protected_consent(const Gate& g) {
  auto& call = g.call;
  if (call.authorization.mode == PermissionMode::unrestricted && !g.manifest) co_return std::nullopt;
  // Paths are made canonical in a copy first, so a refusal leaves the call's working arguments as
  // they were. args refers into this copy, and changes made through either name are seen through
  // both.
  value copy = call.reviewed;
  object& args = copy.get_object();
  const std::string_view tool = call.tool;
  auto invalid = [](std::string text) { return refusal_result("protected_resource_scope_invalid", std::move(text)); };
  // Reads one path argument, applies the rule for its kind and stores the canonical form in args.
  // A failure of either part comes back as the outcome, and the branch turns its message into a
  // refusal.
  auto exact = [&](std::string_view name, PathOutcome (*rule)(std::string_view)) -> PathOutcome {
    auto text = read_exact_path_argument(args, name);
    if (!text) return text;
    auto canonical = rule(*text);
    if (canonical) args[name] = *canonical;
    return canonical;
  };
  object scope;
  std::string sentence;
  if (tool == "stop_recording") {
    auto active = call.scope.runtime.services().active_recording_directory(call.session.value_or(""));
    // With no active recording there is no directory to finalize into, so there is nothing to ask.
    // The directory comes from the runtime and not from the arguments, which is why this branch
    // rewrites no member.
    if (!active) co_return std::nullopt;
    auto canonical = resolve_output_path(*active);
    if (!canonical) co_return invalid(canonical.error().message);
    scope = {{"canonical_output_directory", *canonical}, {"direction", "driver_to_local"}, {"kind", "recording_finalize"}};
    sentence = "Allow Quv to finalize the active recording in its exact local directory";
  } else if (tool == "install_ffmpeg" && is_true(copy, "confirm")) {
    // Either install is matched only with confirm set to true. Without it the call reaches the
    // last branch and is refused for having no reviewed exact scope.
    scope = {{"dependency", "ffmpeg"}, {"direction", "network_to_system"}, {"kind", "dependency_install"}};
    sentence = "Allow Quv to install ffmpeg using the detected system package manager";
  } else if (tool == "install_extension" && is_true(copy, "confirm")) {
    scope = {{"direction", "local_catalog_to_driver"}, {"extension", "perception"}, {"kind", "extension_install"}};
    sentence = "Allow Quv to install the reviewed perception extension into the Driver home";
  } else if (tool == "clipboard_write") {
    // An image_path takes precedence when both paths are given; only the chosen one is resolved,
    // named in the scope and made canonical.
    const bool image = string_at(copy, "image_path").has_value();
    auto path = exact(image ? "image_path" : "file_path", &resolve_clipboard_file);
    if (!path) co_return invalid(path.error().message);
    const std::string_view kind = image ? "image" : "file_url";
    scope = {{"canonical_source_path", *path}, {"content_kind", kind}, {"direction", "local_to_clipboard"},
             {"kind", "clipboard_local_file"}};
    sentence = "Allow Quv to read this exact local " + std::string(kind) + " into the clipboard";
  } else if (tool == "start_recording") {
    auto path = exact("output_dir", &resolve_output_path);
    if (!path) co_return invalid(path.error().message);
    scope = {{"canonical_output_directory", *path}, {"direction", "driver_to_local"}, {"kind", "recording_output"},
             {"record_video", is_true(copy, "record_video")}};
    sentence = "Allow Quv to write trajectory evidence to the exact local directory";
  } else if (tool == "browser_download") {
    auto path = exact("destination_root", &resolve_exact_directory);
    if (!path) co_return invalid(path.error().message);
    scope = {{"canonical_destination_root", *path}, {"direction", "browser_to_local"}, {"kind", "browser_download"},
             {"ref", nullable_text(copy, "ref")}, {"tab_id", nullable_text(copy, "tab_id")},
             {"target_id", nullable_text(copy, "target_id")}};
    sentence = "Allow Quv to download one file from this browser tab to the exact destination directory";
  } else if (tool == "get_window_state" || tool == "get_desktop_state") {
    auto path = exact("screenshot_out_file", &resolve_output_file);
    if (!path) co_return invalid(path.error().message);
    const auto* pid = member(copy, "pid");
    auto window = window_id_of(copy);
    scope = {{"canonical_output_path", *path}, {"direction", "driver_to_local"}, {"kind", "screenshot_output"},
             {"pid", pid && pid->is_int64() ? *pid : value(nullptr)},
             {"tool", tool}, {"window_id", window ? value(*window) : value(nullptr)}};
    sentence = "Allow Quv to write this screenshot to the exact local path";
  } else if (tool == "replay_trajectory") {
    auto path = exact("dir", &resolve_exact_directory);
    if (!path) co_return invalid(path.error().message);
    scope = {{"canonical_source_directory", *path}, {"direction", "local_to_driver"}, {"kind", "trajectory_replay"}};
    sentence = "Allow Quv to read and replay actions from the exact trajectory directory";
  } else if (tool == "browser_set_input_files") {
    auto paths = resolve_upload_files(args);
    if (!paths) co_return invalid(paths.error().message);
    boost::json::array canonical(paths->begin(), paths->end());
    // args takes a copy before the next statement moves the array into the scope, so the paths
    // judged and the paths handed to the tool are the same list.
    args["files"] = canonical;
    scope = {{"canonical_paths", std::move(canonical)}, {"direction", "local_to_browser"}, {"kind", "browser_upload"},
             {"ref", nullable_text(copy, "ref")}, {"tab_id", nullable_text(copy, "tab_id")},
             {"target_id", nullable_text(copy, "target_id")}};
    sentence = "Allow Quv to upload " + std::to_string(paths->size()) + " exact local file(s) to this browser tab";
  } else {
    // A file-transfer tool without a branch above is refused, so a new one needs its own scope and
    // sentence here before it can pass in a gated mode.
    co_return invalid("the file-transfer operation has no reviewed exact scope");
  }
  const value file_scope = std::move(scope);
  std::optional<ToolResult> refused = co_await g.admit("file_transfer_and_output", file_scope, using_tool(sentence, tool));
  if (refused) co_return refused;
  // Only what this step rewrote moves into the working arguments: they keep
  // their session and every other stage's values.
  object& working = call.arguments.get_object();
  // These keys carry the canonical paths to the tool. A branch that rewrites a member not listed
  // in kRewrittenMembers would leave the caller's own spelling in the working arguments, while
  // admission had judged the canonical one.
  for (auto key : kRewrittenMembers) {
    if (const auto* v = args.if_contains(key)) working[key] = *v;
  }
  co_return std::nullopt;
}

// ---- input ----

boost::asio::awaitable<std::optional<ToolResult>> input_step(const Gate& g) {
  const auto& call = g.call;
  if (g.proven && !g.manifest) co_return std::nullopt;
  // Outside bounded mode input is not put to admission unless a manifest is present. Both tests
  // come before the display or the process list is read.
  if (call.authorization.mode != PermissionMode::bounded && !g.manifest) co_return std::nullopt;
  const std::string mode = delivery_mode(call.tool, call.reviewed);
  // Any integer pid names a process: a call for one is never asked, nor
  // judged, as one for the desktop.
  const auto pid = velmoran::json::signed_integer(member(call.reviewed, "pid"));
  value scope;
  std::string sentence;
  // The narrowest target decides: a window, else a process, else the whole desktop. With window 7,
  // pid 42 and no mode, the sentence reads "Allow Quv to control window 7 of process 42 in
  // background mode using" and the tool's name.
  if (auto window = window_id_of(call.reviewed)) {
    scope = object{{"delivery_mode_ceiling", mode}, {"kind", "window_input"},
                   {"pid", pid ? value(*pid) : value(nullptr)}, {"window_id", *window}};
    sentence = "Allow Quv to control window " + std::to_string(*window) +
               (pid ? " of process " + std::to_string(*pid) : std::string()) + " in " + mode + " mode";
  } else if (pid) {
    scope = object{{"delivery_mode_ceiling", mode}, {"kind", "application_input"}, {"pid", *pid}};
    sentence = "Allow Quv to control process " + std::to_string(*pid) + " in " + mode + " mode";
  } else {
    auto desktop = co_await g.display("display_input");
    if (!desktop) co_return std::move(desktop.error());
    (*desktop)["delivery_mode_ceiling"] = mode;
    scope = std::move(*desktop);
    sentence = "Allow Quv to control the current desktop in " + mode + " mode";
  }
  co_await g.attach_process_identity(scope);
  co_return co_await g.admit("desktop_input", scope, using_tool(sentence, call.tool));
}

// ---- exact scopes the tool attests ----

boost::asio::awaitable<std::optional<ToolResult>> resolve_protected_scope(const Gate& g, std::string_view cls,
                                                                         std::string message) {
  // The message is the finished sentence, used as it stands; unlike the other steps but
  // configuration, no tool name is added.
  auto& call = g.call;
  if (call.authorization.mode == PermissionMode::unrestricted && !g.manifest) co_return std::nullopt;
  auto attested = co_await call.object.attest_resource(cls, call.hook());
  // Two different outcomes are told apart: an error from the tool keeps its own code and message,
  // while a tool that simply has no resource to attest gets the fixed refusal below.
  if (!attested) co_return tool_error_refusal(attested.error(), "protected_resource_scope_invalid");
  if (!*attested) {
    co_return refusal_result("protected_resource_scope_invalid",
                             "the concrete tool cannot attest an exact protected resource scope");
  }
  value scope = std::move(**attested);
  if (cls == "process_control" && scope.is_object()) {
    // Owned only when the live process is the one this session launched: a
    // record for a reused pid proves nothing.
    bool owned = false;
    // A scope with no fingerprint, or with one that can't be read, leaves owned false.
    if (const auto* fingerprint = member(scope, "fingerprint")) {
      if (auto live = deserialize_process_fingerprint(*fingerprint)) {
        owned = authorization::find_consent_grant(call.scope.runtime.process_table(), call.process_session, *live);
      }
    }
    // Added before admit, so ownership is part of the scope that is judged.
    // recheck_protected_scope takes it out again before it asks the tool.
    scope.get_object()["driver_owned"] = owned;
  }
  std::optional<ToolResult> refused = co_await g.admit(cls, scope, std::move(message));
  if (refused) co_return refused;
  // Kept only once admitted, and with driver_owned in it, so the later recheck starts from exactly
  // the scope that was accepted.
  if (rechecked_before_execution(cls)) call.attested.push_back({cls, scope});
  if (cls == "process_control" && call.authorization.mode != PermissionMode::unrestricted) {
    const auto* fingerprint = member(scope, "fingerprint");
    call.process_fingerprint = fingerprint ? *fingerprint : value(nullptr);
  }
  co_return std::nullopt;
}

// ---- configuration ----

boost::asio::awaitable<std::optional<ToolResult>> configuration_step(const Gate& g) {
  const auto& call = g.call;
  if (call.authorization.mode == PermissionMode::unrestricted && !g.manifest) co_return std::nullopt;
  auto invalid = [](std::string text) { return refusal_result("protected_resource_scope_invalid", std::move(text)); };
  // The tool's own input schema is the list of fields that may be changed, so without a properties
  // object no field can be checked and the call is refused.
  const auto* properties = member(call.object.descriptor().input_schema, "properties");
  if (!properties || !properties->is_object()) co_return invalid("set_config has no reviewable input schema");
  if (!call.reviewed.is_object()) co_return invalid("set_config arguments must be an object");
  object changes;
  std::vector<std::string> names;
  for (const auto& m : call.reviewed.get_object()) {
    // The session and members starting with an underscore are not settings. They are left out of
    // the changes, and a call with nothing else is refused below as having no configuration field.
    if (m.key() == "session" || m.key().starts_with('_')) continue;
    if (!properties->get_object().contains(m.key())) {
      co_return invalid("set_config field '" + std::string(m.key()) + "' is not present in the concrete tool schema");
    }
    changes[m.key()] = m.value();
    names.emplace_back(m.key());
  }
  if (names.empty()) co_return invalid("set_config did not contain a reviewed configuration field");
  // Sorting makes the sentence independent of argument order: changes to b and then a are listed
  // as "a, b". The new values appear only in exact_changes, not in the sentence.
  std::sort(names.begin(), names.end());
  std::string fields;
  for (const auto& n : names) fields += (fields.empty() ? "" : ", ") + n;
  const value scope = object{{"exact_changes", std::move(changes)}, {"kind", "driver_configuration"}};
  co_return co_await g.admit("driver_configuration", scope,
                             "Allow Quv to change exact driver configuration field(s): " + fields);
}

}  // namespace

// These are the three classes admit_protected sends through resolve_protected_scope. A class added
// there but not here would be admitted once and never kept for the recheck.
bool rechecked_before_execution(std::string_view adapter_id) {
  return adapter_id == "browser_consequential_action" || adapter_id == "browser_bound_input" ||
         adapter_id == "process_control";
}

boost::asio::awaitable<std::optional<ToolResult>> recheck_protected_scope(SessionRuntime& runtime,
                                                                          const DriverTool& tool,
                                                                          const AttestedScope& attested,
                                                                          const HookRequest& request,
                                                                          const AuthorizationContext& authorization) {
  // Matches the early return in resolve_protected_scope, which attests and keeps nothing in this
  // mode.
  if (authorization.mode == PermissionMode::unrestricted && !authorization.manifest) co_return std::nullopt;
  // driver_owned is the engine's note on the scope, not something the tool attests.
  value expected = attested.scope;
  // The tool never saw driver_owned, so leaving it in would make the expected scope differ from
  // what the tool can attest. It is erased from a copy, and the attested scope stays whole.
  if (attested.adapter_id == "process_control" && expected.is_object()) expected.get_object().erase("driver_owned");
  auto current = co_await tool.reattest_resource(attested.adapter_id, request, expected);
  if (current) co_return std::nullopt;
  // This gets the scope with driver_owned still in it, as admit was given it, and not the trimmed
  // copy.
  authorization::take_protected_grant(runtime.consent_store(), authorization, request.session, attested.adapter_id,
                                      attested.scope);
  co_return tool_error_refusal(current.error(), "protected_resource_scope_stale");
}

std::string quoted_for_consent(std::string_view text) {
  constexpr std::size_t kShown = 80;
  std::string out = "\"";
  std::size_t i = 0, shown = 0;
  while (i < text.size()) {
    // Tested before the next code point is read, so a text of exactly 80 code points is shown
    // whole and one of 81 gets 80 and an ellipsis. An escaped code point counts as one, however
    // long its escape is.
    if (shown == kShown) {
      out += "\xE2\x80\xA6";  // …
      break;
    }
    // Reading the code point also moves i forward; nothing else in the loop does.
    const char32_t cp = velmoran::text::next_code_point(text, i);
    const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
    // The bidirectional embeddings, overrides, isolates and marks are invisible but change the
    // order in which the text is displayed, so they are spelled out like control characters.
    const bool bidi = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
                      cp == 0x200F || cp == 0x061C;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (control || bidi) {
      char escaped[16];
      // The longest escape needed here is for a four-digit code point, 8 characters and the ending
      // zero, so 16 bytes are enough.
      std::snprintf(escaped, sizeof escaped, "\\u{%X}", static_cast<unsigned>(cp));
      out += escaped;
    } else {
      velmoran::text::append_utf8(out, cp);
    }
    ++shown;
  }
  return out + "\"";
}

// Starts from the reviewed arguments and takes over canonical paths from the working ones, so the
// record shows the paths that were really used. Arguments that are not an object are returned
// unchanged.
value record_safe_arguments(std::string_view tool, const value& reviewed, const value& working) {
  value copy = reviewed;
  auto* o = copy.if_object();
  if (!o) return copy;
  if (const auto* w = working.if_object()) {
    for (auto key : kRewrittenMembers) {
      // A member the caller didn't send is not added, even if the working arguments have it.
      if (const auto* v = w->if_contains(key); v && o->contains(key)) (*o)[key] = *v;
    }
  }
  // Redaction has to come after the canonical paths are copied in; the other way round they would
  // overwrite the "[redacted]" marks. Only members that are present are marked.
  auto redact = [&](std::string_view key) {
    if (auto* v = o->if_contains(key)) *v = "[redacted]";
  };
  if (tool == "browser_dialog") {
    redact("prompt_text");
  } else if (tool == "clipboard_write") {
    for (auto key : {"text", "image_path", "file_path"}) redact(key);
  } else if (tool == "browser_download") {
    redact("destination_root");
  } else if (tool == "browser_set_input_files") {
    // The list is replaced by its length, so three uploaded files are recorded as an object with
    // count 3 and no paths.
    if (auto* files = o->if_contains("files"); files && files->is_array()) {
      *files = object{{"count", files->get_array().size()}};
    }
  }
  return copy;
}

// Returns the first refusal, or nothing when the call may go on. A call can belong to several
// classes and then has to pass the step of each. Changes made by an earlier step stay in the call
// even if a later one refuses.
boost::asio::awaitable<std::optional<ToolResult>> admit_protected(ProtectedCall& call) {
  std::optional<std::string> session_key;
  if (call.session) session_key = std::string(*call.session);
  SessionRuntime& runtime = call.scope.runtime;
  const Gate g{call,
               runtime.consent_store(),
               call.authorization.manifest != nullptr,
               call.process_fingerprint.has_value(),
               session_key};
  const Classification& classes = call.classes;
  // Called without a class test because the step checks its two classes itself.
  if (auto refused = co_await observation_step(g)) co_return refused;
  if (classes.has("clipboard")) {
    if (auto refused = co_await clipboard_step(g)) co_return refused;
  }
  if (classes.has("file_transfer_and_output")) {
    if (auto refused = co_await request_protected_consent(g)) co_return refused;
  }
  if (classes.has("desktop_input")) {
    if (auto refused = co_await input_step(g)) co_return refused;
  }
  struct Exact {
    std::string_view cls;
    std::string_view message;
  };
  const Exact exact[] = {
      {"browser_consequential_action", "Allow Quv to resolve this exact page-owned browser dialog"},
      {"browser_bound_input", "Allow Quv to control this exact authenticated browser tab"},
  };
  for (const auto& e : exact) {
    if (!classes.has(e.cls)) continue;
    // As with private observation, the tool's exemption counts only when there is no manifest.
    // Process control below is never offered one.
    if (!g.manifest) {
      const bool exempt = co_await call.object.is_exempt(e.cls, call.hook());
      if (exempt) continue;
    }
    if (auto refused = co_await resolve_protected_scope(g, e.cls, std::string(e.message))) co_return refused;
  }
  // A proven process skips this step only without a manifest. With one, the fingerprint is
  // attested and judged again.
  if (classes.has("process_control") && !(g.proven && !g.manifest)) {
    if (auto refused = co_await resolve_protected_scope(g, "process_control",
                                                        "Allow Quv to force-terminate this exact process instance")) {
      co_return refused;
    }
  }
  if (classes.has("driver_configuration")) {
    if (auto refused = co_await configuration_step(g)) co_return refused;
  }
  co_return std::nullopt;
}

}  // namespace quv::engine
