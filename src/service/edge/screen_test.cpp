/*
 * Tests the JPEG encoding and the slice protocol of a connection, from single pictures up to a
 * recorded transcript. Coroutines are spawned on a local io_context whose executor also serves as
 * the blocking one, so encoding runs inside io.run() on the test's thread and the future is ready
 * when that returns. Most slice tests put ready-made text into the ScreenStore, which keeps the
 * decoder out of them and makes the expected lengths exact.
 */
#include "service/edge/screen.hpp"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <fstream>
#include <map>
#include <vector>

#include "base/text.hpp"
#include "protocol/client_message.hpp"
#include "protocol/server_message.hpp"
#include "base/test_paths.hpp"

namespace velmoran::service::edge {
namespace {

Picture picture(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// A PNG, as the driver's screenshots come: smooth, or noise that JPEG can't shrink.
std::vector<std::uint8_t> png(int width, int height, bool noisy) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  // The fixed seed makes the noise the same on every run, so the size it compresses to does not
  // vary between runs.
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The smooth picture is a grey ramp across the columns: i / 3 is the pixel, its remainder by
    // width the column. At width 32, column 16 gets 127.
    rgb[i] = noisy ? static_cast<std::uint8_t>(seed >> 24) : static_cast<std::uint8_t>((i / 3) % width * 255 / width);
  }
  std::vector<std::uint8_t> out;
  // The writer hands over its output through the callback, which may come in several parts; each
  // is appended to `out` by way of the context pointer.
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        auto* bytes = static_cast<std::uint8_t*>(data);
        static_cast<std::vector<std::uint8_t>*>(context)->insert(static_cast<std::vector<std::uint8_t>*>(context)->end(),
                                                                 bytes, bytes + size);
      },
      &out, width, height, 3, rgb.data(), width * 3);
  return out;
}

TEST(ScreenJpeg, SizeLadder) {
  struct Case {
    int width, height;
    bool noisy;
    int out_width, out_height;
  };
  const Case cases[] = {
      {1920, 1080, false, 1280, 720},  // scaled at the first try
      {1000, 500, false, 1000, 500},   // small enough already
      {800, 600, true, 640, 480},      // too big until the last try
  };
  for (const auto& c : cases) {
    auto jpeg = screen_jpeg(png(c.width, c.height, c.noisy));
    ASSERT_TRUE(jpeg) << jpeg.error().full();
    int w = 0, h = 0, channels = 0;
    ASSERT_TRUE(stbi_info_from_memory(jpeg->data(), static_cast<int>(jpeg->size()), &w, &h, &channels));
    EXPECT_EQ(std::pair(w, h), std::pair(c.out_width, c.out_height)) << c.width << "x" << c.height;
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    // The noisy picture is left out because the last rung is returned whatever its size; its
    // 640x480 result shows that the ladder was walked to the end.
    if (!c.noisy) {
      EXPECT_LE(jpeg->size(), kScreenJpegLimit);
    }
  }
}

TEST(ScreenJpeg, BytesThatAreNoImageFailWithTheDecodersReason) {
  auto jpeg = screen_jpeg(std::vector<std::uint8_t>{'n', 'o', 'p', 'e'});
  ASSERT_FALSE(jpeg);
  EXPECT_TRUE(jpeg.error().full().starts_with("can't decode the picture: ")) << jpeg.error().full();
}

TEST(ScreenJpeg, Base64IsStandardWithPadding) {
  // Chosen to reach both special characters and the padding: the first three bytes give "+/8A",
  // and the single byte left over gives "YQ" and two padding signs.
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0x00, 'a'};
  EXPECT_EQ(text::base64_encode(bytes), "+/8AYQ==");
  EXPECT_EQ(text::base64_encode(std::span<const std::uint8_t>{}), "");
}

std::shared_ptr<const std::string> base64_text(std::size_t size, char seed) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(size, 'A');
  // The seed shifts the starting point in the alphabet, so pictures with different names get
  // different texts. For 'a', which is 97, the text starts at index 33, the letter 'h'.
  for (std::size_t k = 0; k < size; ++k) text[k] = kAlphabet[(k * 7 + seed) % kAlphabet.size()];
  return std::make_shared<const std::string>(std::move(text));
}

