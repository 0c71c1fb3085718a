#include "agent/proxy/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "agent/proxy/catalog.hpp"
#include "agent/proxy/client.hpp"
#include "agent/proxy/json_fields.hpp"
#include "base/async.hpp"
#include "base/net/http.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace velmoran::agent::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "velmoran_service::proxy";
constexpr auto kManagementLimit = std::chrono::seconds(10);

using protocol::ProxyAccount;
using protocol::ProxyLimit;

// ---- reading a credential file ----

std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double top = 9223372036854775807.0;  // rounds to 2^63
  if (v >= top) return std::numeric_limits<std::int64_t>::max();
  if (v <= -top) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::optional<double> finite_number(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// RFC 3339 date-time ("2026-01-02T03:04:05.678+01:00") as ms since the
// epoch; 0 when it does not read as one.
std::int64_t rfc3339_ms(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, hour) ||
      s[13] != ':' || !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return 0;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (s[at] == '.') {
    ++at;
    std::int64_t scale = 100'000'000;
    const std::size_t first = at;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at) {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
    }
    if (at == first) return 0;
  }
  std::int64_t offset_s = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(at + 4, 2, om)) return 0;
    offset_s = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return 0;
  }
  if (at != s.size()) return 0;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return 0;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_s;
  return secs * 1000 + nanos / 1'000'000;
}

struct Candidate {
  ProxyLimit limit;
  std::int64_t observed_at = 0;
};

// The rate-limit signals of one observation: lower-cased names, text values.
class Signals {
 public:
  explicit Signals(std::optional<json::View> signals) {
    if (!signals || !signals->is_object()) return;
    for (json::View value : *signals) {
      if (!value.is_string()) continue;
      std::string name = text::ascii_lower(value.key());
      pairs_.emplace_back(std::move(name), value.text());
    }
  }
  [[nodiscard]] std::optional<double> number(std::string_view name) const {
    for (const auto& [n, v] : pairs_) {
      if (n == name) return finite_number(v);
    }
    return std::nullopt;
  }
  [[nodiscard]] const auto& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string_view>> pairs_;
};

std::string window_name(std::int64_t minutes) {
  if (minutes % 1440 == 0) return fmt::format("{}d", minutes / 1440);
  if (minutes % 60 != 0) return fmt::format("{}m", minutes);
  return fmt::format("{}h", minutes / 60);
}

void observe(std::optional<json::View> observation, std::vector<Candidate>& limits) {
  const std::int64_t observed_at = rfc3339_ms(text_field(observation, "observed_at"));
  const Signals signals(member(observation, "signals"));
  std::vector<ProxyLimit> found;
  constexpr std::string_view unified = "anthropic-ratelimit-unified-", utilization = "-utilization";
  for (const auto& [name, value] : signals.pairs()) {
    if (!name.starts_with(unified) || name.size() < 40 || !name.ends_with(utilization)) continue;
    std::string window = name.substr(unified.size(), name.size() - unified.size() - utilization.size());
    auto used = signals.number(name);
    if (!used) continue;
    std::optional<std::int64_t> resets_at;
    if (auto reset = signals.number(fmt::format("{}{}-reset", unified, window))) resets_at = saturate(*reset * 1000);
    found.push_back({std::move(window), *used, resets_at});
  }
  for (std::string_view w : {"primary", "secondary"}) {
    auto signal = [&](std::string_view suffix) { return signals.number(fmt::format("x-codex-{}-{}", w, suffix)); };
    auto minutes = signal("window-minutes");
    auto used = signal("used-percent");
    if (!minutes || !used) continue;
    std::optional<std::int64_t> resets_at;
    if (auto at = signal("reset-at")) {
      resets_at = saturate(*at * 1000);
    } else if (auto after = signal("reset-after-seconds"); after && observed_at > 0) {
      resets_at = saturating_add(observed_at, saturate(*after * 1000));
    }
    found.push_back({window_name(saturate(*minutes)), *used / 100, resets_at});
  }
  for (auto& limit : found) {
    auto same = std::ranges::find_if(limits, [&](const Candidate& c) { return c.limit.name == limit.name; });
    if (same == limits.end()) {
      limits.push_back({std::move(limit), observed_at});
    } else if (same->observed_at < observed_at) {
      *same = {std::move(limit), observed_at};
    }
  }
}

