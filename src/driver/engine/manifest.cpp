/*
 * Decides whether a tool, a resource or a path lies within a capability manifest, and validates
 * parts of such a manifest as it is read. In the scope checks an empty result means granted and a
 * string is the reason for refusal. One entry point judges the resource scope attested for a call,
 * the other the raw arguments of a few tools. A field that a check needs but cannot read is a
 * refusal, and a resource kind that no branch knows is refused too.
 */
#include "driver/engine/manifest.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "base/text.hpp"
#include "driver/engine/arguments.hpp"
#include "driver/engine/exact_paths.hpp"
#include "driver/engine/tool.hpp"
#include "driver/policy/permission_policy.hpp"

namespace quv::engine {

using boost::json::value;

namespace {

std::optional<std::int64_t> signed_integer(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

// The counterpart for window ids: a negative number gives none instead of wrapping round to a huge
// id.
std::optional<std::uint64_t> unsigned_integer(const value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// Empty pieces are skipped, so "/a//b/" gives "a" and "b", and "/" gives nothing. "." and ".."
// come through as ordinary components. The views point into `path`, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    if (next > i) out.push_back(path.substr(i, next - i));
    i = next + 1;
  }
  return out;
}

// An application matches by bundle id or by executable, compared as exact text. An identity
// missing on either side never matches, so two absent values do not count as equal. With
// `windows_only`, entries that do not cover all windows are skipped.
bool application_matches(const CapabilityManifest& m, const value& scope, bool windows_only) {
  auto bundle = string_pointer(scope, "/bundle_id");
  auto executable = string_pointer(scope, "/fingerprint/executable");
  return std::any_of(m.applications.begin(), m.applications.end(), [&](const ApplicationResource& app) {
    if (windows_only && !app.all_windows) return false;
    if (app.bundle_id && bundle && *app.bundle_id == *bundle) return true;
    return app.executable && executable && *app.executable == *executable;
  });
}

std::optional<std::string> window_check(const CapabilityManifest& m, const value& scope) {
  auto pid = signed_integer(pointer(scope, "/pid"));
  if (!pid) return "window resource did not attest a pid";
  auto window = unsigned_integer(pointer(scope, "/window_id"));
  if (!window) return "window resource did not attest a window_id";
  // A window is granted as a pair: with pid 42 and window 7 listed, window 8 of the same pid still
  // needs an application entry that covers all windows.
  const std::pair key{*pid, *window};
  if (m.desktop_windows.contains(key) || m.browser_profile_windows.contains(key) ||
      application_matches(m, scope, true)) {
    return std::nullopt;
  }
  return "desktop pid " + std::to_string(*pid) + " window " + std::to_string(*window) +
         " is outside the capability manifest";
}

std::optional<std::string> application_check(const CapabilityManifest& m, const value& scope) {
  auto pid = signed_integer(pointer(scope, "/pid"));
  if (!pid) return "application resource did not attest a pid";
  // A granted browser window also admits its process here: a listed pair of pid 42 and window 7
  // lets an application scope with pid 42 pass.
  bool browser = std::any_of(m.browser_profile_windows.begin(), m.browser_profile_windows.end(),
                             [&](const auto& w) { return w.first == *pid; });
  if (m.desktop_applications.contains(*pid) || browser || application_matches(m, scope, false)) return std::nullopt;
  return "desktop application pid " + std::to_string(*pid) + " is outside the capability manifest";
}

// The origin is compared as exact text, so the attested value must have the same form as the
// entries in the manifest.
std::optional<std::string> origin_check(const CapabilityManifest& m, const value& scope) {
  auto origin = string_pointer(scope, "/live_origin");
  if (!origin) return "browser resource did not attest a live origin";
  if (m.browser_origins.contains(*origin)) return std::nullopt;
  return "the live browser origin is outside the capability manifest";
}

std::optional<std::string> process_check(const CapabilityManifest& m, const value& scope) {
  auto pid = signed_integer(pointer(scope, "/fingerprint/pid"));
  if (!pid) return "process control did not attest a pid";
  const auto* owned = pointer(scope, "/driver_owned");
  // Ownership counts only when it is attested as a JSON true; an absent member or another type is
  // read as not owned.
  const bool driver_owned = owned && owned->is_bool() && owned->get_bool();
  auto executable = string_pointer(scope, "/fingerprint/executable");
  // An entry for `driver_launched` needs both the executable and the ownership flag, while `any`
  // needs the executable alone. A `deny` entry merely fails to match, so a pid listed in
  // `terminable_pids` still passes below.
  bool by_executable = executable && std::any_of(m.applications.begin(), m.applications.end(), [&](const auto& app) {
                         if (!app.executable || *app.executable != *executable) return false;
                         return app.terminate == TerminateScope::any ||
                                (driver_owned && app.terminate == TerminateScope::driver_launched);
                       });
  if (by_executable || m.terminable_pids.contains(*pid)) return std::nullopt;
  return "process pid " + std::to_string(*pid) + " is outside the capability manifest";
}

std::optional<std::string> history_check(const CapabilityManifest& m, const value& scope) {
  auto operation = string_pointer(scope, "/operation");
  if (!operation) return "computer history did not attest an operation";
  if (m.history_operations.contains(*operation)) return std::nullopt;
  return "computer history operation '" + std::string(*operation) + "' is outside the capability manifest";
}

std::optional<std::string> configuration_check(const CapabilityManifest& m, const value& scope) {
  const auto* changes = pointer(scope, "/exact_changes");
  if (!changes || !changes->is_object()) return "driver configuration did not attest exact changes";
  std::vector<std::string_view> names;
  for (const auto& member : changes->get_object()) names.push_back(member.key());
  // Sorting makes the refusal independent of member order: if "b" and "a" are both ungranted, the
  // text names "a".
  std::sort(names.begin(), names.end());
  for (auto name : names) {
    const value& wanted = changes->get_object().at(name);
    // Name and value must match in the same entry, so a grant to set an option to one value does
    // not cover another value.
    bool granted = std::any_of(m.configuration_changes.begin(), m.configuration_changes.end(), [&](const auto& c) {
      return c.first == name && json_identical(c.second, wanted);
    });
    if (!granted) return "driver configuration change '" + std::string(name) + "' is outside the capability manifest";
  }
  return std::nullopt;
}

std::optional<std::string> file_check(const CapabilityManifest& m, std::string_view kind, const value& scope) {
  if (kind == "dependency_install") return std::nullopt;
  if (kind == "browser_upload") {
    const auto* paths = pointer(scope, "/canonical_paths");
    // The empty list is ruled out explicitly because `all_of` over no elements is true. One path
    // that is not a string, or is not granted, refuses the whole upload.
    bool all = paths && paths->is_array() && !paths->get_array().empty() &&
               std::all_of(paths->get_array().begin(), paths->get_array().end(), [&](const value& p) {
                 return p.is_string() && path_granted(p.get_string(), m.read_files);
               });
    if (all) return std::nullopt;
    return "one or more upload paths are outside the capability manifest";
  }
  struct Single {
    std::string_view kind, member;
    bool reading;
  };
  // Each kind names the one member that holds its path and the direction of access. Only replay
  // reads; the others are held to `write_files`, so a read grant does not permit output to the
  // same place.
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
    if (path_granted(*path, s.reading ? m.read_files : m.write_files)) return std::nullopt;
    return "the exact path is outside the capability manifest";
  }
  return "file resource kind '" + std::string(kind) + "' is outside the capability manifest";
}

}  // namespace

