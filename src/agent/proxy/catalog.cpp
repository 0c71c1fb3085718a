/*
 * Keeps the list of models the proxy serves and answers lookups from the nearest copy: the one in
 * memory, then models.json, then the proxy itself. A fetch merges two listings and the prices into
 * a Catalog, writes the file and then replaces the copy in memory. A catalogue belongs to one
 * address and is ignored for any other. A stale one still answers at once while a detached refresh
 * runs. The cached pointer and the time of the last attempt are shared between callers and are
 * touched under cache_lock, which is released before anything is awaited.
 */
#include "agent/proxy/catalog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "agent/proxy/pricing.hpp"
#include "base/text.hpp"
#include "base/fs.hpp"
#include "base/json_indent.hpp"

namespace velmoran::agent::proxy {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::string_view_literals;

namespace {

constexpr std::string_view kTarget = "velmoran_agent::proxy::catalog";
// These three are in the unit of client->now(). The first is the age up to which a catalogue needs
// no refresh, the second the pause between refresh attempts, and the third the age up to which
// find_model trusts a catalogue enough to say a model is not served.
constexpr std::int64_t kFreshFor = 300'000;
constexpr std::int64_t kAttemptGap = 30'000;
constexpr std::int64_t kRecent = 9'999;

// Takes either shape of answer. A "models" member that is not an array does not count, and "data"
// is tried next.
std::optional<json::View> list_of(json::View answer) {
  if (!answer.is_object()) return std::nullopt;
  if (auto m = answer.find("models"); m && m->is_array()) return m;
  if (auto d = answer.find("data"); d && d->is_array()) return d;
  return std::nullopt;
}

std::optional<std::string_view> string_of(json::View v, std::string_view key) {
  if (auto m = v.find(key); m && m->is_string()) return m->text();
  return std::nullopt;
}

// The first key holding an unsigned integer decides, even when it is zero:
// {"max_tokens":0,"max_output_tokens":8000} gives the fallback, not 8000. Strings, negative
// numbers and fractions are passed over.
std::uint64_t first_count(json::View v, std::initializer_list<std::string_view> keys, std::uint64_t fallback) {
  for (auto key : keys) {
    if (auto m = v.find(key); m && m->type() == json::Type::u64) return m->as_u64() == 0 ? fallback : m->as_u64();
  }
  return fallback;
}

Failure not_served(const std::string& id) {
  return {"The proxy does not serve the model " + id + ".", FailureKind::of(FailureKind::Class::other)};
}

// model_from_json demands every key written here, so a key added or renamed on one side must
// change on the other, or the saved file no longer loads.
bj::value model_to_json(const Model& m) {
  bj::array efforts;
  for (const auto& e : m.efforts) efforts.emplace_back(e);
  return bj::object{{"id", m.id},
                    {"name", m.name},
                    {"owner", m.owner},
                    {"api", json::enum_name(m.api)},
                    {"context_window", m.context_window},
                    {"max_output", m.max_output},
                    {"efforts", std::move(efforts)},
                    {"images", m.images},
                    {"price", price_to_json(m.price)}};
}

// Strict, unlike model_from_entry: it reads back what model_to_json wrote, so a missing key, a
// repeated one or a wrong type fails the model. Keys it does not know are ignored.
Result<Model> model_from_json(json::View v) {
  if (!v.is_object()) return fail("a model is not an object");
  // The order matters: the code below addresses the fields by their place in this list, such as
  // f[3] for api and f[8] for price.
  constexpr std::array keys{"id"sv, "name"sv, "owner"sv, "api"sv, "context_window"sv,
                            "max_output"sv, "efforts"sv, "images"sv, "price"sv};
  std::array<std::optional<json::View>, keys.size()> f;
  for (json::View m : v) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (m.key() != keys[k]) continue;
      if (f[k]) return fail("the key " + std::string(keys[k]) + " is given twice");
      f[k] = m;
    }
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (!f[k]) return fail("missing field " + std::string(keys[k]));
  }
  Model out;
  // Lines up with the first three keys, so one loop can check and copy them.
  std::string* texts[] = {&out.id, &out.name, &out.owner};
  for (std::size_t k = 0; k < 3; ++k) {
    if (!f[k]->is_string()) return fail("the field " + std::string(keys[k]) + " is not a string");
    *texts[k] = std::string(f[k]->text());
  }
  if (!f[3]->is_string() || (f[3]->text() != "anthropic" && f[3]->text() != "codex")) return fail("unknown api");
  out.api = f[3]->text() == "anthropic" ? Api::anthropic : Api::codex;
  if (f[4]->type() != json::Type::u64 || f[5]->type() != json::Type::u64) return fail("a limit is not a count");
  out.context_window = f[4]->as_u64();
  out.max_output = f[5]->as_u64();
  if (!f[6]->is_array()) return fail("efforts is not a list");
  for (json::View e : *f[6]) {
    if (!e.is_string()) return fail("an effort is not a string");
    out.efforts.emplace_back(e.text());
  }
  if (f[7]->type() != json::Type::boolean) return fail("images is not a boolean");
  out.images = f[7]->as_bool();
  auto price = price_from_json(*f[8]);
  if (!price) return std::unexpected(price.error());
  out.price = *price;
  return out;
}

