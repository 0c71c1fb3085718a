#pragma once

// What the contract's tests share: reading a record from the value tree of
// a JSON text, and the round trip every record must survive.

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <vector>

#include "base/threads.hpp"
#include "driver/contract/conventions.hpp"

namespace quv::contract::test {

// What `first_use` answers on each of `count` threads started together, for
// a value built once on first use; null for a thread that could not start.
template <class F>
auto answers_of_concurrent_first_callers(int count, F first_use) {
  std::latch start(count);
  std::vector<decltype(first_use())> seen(count);
  std::vector<velmoran::threads::Joinable> threads;
  for (int k = 0; k < count; ++k) {
    auto started = velmoran::threads::start_joinable("first-use", [&, k] {
      start.arrive_and_wait();
      seen[k] = first_use();
    });
    if (!started) {
      start.count_down();  // the others must not wait for it
      ADD_FAILURE() << started.error().message;
      continue;
    }
    threads.push_back(std::move(*started));
  }
  for (auto& t : threads) t.join();
  return seen;
}

// The reader's text for the tree of `text`, or "" when it reads.
template <class T>
std::string tree_error(std::string_view text) {
  auto r = read_tree<T>(boost::json::parse(text));
  return r ? std::string() : r.error().message;
}

// A reader case: which record, the instance's text, the expected error ("" reads).
struct ReadCase {
  std::string (*read)(std::string_view);
  std::string text;
  std::string error;
};

inline void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

// Written as a tree and as text, read back from both, equal to the start;
// the text lists every object's keys in byte order.
template <class T>
void expect_round_trip(const T& v) {
  boost::json::value tree = json::to_value_of(v);
  auto from_tree = read_tree<T>(tree);
  ASSERT_TRUE(from_tree) << from_tree.error().message;
  EXPECT_EQ(*from_tree, v);
  std::string text = json::write(v);
  EXPECT_EQ(text, json::write_sorted(boost::json::parse(text)));
  auto from_text = json::read_text<T>(text);
  ASSERT_TRUE(from_text) << from_text.error().message;
  EXPECT_EQ(*from_text, v);
}

}  // namespace quv::contract::test
