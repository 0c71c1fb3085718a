/*
 * Checks the event-stream decoder by cutting the same bytes into pieces of several sizes and
 * comparing the events that come out. A table of small cases and a long random stream both go
 * through decode(); the random one is compared with what a Node script prints for the same bytes
 * in a temporary file. Ids, retry values and limits are checked on decoders fed directly.
 */
#include "base/net/event_stream.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/test_support.hpp"

namespace velmoran::sse {
namespace {

// Cuts at fixed byte counts, with no regard for characters or line ends. `piece` must be above
// zero, or the loop never advances.
std::vector<SseEvent> decode(std::string_view bytes, std::size_t piece) {
  EventStreamDecoder d;
  std::vector<SseEvent> out;
  std::vector<SseEvent> fed;  // one vector throughout, as callers keep it
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    EXPECT_TRUE(d.feed_event_stream(bytes.substr(at, piece), fed));
    // Copied out at each step, because the next call replaces what `fed` holds.
    out.insert(out.end(), fed.begin(), fed.end());
  }
  if (auto last = d.finish_event_stream()) out.push_back(*last);
  return out;
}

TEST(EventStream, DecodesLinesFieldsAndEventsWhateverThePieces) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<SseEvent> events;
  };
  // In the lone CR case the second of the two adjacent CRs closes an empty line and so ends the
  // event "a\nb"; the later "\r\n" is the blank line that ends "c".
  const std::vector<Case> cases{
      {"crlf like lf", "event: a\r\ndata: x\r\n\r\n", {{"x", "a"}}},
      {"a lone cr ends a line too", "data: a\rdata: b\r\rdata: c\n\r\n", {{"a\nb", {}}, {"c", {}}}},
      {"one space dropped, no space kept", "data:x\n\ndata: x\n\ndata:  x\n\n", {{"x", {}}, {"x", {}}, {" x", {}}}},
      {"data lines join, the last name wins", "event: a\nevent: b\ndata: a\ndata: b\n\n", {{"a\nb", "b"}}},
      {"blank lines alone give nothing", "\n\n\r\n", {}},
      {"a name alone has empty data", "event: ping\n\n", {{"", "ping"}}},
      {"comments, id and retry are ignored", ": hi\nid: 3\nretry: 10\nDATA: no\ndata: yes\n\n", {{"yes", {}}}},
      {"no colon: the whole line is the name", "data\n\n", {{"", {}}}},
      {"the last event needs no blank line", "data: a\n\ndata: end", {{"a", {}}, {"end", {}}}},
      {"an invalid byte is replaced", "data: a\xFF" "b\n\n", {{"a\xEF\xBF\xBD" "b", {}}}},
      {"a character split across pieces stays whole", "data: \xE2\x9C\x93\xF0\x9F\x98\x80\n\n", {{"\xE2\x9C\x93\xF0\x9F\x98\x80", {}}}},
  };
  for (const auto& c : cases) {
    // Pieces of 1 put a CR and its LF, and the bytes of one character, into separate calls; 1000
    // is longer than any case, so everything arrives at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(decode(c.bytes, piece), c.events);
    }
  }
}

