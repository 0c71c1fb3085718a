// The edge's view of the dispatcher: each reply on the lane of its kind.

#include "service/startup/edge_dispatcher.hpp"

#include <gtest/gtest.h>

#include "service/dispatch/dispatch_test_support.hpp"
#include "service/edge/outbox.hpp"
#include "service/edge/screen.hpp"
#include "service/storage/blobs.hpp"

namespace velmoran::service::startup {
namespace {

using protocol::ServerMessage;

class Dispatch : public service::testing::DispatchTest {};

TEST_F(Dispatch, TheEdgeGetsEachReplyWrittenOnTheLaneOfItsKind) {
  add_thread("t1");
  auto blob = with_db([](storage::Store& s) { return storage::put_blob(s, "text/plain", "hi").value(); });
  auto nothing = with_db([](storage::Store& s) { return storage::put_blob(s, "text/plain", "").value(); });
  auto dispatcher = service_dispatcher(state);
  auto outbox = std::make_shared<edge::Outbox>(
      1 << 20, [] {}, [](std::size_t) {});
  edge::ClientHandle client(outbox, 3, std::make_shared<edge::SliceCache>());
  auto ask = [&](std::string json) {
    return run(dispatcher->handle(protocol::parse_client_message(std::move(json)).value(), client));
  };
  auto listed = ask(R"({"type":"list_threads","id":2})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->lane, edge::Lane::reply);
  EXPECT_TRUE(listed->text.joined().starts_with(R"({"type":"threads","reply_to":2,)")) << listed->text.joined();
  auto fetched = ask(R"({"type":"get_blob","id":3,"blob_id":")" + blob + R"("})");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->lane, edge::Lane::blob);
  EXPECT_EQ(fetched->text.joined(),
            R"({"type":"blob","reply_to":3,"blob_id":")" + blob + R"(","mime_type":"text/plain","data":"aGk="})");
  auto empty = ask(R"({"type":"get_blob","id":4,"blob_id":")" + nothing + R"("})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->lane, edge::Lane::blob);
  EXPECT_EQ(std::get<ServerMessage::Blob>(protocol::parse_server_message(empty->text.joined()).value()).data, "");
  // A failure is the edge's to write: it goes out as an error on the reply lane.
  for (auto json : {R"({"type":"get_thread","id":5,"thread_id":"nope"})",
                    R"({"type":"get_blob","id":6,"blob_id":"missing"})"}) {
    auto failed = ask(json);
    ASSERT_FALSE(failed) << json;
    EXPECT_TRUE(failed.error().full() == "no such thread" || failed.error().full() == "no such blob") << json;
  }
  // A get_screen is the edge's too, from the slices its connection holds.
  auto screen = ask(R"({"type":"get_screen","id":7,"thread_id":"t1"})");
  ASSERT_FALSE(screen);
  EXPECT_EQ(screen.error().full(), "a screen picture is given to a connection only");
  // The lane of each kind of reply.
  EXPECT_EQ(on_lane(ServerMessage::Screen{8, "t1", 1, "image/jpeg", 0, 0, ""}).lane, edge::Lane::screen);
  EXPECT_EQ(on_lane(ServerMessage::Ok{9}).lane, edge::Lane::reply);
}

}  // namespace
}  // namespace velmoran::service::startup
