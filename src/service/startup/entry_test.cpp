#include "service/startup/entry.hpp"

#include <gtest/gtest.h>

namespace velmoran::service::startup {
namespace {

TEST(ErrorReport, CausesUnderCausedBy) {
  EXPECT_EQ(error_report(Error("no key named x")), "Error: no key named x\n");
  EXPECT_EQ(error_report(Error("Permission denied").context("open /d/service.db")),
            "Error: open /d/service.db\n\nCaused by:\n    Permission denied\n");
  EXPECT_EQ(error_report(Error("c").context("b").context("a")), "Error: a\n\nCaused by:\n    0: b\n    1: c\n");
}

}  // namespace
}  // namespace velmoran::service::startup
