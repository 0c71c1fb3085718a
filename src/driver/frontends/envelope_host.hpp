#pragma once

// The driver host of one envelope transport (a stream, or the daemon's
// envelope HTTP listener): the registry its driver connections are opened
// through, in the one permission mode QUV_DRIVER_ENVELOPE_PERMISSION_MODE
// picks against the daemon's own mode and manifest.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "driver/policy/permission_mode.hpp"
#include "driver/sdk/sdk_adapter.hpp"
#include "driver/sdk/receiver.hpp"

namespace quv::frontends {

// The envelope mode: unset or "standard" standard; "unrestricted" only on a
// host that was started unrestricted with the acknowledgement; never with a
// capability manifest. The first rule that fails, as its text.
velmoran::Result<policy::PermissionMode> envelope_mode_from_env();

// "environment variable was not valid unicode: " and the value quoted, its
// bytes that are no UTF-8 escaped: what an envelope variable that is no
// text is refused with.
std::string not_unicode_message(std::string_view raw);

// A new registry over the daemon's runtime in that mode, or why none.
velmoran::Result<std::shared_ptr<sdk::EnvelopeConnectionRegistry>> envelope_permission_mode(
    const sdk::SdkAdapter& daemon, sdk::ReceiverClocks clocks);

// Held by a stream for as long as it runs: dropping it closes every driver
// connection of the stream's registry (their entries stay until pruned) and
// releases the sessions bound to the stream's transport.
class StreamRegistryGuard {
 public:
  StreamRegistryGuard(std::string transport, std::shared_ptr<sdk::EnvelopeConnectionRegistry> registry,
                      std::shared_ptr<sdk::SdkAdapter> daemon);
  StreamRegistryGuard(const StreamRegistryGuard&) = delete;
  StreamRegistryGuard& operator=(const StreamRegistryGuard&) = delete;
  ~StreamRegistryGuard();

 private:
  std::string transport_;
  std::shared_ptr<sdk::EnvelopeConnectionRegistry> registry_;
  std::shared_ptr<sdk::SdkAdapter> daemon_;
};

}  // namespace quv::frontends
