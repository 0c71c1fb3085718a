/*
 * Checks the usage storage at its edges: which entry bodies leave a row, how rows and quota
 * readings fall into buckets, and how a thread's spend adds up. The body and model functions are
 * called directly. The database tests write through the storage functions and read back through
 * the bucket queries, load_threads or a raw count, so a write and its query are tested together.
 */
#include "service/storage/usage.hpp"

#include <limits>

#include "service/storage/entries.hpp"
#include "service/storage/storage_test_support.hpp"
#include "service/storage/threads.hpp"

namespace velmoran::service::storage {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

protocol::Body reply(std::string provider, protocol::Usage usage) {
  protocol::Assistant r;
  r.model = "m";
  r.provider = std::move(provider);
  r.usage = usage;
  return r;
}

protocol::Body compaction(std::string model) {
  protocol::Body::Compaction c;
  c.model = std::move(model);
  return c;
}

TEST(UsageOfBody, RepliesThatCountAndEveryCompaction) {
  EXPECT_EQ(usage_of_body(reply("anthropic", {})), (UsageRow{"anthropic", "m", {}}));
  EXPECT_EQ(usage_of_body(reply("", {})), std::nullopt);
  EXPECT_TRUE(usage_of_body(reply("", {.output = 1})));
  EXPECT_TRUE(usage_of_body(reply("", {.cost = {.cache_write = 0.5}})));
  EXPECT_EQ(usage_of_body(compaction("gpt-5")), (UsageRow{"openai", "gpt-5", {}}));
  EXPECT_EQ(usage_of_body(testing::user_text("hi")), std::nullopt);
  EXPECT_EQ(usage_of_body(protocol::Body::Unknown{}), std::nullopt);

  // Matching is by prefix and by case, so "Claude-3" has no provider. A leading "o" needs a digit
  // after it: "o3" is known, while "o" and "oX1" aren't.
  for (auto [model, provider] :
       std::vector<std::pair<std::string_view, std::string_view>>{{"claude-3", "anthropic"},
                                                                  {"gpt-4o", "openai"},
                                                                  {"codex-mini", "openai"},
                                                                  {"o3", "openai"},
                                                                  {"o4-mini", "openai"},
                                                                  {"gemini-2", "google"},
                                                                  {"o", ""},
                                                                  {"oX1", ""},
                                                                  {"Claude-3", ""},
                                                                  {"", ""},
                                                                  {"llama", ""}}) {
    EXPECT_EQ(provider_of_model(model), provider) << model;
  }
}

class UsageTest : public testing::StorageTest {
 protected:
  void add(std::int64_t at, std::string provider, std::string model, std::uint64_t input, double cost = 0) {
    protocol::Usage u{.input = input, .cost = {.input = cost}};
    ASSERT_TRUE(insert_usage_row(store(), at, UsageRow{std::move(provider), std::move(model), u}));
  }
  std::vector<protocol::UsageBucket> buckets(std::int64_t since, std::int64_t until, std::int64_t bucket) {
    auto b = usage_buckets(store(), since, until, bucket);
    EXPECT_TRUE(b) << b.error().full();
    auto out = b.value_or(std::vector<protocol::UsageBucket>{});
    // The tests don't rely on the query's order of starts. Buckets with the same start keep the
    // order they came in.
    std::stable_sort(out.begin(), out.end(), [](auto& x, auto& y) { return x.start < y.start; });
    return out;
  }
  std::vector<std::pair<std::int64_t, std::uint64_t>> starts(std::int64_t since, std::int64_t until,
                                                             std::int64_t bucket) {
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    for (auto& b : buckets(since, until, bucket)) out.emplace_back(b.start, b.input);
    return out;
  }
};

TEST_F(UsageTest, BucketsAreAlignedToSinceAndHalfOpen) {
  // With since at 1000 and a width of 60000, the first bucket covers 1000 to 60999, and its two
  // rows add up to 3 tokens and a cost of 0.75. A row at 61000 lies (61000 - 1000) / 60000 = 1
  // width further on and starts the next.
  add(1000, "anthropic", "a", 1, 0.5);
  add(60999, "anthropic", "a", 2, 0.25);
  add(61000, "anthropic", "a", 4);
  add(61000, "openai", "g", 8);
  add(121000, "anthropic", "a", 16);  // at until: left out
  add(999, "anthropic", "a", 32);     // before since
  auto b = buckets(1000, 121000, 60000);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], (protocol::UsageBucket{1000, "anthropic", "a", 3, 0, 0, 0, 0.75, 2}));
  EXPECT_EQ(b[1].start, 61000);
  EXPECT_EQ(b[2].start, 61000);
  // Two providers share the second start in either order, so only their sum, 4 + 8, is checked.
  EXPECT_EQ(b[1].input + b[2].input, 12u);
  EXPECT_TRUE(buckets(61000, 61000, 60000).empty()) << "a range that ends where it starts holds nothing";

  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, kMin}) {
    auto refused = usage_buckets(store(), 0, 10, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "bucket must be positive");
    EXPECT_EQ(proxy_sample_buckets(store(), 0, 10, bad).error().full(), "bucket must be positive");
  }
}