// The catalogue is shared and const, so callers get a vector of their own to change or move from.
std::vector<Model> copies(const Catalog& c) { return c.models; }

// Starts a background refresh when the catalogue is stale and no attempt is
// recent; the caller answers from the catalogue it holds either way.
void refresh_if_stale(const asio::any_io_executor& executor, const std::shared_ptr<ProxyClient>& client,
                      const Catalog& catalog, const ProxyTarget& target) {
  bool start = false;
  {
    // The check and the stamp happen under one lock, so of several callers that find the catalogue
    // stale at the same moment only one starts a refresh.
    std::lock_guard guard(client->cache_lock);
    const std::int64_t now = client->now();
    // Both limits are exclusive: an age of exactly 300'000 is still fresh, and 300'001 starts a
    // refresh only if the last attempt is more than 30'000 back.
    if (now - catalog.fetched_at > kFreshFor && now - client->last_attempt > kAttemptGap) {
      client->last_attempt = now;
      start = true;
    }
  }
  // Started after the lock is released, because the refresh takes cache_lock itself.
  if (start) refresh_in_background(executor, client, target);
}

}  // namespace


std::string catalog_text(const Catalog& c) {
  bj::array models;
  for (const auto& m : c.models) models.push_back(model_to_json(m));
  return json::write_indented(bj::object{{"url", c.url}, {"fetched_at", c.fetched_at}, {"models", std::move(models)}});
}

// All or nothing: one bad model fails the whole text, and cached_catalogue then behaves as if
// there were no file.
Result<Catalog> catalog_from_text(std::string text) {
  auto doc = json::Document::parse(std::move(text));
  if (!doc) return fail(doc.error().message());
  json::View root = doc->root();
  if (!root.is_object()) return fail("the catalogue is not an object");
  auto url = root.find("url");
  auto at = root.find("fetched_at");
  auto models = root.find("models");
  if (!url || !url->is_string() || !at || (at->type() != json::Type::u64 && at->type() != json::Type::i64) ||
      !models || !models->is_array()) {
    return fail("the catalogue lacks url, fetched_at or models");
  }
  Catalog out;
  out.url = std::string(url->text());
  // Either integer type is accepted, as the parser may report the same member as signed or
  // unsigned.
  out.fetched_at = at->type() == json::Type::u64 ? static_cast<std::int64_t>(at->as_u64()) : at->as_i64();
  for (json::View m : *models) {
    auto model = model_from_json(m);
    if (!model) return std::unexpected(model.error());
    out.models.push_back(std::move(*model));
  }
  return out;
}

