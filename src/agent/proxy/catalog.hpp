#pragma once

// The model catalogue: the models the user's proxy serves, priced, kept in
// the proxy client and in models.json, refreshed behind the caller's back
// once it is five minutes old.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/proxy/client.hpp"

namespace velmoran::agent::proxy {

boost::asio::awaitable<Outcome<Model>> find_model(const std::shared_ptr<ProxyClient>& client, std::string id);
boost::asio::awaitable<Outcome<std::vector<Model>>> list_models(const std::shared_ptr<ProxyClient>& client);
// Fetches the catalogue and keeps it, in the client and in models.json. Each
// call asks the proxy itself, with its own target's key: lookups that fetch
// at once each fetch, and the catalogue stored last stays.
boost::asio::awaitable<Outcome<std::vector<Model>>> fetch_models(const std::shared_ptr<ProxyClient>& client,
                                                                 ProxyTarget target);
// The catalogue of this address the client holds, else the one in
// models.json (read on the blocking pool); none when neither is.
boost::asio::awaitable<std::shared_ptr<const Catalog>> cached_catalogue(std::shared_ptr<ProxyClient> client,
                                                                        std::string address);
std::optional<std::vector<Model>> parse_model_lists(json::View first, json::View second);
std::optional<Model> model_from_entry(json::View entry, const std::map<std::string, std::string, std::less<>>& owners);
// Runs fetch_models as a task of its own on `executor`; returns at once.
void refresh_in_background(const boost::asio::any_io_executor& executor, const std::shared_ptr<ProxyClient>& client,
                           ProxyTarget target);

// models.json: the catalogue, indented, keys in their fixed order.
std::string catalog_text(const Catalog& catalog);
Result<Catalog> catalog_from_text(std::string text);

}  // namespace velmoran::agent::proxy
