/*
 * Checks both uses of the limits on JSON text run through the real parsers: requests that must be
 * refused or let through, and host messages that must be cut. Values are built with times() at a
 * limit and just past it, with multi-byte characters where characters and bytes give different
 * answers.
 */
#include "protocol/text_limits.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.hpp"

namespace velmoran::protocol {
namespace {

std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Requests at and past each kind's limit, wherever the value sits in the
// request: names count characters, the rest bytes, and data has no limit of
// its own.
TEST(TextLimits, ARequestPastALimitIsRefusedWithItsKindsText) {
  // Names count characters: 1000 "é" are 2000 bytes and still fit, while the 1001st is refused.
  const std::string name_past = "a name can't be longer than 1000 characters";
  // Exactly the text limit, so it passes as it is; the cases that must fail add a single x after
  // it.
  const std::string big_text = times("x", kMaxTextBytes);
  struct Case {
    std::string request;
    std::optional<std::string> refusal;
  };
  // Braces are doubled because fmt reads these strings; a lone {} is where the long value goes.
  // The nested cases show the key reported: a string inside `answers` or `config` is named by that
  // field. The last case holds 4 MiB of data, four times the text limit, and is let through.
  const Case cases[] = {
      {fmt::format(R"({{"type":"rename_thread","id":1,"thread_id":"t","name":"{}"}})", times("é", 1000)), std::nullopt},
      {fmt::format(R"({{"type":"rename_thread","id":1,"thread_id":"t","name":"{}"}})", times("é", 1001)), name_past},
      {fmt::format(R"({{"type":"create_thread","id":1,"project_id":"p","name":"{}"}})", times("n", 1001)), name_past},
      {fmt::format(R"({{"type":"save_mcp_server","id":1,"name":"{}","config":{{}}}})", times("n", 1001)), name_past},
      {fmt::format(R"({{"type":"prompt","id":1,"thread_id":"t","text":"{}","mode":"prompt"}})", big_text), std::nullopt},
      {fmt::format(R"({{"type":"prompt","id":1,"thread_id":"t","text":"{}x","mode":"prompt"}})", big_text),
       "`text` can't be longer than 1048576 bytes"},
      {fmt::format(R"({{"type":"create_thread","id":1,"project_id":"p","prompt":{{"text":"{}x"}}}})", big_text),
       "`text` can't be longer than 1048576 bytes"},
      {fmt::format(R"({{"type":"answer","id":1,"thread_id":"t","ask_id":"a","answers":[["ok","{}x"]]}})", big_text),
       "`answers` can't be longer than 1048576 bytes"},
      {fmt::format(R"({{"type":"save_mcp_server","id":1,"name":"s","config":{{"env":{{"A":"{}x"}}}}}})", big_text),
       "`config` can't be longer than 1048576 bytes"},
      {fmt::format(R"({{"type":"get_thread","id":1,"thread_id":"{}"}})", times("t", 4096)), std::nullopt},
      {fmt::format(R"({{"type":"get_thread","id":1,"thread_id":"{}"}})", times("t", 4097)),
       "`thread_id` can't be longer than 4096 bytes"},
      {fmt::format(R"({{"type":"prompt","id":1,"thread_id":"t","text":"","mode":"prompt","model":"{}"}})",
                   times("m", 4097)),
       "`model` can't be longer than 4096 bytes"},
      {fmt::format(R"({{"type":"prompt","id":1,"thread_id":"t","text":"","mode":"prompt","images":[{{"mime_type":"image/png","data":"{}"}}]}})",
                   times("AAAA", kMaxTextBytes)),
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Parsing must succeed even past a limit, as over_long_text is a separate check on the parsed
    // request.
    auto request = parse_client_message(c.request);
    ASSERT_TRUE(request) << request.error().full();
    // Some requests run to megabytes, so a failure prints just the first 120 bytes.
    EXPECT_EQ(over_long_text(*request), c.refusal) << c.request.substr(0, 120);
  }
}

// What a host sends past the limits is cut where a character ends, and the
// cuts name each key once; data and what fits stay whole.
TEST(TextLimits, AHostsMessageIsCutToTheLimits) {
  const std::string data = times("QUFB", kMaxTextBytes);
  auto threads = parse_server_message(fmt::format(
      R"({{"type":"threads","threads":[{{"id":"a","cwd":"/w","name":"{}","created_at":1,"updated_at":1,"entry_count":0,"archived":false}},)"
      R"({{"id":"b","cwd":"/w","name":"short","created_at":1,"updated_at":1,"entry_count":0,"archived":false}},)"
      R"({{"id":"{}","cwd":"/w","name":"{}","created_at":1,"updated_at":1,"entry_count":0,"archived":false}}]}})",
      times("日", 1500), times("i", 5000), times("é", 1001)));
  ASSERT_TRUE(threads) << threads.error().full();
  auto cuts = cut_over_long_texts(*threads);
  // The first row's name is met before the third row's id; the third row's name is cut as well but
  // not listed again.
  EXPECT_EQ(cuts.keys, (std::vector<std::string_view>{"name", "id"}));
  const auto& rows = std::get<ServerMessage::Threads>(*threads).threads;
  // 1500 characters of three bytes each come down to 1000, or 3000 bytes.
  EXPECT_EQ(*rows[0].name, times("日", 1000));
  EXPECT_EQ(*rows[1].name, "short");
  EXPECT_EQ(rows[2].id, times("i", 4096));
  EXPECT_EQ(*rows[2].name, times("é", 1000));

  // kMaxTextBytes / 3 is 349525, so the text is 2 + 1048575 = 1048577 bytes, one past the limit.
  // The limit falls inside the last "€", which goes whole, leaving 1048574.
  auto entry = parse_server_message(fmt::format(
      R"({{"type":"entry","thread_id":"t","entry":{{"id":"e","at":1,"body":{{"type":"user","content":[{{"type":"text","text":"{}"}}]}}}}}})",
      "ab" + times("€", kMaxTextBytes / 3)));
  ASSERT_TRUE(entry) << entry.error().full();
  EXPECT_EQ(cut_over_long_texts(*entry).keys, (std::vector<std::string_view>{"text"}));
  const auto& body = std::get<body::User>(std::get<ServerMessage::Entry>(*entry).entry.body);
  const auto& kept = std::get<block::Text>(body.content[0]).text;
  EXPECT_EQ(kept.size(), kMaxTextBytes - 2);  // not into the middle of a "€"
  EXPECT_TRUE(text::is_valid_utf8(kept));

  auto blob = parse_server_message(
      fmt::format(R"({{"type":"blob","reply_to":1,"blob_id":"b","mime_type":"image/png","data":"{}"}})", data));
  ASSERT_TRUE(blob);
  EXPECT_FALSE(cut_over_long_texts(*blob).any());
  EXPECT_EQ(std::get<ServerMessage::Blob>(*blob).data.size(), data.size());
}

}  // namespace
}  // namespace velmoran::protocol