std::string trimmed(std::optional<json::View> v, std::string_view key) {
  return std::string(text::trim(text_field(v, key)));
}

bool flag(std::optional<json::View> v, std::string_view key) {
  auto m = member(v, key);
  return m && m->type() == json::Type::boolean && m->as_bool();
}

std::string account_error(json::View file) {
  std::string message = trimmed(file, "status_message");
  if (message.empty()) return "It is failing";
  if (auto doc = json::Document::parse(message)) {
    auto inner = member(member(doc->root(), "error"), "message");
    if (inner && inner->is_string()) return std::string(inner->text());
  }
  return std::string(text::first_chars(message, 300));
}

}  // namespace

std::optional<ProxyAccount> account_from_file(json::View file) {
  ProxyAccount account;
  account.id = trimmed(file, "id");
  if (account.id.empty()) return std::nullopt;
  std::vector<Candidate> limits;
  observe(member(file, "quota"), limits);
  if (auto models = member(file, "model_quotas"); models && models->is_object()) {
    for (json::View observation : *models) observe(observation, limits);
  }
  std::ranges::stable_sort(limits, {}, [](const Candidate& c) -> const std::string& { return c.limit.name; });
  for (auto& c : limits) account.limits.push_back(std::move(c.limit));
  account.provider = trimmed(file, "provider");
  account.name = trimmed(file, "email");
  if (account.name.empty()) account.name = trimmed(file, "label");
  if (account.name.empty()) account.name = account.id;
  account.disabled = flag(file, "disabled");
  account.sign_in = flag(file, "requires_sign_in");
  if (text::trim(text_field(file, "status")) == "error" && !flag(file, "quota_blocked")) {
    account.error = account_error(file);
  }
  return account;
}

// ---- the management client ----

namespace {

struct Answer {
  unsigned status = 0;
  std::optional<std::string> version;
  std::optional<json::Document> body;  // none when it is not JSON
};

asio::awaitable<std::expected<Answer, Error>> management_get(const std::shared_ptr<http::Client>& http,
                                                             const std::string& address, const std::string& key,
                                                             std::string_view name) {
  const auto deadline = http::Clock::now() + kManagementLimit;
  http::Request req;
  req.url = fmt::format("{}/v8/management/{}", address, name);
  req.headers = {{"authorization", "Bearer " + key}, {"accept", "application/json"}};
  auto sent = co_await http->send(std::move(req), deadline);
  if (!sent) co_return std::unexpected(std::move(sent.error().error));
  http::Response& response = **sent;
  Answer answer;
  answer.status = response.status();
  if (auto v = response.header("x-cpa-version"); v && header_text(*v)) answer.version = std::string(*v);
  // A body past the bound reads as none, as one that is no JSON does.
  auto body = co_await response.read_up_to(deadline, kAnswerLimit);
  if (!body) co_return std::unexpected(std::move(body.error().error));
  if (!body->second) {
    if (auto doc = json::Document::parse(text::lossy_utf8(body->first))) answer.body = std::move(*doc);
  }
  co_return answer;
}

}  // namespace

