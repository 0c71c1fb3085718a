/*
 * Turns a YAML capability manifest into a CapabilityManifest and later judges whether it still
 * holds. The bytes go through read_raw, which settles shape and types in the Raw structs, then
 * through validate, which applies the rules in a fixed order and returns the first failure.
 * read_capability_manifest then adds what validate leaves out: the digest, the absolute expiry,
 * the activity record and the clocks. The finished record is handed out as const, yet its activity
 * sits behind a shared pointer and still changes, so an idle timeout noticed through one holder
 * also ends the manifest for the others.
 */
#include "driver/authorization/manifest.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "driver/authorization/origin.hpp"
#include "driver/authorization/path_resolver.hpp"
#include "driver/authorization/risk.hpp"
#include "driver/policy/permission_policy.hpp"
#include "driver/policy/yaml_reader.hpp"

namespace quv::authorization {

namespace yaml = policy::yaml;
using velmoran::Result;
using yaml::Field;
using yaml::Node;

namespace {

// ---- the document as written ----

struct RawToolSet {
  std::vector<std::string> tools;
};

// Both zero defaults are values that window_pairs refuses, so an entry left unfilled cannot pass
// as a window.
struct RawDesktopWindow {
  std::int64_t pid = 0;
  std::uint64_t window_id = 0;
};

struct RawConfigurationChange {
  std::string key;
  boost::json::value value;
};

// The nested sections of the document are flattened into this one record. A section that is not
// written leaves its lists empty and `display` false, which validate copies on as nothing listed.
struct RawResources {
  std::vector<RawApplicationResource> apps;
  std::vector<RawDesktopWindow> existing_profiles;
  std::vector<std::string> profile_kinds;
  std::vector<std::string> origins;
  std::vector<std::int64_t> desktop_applications;
  std::vector<RawDesktopWindow> desktop_windows;
  bool display = false;
  std::vector<RawPathResource> read, write;
  std::vector<std::int64_t> terminate;
  std::vector<RawConfigurationChange> changes;
  std::vector<std::string> operations;
};

// Durations and the mode stay text here, so that validate can judge them with its own messages.
// `ask` is optional to tell a list that was not written from an empty one: version 3 refuses even
// an empty `ask`.
struct RawManifest {
  std::uint32_t version = 0;
  std::optional<std::string> mode, expires_after, idle_timeout;
  RawResources resources;
  RawToolSet allow, deny;
  std::optional<RawToolSet> ask;
};

using Read = std::function<Result<void>(const Node&)>;
using yaml::into;

// An optional text: an empty value or a null is absent.
Read optional_text(std::optional<std::string>& out) { return yaml::optional_into(out, yaml::read_text); }

// The reader returned here fills `out` later, when the record is read, so `out` must outlive it.
// The same holds for the other helpers that take an `out`.
Read texts(std::vector<std::string>& out) {
  return into(out, [](const Node& n) { return yaml::read_list(n, yaml::read_text); });
}

Read pids(std::vector<std::int64_t>& out) {
  return into(out, [](const Node& n) { return yaml::read_list(n, yaml::read_i64); });
}

Result<RawToolSet> read_tool_set(const Node& n) {
  RawToolSet set;
  auto read = yaml::read_record(n, "RawToolSet", {{"tools", texts(set.tools)}});
  if (!read) return std::unexpected(read.error());
  return set;
}

Result<RawDesktopWindow> read_window(const Node& n, std::string_view name) {
  RawDesktopWindow w;
  auto read = yaml::read_record(
      n, name, {{"pid", into(w.pid, yaml::read_i64), true}, {"window_id", into(w.window_id, yaml::read_u64), true}});
  if (!read) return std::unexpected(read.error());
  return w;
}

// The lambdas keep `name` as a view, not a copy. The callers pass string literals, which outlive
// the reader; a temporary string would not.
Read windows(std::vector<RawDesktopWindow>& out, std::string_view name) {
  return into(out, [name](const Node& n) {
    return yaml::read_list(n, [name](const Node& item) { return read_window(item, name); });
  });
}

// `windows` and `terminate` are taken as free text; validate_application_resources decides which
// words they may hold.
Result<RawApplicationResource> read_application(const Node& n) {
  RawApplicationResource a;
  auto read = yaml::read_record(n, "RawApplicationResource",
                                {{"bundle_id", optional_text(a.bundle_id)},
                                 {"executable", optional_text(a.executable)},
                                 {"launch", into(a.launch, yaml::read_bool)},
                                 {"windows", optional_text(a.windows)},
                                 {"terminate", optional_text(a.terminate)}});
  if (!read) return std::unexpected(read.error());
  return a;
}

// A directory entry ignores keys other than its own two.
Result<RawPathResource> read_directory(const Node& n) {
  // Turning down whatever is not a mapping leaves a plain path to the string form that
  // read_path_resource also offers.
  if (n.kind != Node::Kind::mapping) return velmoran::fail("not a directory entry");
  RawDirectory d;
  bool dir = false, recursive = false;
  for (const auto& [k, v] : n.entries) {
    auto key = yaml::read_string(*k);
    if (!key) return std::unexpected(key.error());
    if (*key == "dir") {
      // std::exchange returns the old flag and sets it, so the first `dir` passes and a second one
      // fails, even if it repeats the same path.
      if (std::exchange(dir, true)) return velmoran::fail("duplicate field `dir`");
      // A text like any other: a plain 123 is the path "123", refused later as relative.
      auto text = yaml::read_text(*v);
      if (!text) return std::unexpected(text.error());
      d.dir = std::move(*text);
    } else if (*key == "recursive") {
      if (std::exchange(recursive, true)) return velmoran::fail("duplicate field `recursive`");
      auto flag = yaml::read_bool(*v);
      if (!flag) return std::unexpected(flag.error());
      d.recursive = *flag;
    }
  }
  // Can be judged only after the loop, since the keys may come in either order. `recursive` may be
  // left out and then keeps the default of RawDirectory.
  if (!dir) return velmoran::fail("missing field `dir`");
  return RawPathResource(std::move(d));
}

Result<RawPathResource> read_path_resource(const Node& n) {
  return yaml::read_untagged<RawPathResource>(
      n, "RawPathResource",
      {[](const Node& item) -> Result<RawPathResource> {
         auto text = yaml::read_string(item);
         if (!text) return std::unexpected(text.error());
         return RawPathResource(std::move(*text));
       },
       read_directory});
}

Read paths(std::vector<RawPathResource>& out) {
  return into(out, [](const Node& n) { return yaml::read_list(n, read_path_resource); });
}

// Walks arrays and objects down to their numbers. For {a: [1, .inf]} the object asks the array,
// the array asks its second item, and the answer is false. Empty containers, strings, integers,
// booleans and null pass.
bool finite_throughout(const boost::json::value& v) {
  if (v.is_double()) return std::isfinite(v.get_double());
  if (v.is_array()) return std::all_of(v.get_array().begin(), v.get_array().end(), finite_throughout);
  if (v.is_object()) {
    return std::all_of(v.get_object().begin(), v.get_object().end(),
                       [](const auto& m) { return finite_throughout(m.value()); });
  }
  return true;
}

// Any value with a JSON form; YAML's infinities and NaNs have none.
Result<boost::json::value> read_json_value(const Node& n) {
  auto v = yaml::read_json(n);
  if (!v) return v;
  if (!finite_throughout(*v)) {
    // The error is placed at the whole value, not at the nested number, because the converted JSON
    // no longer knows its YAML node.
    return std::unexpected(yaml::error_at(n, "invalid value: a number without a JSON form (.inf or .nan)"));
  }
  return v;
}

Result<RawConfigurationChange> read_change(const Node& n) {
  RawConfigurationChange c;
  auto read = yaml::read_record(n, "RawConfigurationChange",
                                {{"key", into(c.key, yaml::read_text), true},
                                 {"value", into(c.value, read_json_value), true}});
  if (!read) return std::unexpected(read.error());
  return c;
}

Result<std::string> read_profile_kind(const Node& n) {
  std::string kind;
  auto read = yaml::read_record(n, "RawBrowserProfile", {{"kind", into(kind, yaml::read_text), true}});
  if (!read) return std::unexpected(read.error());
  return kind;
}

// Each lambda reads one section and writes straight into `r`, so a failure can leave `r` partly
// filled. read_raw then returns the error and drops the record.
Result<void> read_resources(const Node& n, RawResources& r) {
  auto browser = [&r](const Node& b) {
    return yaml::read_record(
        b, "RawBrowserResources",
        {{"existing_profiles", windows(r.existing_profiles, "RawExistingProfile")},
         {"profiles", into(r.profile_kinds, [](const Node& l) { return yaml::read_list(l, read_profile_kind); })},
         {"origins", texts(r.origins)}});
  };
  auto desktop = [&r](const Node& d) {
    return yaml::read_record(d, "RawDesktopResources",
                             {{"applications", pids(r.desktop_applications)},
                              {"windows", windows(r.desktop_windows, "RawDesktopWindow")},
                              {"display", into(r.display, yaml::read_bool)}});
  };
  auto files = [&r](const Node& f) {
    return yaml::read_record(f, "RawFileResources", {{"read", paths(r.read)}, {"write", paths(r.write)}});
  };
  auto processes = [&r](const Node& p) {
    return yaml::read_record(p, "RawProcessResources", {{"terminate", pids(r.terminate)}});
  };
  auto configuration = [&r](const Node& c) {
    return yaml::read_record(
        c, "RawDriverConfigurationResources",
        {{"changes", into(r.changes, [](const Node& l) { return yaml::read_list(l, read_change); })}});
  };
  auto history = [&r](const Node& h) {
    return yaml::read_record(h, "RawComputerHistoryResources", {{"operations", texts(r.operations)}});
  };
  return yaml::read_record(
      n, "RawResources",
      {{"apps", into(r.apps, [](const Node& l) { return yaml::read_list(l, read_application); })},
       {"browser", browser},
       {"desktop", desktop},
       {"files", files},
       {"processes", processes},
       {"driver_configuration", configuration},
       {"computer_history", history}});
}

// The result owns its texts and values, so it stays valid after `doc` is destroyed on return.
Result<RawManifest> read_raw(std::string_view bytes) {
  auto doc = yaml::read_document(bytes);
  if (!doc) return std::unexpected(doc.error());
  RawManifest m;
  auto read = yaml::read_record(
      doc->root(), "RawManifest",
      {{"version", into(m.version, yaml::read_u32), true},
       {"mode", optional_text(m.mode)},
       {"expires_after", optional_text(m.expires_after)},
       {"idle_timeout", optional_text(m.idle_timeout)},
       {"resources", [&m](const Node& n) { return read_resources(n, m.resources); }},
       {"allow", into(m.allow, read_tool_set)},
       {"deny", into(m.deny, read_tool_set)},
       {"ask", yaml::optional_into(m.ask, read_tool_set)}});
  if (!read) return std::unexpected(read.error());
  return m;
}

// ---- validation ----

// "30m", "8h", "86400s": whole seconds, saturating.
velmoran::Result<std::uint64_t> parse_duration(const std::string& written) {
  const std::string_view text = velmoran::text::trim(written);
  auto invalid = [&] { return velmoran::fail("invalid duration '" + written + "'; use forms such as 30m or 8h"); };
  // The unit is the last code point, not the last byte, so a multi-byte character at the end is
  // not cut in half. For "30m" `last` ends at 2, giving the number "30" and the unit "m", hence
  // 1800 seconds. A lone "h" has a single code point and is invalid.
  std::size_t code_points = 0;
  std::size_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    last = i;
    velmoran::text::next_code_point(text, i);
    ++code_points;
  }
  if (code_points < 2) return invalid();
  std::string_view number = text.substr(0, last);
  const std::string_view unit = text.substr(last);
  // One leading plus is allowed: "+30m" reads as "30m". A bare sign, a minus, a second plus or a
  // space before the unit ends as an invalid duration.
  if (number == "+" || number == "-") return invalid();
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return invalid();
  std::uint64_t n = 0;
  for (char c : number) {
    const std::uint64_t digit = c - '0';
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161 a next digit of 5 gives exactly the 64-bit maximum and passes, while a 6
    // is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return invalid();
    n = n * 10 + digit;
  }
  std::uint64_t unit_seconds = 0;
  if (unit == "s") {
    unit_seconds = 1;
  } else if (unit == "m") {
    unit_seconds = 60;
  } else if (unit == "h") {
    unit_seconds = 3600;
  } else {
    return velmoran::fail("invalid duration unit in '" + written + "'; expected s, m, or h");
  }
  // Dividing first avoids the wrap that n * unit_seconds could cause. For hours the largest n that
  // is still multiplied is 5124095576030431.
  if (n > std::numeric_limits<std::uint64_t>::max() / unit_seconds) return std::numeric_limits<std::uint64_t>::max();
  return n * unit_seconds;
}

velmoran::Result<std::set<PidWindow>> window_pairs(const std::vector<RawDesktopWindow>& raw, std::string_view list) {
  std::set<PidWindow> out;
  for (const auto& w : raw) {
    if (w.pid <= 0 || w.window_id == 0) {
      return velmoran::fail(std::string(list) + " entries require positive pid and window_id");
    }
    // Only the exact pair may not repeat: pid 10 with windows 1 and 2 gives two entries, while pid
    // 10 with window 1 written twice is refused.
    if (!out.emplace(w.pid, w.window_id).second) {
      return velmoran::fail(std::string(list) + " repeats pid " + std::to_string(w.pid) + " window " +
                            std::to_string(w.window_id));
    }
  }
  return out;
}

// Tools that may not be allowed together with browser origins. validate looks these names up in
// the allowed set, which holds canonical names, so an entry spelled any other way here would match
// nothing.
constexpr std::string_view kOriginBypassingTools[] = {
    "page",          "click",       "double_click",      "right_click",     "drag",
    "scroll",        "type_text",   "press_key",         "hotkey",          "set_value",
    "run_steps",     "run_script",  "mouse_button_down", "mouse_button_up", "mouse_drag",
    "parallel_mouse_drag", "get_accessibility_tree", "get_window_state", "verify_state", "get_desktop_state"};

// Every check after the parse, in order; the record without its lifetime.
velmoran::Result<std::shared_ptr<CapabilityManifest>> validate(RawManifest raw) {
  using velmoran::fail;
  auto m = std::make_shared<CapabilityManifest>();
  if (raw.version < 1 || raw.version > 3) {
    return fail("unsupported capability manifest version " + std::to_string(raw.version) +
                      "; expected 1, 2, or 3");
  }
  m->version = raw.version;
  // Versions 1 and 2 must declare a mode and both lifetimes. Version 3 must not declare a mode and
  // may leave out either lifetime. The mode is checked but not copied into the record.
  const bool legacy = raw.version < 3;
  if (!legacy && raw.mode) return fail("capability manifest version 3 must not declare mode");
  if (legacy) {
    if (!raw.mode || (*raw.mode != "bounded" && *raw.mode != "autonomous")) {
      return fail("legacy capability manifest mode must be bounded");
    }
    if (!raw.expires_after || !raw.idle_timeout) {
      return fail("legacy capability manifests require expires_after and idle_timeout");
    }
  }
  std::optional<std::uint64_t> expires_after, idle_timeout;
  if (raw.expires_after) {
    auto d = parse_duration(*raw.expires_after);
    if (!d) return std::unexpected(std::move(d.error()));
    expires_after = *d;
  }
  if (raw.idle_timeout) {
    auto d = parse_duration(*raw.idle_timeout);
    if (!d) return std::unexpected(std::move(d.error()));
    idle_timeout = *d;
  }
  // The limit is inclusive: "24h" is 86400 and passes, "1441m" is 86460 and is refused. A
  // saturated duration also fails here.
  if (expires_after && (*expires_after == 0 || *expires_after > 86400)) {
    return fail("expires_after must be greater than zero and no more than 24h");
  }
  // Equal lifetimes pass, so 1h with 1h is accepted, but 2h of idle time under a 1h expiry is not.
  if (idle_timeout && (*idle_timeout == 0 || (expires_after && *idle_timeout > *expires_after))) {
    return fail(
        std::string("idle_timeout must be greater than zero and no more than expires_after when both are declared"));
  }
  m->idle_timeout_seconds = idle_timeout;

  auto allow = read_manifest_tool_set("allow", raw.allow.tools);
  if (!allow) return fail(std::move(allow.error().message));
  auto deny = read_manifest_tool_set("deny", raw.deny.tools);
  if (!deny) return fail(std::move(deny.error().message));
  if (raw.ask && !legacy) return fail("capability manifest version 3 does not support ask.tools");
  // A legacy `ask` list is merged into the denied tools, so a tool listed there ends up denied.
  // The failed insert catches a tool named in both `ask` and `deny`.
  if (raw.ask) {
    auto ask = read_manifest_tool_set("ask", raw.ask->tools);
    if (!ask) return fail(std::move(ask.error().message));
    for (const auto& tool : *ask) {
      if (!deny->insert(tool).second) {
        return fail("capability manifest tool '" + tool + "' appears in more than one decision set");
      }
    }
  }
  if (allow->empty()) return fail("capability manifest allow.tools must not be empty");
  // Runs after the merge, so it also catches an overlap with `ask`: with click in both `allow` and
  // `ask`, click is in the denied set by now and the manifest is refused.
  for (const auto& tool : *allow) {
    if (deny->contains(tool)) {
      return fail("capability manifest tool '" + tool + "' appears in more than one decision set");
    }
  }
  m->allowed_tools = std::move(*allow);
  m->denied_tools = std::move(*deny);

  auto& res = raw.resources;
  auto profiles = window_pairs(res.existing_profiles, "browser existing_profiles");
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  m->existing_profile_windows = std::move(*profiles);
  if (raw.version == 1 && !res.profile_kinds.empty()) {
    return fail("browser profiles require capability manifest version 2 or later");
  }
  // The isolated kinds are accepted but leave no mark in the record; only existing_profile sets a
  // flag. Naming a kind twice is harmless, as the flag is simply set again.
  for (const auto& written : res.profile_kinds) {
    const std::string_view kind = velmoran::text::trim(written);
    if (kind != "isolated" && kind != "isolated_new" && kind != "existing_profile") {
      return fail("unsupported browser profile kind '" + std::string(kind) +
                        "'; expected isolated or existing_profile");
    }
    if (kind == "existing_profile") m->existing_profile_kind = true;
  }
  for (const auto& written : res.origins) {
    auto origin = canonical_browser_origin(written);
    if (!origin) return fail(std::move(origin.error().message));
    // Outer blanks and trailing slashes are forgiven. Any other difference from the canonical form
    // is refused, not rewritten, so what the author wrote is what gets matched. The set holds
    // canonical forms, so two entries that differ only in a trailing slash count as a repeat.
    std::string_view as_written = velmoran::text::trim(written);
    while (as_written.ends_with('/')) as_written.remove_suffix(1);
    if (as_written != *origin) {
      return fail("browser origin '" + written + "' must be an exact canonical origin without a path");
    }
    if (!m->browser_origins.insert(*origin).second) return fail("browser origins repeats '" + *origin + "'");
  }
  auto applications = validate_pid_list("desktop applications", res.desktop_applications);
  if (!applications) return fail(std::move(applications.error().message));
  m->desktop_applications = std::move(*applications);
  if (raw.version == 1 && !res.apps.empty()) {
    return fail("application identity resources require capability manifest version 2 or later");
  }
  auto apps = validate_application_resources(res.apps);
  if (!apps) return fail(std::move(apps.error().message));
  m->applications = std::move(*apps);
  auto desktop_windows = window_pairs(res.desktop_windows, "desktop windows");
  if (!desktop_windows) return std::unexpected(std::move(desktop_windows.error()));
  m->desktop_windows = std::move(*desktop_windows);
  m->desktop_display = res.display;
  auto read = validate_file_resource("files.read", res.read, raw.version);
  if (!read) return fail(std::move(read.error().message));
  m->files_read = std::move(*read);
  auto write = validate_file_resource("files.write", res.write, raw.version);
  if (!write) return fail(std::move(write.error().message));
  m->files_write = std::move(*write);
  auto terminate = validate_pid_list("processes.terminate", res.terminate);
  if (!terminate) return fail(std::move(terminate.error().message));
  m->terminate_pids = std::move(*terminate);
  // The loop takes `change` by mutable reference because its value is moved into the record at the
  // end, after the comparison that still needs it.
  for (auto& change : res.changes) {
    const std::string key(velmoran::text::trim(change.key));
    if (key.empty() || key == "capture_scope") {
      return fail("driver_configuration changes require a non-retired config key");
    }
    // Key and value are compared together, so one key may be listed with several values. A key
    // with values 1 and 2 gives two entries; the same key with 1 twice is refused.
    const bool repeated = std::any_of(m->configuration_changes.begin(), m->configuration_changes.end(),
                                      [&](const auto& c) { return c.first == key && c.second == change.value; });
    if (repeated) return fail("driver_configuration changes repeats exact change '" + key + "'");
    m->configuration_changes.emplace_back(key, std::move(change.value));
  }
  if (raw.version != 3 && !res.operations.empty()) {
    return fail("computer_history resources require capability manifest version 3");
  }
  for (const auto& written : res.operations) {
    const std::string operation(velmoran::text::trim(written));
    if (operation != "status" && operation != "query") {
      return fail("unsupported computer_history operation '" + operation + "'; expected status or query");
    }
    if (!m->history_operations.insert(operation).second) {
      return fail("computer_history operations repeats '" + operation + "'");
    }
  }
  // Comes late because it needs both the allowed tools and the origins in place. Without origins
  // these tools may be allowed as usual.
  if (!m->browser_origins.empty()) {
    for (auto tool : kOriginBypassingTools) {
      if (m->allowed_tools.contains(tool)) {
        return fail("origin-scoped capability manifests cannot allow '" + std::string(tool) +
                          "' because it bypasses the typed browser origin adapter");
      }
    }
  }
  // Until the caller adds the wall clock this holds a length, not a moment: 1h is stored as
  // 3600000. The 24h limit above keeps the product at 86400000 or less.
  if (expires_after) m->expires_at = static_cast<UnixMillis>(*expires_after) * 1000;  // made absolute at load
  return m;
}

}  // namespace