// Reads one entry of a live listing and is lenient: missing details get defaults. No value comes
// back only when the entry is no object, has no id or a blank one, or is marked hidden.
std::optional<Model> model_from_entry(json::View e, const std::map<std::string, std::string, std::less<>>& owners) {
  if (!e.is_object()) return std::nullopt;
  // "slug" wins over "id" whenever it is a string. A blank slug does not fall back to the id; the
  // entry is dropped.
  std::optional<std::string_view> raw_id = string_of(e, "slug");
  if (!raw_id) raw_id = string_of(e, "id");
  if (!raw_id) return std::nullopt;
  Model m;
  m.id = std::string(text::trim(*raw_id));
  if (m.id.empty()) return std::nullopt;
  if (auto vis = string_of(e, "visibility"); vis && text::ascii_iequals(*vis, "hide")) return std::nullopt;
  // The owner given by the plain listing beats the entry's own owned_by, and the choice carries
  // weight because the api is derived from the owner below.
  if (auto it = owners.find(m.id); it != owners.end()) {
    m.owner = it->second;
  } else if (auto owned = string_of(e, "owned_by")) {
    m.owner = std::string(*owned);
  }
  if (auto levels = e.find("supported_reasoning_levels"); levels && levels->is_array()) {
    for (json::View level : *levels) {
      std::string_view raw;
      if (level.is_string()) {
        raw = level.text();
      } else if (level.is_object()) {
        raw = string_of(level, "effort").value_or("");
      }
      std::string effort = text::unicode_lower(text::trim(raw));
      // Efforts are compared after trimming and lowering, so " High" and "high" give one "high",
      // in the order first seen. An entry of another type leaves raw empty and is skipped here.
      if (effort.empty() || std::ranges::find(m.efforts, effort) != m.efforts.end()) continue;
      m.efforts.push_back(std::move(effort));
    }
    // "none" as the sole level means there is nothing to choose, so the list is emptied. Beside
    // other levels it stays as a choice.
    if (m.efforts.size() == 1 && m.efforts[0] == "none") m.efforts.clear();
  }
  std::optional<std::string_view> name = string_of(e, "display_name");
  if (!name) name = string_of(e, "name");
  m.name = name ? std::string(text::trim(*name)) : std::string();
  if (m.name.empty()) m.name = m.id;
  // Any owner but anthropic, an empty one included, is spoken to over the codex wire.
  m.api = text::ascii_iequals(m.owner, "anthropic") ? Api::anthropic : Api::codex;
  m.context_window = first_count(e, {"context_window", "max_context_window"}, 128000);
  m.max_output = first_count(e, {"max_tokens", "max_output_tokens", "max_completion_tokens"}, 16384);
  if (auto mods = e.find("input_modalities"); mods && mods->is_array()) {
    for (json::View mod : *mods) {
      if (mod.is_string() && text::ascii_iequals(mod.text(), "image")) m.images = true;
    }
  }
  return m;
}

// No value means an answer was not a model listing at all. An empty vector means both were, but no
// entry was usable. fetch_models treats the two differently.
std::optional<std::vector<Model>> parse_model_lists(json::View first, json::View second) {
  auto rich = list_of(first);
  auto plain = list_of(second);
  if (!rich || !plain) return std::nullopt;
  std::map<std::string, std::string, std::less<>> owners;
  for (json::View e : *plain) {
    if (!e.is_object()) continue;
    auto id = string_of(e, "id");
    auto owner = string_of(e, "owned_by");
    // When an id is listed twice, the later owner stands.
    if (id && owner) owners[std::string(*id)] = std::string(*owner);
  }
  std::vector<Model> out;
  for (json::View e : *rich) {
    if (auto m = model_from_entry(e, owners)) out.push_back(std::move(*m));
  }
  return out;
}

// Looks in memory, then in the file, and never asks the proxy. Null means that neither holds a
// catalogue for this address.
asio::awaitable<std::shared_ptr<const Catalog>> cached_catalogue(std::shared_ptr<ProxyClient> client,
                                                                 std::string address) {
  {
    // The inner block ends the lock before the co_await below; held across it, it would block
    // other users of the cache for as long as the file is being read.
    std::lock_guard guard(client->cache_lock);
    if (client->catalog && client->catalog->url == address) co_return client->catalog;
  }
  // Runs on the blocking pool and refers to this coroutine's own parameters, which stay alive
  // because the coroutine waits for the result. A missing or unreadable file, one that does not
  // parse and one for another address all give null.
  auto read = [&client, &address]() -> std::shared_ptr<const Catalog> {
    auto text = fs::read_file(client->options.dirs.data / "models.json");
    if (!text || !*text) return nullptr;
    auto c = catalog_from_text(std::move(**text));
    if (!c || c->url != address) return nullptr;
    return std::make_shared<const Catalog>(std::move(*c));
  };
  auto found = co_await async::run_blocking(client->options.blocking, read);
  std::lock_guard guard(client->cache_lock);
  // The file is read without the lock: a fetch may have cached a newer
  // catalogue of this address meanwhile, which the read must not undo.
  if (client->catalog && client->catalog->url == address) co_return client->catalog;
  // May store null, which drops a catalogue held for another address; the next call then tries the
  // file again.
  client->catalog = found;
  co_return found;
}

