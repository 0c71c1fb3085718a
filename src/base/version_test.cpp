/*
 * Checks the length and digit limits of the commit text, and that threads asking at once for the
 * program's digest all get the same string object.
 */
#include "base/version.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/digest.hpp"
#include "base/platform.hpp"

namespace velmoran {
namespace {

TEST(Version, BuildCommitIsKeptOnlyAsShortOrFullHex) {
  struct Case {
    const char* raw;
    const char* commit;
  } cases[] = {
      {"  ABCDEF0123\n", "abcdef0123"},
      {"abcdef0", "abcdef0"},
      {"abcdef", ""},      // six digits are too few
      {"abcdefg123", ""},  // g is no hex digit
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_build_commit(c.raw), c.commit) << c.raw;
  EXPECT_EQ(normalize_build_commit(std::string(64, 'A')), std::string(64, 'a'));
  EXPECT_EQ(normalize_build_commit(std::string(65, 'a')), "");
}

TEST(Version, ExecutableDigestIsOfTheRunningProgramAndTheSameForEveryAsker) {
  const std::string* seen[4] = {};
  {
    // Leaving this block joins the threads, so every slot is written before it is read below. Each
    // thread writes only its own slot.
    std::jthread askers[4];
    for (int i = 0; i < 4; ++i) askers[i] = std::jthread([&seen, i] { seen[i] = &executable_sha256(); });
  }
  for (const auto* digest : seen) EXPECT_EQ(digest, seen[0]);
  // The fallback differs from the empty string kept on failure, so an unreadable program fails the
  // test.
  EXPECT_EQ(*seen[0], digest::sha256_file_hex(platform::program_path()).value_or("unreadable"));
  EXPECT_EQ(seen[0]->size(), 64U);
}

}  // namespace
}  // namespace velmoran
