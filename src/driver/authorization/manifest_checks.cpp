/*
 * Decides whether a tool, the targets in its arguments, or an attested resource scope falls inside
 * a loaded capability manifest. The scope checks share one convention: an empty optional means
 * granted, and a string is the refusal sentence for the caller. Control enters by three doors: the
 * tool name alone, the raw arguments of a few tools, or a resource class with its JSON scope,
 * which is routed by class and kind to a small check. Those checks read the scope through common
 * JSON pointer helpers and refuse when a fact they need is absent. The manifest is only read, and
 * its lifetime is not looked at here, so expiry has to be checked separately.
 */
#include "driver/authorization/manifest_checks.hpp"

#include <algorithm>
#include <vector>

#include "base/json_integers.hpp"
#include "base/text.hpp"
#include "driver/authorization/origin.hpp"
#include "driver/policy/permission_policy.hpp"

namespace quv::authorization {

using boost::json::value;

namespace {

// The overload taking an error code returns null for a missing member or a step into a
// non-container, where the other form would throw. The code itself is dropped, since callers treat
// every failed lookup alike.
const value* pointer(const value& v, std::string_view json_pointer) {
  boost::system::error_code ec;
  return v.find_pointer(json_pointer, ec);
}

// The view borrows the string inside `v`, so it must not outlive that value. A member of another
// type reads the same as an absent one.
std::optional<std::string_view> string_pointer(const value& v, std::string_view json_pointer) {
  const value* found = pointer(v, json_pointer);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_string());
}

using velmoran::json::signed_integer;
using velmoran::json::unsigned_integer;

// A path written from the root. White space is never trimmed: here it is
// part of a file's name, so " /usr/bin/x" and "/usr/bin/x " name other files.
bool is_absolute_path_text(std::string_view text) { return text.starts_with('/'); }

// The comparison key of an absolute path: its components with repeated
// separators collapsed; none for the root alone, a "." or ".." component, or
// a path not written from the root.
std::optional<std::string> normalize_path_key(std::string_view path) {
  if (!is_absolute_path_text(path)) return std::nullopt;
  std::string out;
  // Walks the text one separator at a time: "/usr//bin/x/" yields the parts "", "usr", "", "bin",
  // "x", and dropping the empty ones gives "/usr/bin/x". This is purely textual; no symbolic link
  // is resolved and the file need not exist.
  std::size_t i = 0;
  while (i < path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(i, next - i);
    // Refused rather than resolved: dropping a ".." by text alone could name another file when the
    // component before it is a symbolic link.
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) {
      out += '/';
      out += part;
    }
    // After the last part this becomes size + 1, which still ends the loop.
    i = next + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- resource scopes ----

// A bundle id written as an absolute path names the executable at that path.
bool bundle_path_matches(std::string_view bundle_id, std::optional<std::string_view> executable) {
  if (!executable) return false;
  const auto key = normalize_path_key(bundle_id);
  // The key is tested first because two empty optionals compare equal; without that, two paths
  // that have no key would match each other.
  return key && key == normalize_path_key(*executable);
}

// Every entry grants all of its application's windows.
bool application_matches(const CapabilityManifest& m, const value& scope) {
  auto bundle = string_pointer(scope, "/bundle_id");
  auto executable = string_pointer(scope, "/fingerprint/executable");
  // One matching entry is enough. An entry carrying both identities matches by either, so a bundle
  // id that fails still falls through to the executable test, which compares the text exactly,
  // without the path key.
  return std::any_of(m.applications.begin(), m.applications.end(), [&](const ApplicationResource& app) {
    if (app.bundle_id) {
      if (is_absolute_path_text(*app.bundle_id)) {
        if (bundle_path_matches(*app.bundle_id, executable)) return true;
      } else if (bundle && *app.bundle_id == *bundle) {
        return true;
      }
    }
    return app.executable && executable && *app.executable == *executable;
  });
}

// Both numbers are demanded before any grant is tried, so even a window of a listed application is
// refused if its scope lacks the pid or the window id. After that, a listed pair from either
// window set or a matching application suffices.
std::optional<std::string> window_check(const CapabilityManifest& m, const value& scope) {
  auto pid = signed_integer(pointer(scope, "/pid"));
  if (!pid) return "window resource did not attest a pid";
  auto window = unsigned_integer(pointer(scope, "/window_id"));
  if (!window) return "window resource did not attest a window_id";
  if (window_pair_listed(m.desktop_windows, *pid, *window) ||
      window_pair_listed(m.existing_profile_windows, *pid, *window) || application_matches(m, scope)) {
    return std::nullopt;
  }
  return "desktop pid " + std::to_string(*pid) + " window " + std::to_string(*window) +
         " is outside the capability manifest";
}

std::optional<std::string> application_check(const CapabilityManifest& m, const value& scope) {
  auto pid = signed_integer(pointer(scope, "/pid"));
  if (!pid) return "application resource did not attest a pid";
  // A listed existing-profile window also admits its whole process here, whatever its window id.
  // An entry in `desktop_windows` does not: it grants that window alone.
  const bool browser = std::any_of(m.existing_profile_windows.begin(), m.existing_profile_windows.end(),
                                   [&](const PidWindow& w) { return w.first == *pid; });
  if (m.desktop_applications.contains(*pid) || browser || application_matches(m, scope)) return std::nullopt;
  return "desktop application pid " + std::to_string(*pid) + " is outside the capability manifest";
}

// The attested origin is looked up exactly as it stands in a set of canonical origins. Turning a
// URL into that form happens only in `check_browser_origin_scope`.
std::optional<std::string> origin_check(const CapabilityManifest& m, const value& scope) {
  auto origin = string_pointer(scope, "/live_origin");
  if (!origin) return "browser resource did not attest a live origin";
  if (m.browser_origins.contains(*origin)) return std::nullopt;
  return "the live browser origin is outside the capability manifest";
}

std::optional<std::string> process_check(const CapabilityManifest& m, const value& scope) {
  auto pid = signed_integer(pointer(scope, "/fingerprint/pid"));
  if (!pid) return "process control did not attest a pid";
  const value* owned = pointer(scope, "/driver_owned");
  // Ownership counts only when attested as the boolean true; a missing member or another type
  // means not owned, which leaves just the `any` scope or a listed pid.
  const bool driver_owned = owned && owned->is_bool() && owned->get_bool();
  auto executable = string_pointer(scope, "/fingerprint/executable");
  // Termination is granted by executable only, so an entry that has just a bundle id never grants
  // it. For example, an entry with `driver_launched` admits its executable when `driver_owned` is
  // true and refuses it otherwise, unless the pid is listed.
  const bool by_executable =
      executable && std::any_of(m.applications.begin(), m.applications.end(), [&](const ApplicationResource& app) {
        if (!app.executable || *app.executable != *executable) return false;
        return app.terminate == TerminateScope::any ||
               (driver_owned && app.terminate == TerminateScope::driver_launched);
      });
  if (by_executable || m.terminate_pids.contains(*pid)) return std::nullopt;
  return "process pid " + std::to_string(*pid) + " is outside the capability manifest";
}

std::optional<std::string> history_check(const CapabilityManifest& m, const value& scope) {
  auto operation = string_pointer(scope, "/operation");
  if (!operation) return "computer history did not attest an operation";
  if (m.history_operations.contains(*operation)) return std::nullopt;
  return "computer history operation '" + std::string(*operation) + "' is outside the capability manifest";
}

// Every attested change must be listed with the same name and an equal value; one unlisted change
// refuses the whole set. A name may be listed several times with different values, and any of them
// matches.
std::optional<std::string> configuration_check(const CapabilityManifest& m, const value& scope) {
  const value* changes = pointer(scope, "/exact_changes");
  if (!changes || !changes->is_object()) return "driver configuration did not attest exact changes";
  std::vector<std::string_view> names;
  for (const auto& member : changes->get_object()) names.push_back(member.key());
  // Sorted so that the refusal names the same change whatever order the members came in. The views
  // point into the keys of `scope`, which stays unchanged meanwhile.
  std::sort(names.begin(), names.end());
  for (auto name : names) {
    const value& wanted = changes->get_object().at(name);
    // JSON equality is strict about kind: a listed 5 matches the integer 5 but neither 5.0 nor
    // "5".
    const bool listed = std::any_of(m.configuration_changes.begin(), m.configuration_changes.end(),
                                    [&](const auto& c) { return c.first == name && c.second == wanted; });
    if (!listed) return "driver configuration change '" + std::string(name) + "' is outside the capability manifest";
  }
  return std::nullopt;
}

std::optional<std::string> file_check(const CapabilityManifest& m, std::string_view kind, const value& scope) {
  // Granted by kind alone; no path is looked up for it.
  if (kind == "dependency_install") return std::nullopt;
  if (kind == "browser_upload") {
    const value* list = pointer(scope, "/canonical_paths");
    // The emptiness test matters because `all_of` is true for an empty array, which would
    // otherwise grant an upload that attests no path. One entry that is no string, or is not
    // granted for reading, refuses the whole list.
    const bool all = list && list->is_array() && !list->get_array().empty() &&
                     std::all_of(list->get_array().begin(), list->get_array().end(), [&](const value& p) {
                       return p.is_string() && path_granted(p.get_string(), m.files_read);
                     });
    if (all) return std::nullopt;
    return "one or more upload paths are outside the capability manifest";
  }
  // Kinds that attest exactly one path: the member holding it, and whether the read list or the
  // write list must grant it. A kind missing from this table is refused below.
  struct Single {
    std::string_view kind, member;
    bool reading;
  };
  static constexpr Single kSingles[] = {
      {"trajectory_replay", "canonical_source_directory", true},
      {"browser_download", "canonical_destination_root", false},
      {"recording_output", "canonical_output_directory", false},
      {"recording_finalize", "canonical_output_directory", false},
      {"screenshot_output", "canonical_output_path", false},
  };
  for (const auto& s : kSingles) {
    if (s.kind != kind) continue;
    auto path = string_pointer(scope, "/" + std::string(s.member));
    if (!path) return "file resource did not attest " + std::string(s.member);
    if (path_granted(*path, s.reading ? m.files_read : m.files_write)) return std::nullopt;
    return "the exact path is outside the capability manifest";
  }
  return "file resource kind '" + std::string(kind) + "' is outside the capability manifest";
}

// ---- targets named in the arguments ----

std::optional<std::string> launch_scope(const CapabilityManifest& m, const boost::json::object& o) {
  bool named = false;
  for (std::string_view field : {"bundle_id", "aumid", "name", "path", "launch_path"}) {
    const value* v = o.if_contains(field);
    if (!v) continue;
    // A value that is no string becomes an empty view, so it is refused by the same test as an
    // empty or blank string.
    const std::string_view given = v->is_string() ? std::string_view(v->get_string()) : std::string_view();
    const std::string_view trimmed = velmoran::text::trim(given);
    if (trimmed.empty()) return "bounded launch requires " + std::string(field) + " to be a string";
    named = true;
    const bool by_identity = field == "bundle_id" || field == "aumid";
    // A name or path is launched as given, and blanks around it name another
    // file: it is matched as given. A launch path is split after trimming.
    const bool as_given = field == "name" || field == "path";
    const std::string_view text = as_given ? given : trimmed;
    // Stays empty for identities, for a relative text and for a path with a "." or ".." component;
    // such a path can then match only an executable written identically.
    const auto normalized = by_identity ? std::nullopt : normalize_path_key(text);
    // An identity written as a path names an executable: paths match it, bundle ids do not.
    const bool listed = std::any_of(m.applications.begin(), m.applications.end(), [&](const ApplicationResource& app) {
      if (!app.launch) return false;
      const bool path_identity = app.bundle_id && is_absolute_path_text(*app.bundle_id);
      if (by_identity) return app.bundle_id && !path_identity && *app.bundle_id == text;
      // A plain application name is refused here even if some entry would suggest it: with `name`
      // set to "Editor" there is no leading slash, so no entry matches.
      if (!is_absolute_path_text(text)) return false;
      if (app.executable && *app.executable == text) return true;
      if (!normalized) return false;
      return (path_identity && normalize_path_key(*app.bundle_id) == normalized) ||
             (app.executable && normalize_path_key(*app.executable) == normalized);
    });
    if (!listed) {
      return "launch_app " + std::string(field) + " '" + std::string(text) + "' is outside the capability manifest";
    }
  }
  if (!named) return "bounded launch requires a bundle_id or an absolute application path";
  return std::nullopt;
}

std::optional<std::string> navigation_scope(const CapabilityManifest& m, const boost::json::object& o) {
  const value* url = o.if_contains("url");
  if (!url || !url->is_string()) return "bounded browser navigation requires url";
  return check_browser_origin_scope(m, url->get_string());
}

// Only the existing-profile strategy is limited here; another strategy, or none, passes. The pid
// and window id are required even when `existing_profile_kind` grants every window.
std::optional<std::string> existing_profile_scope(const CapabilityManifest& m, const value& arguments) {
  auto kind = string_pointer(arguments, "/strategy/kind");
  if (!kind || *kind != "existing_profile") return std::nullopt;
  auto pid = signed_integer(pointer(arguments, "/pid"));
  if (!pid) return "bounded existing-profile access requires pid";
  auto window = unsigned_integer(pointer(arguments, "/window_id"));
  if (!window) return "bounded existing-profile access requires window_id";
  if (m.existing_profile_kind || window_pair_listed(m.existing_profile_windows, *pid, *window)) return std::nullopt;
  return "browser pid " + std::to_string(*pid) + " window " + std::to_string(*window) +
         " is outside the capability manifest";
}

}  // namespace

// Pid and window id must match as one pair: with (10, 7) and (20, 8) listed, pid 10 with window 8
// is not.
bool window_pair_listed(const std::set<PidWindow>& pairs, std::int64_t pid, std::uint64_t window_id) {
  return pairs.contains({pid, window_id});
}

std::optional<std::string> check_browser_origin_scope(const CapabilityManifest& m, std::string_view url) {
  // A URL that has no canonical origin is refused with the parser's own message. The lookup must
  // use the canonical form because the manifest's set holds only that.
  auto origin = canonical_browser_origin(url);
  if (!origin) return origin.error().message;
  if (!m.browser_origins.contains(*origin)) return "the live browser origin is outside the capability manifest";
  return std::nullopt;
}

// The order of the tests is the precedence: a denial beats asking, and asking beats allowing, so a
// tool in several lists gets the strictest answer. The name is made canonical first because the
// lists hold canonical names. A tool in no list is `outside`, kept distinct from `denied`.
ManifestToolDecision manifest_tool_decision(const CapabilityManifest& m, std::string_view tool) {
  const std::string_view name = policy::canonical_tool_name(tool);
  if (m.denied_tools.contains(name)) return ManifestToolDecision::denied;
  if (m.asked_tools.contains(name)) return ManifestToolDecision::ask;
  if (m.allowed_tools.contains(name)) return ManifestToolDecision::allowed;
  return ManifestToolDecision::outside;
}

// Limits only the three tools named below; an empty result for another tool means there was
// nothing to check here, not that the manifest allows it. The name is compared as given, without
// the canonical lookup that `manifest_tool_decision` does.
std::optional<std::string> check_manifest_target_scope(const CapabilityManifest& m, std::string_view tool,
                                                          const value& arguments) {
  // Arguments that are no object name no target: launch_app and
  // browser_navigate then miss the one they need, whoever calls the check.
  static const boost::json::object kNone;
  const auto* o = arguments.if_object();
  if (!o) o = &kNone;
  if (tool == "launch_app") return launch_scope(m, *o);
  if (tool == "browser_navigate") return navigation_scope(m, *o);
  if (tool == "browser_prepare") return existing_profile_scope(m, arguments);
  return std::nullopt;
}

// Refusal is the default: an unknown class, or a kind its class does not handle, drops through the
// branches to the last line. A new kind therefore stays refused until a branch returns for it.
std::optional<std::string> scope_within_manifest(const CapabilityManifest& m, std::string_view cls,
                                                 const value& scope) {
  auto kind = string_pointer(scope, "/kind");
  // Demanded for every class, including those whose check never looks at which kind it is.
  if (!scope.is_object() || !kind) return std::string(cls) + " did not attest a resource kind";
  const std::string_view k = *kind;
  if (cls == "desktop_input") {
    if (k == "window_input") return window_check(m, scope);
    if (k == "application_input") return application_check(m, scope);
    if (k == "display_input") {
      if (m.desktop_display) return std::nullopt;
      return "desktop-wide input is outside the capability manifest";
    }
  } else if (cls == "private_observation") {
    if (k == "window") return window_check(m, scope);
    if (k == "application") return application_check(m, scope);
    if (k == "display") {
      if (m.desktop_display) return std::nullopt;
      return "desktop display observation is outside the capability manifest";
    }
    if (k == "browser_target" || k == "authenticated_browser_tab") return origin_check(m, scope);
    // Passes without consulting the manifest's resource lists.
    if (k == "session_trajectory_recording") return std::nullopt;
  } else if (cls == "browser_bound_input" || cls == "browser_consequential_action") {
    return origin_check(m, scope);
  } else if (cls == "process_control") {
    return process_check(m, scope);
  } else if (cls == "computer_history") {
    if (k == "computer_history") return history_check(m, scope);
  } else if (cls == "driver_configuration") {
    return configuration_check(m, scope);
  } else if (cls == "file_transfer_and_output") {
    return file_check(m, k, scope);
  }
  return std::string(cls) + " resource kind '" + std::string(k) + "' is outside the capability manifest";
}

}  // namespace quv::authorization
