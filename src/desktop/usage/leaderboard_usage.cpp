// The hourly usage the leaderboard uploads: each host's usage is asked for
// when it says hello, every five minutes and after joining, and a reply
// is summed per hour and uploaded under the service id of the host that
// was asked, never of another.

#include <algorithm>

#include "desktop/usage/usage_pane.hpp"
#include "desktop/usage/usage_time.hpp"

namespace velmoran::desktop::usage {

using shell::HostEntry;

namespace {

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kMostBack = 30 * 24 * kHour;

}  // namespace

std::pair<std::int64_t, std::int64_t> upload_window(std::int64_t joined_at, std::int64_t now) {
  return {floor_div(std::max(joined_at, now - kMostBack), kHour) * kHour, floor_div(now, kHour) * kHour + kHour};
}

void UsagePane::request_leaderboard_usage(const std::string& name) {
  refresh_forge_account();
  auto& lb = state_.board;
  const HostEntry* h = shared_->find_host(name);
  if (!joined_as_forge_account() || !h || !h->connected() || !h->service_id ||
      lb.refused_services.contains(*h->service_id)) {
    return;
  }
  const auto [since, until] = upload_window(lb.account->joined_at, shared_->now_ms());
  const std::uint64_t id = shared_->next_request_id();
  shared_->send_to_host(name, protocol::request::ListUsage{id, since, until, kHour});
  lb.usage_requests[name] = {*h->service_id, id};
}

void UsagePane::upload_all_hosts() {
  std::vector<std::string> names;
  for (const auto& host : shared_->hosts) names.push_back(host.name);
  for (const auto& name : names) request_leaderboard_usage(name);
}

void UsagePane::on_leaderboard_usage(const std::string& host, std::uint64_t reply_to,
                                     const std::vector<protocol::UsageBucket>& buckets, ui::Context<UsagePane>& cx) {
  auto& requests = state_.board.usage_requests;
  // Only the host asked may answer: another's reply would upload its usage
  // under this host's service id.
  const auto asked = requests.find(host);
  if (asked == requests.end() || asked->second.second != reply_to) return;
  std::string service = std::move(asked->second.first);
  requests.erase(asked);
  send_usage_upload(std::move(service), sum_usage_by_start(buckets), cx);
}

}  // namespace velmoran::desktop::usage
