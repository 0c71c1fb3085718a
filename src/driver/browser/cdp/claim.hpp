#pragma once

// Claiming the socket of the user's own running browser for one connection
// generation: join the URL's live grant-owned entry, take over its plain
// entry, or connect anew (with a long limit: the browser completes the
// handshake only once the person has answered its remote-debugging prompt),
// then prove the socket answers. Anything short of that leaves no hold of
// the generation behind.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/time.hpp"
#include "driver/browser/cdp/registry.hpp"

namespace quv::browser::cdp {

inline constexpr std::chrono::seconds kClaimConnectTimeout{150};

// A claim under way on the registry's executor. Dropping it before it has
// settled abandons it: a generation it registered is let go at once, and
// one it would register later is never kept.
class PendingClaim {
 public:
  struct State;
  explicit PendingClaim(std::shared_ptr<State> state);
  PendingClaim(PendingClaim&&) noexcept;
  PendingClaim& operator=(PendingClaim&&) noexcept;
  ~PendingClaim();

  // The claimed socket or the failure's text; once.
  boost::asio::awaitable<velmoran::Result<CdpSocketRef>> wait();
  // The same, or none while the claim has not settled within `limit` on `clock`.
  boost::asio::awaitable<std::optional<velmoran::Result<CdpSocketRef>>> wait_for(velmoran::time::Clock& clock,
                                                                                 velmoran::time::Clock::Duration limit);

 private:
  std::shared_ptr<State> state_;
};

PendingClaim claim_approved_socket(CdpSocketRegistryRef registry, std::string url, std::uint64_t generation);

}  // namespace quv::browser::cdp