// One connection's requests in turn, against a picture store that changes
// between them. A slice is named by its picture and length; no picture is
// the empty slice.
TEST(ScreenSlices, OneConnectionsSequence) {
  boost::asio::io_context io;
  ScreenStore store;
  SliceCache cache;
  // The store's number of each picture by its name; its text is made of the name.
  std::map<char, std::uint64_t> frames;
  std::map<char, std::size_t> sizes;
  // The one-byte picture could not be decoded, but its text is stored along with it, so
  // answer_get_screen finds the text ready and never tries.
  const auto publish = [&](const std::string& thread, char name, std::size_t size) {
    frames[name] = store.put(thread, picture({static_cast<std::uint8_t>(name)})).frame;
    sizes[name] = size;
    store.keep_text(thread, frames[name], base64_text(size, name));
  };
  publish("t1", 'a', 40000);
  publish("t2", 'b', 16384);
  // The steps share one cache and one store, so each depends on those before it and their order
  // matters. Picture 'a' of 40000 characters is read at offsets 0, 16384 and 32768, and 'c' is
  // published just before the last of these, which must still come from 'a'.
  struct Step {
    const char* what;
    std::string thread;
    char frame;  // the picture whose number the request gives; '?' for another
    std::uint64_t offset;
    char want;  // 0: the empty slice
    std::size_t want_size;
    // Changes the store right before the step's request; null when nothing changes.
    void (*before)(decltype(publish)&, ScreenStore&) = nullptr;
  } steps[] = {
      {"a thread without a picture", "t3", '?', 0, 0, 0},
      {"offset 0 takes the newest picture, whatever frame", "t1", '?', 0, 'a', 16384},
      {"another frame at a later offset", "t1", '?', 16384, 0, 0},
      {"the cache outlives a refused request", "t1", 'a', 16384, 'a', 16384},
      {"a newer picture does not disturb a gathering", "t1", 'a', 32768, 'a', 7232,
       [](auto& put, ScreenStore&) { put("t1", 'c', 20000); }},
      {"after the last slice the cache is empty", "t1", 'a', 32768, 0, 0},
      {"a picture of exactly one slice", "t2", '?', 0, 'b', 16384},
      {"and nothing after it", "t2", 'b', 16384, 0, 0},
      {"starting over gets the newer picture", "t1", '?', 0, 'c', 16384},
      {"an offset at the text's end", "t1", 'c', 20000, 0, 0},
      {"an offset past it", "t1", 'c', 50000, 0, 0},
      {"another thread's first slice replaces the cache", "t2", '?', 0, 'b', 16384},
      {"so the first thread's next slice is refused", "t1", 'c', 16384, 0, 0},
      {"a thread whose picture went empties the cache", "t1", '?', 0, 0, 0,
       [](auto&, ScreenStore& s) { s.clear("t1"); }},
  };
  for (const auto& step : steps) {
    if (step.before) step.before(publish, store);
    // 999 must be a number that none of the three pictures gets, or the refusals for a wrong frame
    // would prove nothing.
    const std::uint64_t frame = step.frame == '?' ? 999 : frames.at(step.frame);
    auto slice = boost::asio::co_spawn(
        io, answer_get_screen(store, io.get_executor(), cache, service_log(), step.thread, frame, step.offset),
        boost::asio::use_future);
    // Each run() leaves the context stopped when its work is done, so it has to be restarted
    // before the next request can proceed.
    io.restart();
    io.run();
    const ScreenSlice got = slice.get();
    EXPECT_EQ(got.thread_id, step.thread) << step.what;
    EXPECT_EQ(got.offset, step.offset) << step.what;
    // The empty slice still echoes the thread and the offset asked for, checked above, while
    // frame, total and data stay at their defaults.
    if (step.want == 0) {
      EXPECT_EQ(got.frame, 0U) << step.what;
      EXPECT_EQ(got.total, 0U) << step.what;
      EXPECT_EQ(got.data, "") << step.what;
      continue;
    }
    // The slice is cut from the picture it began with, even when the store
    // holds a newer one.
    const std::string text = *base64_text(sizes.at(step.want), step.want);
    EXPECT_EQ(got.frame, frames.at(step.want)) << step.what;
    EXPECT_EQ(got.total, text.size()) << step.what;
    EXPECT_EQ(got.data, text.substr(step.offset, step.want_size)) << step.what;
  }
}

