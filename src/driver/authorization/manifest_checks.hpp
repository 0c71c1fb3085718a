#pragma once

// What a capability manifest in force admits at call time: the tool by its
// lists, the targets a call names in its own arguments, and the exact
// resource scope a protected class attested. Pure reads of the manifest and
// of the call; each passes or gives the sentence the caller wraps into its
// refusal.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "driver/authorization/manifest.hpp"

namespace quv::authorization {

enum class ManifestToolDecision : std::uint8_t { allowed, denied, ask, outside };

// "run_actions" and "type_text_chars" are read as the tools they name.
ManifestToolDecision manifest_tool_decision(const CapabilityManifest& manifest, std::string_view tool);

// launch_app's application, browser_navigate's URL and an existing-profile
// browser_prepare's window; every other tool passes.
std::optional<std::string> check_manifest_target_scope(const CapabilityManifest& manifest, std::string_view tool,
                                                       const boost::json::value& arguments);

// A URL's origin against the manifest's origins: none when listed, else why
// not (an origin that cannot be read says so).
std::optional<std::string> check_browser_origin_scope(const CapabilityManifest& manifest, std::string_view url);

// Whether one of the manifest's (pid, window id) sets lists exactly this pair.
bool window_pair_listed(const std::set<PidWindow>& pairs, std::int64_t pid, std::uint64_t window_id);

// The scope a protected class attested, judged by the members that class
// attests ("kind", "/fingerprint/pid", "operation", ...).
std::optional<std::string> scope_within_manifest(const CapabilityManifest& manifest, std::string_view protected_class,
                                                 const boost::json::value& scope);

}  // namespace quv::authorization
