#pragma once

// Helpers for the tests of the log records: one reading path and one round
// trip, so every table checks the same things.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json_record.hpp"

namespace velmoran::protocol::testing {

// `text` parsed whole, read as T and written back; or the reader's error.
template <class T>
std::string reread(std::string_view text) {
  auto doc = json::Document::parse(std::string(text));
  if (!doc) return "not json: " + doc.error().message();
  auto v = json::read<T>(doc->root());
  if (!v) return v.error().message;
  return json::write(*v);
}

// Both writers give `text`, and it reads back equal to `v`.
template <class T>
void expect_round_trip(const T& v, std::string_view text) {
  EXPECT_EQ(json::write(v), text);
  EXPECT_EQ(json::serialize(json::to_value_of(v)), text);
  auto doc = json::Document::parse(std::string(text));
  ASSERT_TRUE(doc) << text;
  auto back = json::read<T>(doc->root());
  ASSERT_TRUE(back) << back.error().message << " in " << text;
  EXPECT_TRUE(*back == v) << text;
}

// A record's text with the written form of zero usage between `head` and `tail`.
inline std::string with_zero_usage(std::string_view head, std::string_view tail) {
  constexpr std::string_view kZeroUsage =
      R"({"input":0,"output":0,"cache_read":0,"cache_write":0,"cost":{"input":0.0,"output":0.0,"cache_read":0.0,"cache_write":0.0}})";
  return std::string(head).append(kZeroUsage).append(tail);
}

struct ReadCase {
  std::string_view text;
  std::string_view want;  // written back, or the error
};

template <class T>
void expect_reads(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(reread<T>(c.text), c.want) << c.text;
}

}  // namespace velmoran::protocol::testing
