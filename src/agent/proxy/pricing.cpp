/*
 * Turns a JSON catalogue of model costs into a price table and looks models up in it. fetch_prices
 * tries the table in memory, then prices.json, then a download, and falls back on a stale or empty
 * table. The catalogue is read leniently, skipping entries without a usable cost, while
 * prices.json is read strictly, so one bad field rejects it whole. Model keys are lower-cased as
 * the catalogue is read, and price_for relies on that. The shared table is swapped whole under
 * cache_lock, not edited in place.
 */
#include "agent/proxy/pricing.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <array>
#include <cmath>

#include "agent/proxy/client.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/fs.hpp"

namespace velmoran::agent::proxy {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::string_view_literals;

namespace {

constexpr std::string_view kTarget = "velmoran_agent::proxy::pricing";
// One day in milliseconds, the unit of fetched_at and of the clock it is compared with.
constexpr std::int64_t kDay = 86'400'000;

// The order does not matter for google and google-vertex: split_prefix wants a separator right
// after the name, and the hyphen is none.
constexpr std::array kPrefixes{"openai"sv,   "anthropic"sv, "google-vertex"sv, "google"sv,
                               "xai"sv,      "deepseek"sv,  "mistral"sv,       "cohere"sv,
                               "zhipuai"sv,  "moonshotai"sv, "minimax"sv,      "meta"sv};

// Ties the way a bare model name begins to the providers whose price should count for it, the
// preferred provider first.
struct Family {
  std::vector<std::string_view> prefixes;
  std::vector<std::string_view> providers;
};
const std::vector<Family>& families() {
  static const std::vector<Family> table{
      {{"gpt-", "chatgpt-", "codex-", "o1", "o3", "o4"}, {"openai", "openai-codex", "opencode"}},
      {{"claude-"}, {"anthropic"}},
      {{"gemini-", "gemma-"}, {"google", "google-vertex"}},
      {{"grok-"}, {"xai"}},
      {{"deepseek-"}, {"deepseek"}},
      {{"mistral-"}, {"mistral"}},
      {{"command-"}, {"cohere"}},
      {{"glm-"}, {"zhipuai"}},
      {{"kimi-", "moonshot-"}, {"moonshotai"}},
      {{"minimax-"}, {"minimax"}},
      {{"llama-"}, {"meta"}},
  };
  return table;
}

bool separator(char c) { return c == ':' || c == '.' || c == '/'; }

// (provider, rest) when `id` starts with a prefix name and a separator.
std::optional<std::pair<std::string_view, std::string_view>> split_prefix(std::string_view id) {
  for (auto name : kPrefixes) {
    // The size test keeps the rest from being empty, so "openai/" is not split, and it also keeps
    // the index of the separator in range.
    if (id.size() > name.size() + 1 && id.starts_with(name) && separator(id[name.size()])) {
      return std::pair{name, id.substr(name.size() + 1)};
    }
  }
  return std::nullopt;
}

// Makes spellings comparable that differ only in punctuation: "claude-3.5" and "claude-3-5" both
// become "claude35". Bytes outside ASCII are dropped too.
std::string alnum_only(std::string_view s) {
  std::string out;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// The lenient reader, for the downloaded catalogue: a member that is absent, not a number or not
// finite reads as no value, and the caller picks the default. Compare number, which fails instead.
std::optional<double> finite_member(json::View obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto m = obj.find(key);
  if (!m) return std::nullopt;
  switch (m->type()) {
    case json::Type::u64: return static_cast<double>(m->as_u64());
    case json::Type::i64: return static_cast<double>(m->as_i64());
    case json::Type::f64: return std::isfinite(m->as_f64()) ? std::optional<double>(m->as_f64()) : std::nullopt;
    default: return std::nullopt;
  }
}

// Reads an object's known members once each; a repeated one is an error.
template <std::size_t N>
Result<std::array<std::optional<json::View>, N>> members(json::View v, const std::array<std::string_view, N>& keys,
                                                         std::string_view what) {
  if (!v.is_object()) return fail("a " + std::string(what) + " is not an object");
  std::array<std::optional<json::View>, N> out;
  // One pass over the object fills the slots in the order of keys. Unknown members are ignored,
  // and an absent one leaves its slot empty for the caller to judge.
  for (json::View m : v) {
    for (std::size_t k = 0; k < N; ++k) {
      if (m.key() != keys[k]) continue;
      if (out[k]) return fail("the key " + std::string(keys[k]) + " is given twice");
      out[k] = m;
    }
  }
  return out;
}

// The strict reader, for the stored form: an absent field is an error and not a zero price.
Result<double> number(const std::optional<json::View>& v, std::string_view key) {
  if (!v) return fail("missing field " + std::string(key));
  switch (v->type()) {
    case json::Type::u64: return static_cast<double>(v->as_u64());
    case json::Type::i64: return static_cast<double>(v->as_i64());
    case json::Type::f64: return v->as_f64();
    default: return fail("the field " + std::string(key) + " is not a number");
  }
}

Result<Tier> tier_from_json(json::View v) {
  auto m = members(v, std::array{"above"sv, "input"sv, "output"sv, "cache_read"sv, "cache_write"sv}, "tier");
  if (!m) return std::unexpected(m.error());
  auto& f = *m;
  // The threshold must be an unsigned integer, while the four prices may be any kind of JSON
  // number.
  if (!f[0] || f[0]->type() != json::Type::u64) return fail("the field above is not a count");
  Tier t;
  t.above = f[0]->as_u64();
  double* slots[] = {&t.input, &t.output, &t.cache_read, &t.cache_write};
  for (std::size_t i = 0; i < 4; ++i) {
    // Slot 0 holds above, so the prices start at f[1]; slots and this list of names must keep the
    // same order.
    auto n = number(f[i + 1], std::array{"input"sv, "output"sv, "cache_read"sv, "cache_write"sv}[i]);
    if (!n) return std::unexpected(n.error());
    *slots[i] = *n;
  }
  return t;
}

// Fetches the catalogue and converts it. One deadline covers both the sending and the reading of
// the body, so a slow start leaves less time for the rest.
asio::awaitable<Result<Prices>> download(const ProxyClient& client) {
  const auto deadline = http::Clock::now() + client.options.price_limit;
  http::Request req;
  req.url = client.options.price_url;
  auto sent = co_await client.http->send(std::move(req), deadline);
  if (!sent) co_return std::unexpected(std::move(sent.error().error));
  if ((*sent)->status() >= 400 && (*sent)->status() <= 599) {
    co_return fail("the answer has the status " + std::to_string((*sent)->status()));
  }
  auto body = co_await (*sent)->read_up_to(deadline, kAnswerLimit);
  if (!body) co_return std::unexpected(std::move(body.error().error));
  if (body->second) co_return fail(fmt::format("the answer is larger than {} MiB", kAnswerLimit >> 20));
  // A large document is parsed off the asynchronous workers.
  auto parse = [text = std::move(body->first), now = client.options.now_ms]() mutable -> Result<Prices> {
    auto doc = json::Document::parse(std::move(text));
    if (!doc) return fail("the answer is not JSON: " + doc.error().message());
    return catalogue_prices(doc->root(), now());
  };
  // There are two layers of result: the outer one fails when the blocking run itself fails, the
  // inner one when the text cannot be parsed.
  auto parsed = co_await async::run_blocking_checked(client.options.blocking, "read the prices", std::move(parse));
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // A valid document without a single price counts as a failure; otherwise fetch_prices would
  // replace a useful older table, and prices.json, with an empty one.
  if (*parsed && (*parsed)->providers.empty()) co_return fail("no prices in the answer");
  co_return std::move(*parsed);
}

}  // namespace

// The bound is exclusive: a table 86,399,999 ms old is fresh, one of 86,400,000 ms is not.
bool prices_fresh(std::int64_t fetched_at, std::int64_t now_ms) { return now_ms - fetched_at < kDay; }

bj::value price_to_json(const Price& p) {
  bj::object o{{"input", p.input}, {"output", p.output}, {"cache_read", p.cache_read}, {"cache_write", p.cache_write}};
  // The key is left out when there is no tier; price_from_json takes an absent key and a null
  // alike.
  if (p.long_tier) {
    const Tier& t = *p.long_tier;
    o["long"] = bj::object{{"above", t.above},           {"input", t.input},
                           {"output", t.output},         {"cache_read", t.cache_read},
                           {"cache_write", t.cache_write}};
  }
  return o;
}

Result<Price> price_from_json(json::View v) {
  auto m = members(v, std::array{"input"sv, "output"sv, "cache_read"sv, "cache_write"sv, "long"sv}, "price");
  if (!m) return std::unexpected(m.error());
  auto& f = *m;
  Price p;
  double* slots[] = {&p.input, &p.output, &p.cache_read, &p.cache_write};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = number(f[i], std::array{"input"sv, "output"sv, "cache_read"sv, "cache_write"sv}[i]);
    if (!n) return std::unexpected(n.error());
    *slots[i] = *n;
  }
  if (f[4] && !f[4]->is_null()) {
    auto t = tier_from_json(*f[4]);
    if (!t) return std::unexpected(t.error());
    p.long_tier = *t;
  }
  return p;
}

std::string prices_text(const Prices& prices) {
  bj::object providers;
  for (const auto& [provider, models] : prices.providers) {
    bj::object o;
    for (const auto& [key, price] : models) o[key] = price_to_json(price);
    providers[provider] = std::move(o);
  }
  return json::serialize(bj::object{{"fetched_at", prices.fetched_at}, {"providers", std::move(providers)}});
}

// Reads back what prices_text wrote. The first error rejects the whole text, so no partly filled
// table gets out, and fetch_prices then goes on as if there were no file.
Result<Prices> prices_from_text(std::string text) {
  auto doc = json::Document::parse(std::move(text));
  if (!doc) return fail(doc.error().message());
  auto m = members(doc->root(), std::array{"fetched_at"sv, "providers"sv}, "price table");
  if (!m) return std::unexpected(m.error());
  auto& f = *m;
  if (!f[0] || (f[0]->type() != json::Type::u64 && f[0]->type() != json::Type::i64)) return fail("no fetched_at");
  if (!f[1] || !f[1]->is_object()) return fail("no providers");
  Prices out;
  out.fetched_at = f[0]->type() == json::Type::u64 ? static_cast<std::int64_t>(f[0]->as_u64()) : f[0]->as_i64();
  for (json::View provider : *f[1]) {
    if (!provider.is_object()) return fail("a provider is not an object");
    // try_emplace leaves an existing entry alone and reports it, which is how a repeated provider
    // is noticed; the models below are checked the same way.
    auto [models, added] = out.providers.try_emplace(std::string(provider.key()));
    if (!added) return fail("the provider " + models->first + " is given twice");
    for (json::View model : provider) {
      auto p = price_from_json(model);
      if (!p) return std::unexpected(p.error());
      if (!models->second.try_emplace(std::string(model.key()), *p).second) {
        return fail("the model " + std::string(model.key()) + " is given twice");
      }
    }
  }
  return out;
}

// A tier may name just the prices that change; the others come from base. With a base of input 3
// and output 15, a tier giving only input 6 becomes input 6, output 15.
Tier tier_price(json::View object, const Price& base, std::uint64_t above) {
  return Tier{above, finite_member(object, "input").value_or(base.input),
              finite_member(object, "output").value_or(base.output),
              finite_member(object, "cache_read").value_or(base.cache_read),
              finite_member(object, "cache_write").value_or(base.cache_write)};
}

std::optional<std::pair<std::string, Price>> model_price(std::string_view model_id, json::View model) {
  if (!model.is_object()) return std::nullopt;
  auto cost = model.find("cost");
  if (!cost || !cost->is_object()) return std::nullopt;
  auto input = finite_member(*cost, "input");
  auto output = finite_member(*cost, "output");
  // One of input and output is enough, and the other then counts as 0. Cache prices alone do not
  // make a price.
  if (!input && !output) return std::nullopt;
  Price p{input.value_or(0), output.value_or(0), finite_member(*cost, "cache_read").value_or(0),
          finite_member(*cost, "cache_write").value_or(0), std::nullopt};
  if (auto tiers = cost->find("tiers"); tiers && tiers->is_array()) {
    for (json::View t : *tiers) {
      if (!t.is_object()) continue;
      auto tier = t.find("tier");
      if (!tier || !tier->is_object()) continue;
      auto type = tier->find("type");
      auto size = tier->find("size");
      // Tiers that depend on something other than the context size are passed over, as are those
      // with a size of zero or without one.
      if (!type || !type->is_string() || type->text() != "context") continue;
      if (!size || size->type() != json::Type::u64 || size->as_u64() == 0) continue;
      // A Price holds a single tier, so the one with the lowest threshold is kept: of sizes 272000
      // and 128000, in either order, 128000 stays. Of two equal sizes the first stays.
      if (!p.long_tier || size->as_u64() < p.long_tier->above) p.long_tier = tier_price(t, p, size->as_u64());
    }
  }
  // This member counts only if the list above gave no usable tier.
  if (!p.long_tier) {
    if (auto over = cost->find("context_over_200k"); over && over->is_object()) {
      p.long_tier = tier_price(*over, p, 200000);
    }
  }
  // price_for lower-cases the id it looks for but not the keys, so they must be stored in lower
  // case.
  return std::pair{text::unicode_lower(model_id), p};
}

Prices catalogue_prices(json::View document, std::int64_t now_ms) {
  Prices out;
  if (document.is_object()) {
    for (json::View provider : document) {
      if (!provider.is_object()) continue;
      auto models = provider.find("models");
      if (!models || !models->is_object()) continue;
      // A later key wins among keys equal once lower-cased.
      std::map<std::string, Price> priced;
      for (json::View model : *models) {
        if (auto p = model_price(model.key(), model)) priced[p->first] = p->second;
      }
      // Providers without a priced model are left out, so an empty providers map means that no
      // price was found at all; download depends on this.
      if (!priced.empty()) out.providers[std::string(provider.key())] = std::move(priced);
    }
  }
  out.fetched_at = now_ms;
  return out;
}

// Finds the price of an id as a user or proxy may spell it. Exact matches are tried before loose
// ones, and in both a provider named in the id comes first, then those of its family. For
// "openai/gpt-x" the bare name is "gpt-x" and the candidates are openai, again openai,
// openai-codex and opencode.
Price price_for(const Prices& prices, std::string_view model_id) {
  const std::string wanted = text::unicode_lower(text::trim(model_id));
  std::optional<std::string_view> named;
  // A view into wanted, which therefore has to outlive it and must not change below.
  std::string_view bare = wanted;
  if (auto split = split_prefix(wanted)) {
    named = split->first;
    bare = split->second;
  }
  std::vector<std::string_view> candidates;
  if (named) candidates.push_back(*named);
  for (const auto& family : families()) {
    if (std::ranges::any_of(family.prefixes, [&](auto p) { return bare.starts_with(p); })) {
      for (auto p : family.providers) candidates.push_back(p);
      break;
    }
  }
  // A second prefix may remain after the first is cut: "openai/anthropic/claude-x" leaves
  // "anthropic/claude-x", which is compared loosely as "claudex".
  const std::string bare_alnum = alnum_only(split_prefix(bare) ? split_prefix(bare)->second : bare);
  using Match = std::pair<std::string_view, const Price*>;
  std::vector<Match> exact, loose;
  for (const auto& [provider, models] : prices.providers) {
    for (const auto& [key, price] : models) {
      auto key_split = split_prefix(key);
      // The last case covers providers that list models under another's name, such as the key
      // "anthropic/claude-x" for the bare name "claude-x".
      bool is_exact = key == wanted || key == bare || (key_split && key_split->second == bare);
      bool is_loose = alnum_only(key_split ? key_split->second : std::string_view(key)) == bare_alnum;
      if (is_exact) exact.emplace_back(provider, &price);
      // Exact matches go into the loose list as well, so when exact prices disagree, a loose one
      // cannot win by agreeing with itself.
      if (is_exact || is_loose) loose.emplace_back(provider, &price);
    }
  }
  // Candidates form the outer loop, so their order decides and not the byte order of the map. When
  // none of them matches, a price is taken only if all matches agree on it, long tier included; a
  // disagreement gives null.
  auto choose = [&](const std::vector<Match>& matches) -> const Price* {
    for (auto c : candidates) {
      for (const auto& [provider, price] : matches) {
        if (provider == c) return price;
      }
    }
    if (!matches.empty() && std::ranges::all_of(matches, [&](const Match& m) { return *m.second == *matches[0].second; })) {
      return matches[0].second;
    }
    return nullptr;
  };
  if (const Price* p = choose(exact)) return *p;
  if (const Price* p = choose(loose)) return *p;
  // An unknown model, or one whose providers disagree, gets zero prices and no long tier.
  return Price{};
}

// Gives the caller shared ownership of an immutable table, which stays valid when a later call
// stores another. The lock is held only to copy or set the pointer and not across a co_await,
// where the coroutine could resume on another thread.
asio::awaitable<std::shared_ptr<const Prices>> fetch_prices(const ProxyClient& client) {
  {
    std::shared_ptr<const Prices> held;
    {
      std::lock_guard guard(client.cache_lock);
      held = client.prices;
    }
    if (held && prices_fresh(held->fetched_at, client.now())) co_return held;
  }
  auto store = [&](std::shared_ptr<const Prices> table) {
    std::lock_guard guard(client.cache_lock);
    client.prices = table;
    return table;
  };
  const auto path = client.options.dirs.data / "prices.json";
  auto read = [&path]() -> std::shared_ptr<const Prices> {
    auto text = fs::read_file(path);
    // The first test is for a failed read, the second for a read that gave no text; both mean
    // there is no table on disk.
    if (!text || !*text) return nullptr;
    auto table = prices_from_text(std::move(**text));
    return table ? std::make_shared<const Prices>(std::move(*table)) : nullptr;
  };
  // The table from disk is kept even when stale, since it is still the best answer if the download
  // fails.
  std::shared_ptr<const Prices> fallback = co_await async::run_blocking(client.options.blocking, read);
  if (fallback && prices_fresh(fallback->fetched_at, client.now())) co_return store(fallback);
  // Without a URL there is nothing to download, so the age of the table on disk no longer matters.
  if (client.options.price_url.empty()) co_return store(fallback ? fallback : std::make_shared<const Prices>());
  auto fetched = co_await download(client);
  if (!fetched) {
    log::warn(kTarget, "fetch prices from " + client.options.price_url + ": " + fetched.error().full());
    // Storing does not renew fetched_at, so a stale table stays stale and the next call tries the
    // file and the download again.
    co_return store(fallback ? fallback : std::make_shared<const Prices>());
  }
  auto table = std::make_shared<const Prices>(std::move(*fetched));
  // Replaced by renaming, so a reader never sees half of it; written (and
  // flushed) on the blocking pool.
  auto write = [&path, &table] { return fs::write_file_atomically(path, prices_text(*table), {0644, 0700}); };
  // A failed write costs only the copy on disk: the new table is still stored in memory and
  // returned.
  if (auto written = co_await async::run_blocking(client.options.blocking, write); !written) {
    log::warn(kTarget, written.error().full());
  }
  co_return store(table);
}

}  // namespace velmoran::agent::proxy
