#pragma once

// The records of the model catalogue and its prices.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/assistant.hpp"

namespace velmoran::agent::proxy {

using Api = protocol::Api;

// Prices are money per million tokens.
struct Tier {
  std::uint64_t above = 0;  // prompt size beyond which the tier applies
  double input = 0, output = 0, cache_read = 0, cache_write = 0;
  friend bool operator==(const Tier&, const Tier&) = default;
};

struct Price {
  double input = 0, output = 0, cache_read = 0, cache_write = 0;
  std::optional<Tier> long_tier;  // "long" in JSON
  friend bool operator==(const Price&, const Price&) = default;
};

struct Prices {
  std::int64_t fetched_at = 0;
  // provider key -> lower-case model key -> price, both in byte order
  std::map<std::string, std::map<std::string, Price>> providers;
};

struct Model {
  std::string id;
  std::string name;
  std::string owner;
  Api api = Api::codex;
  std::uint64_t context_window = 0;
  std::uint64_t max_output = 0;
  std::vector<std::string> efforts;
  bool images = false;
  Price price;
  friend bool operator==(const Model&, const Model&) = default;
};

struct Catalog {
  std::string url;
  std::int64_t fetched_at = 0;
  std::vector<Model> models;
};

}  // namespace velmoran::agent::proxy
