// The model catalogue against the stand-in proxy, priced from a local HTTPS
// price document whose certificate a test authority signed.
#include "agent/proxy/catalog.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/log.hpp"
#include "agent/proxy/pricing.hpp"
#include "agent/proxy/proxy_peer_test_support.hpp"
#include "base/fs.hpp"

namespace velmoran::agent::proxy {
namespace {

namespace bj = boost::json;
using testing::ModelProxyPeer;
using testing::run;

// A certificate authority and a certificate for 127.0.0.1 signed by it.
struct TestCa {
  std::filesystem::path dir;
  std::string ca_pem;
  TestCa() {
    // The process id in the name keeps test processes running side by side out of each other's
    // folder, which the destructor removes whole.
    dir = std::filesystem::temp_directory_path() / ("velmoran-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    const std::string script =
        "cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=velmoran-test-ca 2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null";
    // The script discards what openssl prints on stderr, so this exception is the only sign that
    // openssl is absent or refused a step.
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed");
    ca_pem = fs::read_file(dir / "ca.pem")->value();
  }
  ~TestCa() { std::filesystem::remove_all(dir); }
  // These are paths, not contents, so the folder has to exist while a peer started with them loads
  // its certificate and key.
  std::vector<std::string> server_args() const {
    return {"--tls", (dir / "server.pem").string(), (dir / "server.key").string()};
  }
};

// The entries exercise the clean-up: spaces around the slug, mixed case in efforts and modalities,
// an effort given as a string and as an object, and a visibility of "Hide", which must keep that
// model out of the catalogue.
const bj::value kRich = bj::parse(R"({"models":[
  {"slug":" claude-x ","display_name":"Claude X","context_window":200000,"max_tokens":64000,
   "supported_reasoning_levels":["Low",{"effort":"high"}],"input_modalities":["text","IMAGE"]},
  {"id":"gpt-y","visibility":"list"},
  {"id":"hidden","visibility":"Hide"}]})");
const bj::value kPlain = bj::parse(R"({"data":[{"id":"claude-x","owned_by":"Anthropic"},{"id":"gpt-y","owned_by":"openai"}]})");
// The larger context tier comes first, so a reader that takes the first tier gets 272000 where the
// tests expect 128000. gpt-y has only an output price, and the provider "empty" has no price at
// all and must not reach prices.json.
const bj::value kPriceDoc = bj::parse(R"({
  "anthropic":{"models":{"claude-x":{"cost":{"input":3,"output":15,"cache_read":0.3,"cache_write":3.75,
     "tiers":[{"tier":{"type":"context","size":272000},"input":9},{"tier":{"type":"context","size":128000},"input":6}]}}}},
  "openai":{"models":{"gpt-y":{"cost":{"output":8}}}},
  "empty":{"models":{"nothing":{"cost":{}}}}})");

class CatalogTest : public ::testing::Test {
 protected:
  // The authority is made once for the suite, as generating keys is slow. It must exist before a
  // fixture is constructed, because the initialiser of prices_ dereferences ca_; GoogleTest runs
  // this function before it constructs the first fixture.
  static void SetUpTestSuite() { ca_ = new TestCa(); }
  static void TearDownTestSuite() { delete ca_; }

  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("velmoran-catalog-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    ASSERT_TRUE(save_proxy_settings(ProxySettings{proxy_.base(), "k-test", ""}, {root_ / "config", root_ / "data"}));
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
  }

  // An empty price_url means the local price server. With trust off the test authority is left
  // out, so that server's certificate cannot be verified. The clock callback captures the fixture
  // and the executor belongs to pool_, so a client must not be used after the fixture is gone.
  std::shared_ptr<ProxyClient> client(std::string price_url = {}, bool trust = true) {
    ClientOptions o;
    o.dirs = {root_ / "config", root_ / "data"};
    o.price_url = price_url.empty() ? prices_.base() + "/api.json" : price_url;
    if (trust) o.extra_ca_pem = ca_->ca_pem;
    o.now_ms = [this] { return now_.load(); };
    o.blocking = pool_.get_executor();
    return new_proxy_client(std::move(o)).value();
  }
  // One catalogue fetch asks for both lists, so one call here feeds exactly one fetch. That is why
  // the request counts in the tests grow in steps of two.
  void queue_lists() {
    proxy_.queue("GET /v1/models?client_version=velmoran", bj::object{{"json", kRich}});
    proxy_.queue("GET /v1/models", bj::object{{"json", kPlain}});
  }

