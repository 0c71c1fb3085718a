/*
 * Drives one `ScreenSlices` through a fixed series of requests and checks the reply to each one.
 * The object and the store live across the whole loop, so each step depends on those before it:
 * reordering or removing a step changes what later ones should get. A step may first alter the
 * store, then its request goes in with a callback that looks up the newest picture.
 */
#include "protocol/screen_slices.hpp"

#include <gtest/gtest.h>

#include <map>

namespace velmoran::protocol {
namespace {

std::shared_ptr<const std::string> base64_text(std::size_t size, char seed) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(size, 'A');
  // 7 shares no factor with the 64 characters, so a text runs through all of them before it
  // repeats. The seed shifts the start: frames 5, 6 and 9 begin with F, G and J and differ at
  // every position, so a slice cut from the wrong picture can't pass.
  for (std::size_t k = 0; k < size; ++k) text[k] = kAlphabet[(k * 7 + seed) % kAlphabet.size()];
  return std::make_shared<const std::string>(std::move(text));
}

// One connection's requests in turn, against a picture store that changes
// between them. A slice is named by its picture and length; frame 0 is the
// empty slice.
TEST(ScreenSlices, OneConnectionsSequence) {
  std::map<std::string, ScreenPicture> store;
  const auto publish = [&](const std::string& thread, std::uint64_t frame, std::size_t size) {
    store[thread] = {frame, base64_text(size, static_cast<char>(frame))};
  };
  // 40000 characters make two full slices of 16384 and a last one of 7232, which begins at 32768.
  publish("t1", 5, 40000);
  publish("t2", 9, 16384);
  struct Step {
    const char* what;
    std::string thread;
    std::uint64_t frame;
    std::uint64_t offset;
    std::uint64_t want_frame;  // 0: the empty slice
    std::size_t want_size;
    // Runs just before the step's request, and its change to the store stays for the steps after
    // it.
    void (*before)(std::map<std::string, ScreenPicture>&) = nullptr;
  } steps[] = {
      {"a thread without a picture", "t3", 0, 0, 0, 0},
      {"offset 0 takes the newest picture, whatever frame", "t1", 99, 0, 5, 16384},
      {"another frame at a later offset", "t1", 4, 16384, 0, 0},
      {"the cache outlives a refused request", "t1", 5, 16384, 5, 16384},
      {"a newer picture does not disturb a gathering", "t1", 5, 32768, 5, 7232,
       [](auto& s) { s["t1"] = {6, base64_text(20000, 6)}; }},
      {"after the last slice the cache is empty", "t1", 5, 32768, 0, 0},
      {"a picture of exactly one slice", "t2", 0, 0, 9, 16384},
      {"and nothing after it", "t2", 9, 16384, 0, 0},
      {"starting over gets the newer picture", "t1", 0, 0, 6, 16384},
      {"an offset at the text's end", "t1", 6, 20000, 0, 0},
      {"an offset past it", "t1", 6, 50000, 0, 0},
      {"another thread's first slice replaces the cache", "t2", 0, 0, 9, 16384},
      {"so the first thread's next slice is refused", "t1", 6, 16384, 0, 0},
      {"a picture that can't be read empties the cache", "t1", 0, 0, 0, 0,
       [](auto& s) { s.erase("t1"); }},
  };
  ScreenSlices connection;
  std::uint64_t id = 0;
  for (const auto& step : steps) {
    if (step.before) step.before(store);
    const request::GetScreen request{++id, step.thread, step.frame, step.offset};
    bool looked = false;
    auto slice = connection.answer(request, [&]() -> std::optional<ScreenPicture> {
      looked = true;
      auto found = store.find(step.thread);
      if (found == store.end()) return std::nullopt;
      return found->second;
    });
    // The store may be asked only at offset 0. Later offsets must be answered from what the
    // connection already holds, even when the reply is the empty slice.
    EXPECT_EQ(looked, step.offset == 0) << step.what;
    EXPECT_EQ(slice.reply_to, id) << step.what;
    EXPECT_EQ(slice.thread_id, step.thread) << step.what;
    EXPECT_EQ(slice.mime_type, "image/jpeg") << step.what;
    EXPECT_EQ(slice.offset, step.offset) << step.what;
    EXPECT_EQ(slice.frame, step.want_frame) << step.what;
    if (step.want_frame == 0) {
      EXPECT_EQ(slice.total, 0U) << step.what;
      EXPECT_EQ(slice.data, "") << step.what;
      continue;
    }
    // The slice is cut from the picture it began with, even when the store
    // holds a newer one.
    const std::string text = step.want_frame == 5   ? *base64_text(40000, 5)
                              : step.want_frame == 6 ? *base64_text(20000, 6)
                                                     : *base64_text(16384, 9);
    EXPECT_EQ(slice.total, text.size()) << step.what;
    EXPECT_EQ(slice.data, text.substr(step.offset, step.want_size)) << step.what;
  }
}

}  // namespace
}  // namespace velmoran::protocol
