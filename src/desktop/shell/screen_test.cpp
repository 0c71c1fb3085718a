/*
 * Drives the screen preview's plain functions: joining a picture's base64 text from chunks, pacing
 * requests, following announcements, decoding pictures and sizing the enlarged one. Most tests
 * take a ScreenPreview through one cycle: a request is recorded on it, take_screen_chunk consumes
 * the reply, and screen_request_due says what to ask for next. Time goes in as an argument, so
 * waits are checked by adding offsets to a fixed instant, without sleeping. Where a step outside
 * these functions would update the preview, the tests set its fields by hand.
 */
#include "desktop/shell/screen.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "base/text.hpp"

namespace velmoran::desktop::thread {
namespace {

using namespace std::chrono_literals;

const ScreenInstant t0{std::chrono::seconds(100)};

// WEBP needs Qt's image format plugin: without it save writes no bytes, and the decode assertion
// for that format is what fails, not this helper.
std::string picture_text(const char* format, int width = 4, int height = 3) {
  QImage image(width, height, QImage::Format_ARGB32);
  image.fill(Qt::blue);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return text::base64_encode(bytes.toStdString());
}

// A request made at `at`, as the root's step records it.
void asked(ScreenPreview& p, ScreenInstant at) {
  p.requested_at = at;
  // A new preview starts with this set and so asks at once; once it is cleared, only the frame
  // numbers and the chunks held decide whether a request is due.
  p.force_request = false;
}

TEST(ScreenChunks, FramesAreAssembledFromPiecesThatFollowEachOther) {
  const std::string text = "abcdefghij";
  struct Piece {
    // Total and offset count characters of the encoded text: "efg" at offset 4 of 10 moves the
    // next request to offset 7.
    std::uint64_t frame, total, offset;
    std::string data;
    std::optional<std::string> yields;  // the whole text, once complete
    std::optional<ScreenAsk> next;      // what is asked for after it
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  };
  // ScreenAsk{3, 4} continues frame 3 at offset 4, while {0, 0} starts over without naming a
  // frame. In "another frame midway" the offset fits but the frame number doesn't, so the pieces
  // must not be joined; the same frame 4 arriving at offset 0 replaces what was held. An empty
  // host and a text one past the limit ask for nothing more, which keeps the preview from
  // repeating a request that can't succeed.
  const Case cases[] = {
      {"one piece", {{3, 10, 0, text, text, std::nullopt}}},
      {"three pieces",
       {{3, 10, 0, "abcd", std::nullopt, ScreenAsk{3, 4}},
        {3, 10, 4, "efg", std::nullopt, ScreenAsk{3, 7}},
        {3, 10, 7, "hij", text, std::nullopt}}},
      {"a stray offset", {{3, 10, 4096, "xyz", std::nullopt, ScreenAsk{0, 0}}}},
      {"no frame on the host", {{0, 0, 0, "", std::nullopt, std::nullopt}}},
      {"another frame midway",
       {{3, 10, 0, "abcd", std::nullopt, ScreenAsk{3, 4}}, {4, 10, 4, "efg", std::nullopt, ScreenAsk{0, 0}}}},
      {"another frame from its start",
       {{3, 10, 0, "abcd", std::nullopt, ScreenAsk{3, 4}}, {4, 3, 0, "xyz", "xyz", std::nullopt}}},
      {"more than a message holds", {{3, kScreenTextLimit + 1, 0, "abc", std::nullopt, std::nullopt}}},
  };
  for (const auto& c : cases) {
    ScreenPreview p;
    // Frame 3 is known but not shown, so the preview is behind and a further request is due unless
    // the reply settles it.
    p.latest_frame = 3;
    for (const auto& piece : c.pieces) {
      asked(p, t0);
      auto done = take_screen_chunk(p, {piece.frame, piece.total, piece.offset, piece.data}, t0 + 10ms);
      EXPECT_EQ(done ? std::optional(done->text) : std::nullopt, piece.yields) << c.name;
      if (done) {
        // Shown: nothing newer is known.
        p.image = ScreenFrame{nullptr, 1, 1};
        // Equal numbers mean the preview is up to date, so no request is due after a complete
        // text; max keeps the newest known frame from going down.
        p.shown_frame = p.latest_frame = std::max(p.latest_frame, done->frame);
      }
      EXPECT_EQ(screen_request_due(p, true), piece.next) << c.name << " after offset " << piece.offset;
      EXPECT_FALSE(p.requested_at) << "every reply ends its request";
    }
  }
}

TEST(ScreenChunks, ASlowReplyMakesTheNextRequestWaitAsLongAtMostThreeSeconds) {
  struct Case {
    std::chrono::milliseconds rtt;
    std::optional<std::chrono::milliseconds> wait;
  };
  // The wait equals the measured round trip, with none at 40ms and a cap of 3s. For 800ms, the
  // request at t0 is answered at t0 + 800ms and the next may go at t0 + 1600ms, because the wait
  // counts from the reply.
  const Case cases[] = {{40ms, std::nullopt}, {50ms, 50ms}, {800ms, 800ms}, {5s, 3s}};
  for (const auto& c : cases) {
    ScreenPreview p;
    asked(p, t0);
    const auto now = t0 + c.rtt;
    (void)take_screen_chunk(p, {1, 4, 0, "abcd"}, now);
    EXPECT_EQ(screen_wait_remaining(p, now), c.wait) << c.rtt.count();
    if (c.wait) {
      EXPECT_FALSE(screen_wait_remaining(p, now + *c.wait));
    }
  }
  // A reply with no request recorded lets the next go at once.
  ScreenPreview p;
  // An older wait is still pending here; with no requested_at there is no round trip to measure,
  // and the reply must clear that wait too.
  p.not_before = t0 + 1s;
  (void)take_screen_chunk(p, {1, 4, 0, "ab"}, t0);
  EXPECT_FALSE(screen_wait_remaining(p, t0));
}

TEST(ScreenEvents, AnnouncementsRaiseTheNewestAndCursorsAreClamped) {
  ScreenPreview p;
  EXPECT_EQ(screen_request_due(p, true), (ScreenAsk{0, 0})) << "a new preview asks at once";
  EXPECT_FALSE(screen_request_due(p, false)) << "not while the thread's screen is off";
  p.force_request = false;
  note_screen_event(p, {5, "click", protocol::event::Screen::Cursor{1.5f, -0.2f}, true}, t0);
  // The second event is older in frame number but later in time: it must neither lower
  // latest_frame from 5 to 3 nor move behind_since from t0.
  note_screen_event(p, {3, std::nullopt, std::nullopt, false}, t0 + 1s);
  EXPECT_EQ(p.latest_frame, 5u);
  EXPECT_EQ(p.action, "click") << "an event without action keeps the label";
  EXPECT_FALSE(p.desktop);
  EXPECT_EQ(p.cursor, (std::pair{1.0f, 0.0f}));
  EXPECT_FALSE(p.previous_cursor);
  // Only events that carry a cursor count as moves, so two events so far give one move and no
  // previous position.
  EXPECT_EQ(p.cursor_moves, 1u);
  EXPECT_EQ(p.behind_since, t0) << "a wait keeps its start";
  note_screen_event(p, {6, std::nullopt, protocol::event::Screen::Cursor{0.25f, 0.5f}, false}, t0);
  EXPECT_EQ(p.previous_cursor, (std::pair{1.0f, 0.0f}));
  EXPECT_EQ(p.cursor_moves, 2u);
  EXPECT_EQ(screen_request_due(p, true), (ScreenAsk{0, 0}));
  asked(p, t0);
  EXPECT_FALSE(screen_request_due(p, true)) << "one request at a time";
}

TEST(ScreenEvents, CatchingUpShowsAfterOneAndAHalfSecondsBehind) {
  ScreenPreview p;
  p.force_request = false;
  p.image = ScreenFrame{nullptr, 1, 1};
  p.shown_frame = p.latest_frame = 7;
  note_screen_event(p, {9, std::nullopt, std::nullopt, false}, t0);
  // The limit is exclusive: exactly 1500ms behind doesn't count yet, 1501ms does.
  EXPECT_FALSE(screen_catching_up(p, true, t0 + 1500ms));
  EXPECT_TRUE(screen_catching_up(p, true, t0 + 1501ms));
  EXPECT_FALSE(screen_catching_up(p, false, t0 + 5s)) << "never while the screen is off";
  // A reset drops back to what is shown and awaits nothing.
  reset_screen_transfer(p);
  EXPECT_EQ(p.latest_frame, 7u);
  EXPECT_FALSE(p.behind_since);
  EXPECT_FALSE(screen_request_due(p, true));
}

TEST(ScreenFrames, OnlyPngJpegAndWebpDecodeAndTwoImagesStayAlive) {
  for (const char* format : {"PNG", "JPEG", "WEBP"}) {
    const auto decoded = decode_frame_image(picture_text(format, 16, 9));
    ASSERT_TRUE(decoded) << format;
    EXPECT_EQ(decoded->width, 16);
    EXPECT_EQ(decoded->height, 9);
  }
  // Qt can read BMP, so this refusal comes from the list of accepted formats and not from a failed
  // decode.
  EXPECT_FALSE(decode_frame_image(picture_text("BMP")));
  EXPECT_FALSE(decode_frame_image(text::base64_encode("GIF89a\x04\x00\x03\x00 a picture of another kind")));
  EXPECT_FALSE(decode_frame_image("not base64 at all!"));
  // The PNG signature is right but no image follows it, so recognising the format alone must not
  // be enough.
  EXPECT_FALSE(decode_frame_image(text::base64_encode("\x89PNG\r\n\x1a\n truncated")));

  ScreenPreview p;
  // Weak pointers watch the images without keeping them alive, so the count below shows only what
  // the preview itself still owns.
  std::vector<std::weak_ptr<ui::RenderImage>> seen;
  std::vector<std::shared_ptr<ui::RenderImage>> released;
  for (std::uint64_t frame = 1; frame <= 4; ++frame) {
    auto decoded = decode_frame_image(picture_text("PNG"));
    ASSERT_TRUE(decoded);
    seen.push_back(decoded->image);
    if (auto old = show_screen_frame(p, frame, std::move(*decoded))) released.push_back(std::move(old));
    released.clear();  // the window drops what it is handed
  }
  std::size_t alive = 0;
  for (const auto& w : seen) alive += w.expired() ? 0 : 1;
  EXPECT_EQ(alive, 2u);
  EXPECT_EQ(p.shown(), 4u);
}

TEST(ScreenFrames, TheEnlargedPictureFitsNinetyPercentAndAtMostTwice) {
  struct Case {
    float iw, ih, ww, wh, w, h;
  };
  // The scale is the smallest of 90% of the window's width over the picture's, the same for the
  // heights, and 2. For 1600x900 in 1000x800 that is min(0.5625, 0.8, 2), giving 900x506.25;
  // 200x100 hits the cap of 2; 900x1600 is bound by height, 720/1600 = 0.45.
  const Case cases[] = {{1600, 900, 1000, 800, 900, 506.25f}, {200, 100, 1000, 800, 400, 200},
                        {900, 1600, 1000, 800, 405, 720}};
  for (const auto& c : cases) {
    const auto [w, h] = enlarged_screen_size(c.iw, c.ih, c.ww, c.wh);
    EXPECT_FLOAT_EQ(w, c.w) << c.iw << "x" << c.ih;
    EXPECT_FLOAT_EQ(h, c.h) << c.iw << "x" << c.ih;
  }
}

}  // namespace
}  // namespace velmoran::desktop::thread