// Read and parse failures are reported with the path; errors from validate are passed on as they
// are, without it.
velmoran::Result<std::shared_ptr<const CapabilityManifest>> read_capability_manifest(
    std::string_view path, std::shared_ptr<const Clocks> clocks) {
  const std::string shown(path);
  auto bytes = velmoran::fs::read_file(std::filesystem::path(shown));
  // The read can fail outright or succeed with no content object. The second case is reported as a
  // missing file, with the system's text for ENOENT.
  if (!bytes || !*bytes) {
    const std::string why = !bytes ? bytes.error().innermost()
                                   : std::generic_category().message(ENOENT);
    return velmoran::fail("failed to read capability manifest " + shown + ": " + why);
  }
  const std::string& content = **bytes;
  if (content.empty()) return velmoran::fail("capability manifest " + shown + " is empty");
  auto raw = read_raw(content);
  if (!raw) return velmoran::fail("failed to parse capability manifest " + shown + ": " + raw.error().full());
  // Copied out first, because `raw` is moved into validate on the next line and the digest still
  // needs the version.
  const std::uint32_t version = raw->version;
  auto validated = validate(std::move(*raw));
  if (!validated) return std::unexpected(std::move(validated.error()));
  auto& m = **validated;
  // The digest covers a label, the version, a zero byte and the file's exact bytes, so even a
  // changed comment or blank gives another digest. The label contains no zero byte, which makes
  // its end unambiguous. Changing the label would change the digest of every manifest that uses
  // it.
  std::string hashed = version == 3 ? "quv-driver-capability-manifest" : "quv-driver-session-policy";
  hashed += "-v" + std::to_string(version);
  // Appended as a character on purpose: appending the string literal "\0" would add nothing, since
  // it ends at its first byte.
  hashed += '\0';
  hashed += content;
  m.digest = velmoran::digest::sha256_hex(hashed);
  const std::int64_t wall = clocks->wall();
  // Turns the length into a moment. Loaded at 1800000000000 with "1s", the manifest expires at
  // 1800000001000. A negative reading counts as 0 before the cast.
  if (m.expires_at) *m.expires_at += static_cast<UnixMillis>(std::max<std::int64_t>(wall, 0));
  // Idle time is counted from loading, not from the first use. Both readings must be taken before
  // `clocks` is moved away below.
  m.activity = std::make_shared<ManifestActivity>(clocks->monotonic());
  m.clocks = std::move(clocks);
  return std::shared_ptr<const CapabilityManifest>(std::move(*validated));
}