// Asks for both listings and the prices at the same time. Either listing failing fails the fetch
// and leaves the held catalogue as it was.
asio::awaitable<Outcome<std::vector<Model>>> fetch_models(const std::shared_ptr<ProxyClient>& client,
                                                          ProxyTarget target) {
  using namespace asio::experimental::awaitable_operators;
  auto [rich, plain, prices] = co_await (get_json(*client, target, "/v1/models?client_version=velmoran") &&
                                         get_json(*client, target, "/v1/models") && fetch_prices(*client));
  {
    std::lock_guard guard(client->cache_lock);
    // Stamped before the answers are looked at, so a failed fetch also holds off the next
    // background refresh for the length of kAttemptGap.
    client->last_attempt = client->now();
  }
  if (!rich) co_return std::unexpected(std::move(rich.error()));
  if (!plain) co_return std::unexpected(std::move(plain.error()));
  auto models = parse_model_lists(rich->root(), plain->root());
  if (!models) co_return std::unexpected(not_a_proxy_failure());
  if (models->empty()) {
    // An empty listing is returned as it is, but it does not replace a held catalogue that has
    // models, neither in memory nor on disk.
    if (auto held = co_await cached_catalogue(client, target.url); held && !held->models.empty()) co_return *models;
  }
  for (auto& m : *models) m.price = price_for(*prices, m.id);
  auto catalog = std::make_shared<Catalog>();
  catalog->url = target.url;
  catalog->models = std::move(*models);
  catalog->fetched_at = client->now();
  // Replaced by renaming, so a reader never sees half of it; written (and
  // flushed) on the blocking pool.
  auto write = [&client, &catalog] {
    return fs::write_file_atomically(client->options.dirs.data / "models.json", catalog_text(*catalog), {0644, 0700});
  };
  // A failed write is only logged: the models just fetched are still good for memory and for the
  // caller.
  if (auto written = co_await async::run_blocking(client->options.blocking, write); !written) {
    log::warn(kTarget, written.error().full());
  }
  {
    std::lock_guard guard(client->cache_lock);
    client->catalog = catalog;
  }
  co_return copies(*catalog);
}

void refresh_in_background(const asio::any_io_executor& executor, const std::shared_ptr<ProxyClient>& client,
                           ProxyTarget target) {
  // The lambda captures nothing and takes its values as parameters, which are kept in the
  // coroutine's frame. Captures would live in the lambda object, which is gone once this function
  // returns while the work goes on.
  auto run = [](std::shared_ptr<ProxyClient> c, ProxyTarget t) -> asio::awaitable<void> {
    auto fetched = co_await fetch_models(c, std::move(t));
    if (!fetched) log::write(log::Level::debug, kTarget, "refresh the models: " + fetched.error().message);
  };
  asio::co_spawn(executor, run(client, std::move(target)), asio::detached);
}

// Searches what is held, or fetches when nothing is. A miss is not final until it rests on a
// recent catalogue, so a model the proxy has just begun to serve is found without waiting for the
// refresh.
asio::awaitable<Outcome<Model>> find_model(const std::shared_ptr<ProxyClient>& client, std::string id) {
  auto target = co_await proxy_target(*client);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto search = [&](const std::vector<Model>& models) -> std::optional<Model> {
    for (const auto& m : models) {
      if (m.id == id) return m;
    }
    return std::nullopt;
  };
  if (auto held = co_await cached_catalogue(client, target->url)) {
    refresh_if_stale(co_await asio::this_coro::executor, client, *held, *target);
    if (auto found = search(held->models)) co_return *found;
  } else {
    auto fetched = co_await fetch_models(client, *target);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    if (auto found = search(*fetched)) co_return *found;
  }
  // The target is asked for again, so the second look uses the catalogue of the address in force
  // now.
  auto again = co_await proxy_target(*client);
  if (!again) co_return std::unexpected(std::move(again.error()));
  // A catalogue 5'000 old is recent enough to deny the model without another request. This also
  // covers the branch above that has just fetched, which would otherwise ask the proxy twice for
  // each unknown id.
  if (auto held = co_await cached_catalogue(client, again->url); held && client->now() - held->fetched_at <= kRecent) {
    co_return std::unexpected(not_served(id));
  }
  // The held catalogue is older than kRecent or absent, so one fetch, awaited this time, settles
  // the answer.
  auto fetched = co_await fetch_models(client, *again);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (auto found = search(*fetched)) co_return *found;
  co_return std::unexpected(not_served(id));
}

// Waits for a fetch only when no catalogue is held. Otherwise the caller gets the held models,
// stale or not, and a later call sees the refreshed ones.
asio::awaitable<Outcome<std::vector<Model>>> list_models(const std::shared_ptr<ProxyClient>& client) {
  auto target = co_await proxy_target(*client);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (auto held = co_await cached_catalogue(client, target->url)) {
    refresh_if_stale(co_await asio::this_coro::executor, client, *held, *target);
    co_return copies(*held);
  }
  co_return co_await fetch_models(client, *target);
}

}  // namespace velmoran::agent::proxy