// A frame is encoded by the first request that finds it raw; the text is
// kept with the frame, so later requests, of any connection, reuse it. A
// frame that is no picture stays raw and gives the empty slice.
TEST(ScreenSlices, AFrameIsEncodedOnceAndItsTextKept) {
  boost::asio::io_context io;
  ScreenStore store;
  const auto frame = store.put("t", picture(png(32, 24, false))).frame;
  // Three bytes that no decoder recognises, stored without a text, so the request really tries to
  // encode them and fails.
  store.put("broken", picture({1, 2, 3}));
  const auto ask = [&](SliceCache& cache, const std::string& thread) {
    auto slice = boost::asio::co_spawn(
        io, answer_get_screen(store, io.get_executor(), cache, service_log(), thread, 0, 0), boost::asio::use_future);
    io.restart();
    io.run();
    return slice.get();
  };
  // Two caches play two connections; the store is all they share.
  SliceCache first, second;
  const ScreenSlice a = ask(first, "t");
  EXPECT_EQ(a.frame, frame);
  ASSERT_GT(a.total, 0U);
  // The text must fit in one slice, or comparing `a.data` with the whole kept text below would
  // fail.
  ASSERT_LT(a.total, kScreenSliceChars);
  const auto kept = store.latest("t")->base64;
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, a.data);
  EXPECT_TRUE(a.data.starts_with("/9j/")) << "a JPEG's base64 text";

  const ScreenSlice b = ask(second, "t");
  EXPECT_EQ(b.data, a.data);
  // Compares the pointers and not the characters: an equal text encoded again would be a different
  // object and fail here.
  EXPECT_EQ(store.latest("t")->base64, kept) << "the kept text was made again";

  const ScreenSlice none = ask(first, "broken");
  EXPECT_EQ(none.total, 0U);
  EXPECT_EQ(none.data, "");
  // The failure is not recorded as a text, so the picture stays raw in the store.
  EXPECT_FALSE(store.latest("broken")->base64);
  EXPECT_EQ(store.latest("broken")->picture->size(), 3U);
}

// The picture in the server transcript is what a connection's slices give
// for it, request by request.
TEST(ScreenSlices, TranscriptScreenSlicesAreTheConnectionsAnswers) {
  std::ifstream in(::velmoran::test_support::source_dir() + "/tests/fixtures/server_transcript.jsonl");
  std::vector<protocol::ServerMessage::Screen> slices;
  for (std::string line; std::getline(in, line);) {
    auto message = protocol::parse_server_message(line);
    ASSERT_TRUE(message);
    // The transcript holds other kinds of messages as well; these are parsed but passed over.
    if (auto* s = std::get_if<protocol::ServerMessage::Screen>(&*message)) slices.push_back(*s);
  }
  ASSERT_EQ(slices.size(), 4U);
  std::string text;
  for (const auto& s : slices) text += s.data;
  // Three slices of 16384, 16384 and 7232 characters make up the 40000; the fourth adds nothing.
  ASSERT_EQ(text.size(), 40000U);
  EXPECT_TRUE(text.starts_with("/9j/")) << "a JPEG's base64 text";

  // The transcript's picture is the service's third.
  ScreenStore store;
  const std::string t = slices[0].thread_id;
  // Three puts bring the store's frame number to 3, the one the transcript's requests name. The
  // pictures are dummies, since the text is supplied for frame 3 right after.
  for (int k = 0; k < 3; ++k) store.put(t, picture({1}));
  store.keep_text(t, 3, std::make_shared<const std::string>(text));
  SliceCache cache;
  boost::asio::io_context io;
  // Each entry is request id, thread, frame and offset. The first can give frame 0 because offset
  // 0 ignores it; the last asks for offset 16384 again after the final slice has emptied the
  // cache, and so gets the empty slice.
  const protocol::request::GetScreen asked[] = {{24, t, 0, 0}, {25, t, 3, 16384}, {26, t, 3, 32768}, {27, t, 3, 16384}};
  for (std::size_t k = 0; k < std::size(asked); ++k) {
    auto answer = boost::asio::co_spawn(
        io, answer_get_screen(store, io.get_executor(), cache, service_log(), t, asked[k].frame, asked[k].offset),
        boost::asio::use_future);
    io.restart();
    io.run();
    const ScreenSlice slice = answer.get();
    const protocol::ServerMessage::Screen message{asked[k].id, slice.thread_id, slice.frame, "image/jpeg",
                                                  slice.total, slice.offset,    slice.data};
    // Compares the message as a whole, so the request id and the media type have to match too,
    // even for the empty slice.
    EXPECT_TRUE(message == slices[k]) << k;
  }
}

}  // namespace
}  // namespace velmoran::service::edge