// Names are trimmed and made canonical before they are compared, so two spellings of one tool
// count as a repeat, and the allow, deny and ask sets can be checked against each other. The
// transparent comparison lets callers look up a string_view without building a string.
velmoran::Result<std::set<std::string, std::less<>>> read_manifest_tool_set(std::string_view list,
                                                                            const std::vector<std::string>& entries) {
  std::set<std::string, std::less<>> out;
  for (const auto& entry : entries) {
    const std::string_view name = policy::canonical_tool_name(velmoran::text::trim(entry));
    if (name.empty() || !is_reviewed_tool(name)) {
      return velmoran::fail("capability manifest " + std::string(list) + ".tools contains unknown or unreviewed tool '" +
                             entry + "'");
    }
    if (!out.emplace(name).second) {
      return velmoran::fail("capability manifest " + std::string(list) + ".tools repeats '" + std::string(name) + "'");
    }
  }
  return out;
}

velmoran::Result<std::vector<ApplicationResource>> validate_application_resources(
    const std::vector<RawApplicationResource>& raw) {
  std::vector<ApplicationResource> out;
  // A blank text becomes absent, so a bundle_id of spaces next to a real executable still counts
  // as exactly one identity.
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
    // The two flags are equal when both identities are given and when neither is, and both cases
    // are refused.
    if (app.bundle_id.has_value() == app.executable.has_value()) {
      return velmoran::fail("each application resource must declare exactly one of bundle_id or executable");
    }
    if (app.executable) {
      if (!app.executable->starts_with('/')) {
        return velmoran::fail("application executable identities must be canonical absolute paths");
      }
      // The resolved path replaces the written one, so the repeat check below compares resolved
      // paths and finds two spellings that lead to the same place.
      auto resolved = canonicalize_manifest_path(*app.executable);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      app.executable = std::move(*resolved);
    }
    if (entry.windows && *entry.windows != "all") {
      return velmoran::fail("unsupported application windows scope '" + *entry.windows + "'; expected all");
    }
    // When `terminate` is not written, the scope keeps the default of ApplicationResource. The
    // words are matched exactly, without trimming.
    if (entry.terminate) {
      if (*entry.terminate == "deny") {
        app.terminate = TerminateScope::deny;
      } else if (*entry.terminate == "driver_launched") {
        app.terminate = TerminateScope::driver_launched;
      } else if (*entry.terminate == "any") {
        app.terminate = TerminateScope::any;
      } else {
        return velmoran::fail("unsupported application terminate scope '" + *entry.terminate +
                               "'; expected deny, driver_launched, or any");
      }
    }
    // The check that this entry has the identity is needed because two empty optionals compare
    // equal: without it, any two executable entries would match on their missing bundle ids.
    // Launch and terminate settings play no part, so one identity cannot appear twice with
    // different rights.
    const bool repeated = std::any_of(out.begin(), out.end(), [&](const ApplicationResource& earlier) {
      return (app.bundle_id && earlier.bundle_id == app.bundle_id) ||
             (app.executable && earlier.executable == app.executable);
    });
    if (repeated) return velmoran::fail("application resources repeat an identity");
    out.push_back(std::move(app));
  }
  return out;
}