  static TestCa* ca_;
  ModelProxyPeer proxy_;
  ModelProxyPeer prices_{ca_->server_args(), ca_->ca_pem};
  boost::asio::thread_pool pool_{2};
  std::filesystem::path root_;
  // Milliseconds since the epoch. Tests age a catalogue by adding to this value instead of
  // sleeping; being atomic, it can be read through the client's clock on another thread meanwhile.
  std::atomic<std::int64_t> now_{1'700'000'000'000};
};
TestCa* CatalogTest::ca_ = nullptr;

TEST_F(CatalogTest, FirstLookupFetchesPricesAndWritesTheCatalogue) {
  queue_lists();
  prices_.queue("GET /api.json", bj::object{{"json", kPriceDoc}});
  auto c = client();
  auto found = run(find_model(c, "claude-x"));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->name, "Claude X");
  EXPECT_EQ(found->owner, "Anthropic");
  EXPECT_EQ(found->api, Api::anthropic);
  EXPECT_EQ(found->efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_TRUE(found->images);
  // The base price is 3 and 15 with cache prices 0.3 and 3.75. Of the tiers at 272000 and 128000
  // the lower one is kept; it names only an input price of 6, so its other three prices come from
  // the base.
  EXPECT_EQ(found->price, (Price{3, 15, 0.3, 3.75, Tier{128000, 6, 15, 0.3, 3.75}}));

  // The checks below go by position: header 1 must be the authorization and header 2 must hold
  // application/json, so a change in the order in which headers are sent fails here too.
  auto seen = proxy_.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    auto headers = r.at("headers").as_array();
    EXPECT_EQ(headers[1].as_array()[0].as_string(), "authorization");
    EXPECT_EQ(headers[1].as_array()[1].as_string(), "Bearer k-test");
    EXPECT_EQ(headers[2].as_array()[1].as_string(), "application/json");
  }
  auto price_requests = prices_.requests();
  ASSERT_EQ(price_requests.size(), 1u);
  for (const auto& h : price_requests[0].at("headers").as_array()) {
    EXPECT_NE(h.as_array()[0].as_string(), "authorization");  // no proxy key leaves for the price document
  }

  // The text before "models" is compared byte by byte, which pins the indentation, the key order
  // and a fetched_at taken from the test clock.
  const std::string text = fs::read_file(root_ / "data" / "models.json")->value();
  EXPECT_EQ(text.substr(0, text.find("\"models\"")),
            "{\n  \"url\": \"" + proxy_.base() + "\",\n  \"fetched_at\": 1700000000000,\n  ");
  // gpt-y states no window, output limit, efforts or modalities, so this block shows the defaults:
  // 128000, 16384, an empty list and false. Its document price has only an output of 8, and the
  // other three become 0.0.
  EXPECT_NE(text.find(R"("id": "gpt-y",
      "name": "gpt-y",
      "owner": "openai",
      "api": "codex",
      "context_window": 128000,
      "max_output": 16384,
      "efforts": [],
      "images": false,
      "price": {
        "input": 0.0,
        "output": 8.0,
        "cache_read": 0.0,
        "cache_write": 0.0
      }
    })"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  auto prices = prices_from_text(fs::read_file(root_ / "data" / "prices.json")->value());
  ASSERT_TRUE(prices);
  EXPECT_EQ(prices->providers.count("empty"), 0u);
}

// Runs a fetch to its end and keeps its outcome.
boost::asio::awaitable<void> fetch_into(std::shared_ptr<ProxyClient> client, ProxyTarget target,
                                        std::shared_ptr<std::optional<Outcome<std::vector<Model>>>> out) {
  *out = co_await fetch_models(client, std::move(target));
}

