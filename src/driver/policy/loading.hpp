#pragma once

// The managed and the user permission policy of the process. Each is named
// by an environment variable (QUV_DRIVER_MANAGED_POLICY_FILE,
// QUV_DRIVER_POLICY_FILE) and may be a YAML file, a Rego file or a folder of
// Rego files; each is fingerprinted, compiled and kept in its slot on first
// use, for the life of the process. A policy that fails to load stays
// failed: the decision refuses every call and lists no tool.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "driver/policy/rego.hpp"
#include "driver/policy/yaml_policy.hpp"

namespace quv::policy {

using ToolPolicy = std::variant<std::shared_ptr<const YamlPolicy>, std::shared_ptr<const RegoPolicy>>;

struct LoadedPolicy {
  std::string sha256;  // of the content that was compiled
  ToolPolicy compiled;
};

struct PolicyNotConfigured {};
struct PolicyLoadFailed {
  std::string text;  // one line: the outer message, then its causes
};

using PolicySlot = std::variant<PolicyNotConfigured, LoadedPolicy, PolicyLoadFailed>;

struct PolicySlots {
  PolicySlot managed = PolicyNotConfigured{};
  PolicySlot user = PolicyNotConfigured{};
};

// The process's slots, each loaded on its first use from its variable.
const PolicySlot& managed_policy();
const PolicySlot& user_policy();
const PolicySlots& process_policies();

struct LoadHooks {
  std::function<void()> between_digests;  // tests rewrite the policy here
};

// The slot the variable names: not configured when it is absent; otherwise
// its value, taken as raw bytes (an empty one is an empty path), loaded.
PolicySlot load_permission_policy(const char* variable, const LoadHooks& hooks = {});
PolicySlot load_policy_path(const std::filesystem::path& path, const LoadHooks& hooks = {});

// The extension of a single policy file, as written (the loader lowers its
// ASCII letters): the text after the last dot of the last component, when
// that dot is not the name's first character and the text is valid UTF-8.
// "p.rego" has "rego" and "p." the empty one; ".rego", "p", "..", "/" and ""
// fail with "policy file has no supported extension: <path>".
velmoran::Result<std::string> policy_file_extension(const std::filesystem::path& path);

// SHA-256 over "quv-driver-policy-v1\0" and, for each file (the one file, or
// the folder's .rego files by name), its name's and its content's lengths as
// 64-bit big-endian numbers, each followed by the bytes; or why it could not
// be computed.
velmoran::Result<std::string> compute_policy_digest(const std::filesystem::path& path);

// What status, metadata and grant records show of a slot.
struct PolicyDigest {
  enum class Kind : std::uint8_t { not_configured, digest, failed };
  Kind kind = Kind::not_configured;
  std::string text;  // the digest or the failure
};
PolicyDigest policy_digest(const PolicySlot& slot);
// The same as a ceiling binds it: a loaded slot's digest, none when the slot
// is not configured, or the failure text of a slot that failed.
velmoran::Result<std::optional<std::string>> policy_sha256(const PolicySlot& slot);

}  // namespace quv::policy
