/*
 * Checks the stored asks, message pins and attachments by calling their operations on the
 * fixture's store. The tests compare what a call returns with what plain SQL then finds in the
 * table, so an operation that reports success but leaves the wrong rows is caught.
 */
#include "service/storage/asks.hpp"

#include "service/storage/blobs.hpp"
#include "service/storage/storage_test_support.hpp"
#include "service/storage/threads.hpp"

namespace velmoran::service::storage {
namespace {

class AsksTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // Pins are accepted for existing threads alone, so the fixture supplies thread "t"; "nope"
    // below stays unknown on purpose.
    ASSERT_TRUE(insert_thread(store(), "t", "p", "/w", std::nullopt, std::nullopt, 1));
  }
};

protocol::Ask ask(std::string id, std::string question) {
  return protocol::Ask{std::move(id), {protocol::Question{std::move(question), {"yes", "no"}, true, false}}};
}

TEST_F(AsksTest, PutReplacesAndTakeRemovesOnce) {
  ASSERT_TRUE(put_ask(store(), "t", ask("k", "first?"), 5));
  ASSERT_TRUE(put_ask(store(), "t", ask("k", "second?"), 9));
  EXPECT_EQ(count("SELECT created_at FROM asks"), 9);
  EXPECT_EQ(take_ask(store(), "t", "k").value(), (StoredAsk{ask("k", "second?"), 9}));
  EXPECT_EQ(take_ask(store(), "t", "k").value(), std::nullopt);
  EXPECT_EQ(take_ask(store(), "other", "k").value(), std::nullopt);

  // Written by SQL because this json is no valid ask: its id is a number and it has no questions.
  // Taking it must fail and still delete the row, so the same bad row is not met again.
  exec("INSERT INTO asks (thread_id, id, json, created_at) VALUES ('t', 'bad', '{\"id\": 3}', 1)");
  auto bad = take_ask(store(), "t", "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asks"), 0);
}

TEST_F(AsksTest, MessagePinsOfExistingThreads) {
  ASSERT_TRUE(set_message_pin(store(), "t", "e1", true));
  // Pinning twice leaves one row, and unpinning an entry that was never pinned succeeds, so
  // callers may repeat either request.
  ASSERT_TRUE(set_message_pin(store(), "t", "e1", true));
  ASSERT_TRUE(set_message_pin(store(), "t", "never", false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_pins"), 1);
  ASSERT_TRUE(set_message_pin(store(), "t", "e1", false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_pins"), 0);
  auto missing = set_message_pin(store(), "nope", "e1", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), "no such thread");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_pins"), 0);
}

TEST_F(AsksTest, BlobsAreKeptOnceByTheirDigestWithEveryByte) {
  std::string bytes;
  // Includes the zero byte at 0 and 256, so a value cut at the first one would fail the length
  // check of 512 below.
  for (int k = 0; k < 512; ++k) bytes += static_cast<char>(k % 256);
  auto id = put_blob(store(), "image/png", bytes).value();
  // The bytes 0..255 twice over, as `sha256sum` prints their digest.
  EXPECT_EQ(id, "110009dcee21620b166f3abfecb5eff7a873be729d1c2d53822e7acc5f34eb9b");
  // The id depends on the bytes alone: the second media type is dropped and the blob read back is
  // still image/png.
  EXPECT_EQ(put_blob(store(), "image/jpeg", bytes).value(), id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blobs"), 1);
  EXPECT_EQ(count("SELECT typeof(bytes) = 'blob' AND length(bytes) = 512 FROM blobs"), 1);
  EXPECT_EQ(get_blob(store(), id).value(), (Blob{"image/png", bytes}));
  EXPECT_EQ(get_blob(store(), std::string(64, '0')).value(), std::nullopt);

  // Empty content is a blob like another: it reads back as a present value with no bytes, not as
  // nullopt.
  auto empty = put_blob(store(), "text/plain", "").value();
  EXPECT_EQ(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(get_blob(store(), empty).value(), (Blob{"text/plain", ""}));
}

}  // namespace
}  // namespace velmoran::service::storage
