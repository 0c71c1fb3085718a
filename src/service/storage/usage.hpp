#pragma once

// What agents spend on models: one usage row per reply or compaction (for
// the usage chart), running totals on each thread, and the model proxy's
// quota readings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "protocol/entry.hpp"
#include "protocol/proxy.hpp"
#include "protocol/usage.hpp"
#include "protocol/usage_bucket.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::storage {

struct UsageRow {
  std::string provider;
  std::string model;
  protocol::Usage usage;
  friend bool operator==(const UsageRow&, const UsageRow&) = default;
};

// The usage row an entry's body leaves: replies that name a provider or
// cost anything, and every compaction.
std::optional<UsageRow> usage_of_body(const protocol::Body& body);

// The provider a compaction's model name belongs to; empty when unknown.
std::string_view provider_of_model(std::string_view model);

Result<void> insert_usage_row(Store& store, std::int64_t at, const UsageRow& row);

// Adds to the thread's spend columns; a missing thread is no error.
Result<void> add_thread_spend(Store& store, const std::string& thread_id, const protocol::Usage& usage);

// Rows with since <= at < until, in buckets of `bucket` ms aligned to since.
Result<std::vector<protocol::UsageBucket>> usage_buckets(Store& store, std::int64_t since, std::int64_t until,
                                                         std::int64_t bucket);
// The largest reading of each limit per bucket, aligned as above.
Result<std::vector<protocol::ProxySample>> proxy_sample_buckets(Store& store, std::int64_t since,
                                                                std::int64_t until, std::int64_t bucket);

struct LimitReading {
  std::string account;
  std::string limit;
  double used = 0.0;
};

// Stores the readings of one time slot, replacing earlier readings of the
// same slot, then drops every reading older than `cutoff`.
Result<void> record_proxy_samples(Store& store, std::int64_t at, const std::vector<LimitReading>& samples,
                                  std::int64_t cutoff);

}  // namespace velmoran::service::storage