TEST_F(UsageTest, BucketStartsNeverOverflow) {
  // Counted from kMin, a bucket of width kMax ends at -1, so the rows at kMin and -7 share it. The
  // next runs from -1 up to kMax - 1, where the last row opens a third bucket whose end would lie
  // past kMax.
  add(kMin, "p", "m", 1);
  add(-7, "p", "m", 2);
  add(5, "p", "m", 4);
  add(kMax - 1, "p", "m", 8);
  using Starts = std::vector<std::pair<std::int64_t, std::uint64_t>>;
  // One bucket as wide as the whole range.
  EXPECT_EQ(starts(kMin, kMax, kMax), (Starts{{kMin, 3}, {-1, 4}, {kMax - 1, 8}}));
  EXPECT_EQ(starts(kMin, kMax, 1), (Starts{{kMin, 1}, {-7, 2}, {5, 4}, {kMax - 1, 8}}));
  // kMin is 2 more than a multiple of 10, and so is every start.
  EXPECT_EQ(starts(kMin, kMax, 10), (Starts{{kMin, 1}, {-8, 2}, {2, 4}, {kMax - 5, 8}}));
  // Starts run -7, -4, -1, 2, 5. The row at 5 opens the last bucket, which until cuts off at 6;
  // the rows at kMin and kMax - 1 are out of range.
  EXPECT_EQ(starts(-7, 6, 3), (Starts{{-7, 2}, {5, 4}}));
}

TEST_F(UsageTest, SpendCountsEveryTokenSentAndSaturates) {
  ASSERT_TRUE(insert_thread(store(), "t", "p", "/w", std::nullopt, std::nullopt, 1));
  ASSERT_TRUE(add_thread_spend(
      store(), "t", {.input = 100, .output = 20, .cache_read = 50, .cache_write = 10, .cost = {1, 2, 3, 4}}));
  ASSERT_TRUE(add_thread_spend(store(), "nope", {.input = 1}));
  auto spend = [&] { return load_threads(store()).value().at(0).spend; };
  // Input takes in the cache tokens: 100 + 50 + 10 = 160, with the 50 read from the cache also
  // kept apart. The cost is the sum of its four parts, 10.
  EXPECT_EQ(spend(), (protocol::Spend{160, 20, 50, 10.0}));

  const auto huge = std::numeric_limits<std::uint64_t>::max();
  // Input plus cache_read would already wrap in an unsigned 64-bit sum. The totals must stop at
  // kMax, the most a signed column holds.
  ASSERT_TRUE(add_thread_spend(store(), "t", {.input = huge, .output = huge, .cache_read = huge}));
  auto max = static_cast<std::uint64_t>(kMax);
  EXPECT_EQ(spend(), (protocol::Spend{max, max, max, 10.0}));
}

TEST_F(UsageTest, ProxySamplesReplaceTheirSlotAndAgeOut) {
  ASSERT_TRUE(record_proxy_samples(store(), 300000,
                                   {{"acc", "5h", 0.1}, {"acc", "week", 0.2}, {"old", "5h", 0.9}}, 0));
  // Replacement is by account and limit within the slot: only the "5h" reading of "acc" changes,
  // so three readings stay at 300000 and the one at 600000 makes four.
  ASSERT_TRUE(record_proxy_samples(store(), 300000, {{"acc", "5h", 0.3}}, 0));
  ASSERT_TRUE(record_proxy_samples(store(), 600000, {{"acc", "5h", 0.2}}, 0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_samples"), 4);

  // One bucket spans both slots, so 0.3 wins over the later 0.2.
  auto samples = proxy_sample_buckets(store(), 0, 900000, 900000).value();
  std::sort(samples.begin(), samples.end(),
            [](auto& a, auto& b) { return a.account + a.limit < b.account + b.limit; });
  EXPECT_EQ(samples, (std::vector<protocol::ProxySample>{
                         {0, "acc", "5h", 0.3}, {0, "acc", "week", 0.2}, {0, "old", "5h", 0.9}}));
  EXPECT_EQ(proxy_sample_buckets(store(), 300000, 900000, 300000).value().size(), 4u);
  // Aligned to since, not to the epoch: 300000 and 600000 start at 100000 and 400000.
  std::vector<std::int64_t> starts;
  auto aligned = proxy_sample_buckets(store(), 100000, 900000, 300000).value();
  for (auto& b : aligned) {
    if (b.account == "acc" && b.limit == "5h") starts.push_back(b.start);
  }
  EXPECT_EQ(starts, (std::vector<std::int64_t>{100000, 400000}));

  // The cutoff drops every older reading, of any account.
  ASSERT_TRUE(record_proxy_samples(store(), 900000, {{"acc", "5h", 0.5}}, 600000));
  // A reading at the cutoff itself stays, which leaves those at 600000 and 900000. The account
  // "old" loses its reading though this call brought none for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_samples WHERE at < 600000"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM proxy_samples"), 2);
}

}  // namespace
}  // namespace velmoran::service::storage
