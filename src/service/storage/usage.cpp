/*
 * Records token use and cost, and reads them back grouped into time buckets. usage_of_body decides
 * whether an entry's body yields a usage row; one function stores such a row, and another adds a
 * usage to the running totals on the thread. The two bucket queries share the SQL that finds a
 * bucket's start and differ in what they gather: usage is summed by provider and model, while
 * proxy samples keep the highest reading by account and name.
 */
#include "service/storage/usage.hpp"

#include <cctype>
#include <cstdint>

#include "service/storage/rows.hpp"

namespace velmoran::service::storage {
namespace {

double total_cost(const protocol::Cost& c) { return c.input + c.output + c.cache_read + c.cache_write; }

bool is_zero(const protocol::Usage& u) {
  return u.input == 0 && u.output == 0 && u.cache_read == 0 && u.cache_write == 0 && u.cost.input == 0 &&
         u.cost.output == 0 && u.cost.cache_read == 0 && u.cost.cache_write == 0;
}

// The start of the bucket that holds `at`, aligned to since (?1) with
// buckets of ?3 ms: at - ((at - since) mod bucket). The difference is never
// formed: with since and at far apart it would overflow (SQLite then turns
// it into an inexact real). ?4 is since mod bucket, taken in [0, bucket);
// both remainders lie in [0, bucket), so every step stays in range.
constexpr std::string_view kBucketStart = "at - (CASE WHEN r >= ?4 THEN r - ?4 ELSE (r - ?4) + ?3 END)";
// The remainder of a negative `at` is negative in SQLite, so a bucket is added: -3 in buckets of
// 10 gives 7. With since 25, ?4 is 5: at 47 has r 7 and starts at 47 - 2 = 45, and at 52 has r 2
// and starts at 52 - (2 - 5 + 10) = 45 too.
constexpr std::string_view kRemainder = "(CASE WHEN at % ?3 < 0 THEN at % ?3 + ?3 ELSE at % ?3 END) AS r";

// The same remainder for the C++ side, which becomes ?4. `b` must be at least 1; both callers
// check that first.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace

std::string_view provider_of_model(std::string_view model) {
  if (model.starts_with("claude")) return "anthropic";
  // An "o" counts only with a digit after it, so other names that begin with that letter do not
  // match. The length is tested before the second character is read, and the cast is there because
  // isdigit is undefined for a negative char.
  if (model.starts_with("gpt") || model.starts_with("codex") ||
      (model.size() >= 2 && model[0] == 'o' && std::isdigit(static_cast<unsigned char>(model[1])) != 0)) {
    return "openai";
  }
  if (model.starts_with("gemini")) return "google";
  return "";
}

std::optional<UsageRow> usage_of_body(const protocol::Body& body) {
  if (const auto* reply = std::get_if<protocol::Body::Assistant>(&body)) {
    // Both must hold to skip a reply: one that names a provider gets a row even with zero usage,
    // and so is counted as a message in its bucket.
    if (reply->provider.empty() && is_zero(reply->usage)) return std::nullopt;
    return UsageRow{reply->provider, reply->model, reply->usage};
  }
  if (const auto* compaction = std::get_if<protocol::Body::Compaction>(&body)) {
    // A compaction carries a model but no provider, so the provider is worked out from the model's
    // name and is empty when no prefix fits.
    return UsageRow{std::string(provider_of_model(compaction->model)), compaction->model, compaction->usage};
  }
  return std::nullopt;
}

Result<void> insert_usage_row(Store& store, std::int64_t at, const UsageRow& row) {
  const auto& u = row.usage;
  return done(store.db.execute(
      "INSERT INTO usage (at, provider, model, input, output, cache_read, cache_write, cost) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      at, row.provider, row.model, stored_count(u.input), stored_count(u.output), stored_count(u.cache_read),
      stored_count(u.cache_write), total_cost(u.cost)));
}

Result<void> add_thread_spend(Store& store, const std::string& thread_id, const protocol::Usage& usage) {
  // The counts saturate: a sum past the integer range would be stored as a
  // real, and that row would no longer load.
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  // Input here means all that was sent, cache included: 3 input, 2 read and 1 written make 6. The
  // cache reads are also stored on their own, so spend_cached is a part of spend_input and not an
  // addition to it.
  const std::uint64_t sent = add(add(usage.input, usage.cache_read), usage.cache_write);
  // Each CASE compares before it adds, so the sum is never formed when it would not fit: a total 5
  // below the maximum plus 6 is stored as the maximum.
  return done(store.db.execute(
      "UPDATE threads SET spend_cost = spend_cost + ?2, "
      "spend_input = CASE WHEN spend_input > 9223372036854775807 - ?3 THEN 9223372036854775807 "
      "ELSE spend_input + ?3 END, "
      "spend_output = CASE WHEN spend_output > 9223372036854775807 - ?4 THEN 9223372036854775807 "
      "ELSE spend_output + ?4 END, "
      "spend_cached = CASE WHEN spend_cached > 9223372036854775807 - ?5 THEN 9223372036854775807 "
      "ELSE spend_cached + ?5 END "
      "WHERE id = ?1",
      thread_id, total_cost(usage.cost), stored_count(sent), stored_count(usage.output),
      stored_count(usage.cache_read)));
}

Result<std::vector<protocol::UsageBucket>> usage_buckets(Store& store, std::int64_t since, std::int64_t until,
                                                         std::int64_t bucket) {
  // Comes before the remainders are taken, since floor_mod would divide by zero.
  if (bucket < 1) return fail("bucket must be positive");
  // The inner select works out r once per row for the outer expression, which uses it more than
  // once. The range takes in since and leaves out until, so ranges laid end to end count no row
  // twice. A bucket without rows is absent, not zero.
  static const std::string sql = std::string("SELECT ") + std::string(kBucketStart) +
                                 " AS start, provider, model, SUM(input), SUM(output), SUM(cache_read), "
                                 "SUM(cache_write), SUM(cost), COUNT(*) FROM (SELECT at, provider, model, "
                                 "input, output, cache_read, cache_write, cost, " +
                                 std::string(kRemainder) +
                                 " FROM usage WHERE at >= ?1 AND at < ?2) "
                                 "GROUP BY start, provider, model ORDER BY start";
  return collect_rows(store.db.query(sql, since, until, bucket, floor_mod(since, bucket)),
                      [](const sqlite::Query& q) {
                        Columns c(q);
                        protocol::UsageBucket b;
                        b.start = c.integer();
                        b.provider = c.text();
                        b.model = c.text();
                        b.input = loaded_count(c.integer());
                        b.output = loaded_count(c.integer());
                        b.cache_read = loaded_count(c.integer());
                        b.cache_write = loaded_count(c.integer());
                        b.cost = c.real();
                        // The number of usage rows in the group.
                        b.messages = loaded_count(c.integer());
                        return c.finish(std::move(b));
                      });
}

Result<std::vector<protocol::ProxySample>> proxy_sample_buckets(Store& store, std::int64_t since,
                                                                std::int64_t until, std::int64_t bucket) {
  if (bucket < 1) return fail("bucket must be positive");
  static const std::string sql =
      std::string("SELECT ") + std::string(kBucketStart) +
      " AS start, account, name, MAX(used) FROM (SELECT at, account, name, used, " + std::string(kRemainder) +
      " FROM proxy_samples WHERE at >= ?1 AND at < ?2) "
      "GROUP BY start, account, name ORDER BY start";
  // Binds the same four values as the usage query, because the shared bucket SQL relies on ?1 to
  // ?4 having these meanings.
  return collect_rows(store.db.query(sql, since, until, bucket, floor_mod(since, bucket)),
                      [](const sqlite::Query& q) {
                        Columns c(q);
                        protocol::ProxySample s;
                        s.start = c.integer();
                        s.account = c.text();
                        s.limit = c.text();
                        s.used = c.real();
                        return c.finish(std::move(s));
                      });
}

Result<void> record_proxy_samples(Store& store, std::int64_t at, const std::vector<LimitReading>& samples,
                                  std::int64_t cutoff) {
  for (const auto& s : samples) {
    // A reading that collides with a stored one on a unique key replaces it instead of failing.
    auto ok = store.db.execute(
        "INSERT OR REPLACE INTO proxy_samples (at, account, name, used) VALUES (?1, ?2, ?3, ?4)", at,
        s.account, s.limit, s.used);
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  // Runs even when there are no samples, so old rows still go; a row exactly at the cutoff stays.
  // No transaction is opened here, so a caller that needs the inserts and this delete to stand or
  // fall together must hold one.
  return done(store.db.execute("DELETE FROM proxy_samples WHERE at < ?1", cutoff));
}

}  // namespace velmoran::service::storage
