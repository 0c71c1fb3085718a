#include "driver/sdk/metadata.hpp"

#include "base/json_tree.hpp"
#include "driver/contract/catalogue.hpp"
#include "driver/pipe/client.hpp"

namespace quv::sdk {

DriverMetadata driver_metadata_of(const pipe::DaemonMetadata& d) {
  return {d.driver_version, d.contract_version, d.tools_list_schema_version, d.capability_version,
          d.mcp_protocol_version, d.pid, d.embedded, d.host_bundle_id};
}

velmoran::Result<pipe::DaemonMetadata> request_daemon_metadata(const std::string& socket) {
  auto answer = pipe::send_daemon_request(socket, pipe::DaemonRequest{"metadata"});
  if (!answer) return std::unexpected(answer.error());
  if (!answer->ok) return velmoran::fail("daemon metadata request failed: " + answer->error.value_or("unknown error"));
  if (!answer->result) return velmoran::fail("daemon metadata response omitted result");
  return velmoran::json::read_tree<pipe::DaemonMetadata>(*answer->result);
}

SdkResult<void> check_daemon_metadata(const pipe::DaemonMetadata& daemon) {
  const contract::ContractCatalogueHeader ours;
  const struct {
    std::string_view what;
    const std::string& theirs;
    std::string_view expected;
  } checks[] = {{"contract version", daemon.contract_version, ours.contract_version},
                {"tools-list schema version", daemon.tools_list_schema_version, ours.tools_list_schema_version},
                {"capability version", daemon.capability_version, ours.capability_version},
                {"MCP protocol version", daemon.mcp_protocol_version, ours.mcp_protocol_version}};
  for (const auto& c : checks) {
    if (c.theirs != c.expected) {
      return sdk_fail(SdkError::Protocol{"incompatible daemon: " + std::string(c.what) + " " + c.theirs +
                                         " does not match SDK " + std::string(c.expected)});
    }
  }
  return {};
}

SdkResult<DriverMetadata> read_compatible_metadata(const std::string& socket) {
  auto read = request_daemon_metadata(socket);
  if (!read) return sdk_fail(SdkError::Transport{socket, read.error().message});
  if (auto compatible = check_daemon_metadata(*read); !compatible) return std::unexpected(compatible.error());
  return driver_metadata_of(*read);
}

}  // namespace quv::sdk
