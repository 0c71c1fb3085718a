#include "service/startup/entry.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/test_support.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::startup {
namespace {

TEST(OpenReaders, ConnectionsThatCannotOpenAreAWarningAndNone) {
  test_support::TempDir dir;
  const auto database = dir.path() / "service.db";
  log::Capture capture;
  EXPECT_FALSE(open_readers(database));
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("reading on the main connection: open " + database.string())) << messages[0];

  ASSERT_TRUE(storage::open_store(database));
  EXPECT_TRUE(open_readers(database));
}

}  // namespace
}  // namespace velmoran::service::startup