// The class picks the check, and for some classes the kind refines it. Branches that recognise no
// kind fall through to the refusal at the end, so a new kind stays refused until it is added here.
// The browser input, process and configuration classes need a kind to be present but do not look
// at its value.
std::optional<std::string> scope_within_manifest(const CapabilityManifest& m, std::string_view cls, const value& scope) {
  auto kind = string_pointer(scope, "/kind");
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

namespace {

// An absolute path whose components hold no "." or "..", with repeated
// separators collapsed; none for anything else.
std::optional<std::string> normalized_absolute(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::string out;
  for (auto part : components(path)) {
    // Dot components are rejected, not resolved, since a symbolic link can make "/a/../b" differ
    // from "/b".
    if (part == "." || part == "..") return std::nullopt;
    out += '/';
    out += part;
  }
  // "/" has no components and would otherwise come out as an empty string.
  return out.empty() ? std::string("/") : out;
}

// Each identity field that is present must be listed by itself, so a granted bundle id cannot
// carry along an ungranted path. The arguments must already be an object, which the caller has
// tested.
std::optional<std::string> launch_scope(const CapabilityManifest& m, const value& arguments) {
  const auto& o = arguments.get_object();
  bool named = false;
  for (std::string_view field : {"bundle_id", "aumid", "name", "path", "launch_path"}) {
    const auto* v = o.if_contains(field);
    if (!v) continue;
    // A value that is not a string becomes an empty view and so shares the refusal for blank text.
    const std::string_view text = v->is_string() ? velmoran::text::trim(v->get_string()) : std::string_view();
    if (text.empty()) return "bounded launch requires " + std::string(field) + " to be a string";
    named = true;
    const bool by_identity = field == "bundle_id" || field == "aumid";
    const auto normalized = by_identity ? std::nullopt : normalized_absolute(text);
    const bool listed = std::any_of(m.applications.begin(), m.applications.end(), [&](const ApplicationResource& app) {
      if (!app.launch) return false;
      if (by_identity) return app.bundle_id && *app.bundle_id == text;
      // Without a normalized form there is no match, so a bare application name such as "Editor"
      // is refused even when an executable ending in that word is listed.
      if (!normalized || !app.executable) return false;
      // The second comparison forgives repeated separators: "/opt//app" matches a listed
      // "/opt/app".
      return *app.executable == text || normalized_absolute(*app.executable) == normalized;
    });
    if (!listed) {
      return "launch_app " + std::string(field) + " '" + std::string(text) + "' is outside the capability manifest";
    }
  }
  if (!named) return "bounded launch requires a bundle_id or an absolute application path";
  return std::nullopt;
}

std::optional<std::string> navigation_scope(const CapabilityManifest& m, const value& arguments) {
  auto url = string_at(arguments, "url");
  if (!url) return "bounded browser navigation requires url";
  auto origin = browser_origin_of(*url);
  // A URL with no usable origin and one whose origin is not listed get the same refusal.
  if (!origin || !m.browser_origins.contains(*origin)) return "the live browser origin is outside the capability manifest";
  return std::nullopt;
}

// Only the `existing_profile` strategy is bound to a window here; a call with another strategy, or
// with none, passes this check.
std::optional<std::string> existing_profile_scope(const CapabilityManifest& m, const value& arguments) {
  auto kind = string_pointer(arguments, "/strategy/kind");
  if (!kind || *kind != "existing_profile") return std::nullopt;
  auto pid = signed_integer(member(arguments, "pid"));
  if (!pid) return "bounded existing-profile access requires pid";
  auto window = unsigned_integer(member(arguments, "window_id"));
  if (!window) return "bounded existing-profile access requires window_id";
  if (m.browser_profile_windows.contains({*pid, *window})) return std::nullopt;
  return "browser pid " + std::to_string(*pid) + " window " + std::to_string(*window) +
         " is outside the capability manifest";
}

}  // namespace

std::optional<std::string> check_manifest_target_scope(const CapabilityManifest& m, std::string_view tool,
                                                       const value& arguments) {
  // This guard must come first, because `launch_scope` calls `get_object`, which requires an
  // object.
  if (!arguments.is_object()) return std::nullopt;
  if (tool == "launch_app") return launch_scope(m, arguments);
  if (tool == "browser_navigate") return navigation_scope(m, arguments);
  if (tool == "browser_prepare") return existing_profile_scope(m, arguments);
  return std::nullopt;
}

std::optional<std::string> browser_origin_of(std::string_view url) {
  // This address has no host and would fail the tests below, so it serves as its own origin and
  // can be listed as such.
  if (url == "about:blank") return std::string(url);
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return std::nullopt;
  std::string origin = velmoran::text::ascii_lower(parsed->scheme()) + "://" + velmoran::text::ascii_lower(parsed->host());
  if (parsed->has_port()) origin += ":" + std::string(parsed->port());
  return origin;
}

ManifestToolDecision manifest_tool_decision(const CapabilityManifest& m, std::string_view tool) {
  // Names are mapped as they are in `read_manifest_tool_set`, so both sides of the lookup use one
  // spelling.
  const std::string_view name = policy::policy_tool_name(tool);
  // The order sets the precedence: a tool listed under both deny and allow is denied, and one
  // under both ask and allow is asked about.
  if (m.deny_tools.contains(name)) return ManifestToolDecision::denied;
  if (m.ask_tools.contains(name)) return ManifestToolDecision::ask;
  if (m.allow_tools.contains(name)) return ManifestToolDecision::allowed;
  return ManifestToolDecision::outside;
}

// Whole components are compared, so a grant for "/data/a" does not cover "/data/ab". Dot
// components are not resolved, so callers must pass canonical paths.
bool path_granted(std::string_view path, const FileGrants& grants) {
  if (grants.exact.contains(path)) return true;
  const auto parts = components(path);
  return std::any_of(grants.directories.begin(), grants.directories.end(), [&](const DirectoryGrant& dir) {
    const auto root = components(dir.path);
    // The length test has to come first, or `std::equal` could read past the end of `parts`.
    if (parts.size() < root.size() || !std::equal(root.begin(), root.end(), parts.begin())) return false;
    const auto below = parts.size() - root.size();
    // For a grant on "/data/a", the directory itself and "/data/a/f" pass; "/data/a/b/f" lies two
    // levels below and needs a recursive grant.
    return below == 0 || below == 1 || dir.recursive;
  });
}

// A successful check also counts as activity, so calling this changes state. With an idle timeout
// of 1000 and activity last seen at 5000, a check at 5999 passes and moves the limit to 6999; a
// check at 6999 itself fails.
std::optional<std::string> check_manifest_validity(const CapabilityManifest& m, std::int64_t now_ms) {
  const auto& life = m.lifetime;
  if (life.expires_at_ms && now_ms >= *life.expires_at_ms) return "capability manifest expired";
  // The lock spans both the test and the update, so concurrent calls cannot act on a half-changed
  // activity record.
  std::lock_guard lock(life.activity->mutex);
  if (life.activity->idle_expired) return "capability manifest idle timeout exceeded";
  // A `last_ms` of zero means that no activity has been recorded, so the first check cannot time
  // out.
  if (life.idle_timeout_ms && life.activity->last_ms && now_ms - life.activity->last_ms >= *life.idle_timeout_ms) {
    // Idle expiry is remembered, so later checks fail whatever time they are given.
    life.activity->idle_expired = true;
    return "capability manifest idle timeout exceeded";
  }
  life.activity->last_ms = now_ms;
  return std::nullopt;
}

std::variant<std::vector<ApplicationResource>, std::string> validate_application_resources(
    const std::vector<RawApplicationResource>& raw) {
  std::vector<ApplicationResource> out;
  // Blank text counts as absent: a bundle id of spaces beside a real executable leaves one
  // identity, not two.
  auto trimmed = [](const std::optional<std::string>& s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    auto t = velmoran::text::trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  for (const auto& entry : raw) {
    ApplicationResource app;
    app.bundle_id = trimmed(entry.bundle_id);
    app.executable = trimmed(entry.executable);
    app.launch = entry.launch;
    // The two flags are equal when both identities are given or neither is, and either case is
    // refused.
    if (app.bundle_id.has_value() == app.executable.has_value()) {
      return std::string("each application resource must declare exactly one of bundle_id or executable");
    }
    if (app.executable) {
      if (!app.executable->starts_with('/')) {
        return std::string("application executable identities must be canonical absolute paths");
      }
      // The canonical form replaces the declared text before the search for repeats, so two
      // spellings that resolve to one path are caught there.
      auto canonical = canonicalize_manifest_path(*app.executable);
      if (!canonical) return canonical.error();
      app.executable = std::move(*canonical);
    }
    if (entry.windows && *entry.windows != "all") {
      return "unsupported application windows scope '" + *entry.windows + "'; expected all";
    }
    if (entry.terminate) {
      if (*entry.terminate == "deny") {
        app.terminate = TerminateScope::deny;
      } else if (*entry.terminate == "driver_launched") {
        app.terminate = TerminateScope::driver_launched;
      } else if (*entry.terminate == "any") {
        app.terminate = TerminateScope::any;
      } else {
        return "unsupported application terminate scope '" + *entry.terminate +
               "'; expected deny, driver_launched, or any";
      }
    }
    // Repeats are found within one kind of identity only; a bundle id and an executable that
    // belong to the same application are not compared.
    bool repeated = std::any_of(out.begin(), out.end(), [&](const ApplicationResource& earlier) {
      return (app.bundle_id && earlier.bundle_id == app.bundle_id) ||
             (app.executable && earlier.executable == app.executable);
    });
    if (repeated) return std::string("application resources repeat an identity");
    out.push_back(std::move(app));
  }
  return out;
}

std::variant<std::set<std::string, std::less<>>, std::string> read_manifest_tool_set(
    std::string_view section, const std::vector<std::string>& entries, bool (*known)(std::string_view)) {
  std::set<std::string, std::less<>> out;
  for (const auto& entry : entries) {
    // Trimming and mapping come before both tests, so two entries that map to one tool name count
    // as a repeat.
    const std::string_view name = policy::policy_tool_name(velmoran::text::trim(entry));
    if (name.empty() || !known(name)) {
      return "capability manifest " + std::string(section) + ".tools contains unknown or unreviewed tool '" + entry +
             "'";
    }
    // A repeat refuses the whole section instead of being merged; the text gives the mapped name,
    // while an unknown tool is quoted as it was written.
    if (!out.emplace(name).second) {
      return "capability manifest " + std::string(section) + ".tools repeats '" + std::string(name) + "'";
    }
  }
  return out;
}

}  // namespace quv::engine