// A fetch asks the proxy with its own key even while one with an earlier key
// still waits for its answer, so a key the user just mended is not refused
// by what the old one gets.
TEST_F(CatalogTest, AFetchUsesItsOwnKeyWhileAnEarlierOneStillRuns) {
  // Both late answers are queued before the good ones, so the first two requests, those with the
  // old key, take them. The delay of three seconds keeps the first fetch open while the second one
  // runs.
  const bj::object late{{"json", bj::object{{"error", "unknown key"}}}, {"delay_ms", 3000}};
  proxy_.queue("GET /v1/models?client_version=velmoran", late);
  proxy_.queue("GET /v1/models", late);
  queue_lists();
  auto c = client();
  using Fetched = std::optional<Outcome<std::vector<Model>>>;
  // The coroutine reads its captured this through the lambda object, so the lambda must outlive
  // it. It does, because run() below returns only after the coroutine has ended, while both is
  // still in scope.
  auto both = [this](std::shared_ptr<ProxyClient> client) -> boost::asio::awaitable<std::pair<Fetched, Fetched>> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto old = std::make_shared<Fetched>();
    // The outcome slot is shared with the detached task, so it stays valid for the task's write
    // whichever side finishes first.
    boost::asio::co_spawn(executor, fetch_into(client, ProxyTarget{proxy_.base(), "k-old"}, old),
                          boost::asio::detached);
    boost::asio::steady_timer tick(executor);
    // Waiting on a timer rather than blocking lets the detached fetch go on using the same
    // executor. There is no deadline: a condition that never comes true hangs the test.
    const auto until = [&](auto done) -> boost::asio::awaitable<void> {
      while (!done()) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(boost::asio::use_awaitable);
      }
    };
    // Both requests with the old key must have arrived first. Otherwise the new key's fetch could
    // take a late answer from the queue and the two outcomes would be swapped.
    co_await until([&] { return proxy_.requests().size() >= 2; });
    const ProxyTarget mended{proxy_.base(), "k-new"};
    Fetched fresh = co_await fetch_models(client, mended);
    // The old fetch has to end before the checks, so that its failure comes after the new
    // catalogue was stored and could have displaced it.
    co_await until([&] { return old->has_value(); });
    co_return std::pair{std::move(*old), std::move(fresh)};
  };
  auto [old, fresh] = run(both(c));
  ASSERT_TRUE(fresh && *fresh) << (fresh ? fresh->error().message : "no outcome");
  ASSERT_EQ(fresh->value().size(), 2u);
  EXPECT_EQ(fresh->value()[0].id, "claude-x");
  ASSERT_TRUE(old);
  EXPECT_FALSE(*old) << "the old key's answer is not a model list";
  // Two requests per key, in this order, show that the second fetch neither joined the first one
  // nor borrowed its key.
  std::vector<std::string> keys;
  for (const auto& r : proxy_.requests()) keys.emplace_back(r.at("headers").as_array()[1].as_array()[1].as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"Bearer k-old", "Bearer k-old", "Bearer k-new", "Bearer k-new"}));
  EXPECT_TRUE(run(find_model(c, "gpt-y"))) << "the mended key's catalogue is the one held";
}

