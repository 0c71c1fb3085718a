#pragma once

// The model proxy's status as its management API tells it: the accounts it
// signs in with, their quota limits, its version and its latest release's.
// One `ProxyMonitor` per service keeps the last status, refreshes it one
// refresh at a time, hands each refresh's limit readings to storage, and
// builds the reply that shows the proxy to a desktop. The management key
// goes into the Authorization header and nowhere else.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "protocol/proxy.hpp"

namespace velmoran::http {
class Client;
}
namespace velmoran::async {
class Mutex;
}

namespace velmoran::agent::proxy {

struct ProxyClient;

struct ProxyFetched {
  std::vector<protocol::ProxyAccount> accounts;
  std::optional<std::string> running;  // the proxy's version
  std::optional<std::string> latest;   // its latest release's, when asked and told
};
struct ProxyFetchFailed {
  std::string text;
  bool refused = false;  // the management key was turned down
};
using ProxyFetch = std::variant<ProxyFetched, ProxyFetchFailed>;

// One credential file of the proxy as an account; none without an id.
std::optional<protocol::ProxyAccount> account_from_file(json::View file);

// Asks the management API at the (normalised) proxy address for the
// accounts, and for the latest release when `check_latest`.
boost::asio::awaitable<ProxyFetch> fetch_proxy_status(std::shared_ptr<http::Client> http, std::string address,
                                                      std::string management_key, bool check_latest);

struct ProxyStatus {
  std::vector<protocol::ProxyAccount> accounts;
  std::optional<std::string> error;
  bool refused = false;  // no refresh runs until the settings change
  std::optional<std::string> running;
  std::optional<std::string> latest;
  std::int64_t refreshed_at = 0;  // ms since the epoch
  std::int64_t latest_checked_at = 0;
  friend bool operator==(const ProxyStatus&, const ProxyStatus&) = default;
};

inline constexpr std::int64_t kLatestCheckSpacingMs = 6 * 3600 * 1000;

// Folds one refresh into the status; the failed ones keep what was known.
void update_proxy_status(ProxyStatus& status, ProxyFetch fetched, bool check_latest, std::int64_t now);

// The notice that a newer release is out: only when the status is sound and
// the latest release is ahead of more than a patch bump of the running one.
std::optional<protocol::ProxyUpdate> update_notice(const ProxyStatus& status);

inline constexpr std::int64_t kSampleSlotMs = 300'000;
inline constexpr std::int64_t kSampleKeepMs = 35LL * 24 * 3600 * 1000;

class ProxyMonitor {
 public:
  // Stores one slot's readings (start, account, limit, used) and drops those
  // older than the cut-off.
  using RecordSamples = std::function<boost::asio::awaitable<Result<void>>(
      std::int64_t slot, std::vector<protocol::ProxySample> samples, std::int64_t cutoff)>;

  // Fails when the management client's TLS set-up fails.
  static Result<std::shared_ptr<ProxyMonitor>> make(boost::asio::any_io_executor executor,
                                                    std::shared_ptr<ProxyClient> client, RecordSamples record);
  ProxyMonitor(boost::asio::any_io_executor executor, std::shared_ptr<ProxyClient> client,
               std::shared_ptr<http::Client> http, RecordSamples record);
  ~ProxyMonitor();

  // Refreshes the status unless it is younger than `min_age_ms`, the
  // management key was refused, or no management key is set. Never fails:
  // a failure is kept in the status.
  boost::asio::awaitable<void> proxy_status(std::int64_t min_age_ms);
  // Forgets the status, so that the next refresh asks again.
  void reset();
  [[nodiscard]] ProxyStatus status() const;

  // The proxy as a desktop sees it. `refresh_models` fetches the model list
  // now instead of answering from the catalogue.
  boost::asio::awaitable<protocol::Proxy> proxy_state(std::vector<protocol::ProxySample> samples, bool refresh_models);

 private:
  std::shared_ptr<ProxyClient> client_;
  std::shared_ptr<http::Client> http_;
  RecordSamples record_;
  std::unique_ptr<async::Mutex> refreshing_;  // one refresh at a time
  mutable std::mutex lock_;                   // held only to read or fold the status
  ProxyStatus status_;
};

}  // namespace velmoran::agent::proxy
