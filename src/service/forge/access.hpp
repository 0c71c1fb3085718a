#pragma once

// Forge access tokens for other hosts, from the stored sign-in: one per
// resource, cached in memory until a minute before it expires.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmoran::service::forge {

struct ForgeAuthError {
  enum class Kind { not_signed_in, ended, forge };
  Kind kind;
  std::string message;  // forge: what went wrong

  [[nodiscard]] std::string text() const;
  friend bool operator==(const ForgeAuthError&, const ForgeAuthError&) = default;
};

// An access token for the service at `resource` (a host's address) as this
// host's forge account. Blocks on the file and the forge: run it on the
// blocking pool. A refresh token the forge no longer takes ends the
// sign-in in forge.json.
std::expected<std::string, ForgeAuthError> forge_access_token(const std::filesystem::path& data_dir,
                                                              std::string_view resource);

}  // namespace velmoran::service::forge