TEST_F(CatalogTest, AStaleCatalogueAnswersAtOnceAndRefreshesOnce) {
  // 299,000 ms is one second short of the five minutes after which a catalogue is stale. The first
  // lookup must therefore answer from the file and ask nothing.
  Catalog old{proxy_.base(), now_ - 299'000, {}};
  Model m;
  m.id = "claude-x";
  m.name = "old";
  old.models.push_back(m);
  ASSERT_TRUE(fs::write_file_atomically(root_ / "data" / "models.json", catalog_text(old)));
  queue_lists();
  prices_.queue("GET /api.json", bj::object{{"json", kPriceDoc}});
  auto c = client();
  EXPECT_EQ(run(find_model(c, "claude-x"))->name, "old");
  EXPECT_TRUE(proxy_.requests().empty()) << "299 seconds is not stale yet";
  // The catalogue is now 301,000 ms old, one second past the limit.
  now_ += 2'000;
  // Both lookups run in one coroutine, so the second one comes right after the first has started
  // the refresh. Both must get the old name, and the total of two requests below means that only
  // one refresh was started.
  auto twice = [](std::shared_ptr<ProxyClient> client) -> boost::asio::awaitable<std::pair<std::string, std::string>> {
    auto a = co_await find_model(client, "claude-x");
    auto b = co_await find_model(client, "claude-x");
    co_return std::pair{a->name, b->name};
  };
  // run() returns once the background refresh has ended too.
  auto names = run(twice(c));
  EXPECT_EQ(names, (std::pair<std::string, std::string>{"old", "old"}));
  EXPECT_EQ(proxy_.requests().size(), 2u);
  // The refresh replaced the held catalogue, so this lookup gets the new name without a further
  // request.
  auto refreshed = run(find_model(c, "claude-x"));
  EXPECT_EQ(refreshed->name, "Claude X");
  EXPECT_EQ(proxy_.requests().size(), 2u);
}

TEST_F(CatalogTest, AnUnknownModelCostsAtMostOneMoreFetch) {
  queue_lists();
  prices_.queue("GET /api.json", bj::object{{"json", kPriceDoc}});
  auto c = client();
  ASSERT_TRUE(run(find_model(c, "gpt-y")));
  // The clock has not moved since the fetch, so a missing id is answered from the catalogue just
  // fetched and the count stays at two.
  auto missing = run(find_model(c, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (Failure{"The proxy does not serve the model nope.", FailureKind::of(FailureKind::Class::other)}));
  EXPECT_EQ(proxy_.requests().size(), 2u);
  // Eleven seconds later the same miss is worth one more fetch, which takes the count from two to
  // four. The lists are unchanged, so the model is still missing.
  now_ += 11'000;
  queue_lists();
  EXPECT_FALSE(run(find_model(c, "nope")));
  EXPECT_EQ(proxy_.requests().size(), 4u);
}

// A file of another address or with a damaged model counts as none; an empty
// answer keeps the catalogue held, which stays stale and is asked again at
// most every 30 seconds.
TEST_F(CatalogTest, OnlyAWholeFileOfTheAddressCountsAndAnEmptyAnswerKeepsTheCatalogue) {
  Model held;
  held.id = "claude-x";
  held.name = "foreign";
  const auto models_json = root_ / "data" / "models.json";
  // The file is whole, as new as the clock and holds the wanted id. Only its address differs, so
  // the address alone must rule it out; the name "foreign" would show that it was used.
  ASSERT_TRUE(fs::write_file_atomically(models_json, catalog_text(Catalog{"http://127.0.0.1:1", now_, {held}})));
  queue_lists();
  prices_.queue("GET /api.json", bj::object{{"json", kPriceDoc}});
  auto c = client();
  EXPECT_EQ(run(find_model(c, "claude-x"))->name, "Claude X");
  EXPECT_EQ(proxy_.requests().size(), 2u);
  const std::string fetched = fs::read_file(models_json)->value();

  // Both answers have the right shape and merely hold no models, so what is tested is the rule for
  // empty lists and not a parse failure.
  const auto queue_empty = [&] {
    proxy_.queue("GET /v1/models?client_version=velmoran", bj::object{{"json", bj::parse(R"({"models":[]})")}});
    proxy_.queue("GET /v1/models", bj::object{{"json", bj::parse(R"({"data":[]})")}});
  };
  now_ += 301'000;
  queue_empty();
  EXPECT_EQ(run(find_model(c, "claude-x"))->name, "Claude X");
  EXPECT_EQ(proxy_.requests().size(), 4u) << "one background refresh";
  // The file must stay the same to the byte, its fetched_at included, so an empty answer does not
  // make the old list look new.
  EXPECT_EQ(fs::read_file(models_json)->value(), fetched);
  // Ten seconds after the failed refresh the catalogue is still stale but must not be asked for
  // again. The next step adds 21 seconds, which makes 31 and passes the limit of 30.
  now_ += 10'000;
  EXPECT_EQ(run(list_models(c))->size(), 2u);
  EXPECT_EQ(proxy_.requests().size(), 4u) << "the failed refresh was asked less than 30 seconds ago";
  now_ += 21'000;
  queue_empty();
  EXPECT_EQ(run(find_model(c, "claude-x"))->name, "Claude X");
  EXPECT_EQ(proxy_.requests().size(), 6u);

  std::string damaged = fetched;
  const auto images = damaged.find("\"images\"");
  ASSERT_NE(images, std::string::npos);
  // The eight characters replaced are the key with its quotes. Only the first occurrence changes,
  // so one model is damaged and the other one stays whole.
  damaged.replace(images, 8, "\"pictures\"");
  ASSERT_TRUE(fs::write_file_atomically(models_json, damaged));
  queue_lists();
  // A new client has no catalogue in memory, so it has to turn to the damaged file instead of
  // answering from an earlier lookup.
  EXPECT_EQ(run(find_model(client(), "claude-x"))->name, "Claude X");
  EXPECT_EQ(proxy_.requests().size(), 8u) << "a model without images makes the whole file unreadable";
}

// The file is read without the cache lock: a catalogue that a fetch cached
// meanwhile stays, whether the file held nothing or an older list.
TEST_F(CatalogTest, AReadOfTheFileKeepsWhatAFetchCachedMeanwhile) {
  const std::string address = "http://127.0.0.1:1";
  Model older;
  older.id = "older";
  Model newer;
  newer.id = "newer";
  struct Case {
    const char* name;
    std::optional<Catalog> file;
  };
  // The older file belongs to the same address and is only 60 seconds old, so it would be accepted
  // if nothing newer had been cached meanwhile.
  const Case cases[] = {{"no file", std::nullopt}, {"an older file", Catalog{address, now_ - 60'000, {older}}}};
  const auto models_json = root_ / "data" / "models.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(models_json);
    if (c.file) {
      ASSERT_TRUE(fs::write_file_atomically(models_json, catalog_text(*c.file)));
    }
    auto proxy = client();
    // The blocking pool runs only once the fetch below has cached its list.
    boost::asio::io_context reader;
    // With two contexts run by hand the test decides the order of events: work for the blocking
    // pool waits in reader, and the coroutine itself runs in caller.
    boost::asio::io_context caller;
    proxy->options.blocking = reader.get_executor();
    std::shared_ptr<const Catalog> found;
    auto look = [&]() -> boost::asio::awaitable<void> { found = co_await cached_catalogue(proxy, address); };
    boost::asio::co_spawn(caller, look, boost::asio::detached);
    // Runs the coroutine up to the point where it hands the read to reader. poll() then returns,
    // as nothing else is ready, and the lookup is left suspended.
    caller.poll();
    auto cached = std::make_shared<const Catalog>(Catalog{address, now_, {newer}});
    {
      // Plays the part of a fetch that ends during the read: it stores a catalogue under the same
      // lock that guards the client's field.
      std::lock_guard guard(proxy->cache_lock);
      proxy->catalog = cached;
    }
    // The reader must run first: it does the read and lets the coroutine resume in caller. The
    // other way round, caller.run() would wait for a read that nobody carries out.
    reader.run();
    caller.run();
    // These compare pointers, so the lookup must return the very object that was cached and leave
    // it in place, not an equal copy.
    EXPECT_EQ(found, cached);
    EXPECT_EQ(proxy->catalog, cached);
  }
}

// An empty first answer is a catalogue of its own; a failed background
// refresh only says why at debug level; a file that cannot be written is a
// warning, and the new models are used all the same.
TEST_F(CatalogTest, EmptyFailedAndUnwritableRefreshes) {
  const auto models_json = root_ / "data" / "models.json";
  const auto has = [](const std::vector<std::string>& logged, const std::string& prefix) {
    return std::ranges::any_of(logged, [&](const std::string& m) { return m.starts_with(prefix); });
  };
  proxy_.queue("GET /v1/models?client_version=velmoran", bj::object{{"json", bj::parse(R"({"models":[]})")}});
  proxy_.queue("GET /v1/models", bj::object{{"json", bj::parse(R"({"data":[]})")}});
  prices_.queue("GET /api.json", bj::object{{"json", kPriceDoc}});
  auto c = client();
  EXPECT_TRUE(run(list_models(c))->empty());
  // With nothing held before, the empty answer is written to the file as a valid catalogue, unlike
  // a later empty answer, which must not replace a filled one.
  auto written = catalog_from_text(fs::read_file(models_json)->value());
  ASSERT_TRUE(written) << written.error().full();
  EXPECT_EQ(written->url, proxy_.base());
  EXPECT_TRUE(written->models.empty());

  now_ += 301'000;
  queue_lists();
  EXPECT_TRUE(run(list_models(c))->empty()) << "answered from the stale catalogue";
  const std::string fetched = fs::read_file(models_json)->value();
  EXPECT_EQ(catalog_from_text(fetched)->models.size(), 2u);

  now_ += 301'000;
  // Only the first list is an HTML page; the plain one is good. One unusable list is enough to
  // fail the refresh, and the held catalogue and the file stay as they were.
  proxy_.queue("GET /v1/models?client_version=velmoran",
               bj::object{{"headers", bj::parse(R"([["content-type","text/html"]])")}, {"body", "<html>busy</html>"}});
  proxy_.queue("GET /v1/models", bj::object{{"json", kPlain}});
  {
    log::Capture capture;
    EXPECT_EQ(run(find_model(c, "claude-x"))->name, "Claude X");
    EXPECT_TRUE(has(capture.messages(), "refresh the models: The proxy's address answers, but not as a CLIProxyAPI "
                                         "does. Check it under Settings \u203a Proxy."));
  }
  EXPECT_EQ(proxy_.requests().size(), 6u);
  EXPECT_EQ(fs::read_file(models_json)->value(), fetched);
  // Asked again at the same clock time, right after the failed refresh. The count of eight at the
  // end leaves no room for a request made here.
  EXPECT_EQ(run(find_model(c, "claude-x"))->name, "Claude X");

  // A folder where the file goes: the rename over it fails.
  std::filesystem::remove(models_json);
  std::filesystem::create_directory(models_json);
  queue_lists();
  // A new client holds nothing and finds a folder in place of the file, so it has to fetch, and
  // then fails to write.
  auto fresh = client();
  {
    log::Capture capture;
    EXPECT_EQ(run(find_model(fresh, "gpt-y"))->id, "gpt-y");
    EXPECT_TRUE(has(capture.messages(), "write " + models_json.string() + ": ")) << capture.messages().size();
  }
  // The file was never written, so this answer comes from the client's memory: six requests before
  // and two for the fetch make eight.
  EXPECT_EQ(run(list_models(fresh))->size(), 2u);
  EXPECT_EQ(proxy_.requests().size(), 8u);
}

TEST_F(CatalogTest, PricesNeedAVerifiedChainAndHostName) {
  struct Case {
    const char* name;
    std::string url;
    bool trust;
  };
  // The first case has the right address but an unknown authority; the second has the trusted
  // authority but a name the certificate lacks. Its port is cut from the server's own address:
  // after the last colon of a base ending in :4000 comes 4000.
  const std::vector<Case> cases{
      {"authority not trusted", prices_.base() + "/api.json", false},
      {"host name not in the certificate", "https://localhost:" + prices_.base().substr(prices_.base().rfind(':') + 1) + "/api.json", true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    log::Capture capture;
    auto c = client(cs.url, cs.trust);
    // A failed fetch gives an empty table with fetched_at 0 and not an error, so the result can be
    // dereferenced; the reason goes to the log.
    auto table = run(fetch_prices(*c));
    EXPECT_TRUE(table->providers.empty());
    EXPECT_EQ(table->fetched_at, 0);
    // Each failed fetch says why, the next one as the first.
    EXPECT_TRUE(run(fetch_prices(*c))->providers.empty());
    auto logged = capture.messages();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(logged[0].starts_with("fetch prices from " + cs.url + ": ")) << logged[0];
    EXPECT_NE(logged[0].find("certificate verify failed"), std::string::npos) << logged[0];
    EXPECT_EQ(logged[1], logged[0]);
  }
  // The TLS handshake fails before an HTTP request is sent, so the price server must not have
  // recorded one.
  EXPECT_TRUE(prices_.requests().empty());
}

TEST(ModelLists, EntriesBecomeModels) {
  // Both documents are locals that live until parse_model_lists has returned, so the views into
  // them stay valid for the whole call.
  auto parse = [](std::string rich, std::string plain) {
    auto a = json::Document::parse(std::move(rich));
    auto b = json::Document::parse(std::move(plain));
    return parse_model_lists(a->root(), b->root());
  };
  // The first list comes under "data" and the second under "models", the reverse of the other
  // tests, so either key is accepted in either place. The id "f" appears twice and both entries
  // count, which makes seven models.
  auto models = parse(R"({"data":[
      {"slug":" gpt-x ","display_name":"","name":"GPT X"},
      {"id":"e","supported_reasoning_levels":["High",{"effort":" low "},{"effort":3},"high"]},
      {"id":"n","supported_reasoning_levels":["none"]},
      {"id":"nl","supported_reasoning_levels":["none","low"]},
      {"id":"c","context_window":0,"max_context_window":200000},
      {"id":"f","context_window":1.5,"max_context_window":200000},
      {"id":"f","owned_by":"Anthropic"}]})",
                      R"({"models":[]})");
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 7u);
  const Model& x = (*models)[0];
  // The slug is trimmed, and an empty display_name falls back to the id, not to the entry's "name"
  // of GPT X.
  EXPECT_EQ((std::tuple{x.id, x.name, x.api, x.context_window, x.max_output, x.efforts.size(), x.images}),
            (std::tuple{std::string("gpt-x"), std::string("gpt-x"), Api::codex, 128000ull, 16384ull, 0ul, false}));
  // Efforts are trimmed and put in lower case, the number 3 is skipped and the second "high" is
  // dropped, while the order of first appearance stays.
  EXPECT_EQ((*models)[1].efforts, (std::vector<std::string>{"high", "low"}));
  // A list with nothing but "none" counts as no efforts; next to another level, as in the
  // following model, "none" is kept.
  EXPECT_TRUE((*models)[2].efforts.empty());
  EXPECT_EQ((*models)[3].efforts, (std::vector<std::string>{"none", "low"}));
  // A window of 0 gives the default of 128000 and does not fall through to max_context_window. The
  // 1.5 of the next model is no whole number, so there the maximum of 200000 is used.
  EXPECT_EQ((*models)[4].context_window, 128000u);
  EXPECT_EQ((*models)[5].context_window, 200000u);
  EXPECT_EQ((*models)[6].api, Api::anthropic);
  // "models" is an object here and not an array, so the whole result is none even though the other
  // list is well formed.
  EXPECT_FALSE(parse(R"({"models":{},"x":1})", R"({"data":[]})"));

  // The plain list's owner wins over the entry's own, matched by the id as
  // the plain list writes it; repeated ids all stay, in order.
  auto owned = parse(R"({"models":[
      {"id":"o","owned_by":"openai","name":"first"},
      {"slug":"o","name":"second"},
      {"id":"p","owned_by":"Anthropic"}]})",
                     R"({"data":[{"id":"o","owned_by":"ANTHROPIC"},{"id":"o","owned_by":"anthropic"},
                                 {"id":"p","owned_by":"openai"},{"id":" p ","owned_by":"x"}]})");
  ASSERT_TRUE(owned);
  ASSERT_EQ(owned->size(), 3u);
  // The plain list names "o" twice and the later owner, "anthropic", wins over both the earlier
  // one and the entry's own "openai". The api follows the owner that won.
  EXPECT_EQ((std::tuple{(*owned)[0].name, (*owned)[0].owner, (*owned)[0].api}),
            (std::tuple{std::string("first"), std::string("anthropic"), Api::anthropic}));
  EXPECT_EQ((std::tuple{(*owned)[1].name, (*owned)[1].owner}), (std::tuple{std::string("second"), std::string("anthropic")}));
  // The plain list's " p " with spaces is not trimmed and so does not match "p"; the owner stays
  // "openai" and does not become "x".
  EXPECT_EQ((std::tuple{(*owned)[2].owner, (*owned)[2].api}), (std::tuple{std::string("openai"), Api::codex}));
}

