#pragma once

// The price table: what a million tokens of each model cost, per provider of
// the public model catalogue; kept a day in memory and in prices.json.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/proxy/model.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace velmoran::agent::proxy {

struct ProxyClient;

// Never fails: a fresh table, the last one, or an empty one.
boost::asio::awaitable<std::shared_ptr<const Prices>> fetch_prices(const ProxyClient& client);
bool prices_fresh(std::int64_t fetched_at, std::int64_t now_ms);
Price price_for(const Prices& prices, std::string_view model_id);
Prices catalogue_prices(json::View document, std::int64_t now_ms);
std::optional<std::pair<std::string, Price>> model_price(std::string_view model_id, json::View model);
Tier tier_price(json::View object, const Price& base, std::uint64_t above);

// JSON forms, shared with models.json.
boost::json::value price_to_json(const Price& price);
Result<Price> price_from_json(json::View v);
std::string prices_text(const Prices& prices);  // compact, one line
Result<Prices> prices_from_text(std::string text);

}  // namespace velmoran::agent::proxy