// Judges the manifest without counting as use: it leaves last_activity alone, so repeated checks
// do not postpone the idle timeout. Expiry is compared afresh on each call and not latched,
// whereas idling out is remembered.
std::optional<std::string> check_manifest_validity(const CapabilityManifest& m) {
  if (m.expires_at) {
    const std::int64_t wall = m.clocks->wall();
    // The exact end still holds: with expires_at at 1000 a reading of 1000 passes and 1001 has
    // expired.
    if (wall > 0 && *m.expires_at < static_cast<UnixMillis>(wall)) return "capability manifest expired";
  }
  if (!m.idle_timeout_seconds) return std::nullopt;
  if (m.activity->idle_expired.is_set()) return "capability manifest idle timeout exceeded";
  // A gap equal to the timeout is still valid: with 60 seconds, a gap of 60 passes and a gap of 61
  // goes on to set the latch.
  if (m.activity->last_activity.since(m.clocks->monotonic()) <= std::chrono::seconds(*m.idle_timeout_seconds)) {
    return std::nullopt;
  }
  // Latching makes the end final: a later, smaller reading of the clock cannot bring the manifest
  // back, and context checks on the same manifest see the latch too.
  m.activity->idle_expired.set();
  return "capability manifest idle timeout exceeded";
}

std::optional<std::string> require_bounded_manifest_validity(const CapabilityManifest& m, bool bounded) {
  // Version 3 may omit either lifetime, so bounded mode has to ask for both here. This comes
  // first, so a manifest that lacks one gets this message even if it has also expired.
  if (bounded && (!m.expires_at || !m.idle_timeout_seconds)) {
    return "bounded mode requires capability manifest expires_after and idle_timeout";
  }
  return check_manifest_validity(m);
}