TEST(Prices, PriceForMatchesProvidersAndLooseKeys) {
  Prices table;
  table.providers["anthropic"]["claude-sonnet-4"] = Price{3, 15, 0, 0, std::nullopt};
  table.providers["other"]["claude-sonnet-4"] = Price{9, 9, 0, 0, std::nullopt};
  table.providers["openai"]["gpt-4o"] = Price{2.5, 10, 0, 0, std::nullopt};
  table.providers["router"]["openai/gpt-4o"] = Price{7, 7, 0, 0, std::nullopt};
  table.providers["anthropic"]["claude-sonnet-4-5"] = Price{4, 16, 0, 0, std::nullopt};
  table.providers["a"]["mystery"] = Price{1, 1, 0, 0, std::nullopt};
  table.providers["b"]["mystery"] = Price{2, 2, 0, 0, std::nullopt};
  table.providers["a"]["same"] = Price{5, 5, 0, 0, std::nullopt};
  table.providers["b"]["same"] = Price{5, 5, 0, 0, std::nullopt};
  // The id is trimmed and put in lower case, and the price of 3 from anthropic is preferred to the
  // 9 listed under "other".
  EXPECT_EQ(price_for(table, "  Claude-Sonnet-4 ").input, 3);
  // The part before the slash selects the provider openai, whose 2.5 wins over the router's entry
  // of 7, although that key matches the whole id literally.
  EXPECT_EQ(price_for(table, "openai/gpt-4o").input, 2.5);
  // A dot in the id matches a dash in the table, so 4.5 finds claude-sonnet-4-5 and its price of
  // 4.
  EXPECT_EQ(price_for(table, "claude-sonnet-4.5").input, 4);
  // Two providers disagree on this model, 1 against 2, so no price is chosen and the default comes
  // back. For "same" both say 5, and that is used.
  EXPECT_EQ(price_for(table, "mystery"), Price{});
  EXPECT_EQ(price_for(table, "same").input, 5);
  // Prices are fresh for less than 24 hours, which is 86,400,000 ms; at exactly that age they are
  // not. A fetch time ahead of the clock, as in the third check, counts as fresh.
  EXPECT_TRUE(prices_fresh(1000, 1000 + 86'399'999));
  EXPECT_FALSE(prices_fresh(1000, 1000 + 86'400'000));
  EXPECT_TRUE(prices_fresh(5000, 1000));
}