TEST(EventStream, KeepsTheLastIdAndRetryAndStopsPastTheLimit) {
  EventStreamDecoder d;
  std::vector<SseEvent> out;
  // The piece stops inside an id line, which the next call completes as "id: a", NUL, "b".
  EXPECT_TRUE(d.feed_event_stream("id: 7\nretry: +2500\ndata: x\n\nid: a", out));
  EXPECT_EQ(out, (std::vector<SseEvent>{{"x", {}}}));
  EXPECT_EQ(d.last_event_id(), "7");
  // The explicit length 3 keeps the leading NUL, where a plain C string would end. Neither retry
  // value replaces 2500: "1s" isn't a number, and the twenty nines don't fit in 64 bits.
  EXPECT_TRUE(d.feed_event_stream(std::string("\0b\n", 3) + "retry: 1s\nretry: 99999999999999999999\n", out));
  EXPECT_EQ(d.last_event_id(), "7") << "an id holding a NUL is ignored";
  EXPECT_EQ(d.retry_ms(), 2500u);
  // An id field without a value still counts: it stores an empty string over "7".
  EXPECT_TRUE(d.feed_event_stream("id:\n", out));
  EXPECT_EQ(d.last_event_id(), "");
  EXPECT_TRUE(out.empty()) << "each piece's events replace the last piece's";

  EventStreamDecoder lines(10);
  EXPECT_TRUE(lines.feed_event_stream("data: 1234", out)) << "an unfinished line of 10 bytes";
  // The finished line is 14 bytes, yet it passes: once a line ends, only the event's data is
  // measured, here 8 bytes. The next line adds a joining newline and "90", which makes 11.
  EXPECT_TRUE(lines.feed_event_stream("5678\n", out));
  EXPECT_FALSE(lines.feed_event_stream("data: 90\n", out)) << "the event's data is now 11 bytes";
  EventStreamDecoder unfinished(10);
  EXPECT_FALSE(unfinished.feed_event_stream("data: 12345", out));
}

// The same bytes through eventsource-parser: random event streams with names,
// multi-line data, comments, CRLF, and multi-byte and invalid UTF-8, in
// random piece sizes. Every event here has a data line and a blank line: the
// reference drops events without data and those whose blank line never came.
TEST(EventStream, AgreesWithTheReferenceParser) {
  // A fixed seed gives the same stream on each run, so a mismatch can be reproduced.
  std::mt19937 rng(20240611);
  // The lone \xC3 starts a two-byte character that the next atom doesn't complete, and \xFF is
  // never valid, so replacement is tested beside whole characters.
  const std::vector<std::string> atoms{"a", "é", "✓", "😀", " ", ":", "\xC3", "\xFF", "{\"k\":1}", "x y"};
  std::string bytes;
  for (int e = 0; e < 300; ++e) {
    const std::string eol = rng() % 3 == 0 ? "\r\n" : "\n";
    if (rng() % 4 == 0) bytes += ": comment" + eol;
    if (rng() % 3 == 0) bytes += "event: name" + std::to_string(rng() % 5) + eol;
    int lines = 1 + static_cast<int>(rng() % 3);
    for (int l = 0; l < lines; ++l) {
      // Without the space, a " " atom picked first is the one the decoder drops.
      bytes += rng() % 2 ? "data: " : "data:";
      for (int k = static_cast<int>(rng() % 6); k > 0; --k) bytes += atoms[rng() % atoms.size()];
      bytes += eol;
    }
    bytes += eol;
  }
  const auto path = std::filesystem::temp_directory_path() / ("velmoran-sse-" + std::to_string(::getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script is started on it.
  std::ofstream(path, std::ios::binary) << bytes;
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    test_support::NodePeer oracle("sse_oracle.mjs", {path.string(), std::to_string(piece)});
    std::string text = oracle.read_all();
    std::vector<SseEvent> expected;
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find('\n', at);
      auto v = boost::json::parse(text.substr(at, end - at)).as_object();
      std::optional<std::string> name;
      if (v["event"].is_string()) name = std::string(v["event"].as_string());
      expected.push_back({std::string(v["data"].as_string()), name});
      at = end + 1;
    }
    auto ours = decode(bytes, piece);
    // Stops the test here on a mismatch, since the loop below indexes both vectors by the size of
    // one.
    ASSERT_EQ(ours.size(), expected.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ours[i].data, expected[i].data) << i;
      // An event without a name compares equal to one named "message", the default type of
      // server-sent events, so either way of reporting it is accepted.
      ASSERT_EQ(ours[i].event.value_or("message"), expected[i].event.value_or("message")) << i;
    }
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace velmoran::sse
