#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "desktop/usage/usage_state.hpp"

namespace velmoran::desktop::usage {
namespace {

constexpr std::int64_t kHour = 3'600'000;

TEST(UploadWindow, WholeHoursFromJoiningOrThirtyDaysBack) {
  constexpr std::int64_t now = 1'734'000'000'000 + 17 * 60'000;
  const std::int64_t hour_start = now / kHour * kHour;
  // Joined two hours ago: from that hour's start.
  EXPECT_EQ(upload_window(now - 2 * kHour, now), std::pair(hour_start - 2 * kHour, hour_start + kHour));
  // Joined 40 days ago: 30 days back, down to the hour.
  EXPECT_EQ(upload_window(now - 40 * 24 * kHour, now).first, (now - 30 * 24 * kHour) / kHour * kHour);
}

}  // namespace
}  // namespace velmoran::desktop::usage
