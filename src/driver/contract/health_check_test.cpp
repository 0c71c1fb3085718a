/*
 * Tests the identity of the running test program, then the JSON made from records filled in by
 * hand.
 */
#include "driver/contract/health_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json_tree.hpp"

namespace quv::contract {
namespace {

TEST(BuildInfo, NamesTheVersionAndTheRunningExecutablesDigest) {
  const BuildInfo info = build_info();
  EXPECT_EQ(info.version, "0.62.1");
  ASSERT_TRUE(info.exe_sha256);
  // SHA-256 gives 32 bytes, hence 64 hexadecimal digits; the next check admits lower case only.
  EXPECT_EQ(info.exe_sha256->size(), 64u);
  EXPECT_TRUE(std::ranges::all_of(*info.exe_sha256, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(build_info().exe_sha256, info.exe_sha256);
}

TEST(BuildInfo, AMissingDigestOrCommitIsWrittenAsTheEmptyText) {
  // Sorted members give one fixed text, so the whole document can be compared.
  EXPECT_EQ(velmoran::json::write_sorted(build_info_json({"0.62.1", "", std::nullopt})),
            R"({"exe_sha256":"","git_sha":"","version":"0.62.1"})");
  EXPECT_EQ(velmoran::json::write_sorted(build_info_json({"0.62.1", "abcdef1", "00ff"})),
            R"({"exe_sha256":"00ff","git_sha":"abcdef1","version":"0.62.1"})");
}

}  // namespace
}  // namespace quv::contract
