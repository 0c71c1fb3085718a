#include "driver/sdk/metadata.hpp"

#include "base/json_tree.hpp"
#include "driver/pipe/client.hpp"

namespace quv::sdk {

DriverMetadata driver_metadata_of(const pipe::DaemonMetadata& d) {
  return {d.driver_version, d.contract_version, d.tools_list_schema_version, d.capability_version,
          d.mcp_protocol_version, d.pid, d.embedded, d.host_bundle_id};
}

SdkResult<DriverMetadata> native_metadata_of(std::string text) {
  auto read = velmoran::json::read_text<DriverMetadata>(std::move(text));
  if (!read) return sdk_fail(SdkError::Protocol{"invalid native metadata JSON: " + read.error().message});
  return std::move(*read);
}

SdkResult<void> check_daemon_metadata(const pipe::DaemonMetadata& daemon) {
  if (auto mismatch = pipe::metadata_mismatch(daemon)) return sdk_fail(SdkError::Protocol{std::move(*mismatch)});
  return {};
}

SdkResult<DriverMetadata> read_compatible_metadata(const std::string& socket) {
  auto read = pipe::request_daemon_metadata(socket);
  if (!read) return sdk_fail(SdkError::Transport{socket, read.error().message});
  if (auto compatible = check_daemon_metadata(*read); !compatible) return std::unexpected(compatible.error());
  return driver_metadata_of(*read);
}

}  // namespace quv::sdk