// With neither variable set the result holds no manifest and no error. A failure is returned as
// text in `error`, so a caller must look at both members to tell a bad manifest from none.
EnvironmentManifest environment_manifest_from(const char* current, const char* deprecated,
                                              std::shared_ptr<const Clocks> clocks) {
  if (!current && !deprecated) return {};
  // The paths are compared as text, so two different spellings of one file conflict. Once past
  // this test it does not matter which of two set variables is used.
  if (current && deprecated && std::string_view(current) != deprecated) {
    return {nullptr, "QUV_DRIVER_CAPABILITY_MANIFEST_FILE conflicts with deprecated QUV_DRIVER_SESSION_POLICY_FILE"};
  }
  auto read = read_capability_manifest(current ? current : deprecated, std::move(clocks));
  if (!read) return {nullptr, std::move(read.error().message)};
  return {std::move(*read), std::nullopt};
}

const EnvironmentManifest& load_environment_manifest() {
  // Runs once, on the first call, and later changes to the environment are not seen. A failure is
  // kept just as a success is, and the manifest's lifetimes start at that first call.
  static const EnvironmentManifest manifest = environment_manifest_from(
      std::getenv("QUV_DRIVER_CAPABILITY_MANIFEST_FILE"), std::getenv("QUV_DRIVER_SESSION_POLICY_FILE"));
  return manifest;
}

}  // namespace quv::authorization
