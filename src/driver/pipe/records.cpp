#include "driver/pipe/records.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/text.hpp"
#include "base/version.hpp"
#include "driver/contract/catalogue.hpp"

namespace quv::pipe {

bool is_embedded_mode() {
  const char* v = std::getenv("QUV_DRIVER_EMBEDDED");
  return v && std::strcmp(v, "1") == 0;
}

DaemonMetadata own_metadata(bool permissions_pending) {
  const contract::ContractCatalogueHeader header;
  DaemonMetadata m;
  m.driver_version = std::string(velmoran::kDriverVersion);
  m.contract_version = std::string(header.contract_version);
  m.tools_list_schema_version = std::string(header.tools_list_schema_version);
  m.capability_version = std::string(header.capability_version);
  m.mcp_protocol_version = std::string(header.mcp_protocol_version);
  m.pid = static_cast<std::uint32_t>(::getpid());
  m.embedded = is_embedded_mode();
  // Written into every reply as JSON text: bytes that are no text stay out.
  if (const char* bundle = std::getenv("QUV_DRIVER_HOST_BUNDLE_ID");
      bundle && *bundle && velmoran::text::is_valid_utf8(bundle)) {
    m.host_bundle_id = bundle;
  }
  m.permissions_pending = permissions_pending;
  return m;
}

std::string write_line(const DaemonResponse& response) { return json::write(response); }
std::string write_line(const DaemonRequest& request) { return json::write(request); }

}  // namespace quv::pipe
