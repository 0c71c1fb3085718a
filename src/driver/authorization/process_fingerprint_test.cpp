// The fingerprint's JSON form, both ways, and when two name the same process.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/json_tree.hpp"
#include "driver/authorization/process_fingerprint.hpp"

namespace quv::authorization {
namespace {

TEST(ProcessFingerprint, ReadsAnObjectOrAWholeArray) {
  struct Case {
    std::string json;
    std::optional<ProcessFingerprint> read;  // none: refused
  };
  // The numbers sit at the type limits: 18446744073709551615 is the largest unsigned 64-bit start
  // time and is accepted, while 9223372036854775808 is one past the largest signed 64-bit pid and
  // is refused. An object may leave out the optional fields, but an array must have exactly three
  // elements, so lengths one, two and four fail.
  const std::vector<Case> cases = {
      {R"({"pid":42})", ProcessFingerprint{42, std::nullopt, std::nullopt}},
      {R"({"pid":42,"start_time":null,"executable":null})", ProcessFingerprint{42, std::nullopt, std::nullopt}},
      {R"({"executable":"/bin/x","other":[1],"pid":-3,"start_time":18446744073709551615})",
       ProcessFingerprint{-3, 18446744073709551615u, "/bin/x"}},
      {R"([42,null,null])", ProcessFingerprint{42, std::nullopt, std::nullopt}},
      {R"([42,7,"/bin/x"])", ProcessFingerprint{42, 7, "/bin/x"}},
      {R"({"start_time":7})", std::nullopt},
      {R"([42,null])", std::nullopt},
      {R"([42])", std::nullopt},
      {R"([42,null,null,null])", std::nullopt},
      {R"({"pid":1.5})", std::nullopt},
      {R"({"pid":9223372036854775808})", std::nullopt},
      {R"({"pid":42,"start_time":-1})", std::nullopt},
      {R"({"pid":42,"executable":7})", std::nullopt},
      {R"("42")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = deserialize_process_fingerprint(boost::json::parse(c.json));
    if (c.read) {
      // Stops the test here on a refusal, because the next line dereferences the result.
      ASSERT_TRUE(read) << c.json << ": " << read.error().message;
      EXPECT_EQ(*read, *c.read) << c.json;
    } else {
      EXPECT_FALSE(read) << c.json;
    }
  }
  // The table checks only that a bad input is refused; this also pins the message for a missing
  // pid.
  auto missing = deserialize_process_fingerprint(boost::json::parse(R"({"start_time":7})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `pid`");
}

// Compares the written text, so both the key order and the explicit nulls are checked.
TEST(ProcessFingerprint, WritesAbsentValuesAsNullInKeyOrder) {
  EXPECT_EQ(velmoran::json::write_sorted(serialize_process_fingerprint({42, std::nullopt, std::nullopt})),
            R"({"executable":null,"pid":42,"start_time":null})");
  EXPECT_EQ(velmoran::json::write_sorted(serialize_process_fingerprint({42, 7, "/bin/x"})),
            R"({"executable":"/bin/x","pid":42,"start_time":7})");
}

TEST(ProcessFingerprint, SameProcessComparesWhatBothKnow) {
  struct Case {
    ProcessFingerprint a, b;
    bool same;
  };
  // The two optional fields behave differently: an executable missing on one side still matches,
  // but a start time missing on one side does not, as the last row shows.
  const std::vector<Case> cases = {
      {{42, 7, "/bin/x"}, {42, 7, "/bin/x"}, true},
      {{42, 7, "/bin/x"}, {42, 7, std::nullopt}, true},
      {{42, 7, "/bin/x"}, {42, 7, "/bin/y"}, false},
      {{42, 7, "/bin/x"}, {43, 7, "/bin/x"}, false},
      {{42, 7, std::nullopt}, {42, 8, std::nullopt}, false},
      {{42, std::nullopt, std::nullopt}, {42, std::nullopt, std::nullopt}, true},
      {{42, std::nullopt, std::nullopt}, {42, 7, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_process(c.a, c.b), c.same) << c.a.pid << "/" << c.b.pid;
  }
}

}  // namespace
}  // namespace quv::authorization
