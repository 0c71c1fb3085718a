#include "base/broadcast.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmoran {
namespace {

using Channel = Broadcast<int>;

int value(Channel::Received r) {
  EXPECT_TRUE(std::holds_alternative<int>(r));
  return std::holds_alternative<int>(r) ? std::get<int>(r) : -1;
}

TEST(Broadcast, EveryReceiverSeesWhatCameAfterItSubscribed) {
  auto [tx, first] = Channel::make(4);
  EXPECT_TRUE(tx.send(1));
  auto second = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(value(first.try_recv()), 1);
  EXPECT_EQ(value(first.try_recv()), 2);
  EXPECT_EQ(value(second.try_recv()), 2);
  EXPECT_TRUE(std::holds_alternative<Channel::Empty>(second.try_recv()));
}

TEST(Broadcast, NoReceiverDropsTheMessage) {
  auto [tx, rx] = Channel::make(4);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
  auto late = tx.subscribe();
  EXPECT_TRUE(std::holds_alternative<Channel::Empty>(late.try_recv()));
}

TEST(Broadcast, LaggingReceiverSkipsTheOldestAndLearnsHowMany) {
  auto [tx, rx] = Channel::make(3);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(tx.send(i));  // never blocks
  auto lag = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<Channel::Lagged>(lag));
  EXPECT_EQ(std::get<Channel::Lagged>(lag).skipped, 2u);
  EXPECT_EQ(value(rx.try_recv()), 3);
  EXPECT_EQ(value(rx.try_recv()), 4);
  EXPECT_EQ(value(rx.try_recv()), 5);
}

TEST(Broadcast, WakesAWaitingReceiverOnceAndReportsTheClose) {
  auto [tx, rx] = Channel::make(2);
  int wakes = 0;
  rx.on_ready([&] { ++wakes; });
  EXPECT_EQ(wakes, 0);
  tx.send(7);
  tx.send(8);
  EXPECT_EQ(wakes, 1);
  rx.on_ready([&] { ++wakes; });  // something is there: at once
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(value(rx.try_recv()), 7);
  EXPECT_EQ(value(rx.try_recv()), 8);
  rx.on_ready([&] { ++wakes; });
  { auto gone = std::move(tx); }
  EXPECT_EQ(wakes, 3);
  EXPECT_TRUE(std::holds_alternative<Channel::Closed>(rx.try_recv()));
}

// A busy channel whose receivers keep up holds nothing once they have read.
TEST(Broadcast, MessagesGoOnceEveryReceiverHasTakenThem) {
  auto [tx, fast] = Channel::make(1024);
  auto slow = tx.subscribe();
  for (int i = 0; i < 1500; ++i) {
    tx.send(i);
    EXPECT_EQ(value(fast.try_recv()), i);
  }
  EXPECT_EQ(tx.held(), 1024u);  // the slow one has not read: the newest stay
  auto lag = slow.try_recv();
  ASSERT_TRUE(std::holds_alternative<Channel::Lagged>(lag));
  EXPECT_EQ(std::get<Channel::Lagged>(lag).skipped, 476u);
  for (int i = 476; i < 1000; ++i) EXPECT_EQ(value(slow.try_recv()), i);
  EXPECT_EQ(tx.held(), 500u);
  { auto gone = std::move(slow); }  // a receiver that leaves lets go of its share
  EXPECT_EQ(tx.held(), 0u);
  tx.send(1500);
  EXPECT_EQ(tx.held(), 1u);
  EXPECT_EQ(value(fast.try_recv()), 1500);
  EXPECT_EQ(tx.held(), 0u);
}

// With a bound on bytes, a receiver that falls further behind is cut off
// at the send that passes it: what it held is let go, and it is told once.
TEST(Broadcast, AReceiverTooManyBytesBehindIsCutOff) {
  using Texts = Broadcast<std::string>;
  auto [tx, slow] = Texts::make(1024, 10, [](const std::string& s) { return s.size(); });
  auto fast = tx.subscribe();
  int told = 0;
  slow.on_cut_off([&] { ++told; });
  bool woken = false;
  slow.on_ready([&] { woken = true; });
  EXPECT_TRUE(tx.send("12345"));
  EXPECT_TRUE(tx.send("12345"));  // exactly at the bound: still in
  EXPECT_TRUE(std::holds_alternative<std::string>(fast.try_recv()));
  EXPECT_EQ(told, 0);
  EXPECT_TRUE(tx.send("x"));
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(woken);
  // Only what the fast one has not taken is held.
  EXPECT_EQ(tx.held(), 2u);
  EXPECT_TRUE(std::holds_alternative<Texts::CutOff>(slow.try_recv()));
  EXPECT_TRUE(tx.send("y"));
  EXPECT_TRUE(std::holds_alternative<Texts::CutOff>(slow.try_recv()));
  EXPECT_EQ(told, 1);
  slow.on_cut_off([&] { ++told; });
  EXPECT_EQ(told, 2);
  for (const char* expected : {"12345", "x", "y"}) EXPECT_EQ(std::get<std::string>(fast.try_recv()), expected);
  EXPECT_EQ(tx.held(), 0u);
}

// Messages too small to pass the bound while kept still add up: one that
// takes none is cut off once all it missed passes it, and one that reads
// again, however late, starts counting afresh.
TEST(Broadcast, WhatAReceiverSkippedCountsTowardsTheBound) {
  using Texts = Broadcast<std::string>;
  auto [tx, never] = Texts::make(2, 10, [](const std::string& s) { return s.size(); });
  auto late = tx.subscribe();
  int told = 0;
  never.on_cut_off([&] { ++told; });
  for (const char* text : {"abc", "def", "ghi"}) EXPECT_TRUE(tx.send(text));
  EXPECT_EQ(told, 0);
  EXPECT_EQ(std::get<Texts::Lagged>(late.try_recv()).skipped, 1u);
  for (const char* expected : {"def", "ghi"}) EXPECT_EQ(std::get<std::string>(late.try_recv()), expected);
  EXPECT_TRUE(tx.send("jk"));  // 11 bytes behind for the one that never reads
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(std::holds_alternative<Texts::CutOff>(never.try_recv()));
  EXPECT_EQ(std::get<std::string>(late.try_recv()), "jk");
  EXPECT_EQ(tx.held(), 0u);
}

}  // namespace
}  // namespace velmoran