TEST(Prices, TheCatalogueDocumentPricesEachModel) {
  auto priced = [](std::string text) {
    auto doc = json::Document::parse(std::move(text));
    return catalogue_prices(doc->root(), 42);
  };
  const Price base{1, 2, 0.5, 4, std::nullopt};
  // The three tiers of "Over" are all unusable: one is not of type context, one has size 0 and one
  // a fractional size. That leaves context_over_200k, which becomes a tier at 200000 with input 3
  // and the rest from the base price.
  auto table = priced(R"({"p":{"models":{
      "Over":{"cost":{"input":1,"output":2,"cache_read":0.5,"cache_write":4,
        "tiers":[{"tier":{"type":"output","size":1000},"input":9},{"tier":{"type":"context","size":0},"input":9},
                 {"tier":{"type":"context","size":1.5},"input":9}],
        "context_over_200k":{"input":3}}},
      "only-output":{"cost":{"output":8,"cache_read":"x"}},
      "no-price":{"cost":{"cache_read":1}},
      "case":{"cost":{"input":1,"output":1}},
      "CASE":{"cost":{"input":2,"output":2}}}},
    "unpriced":{"models":{"m":{}}}})");
  EXPECT_EQ(table.fetched_at, 42);
  EXPECT_EQ(table.providers.count("unpriced"), 0u);
  const auto& models = table.providers.at("p");
  EXPECT_EQ(models.at("over"), (Price{1, 2, 0.5, 4, Tier{200000, 3, 2, 0.5, 4}}));
  // A missing input and a cache_read that is no number both become 0. A model needs an input or
  // output price to count, so the one with only cache_read is left out.
  EXPECT_EQ(models.at("only-output"), (Price{0, 8, 0, 0, std::nullopt}));
  EXPECT_EQ(models.count("no-price"), 0u);
  EXPECT_EQ(models.at("case").input, 2) << "the later of two keys that differ only in case wins";
  // Only the input of 7 is given, so output and both cache prices come from the base; the last
  // argument, 5, becomes the tier's size.
  EXPECT_EQ(tier_price(json::Document::parse(R"({"input":7})")->root(), base, 5), (Tier{5, 7, 2, 0.5, 4}));
  // The document must be an object at the top. The same content inside an array gives an empty
  // table.
  EXPECT_TRUE(priced(R"([{"models":{"m":{"cost":{"input":1}}}}])").providers.empty());
}

