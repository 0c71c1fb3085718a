#pragma once

// A real service.db in a fresh temporary folder per test, and small
// builders of log entries.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "base/test_support.hpp"
#include "protocol/entry.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::storage::testing {

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(path());
    ASSERT_TRUE(opened) << opened.error().full();
    store_.emplace(std::move(*opened));
  }
  void TearDown() override {
    store_.reset();
  }

  [[nodiscard]] std::filesystem::path path() const { return dir_.path() / "service.db"; }
  Store& store() { return *store_; }

  // The one integer a query yields.
  std::int64_t count(const std::string& sql) {
    auto q = store().db.query(sql);
    EXPECT_TRUE(q) << sql;
    EXPECT_TRUE(q->step().value_or(false)) << sql;
    return q->integer(0).value();
  }

  void exec(const std::string& sql) { ASSERT_TRUE(store().db.exec(sql)) << sql; }

  // A folder of its own: other checkouts run the same tests at the same time.
  test_support::TempDir dir_{"storage-XXXXXX"};
  std::optional<Store> store_;
};

inline protocol::Body user_text(std::string text) {
  return protocol::Body::User{{protocol::Block::Text{std::move(text), {}}}};
}

inline protocol::Body reply_text(std::string text) {
  protocol::Assistant reply;
  reply.content = {protocol::Block::Text{std::move(text), {}}};
  reply.model = "claude-test";
  return reply;
}

inline protocol::Entry entry(std::string id, std::optional<std::string> parent, protocol::Body body,
                             std::int64_t at = 100) {
  protocol::Entry e;
  e.id = std::move(id);
  e.parent_id = std::move(parent);
  e.at = at;
  e.body = std::move(body);
  return e;
}

}  // namespace velmoran::service::storage::testing