asio::awaitable<ProxyFetch> fetch_proxy_status(std::shared_ptr<http::Client> http, std::string address,
                                               std::string management_key, bool check_latest) {
  auto got = co_await management_get(http, address, management_key, "credentials");
  if (!got) co_return ProxyFetchFailed{fmt::format("Can't reach the proxy at {}: {}", address, got.error().innermost())};
  std::optional<json::View> body;
  if (got->body) body = got->body->root();
  std::string reason(text_field(body, "error"));
  if (!member(body, "error") || !member(body, "error")->is_string()) reason = "no reason given";
  switch (got->status) {
    case 200: break;
    case 401: co_return ProxyFetchFailed{"The proxy turned the management key down: " + reason, true};
    case 404:
      co_return ProxyFetchFailed{
          fmt::format("No management API at {}: the proxy needs a `management.secret-key` in its config", address)};
    default: co_return ProxyFetchFailed{fmt::format("The proxy answered {}: {}", got->status, reason)};
  }
  auto files = member(body, "files");
  if (!files || !files->is_array()) co_return ProxyFetchFailed{fmt::format("{} doesn't answer like a CLIProxyAPI", address)};
  ProxyFetched out;
  for (json::View file : *files) {
    if (auto account = account_from_file(file)) out.accounts.push_back(std::move(*account));
  }
  out.running = std::move(got->version);
  if (check_latest) {
    auto latest = co_await management_get(http, address, management_key, "server/latest-version");
    if (latest && latest->body) {
      auto text = member(latest->body->root(), "latest-version");
      if (text && text->is_string()) out.latest = std::string(text->text());
    }
  }
  co_return out;
}

// ---- the status ----

void update_proxy_status(ProxyStatus& status, ProxyFetch fetched, bool check_latest, std::int64_t now) {
  status.refreshed_at = now;
  if (auto* failed = std::get_if<ProxyFetchFailed>(&fetched)) {
    if (status.error != failed->text) {
      log::warn(kTarget, "proxy: " + failed->text);
      status.error = std::move(failed->text);
    }
    status.refused = failed->refused;
    return;
  }
  auto& ok = std::get<ProxyFetched>(fetched);
  if (status.error) {
    status.error.reset();
    log::info(kTarget, "proxy: answering again");
  }
  status.accounts = std::move(ok.accounts);
  status.running = std::move(ok.running);
  if (check_latest) {
    status.latest_checked_at = now;
    log::info(kTarget, "proxy: asked for the latest release",
              {{"running", status.running.value_or("")}, {"latest", ok.latest.value_or("")}});
  }
  if (ok.latest) status.latest = std::move(ok.latest);
}

