// The edge's view of the dispatcher: each reply on the lane of its kind,
// screen pictures from the connection's own slices.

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

// A get_screen is answered from the slices the connection holds, on the
// screen lane; a thread without a picture gets the empty slice.
TEST_F(Dispatch, AScreenPictureComesAsAJpegOnTheScreenQueue) {
  std::string ppm = "P6 2 2 255\n" + std::string(12, '\x7f');
  record_screen_frame(*state, "t1", {{ppm.begin(), ppm.end()}, std::nullopt, std::nullopt, false});
  const auto frame = state->screens.latest("t1")->frame;
  auto dispatcher = service_dispatcher(state);
  auto outbox = std::make_shared<edge::Outbox>(
      1 << 20, [] {}, [](std::size_t) {});
  edge::ClientHandle client(outbox, 3, std::make_shared<edge::SliceCache>());
  std::vector<ServerMessage::Screen> screens;
  for (auto json :
       {R"({"type":"get_screen","id":2,"thread_id":"t1"})", R"({"type":"get_screen","id":3,"thread_id":"t2"})"}) {
    auto reply = run(dispatcher->handle(protocol::parse_client_message(json).value(), client));
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_EQ(reply->lane, edge::Lane::screen);
    screens.push_back(std::get<ServerMessage::Screen>(protocol::parse_server_message(reply->text).value()));
  }
  const auto& shown = screens[0];
  EXPECT_EQ(shown.frame, frame);
  EXPECT_EQ(shown.mime_type, "image/jpeg");
  EXPECT_EQ(shown.total, shown.data.size());
  EXPECT_TRUE(shown.data.starts_with("/9j/"));
  const auto& none = screens[1];
  EXPECT_EQ(none.thread_id, "t2");
  EXPECT_EQ(none.total, 0u);
  EXPECT_EQ(none.data, "");
}

TEST_F(Dispatch, TheEdgeGetsEachReplyWrittenOnTheLaneOfItsKind) {
  add_thread("t1");
  auto blob = with_db([](storage::Store& s) { return storage::put_blob(s, "text/plain", "hi").value(); });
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
  EXPECT_TRUE(listed->text.starts_with(R"({"type":"threads","reply_to":2,)")) << listed->text;
  auto fetched = ask(R"({"type":"get_blob","id":3,"blob_id":")" + blob + R"("})");
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->lane, edge::Lane::blob);
  EXPECT_EQ(fetched->text,
            R"({"type":"blob","reply_to":3,"blob_id":")" + blob + R"(","mime_type":"text/plain","data":"aGk="})");
  auto failed = ask(R"({"type":"get_thread","id":4,"thread_id":"nope"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "no such thread");
}

}  // namespace
}  // namespace velmoran::service::startup