TEST(Prices, TheFileReadsBackAndRefusesAKeyGivenTwice) {
  Prices table;
  table.fetched_at = 1234;
  // One price has a tier and the other has none, so the round trip covers both forms.
  table.providers["anthropic"]["claude-x"] = Price{3, 15, 0.3, 3.75, Tier{128000, 6, 15, 0.3, 3.75}};
  table.providers["openai"]["gpt-y"] = Price{0, 8, 0, 0, std::nullopt};
  auto back = prices_from_text(prices_text(table));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(back->fetched_at, 1234);
  EXPECT_EQ(back->providers, table.providers);

  const std::string price = R"({"input":1,"output":2,"cache_read":0,"cache_write":0})";
  // Unknown keys and a null "long" are accepted. A key given twice is refused at all four levels:
  // top, provider, model and price field. The last case lacks cache_write, which is refused too
  // and not read as 0.
  const std::vector<std::pair<std::string, bool>> cases{
      {R"({"fetched_at":1,"providers":{"a":{"m":)" + price + R"(}},"extra":true})", true},
      {R"({"fetched_at":1,"providers":{"a":{"m":{"input":1,"output":2,"cache_read":0,"cache_write":0,"long":null}}}})", true},
      {R"({"fetched_at":1,"fetched_at":2,"providers":{}})", false},
      {R"({"fetched_at":1,"providers":{"a":{"m":)" + price + R"(},"a":{"n":)" + price + R"(}}})", false},
      {R"({"fetched_at":1,"providers":{"a":{"m":)" + price + R"(,"m":)" + price + R"(}}})", false},
      {R"({"fetched_at":1,"providers":{"a":{"m":{"input":1,"input":1,"output":2,"cache_read":0,"cache_write":0}}}})", false},
      {R"({"fetched_at":1,"providers":{"a":{"m":{"input":1,"output":2,"cache_read":0}}}})", false},
  };
  for (const auto& [text, reads] : cases) EXPECT_EQ(prices_from_text(text).has_value(), reads) << text;
}

}  // namespace
}  // namespace velmoran::agent::proxy
