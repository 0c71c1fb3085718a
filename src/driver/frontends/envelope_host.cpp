#include "driver/frontends/envelope_host.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "driver/authorization/manifest.hpp"
#include "driver/authorization/permission.hpp"
#include "driver/sdk/driver.hpp"

namespace quv::frontends {

using velmoran::fail;

namespace {

// The value in double quotes, with quotes, backslashes, controls and bytes
// that are no UTF-8 escaped.
std::string escaped_quoted(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : raw) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + '"';
}

}  // namespace

std::string not_unicode_message(std::string_view raw) {
  return "environment variable was not valid unicode: " + escaped_quoted(raw);
}

velmoran::Result<policy::PermissionMode> envelope_mode_from_env() {
  const char* raw = std::getenv("QUV_DRIVER_ENVELOPE_PERMISSION_MODE");
  if (raw && !velmoran::text::is_valid_utf8(raw)) return fail(not_unicode_message(raw));
  const auto& own = authorization::permission_mode_from_env();
  if (!own) return std::unexpected(own.error());
  const auto& manifest = authorization::load_environment_manifest();
  if (manifest.error) return fail(*manifest.error);
  if (manifest.manifest) return fail("envelope sessions with a host capability manifest are unsupported");
  const std::string_view value = raw ? raw : "standard";
  if (value == "standard") return policy::PermissionMode::standard;
  if (value == "unrestricted") {
    if (*own != policy::PermissionMode::unrestricted) {
      return fail("unrestricted envelope sessions require an acknowledged unrestricted host");
    }
    return policy::PermissionMode::unrestricted;
  }
  return fail("QUV_DRIVER_ENVELOPE_PERMISSION_MODE must be standard or unrestricted");
}

velmoran::Result<std::shared_ptr<sdk::EnvelopeConnectionRegistry>> envelope_permission_mode(
    const sdk::SdkAdapter& daemon, sdk::ReceiverClocks clocks) {
  auto mode = envelope_mode_from_env();
  if (!mode) return std::unexpected(mode.error());
  return sdk::make_envelope_registry(daemon.driver(), *mode, std::move(clocks));
}

StreamRegistryGuard::StreamRegistryGuard(std::string transport,
                                         std::shared_ptr<sdk::EnvelopeConnectionRegistry> registry,
                                         std::shared_ptr<sdk::SdkAdapter> daemon)
    : transport_(std::move(transport)), registry_(std::move(registry)), daemon_(std::move(daemon)) {}

StreamRegistryGuard::~StreamRegistryGuard() {
  sdk::close_all_connections(*registry_);
  daemon_->release_scoped_sessions(transport_);
}

}  // namespace quv::frontends