namespace {

// "1.2.3" as its numbers; none when a part is not one.
std::optional<std::vector<std::uint64_t>> version_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (;;) {
    auto dot = text.find('.');
    auto n = text::plus_decimal(text.substr(0, dot));
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::optional<protocol::ProxyUpdate> update_notice(const ProxyStatus& status) {
  if (status.error || !status.running || !status.latest) return std::nullopt;
  std::string_view running = *status.running, latest = *status.latest;
  while (running.starts_with('v')) running.remove_prefix(1);
  while (latest.starts_with('v')) latest.remove_prefix(1);
  auto have = version_numbers(running);
  auto out = version_numbers(latest);
  if (!have || !out) return std::nullopt;
  // A release within nine patches of the running one is not worth a notice.
  auto& last = have->back();
  last = last > std::numeric_limits<std::uint64_t>::max() - 9 ? std::numeric_limits<std::uint64_t>::max() : last + 9;
  if (!std::ranges::lexicographical_compare(*have, *out)) return std::nullopt;
  return protocol::ProxyUpdate{std::string(running), std::string(latest)};
}

// ---- the monitor ----

Result<std::shared_ptr<ProxyMonitor>> ProxyMonitor::make(asio::any_io_executor executor,
                                                         std::shared_ptr<ProxyClient> client, RecordSamples record) {
  auto http = http::Client::make({"Velmoran/" + std::string(kVersion), kManagementLimit, client->options.extra_ca_pem});
  if (!http) return std::unexpected(std::move(http.error()));
  return std::make_shared<ProxyMonitor>(std::move(executor), std::move(client), std::move(*http), std::move(record));
}

ProxyMonitor::ProxyMonitor(asio::any_io_executor executor, std::shared_ptr<ProxyClient> client,
                           std::shared_ptr<http::Client> http, RecordSamples record)
    : client_(std::move(client)),
      http_(std::move(http)),
      record_(std::move(record)),
      refreshing_(std::make_unique<async::Mutex>(std::move(executor))) {}

ProxyMonitor::~ProxyMonitor() = default;

void ProxyMonitor::reset() {
  std::lock_guard lock(lock_);
  status_ = ProxyStatus{};
}

ProxyStatus ProxyMonitor::status() const {
  std::lock_guard lock(lock_);
  return status_;
}

asio::awaitable<void> ProxyMonitor::proxy_status(std::int64_t min_age_ms) {
  co_await refreshing_->lock();
  struct Unlock {
    async::Mutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{*refreshing_};

  bool check_latest = false;
  {
    std::lock_guard lock(lock_);
    const std::int64_t now = client_->now();
    if (status_.refused || now - status_.refreshed_at < min_age_ms) co_return;
    check_latest = now - status_.latest_checked_at >= kLatestCheckSpacingMs;
  }
  auto load = [this] { return load_owner_only_proxy_settings(client_->options.dirs); };
  auto settings = co_await async::run_blocking(client_->options.blocking, load);
  if (!settings || settings->management_key.empty()) co_return;
  // Every argument named first: g++ 12 destroys a temporary inside a
  // co_await expression twice.
  std::string address = proxy_address(settings->url);
  std::string key = settings->management_key;
  std::shared_ptr<http::Client> http = http_;
  ProxyFetch fetched = co_await fetch_proxy_status(std::move(http), std::move(address), std::move(key), check_latest);
  const std::int64_t now = client_->now();

  if (const auto* ok = std::get_if<ProxyFetched>(&fetched)) {
    const std::int64_t slot = now - now % kSampleSlotMs;
    std::vector<protocol::ProxySample> samples;
    for (const auto& account : ok->accounts) {
      for (const auto& limit : account.limits) {
        const bool reset_since = limit.resets_at && now >= *limit.resets_at;
        samples.push_back({slot, account.id, limit.name, reset_since ? 0.0 : limit.used});
      }
    }
    const std::int64_t cutoff = now - kSampleKeepMs;
    if (auto stored = co_await record_(slot, std::move(samples), cutoff); !stored) {
      log::warn(kTarget, "proxy: keeping the limits: " + stored.error().full());
    }
  }
  std::lock_guard lock(lock_);
  update_proxy_status(status_, std::move(fetched), check_latest, now);
}

asio::awaitable<protocol::Proxy> ProxyMonitor::proxy_state(std::vector<protocol::ProxySample> samples,
                                                           bool refresh_models) {
  protocol::Proxy out;
  auto load = [this] { return load_owner_only_proxy_settings(client_->options.dirs); };
  auto settings = co_await async::run_blocking(client_->options.blocking, load);
  if (!settings) {
    out.models_error = settings.error().full();
    co_return out;
  }
  out.url = settings->url;
  out.key = !settings->api_key.empty();
  out.management_key = !settings->management_key.empty();
  if (!settings->url.empty()) {
    Outcome<std::vector<Model>> models = std::vector<Model>{};
    if (refresh_models) {
      auto target = co_await proxy_target(*client_);
      if (target) {
        ProxyTarget named = std::move(*target);
        models = co_await fetch_models(client_, std::move(named));
      } else {
        models = std::unexpected(std::move(target.error()));
      }
    } else {
      models = co_await list_models(client_);
    }
    if (models) {
      out.models = static_cast<std::uint32_t>(std::min<std::size_t>(models->size(), UINT32_MAX));
    } else {
      out.models_error = std::move(models.error().message);
    }
  }
  out.samples = std::move(samples);
  std::lock_guard lock(lock_);
  out.error = status_.error;
  out.accounts = status_.accounts;
  if (out.management_key) out.update = update_notice(status_);
  co_return out;
}

}  // namespace velmoran::agent::proxy
