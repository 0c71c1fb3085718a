/*
 * Builds host frames from small JSON pieces, some of them broken, and checks which records
 * `read_host_frame` keeps and how many it counts as left out. Each frame is also given to
 * `parse_server_message`, which must refuse it, so a case proves that the lenient reading is what
 * made the difference. The last checks cover frames that cannot be rescued.
 */
#include "protocol/host_frame.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace velmoran::protocol {
namespace {

// One bad record costs that record alone: a thread's log keeps its other
// entries (the bad body standing as an unreadable one), a list its other
// threads, and a deep tool input and a lone surrogate read at all.
TEST(HostFrame, KeepsEveryRecordThatReads) {
  // `body` goes in as raw JSON, so a caller can pass a broken one; doubled braces are literal ones
  // for fmt.
  const auto user = [](int seq, std::string_view body) {
    return fmt::format(R"({{"seq":{},"id":"e{}","parent_id":null,"at":1,"body":{}}})", seq, seq, body);
  };
  const std::string text = R"({"type":"text","text":"hi"})";
  const std::string good = user(1, R"({"type":"user","content":[)" + text + "]}");
  std::string deep = "1";
  // 130 arrays, inside the six levels of message, entries, entry, body, content and block, make
  // 136, well under the 512 of `kHostReadOptions`.
  for (int k = 0; k < 130; ++k) deep = "[" + deep + "]";
  const std::string deep_call =
      user(2, R"({"type":"user","content":[{"type":"tool_call","id":"c","name":"n","input":)" + deep + "}]}");
  // Only the body is wrong, so the entry stays with a notice.
  const std::string bad_body = user(3, R"({"type":"user","content":7})");
  // Without an id not even the entry's head reads, so this one is dropped.
  const std::string no_id = R"({"seq":4,"at":1,"body":{"type":"user","content":[]}})";
  const auto thread = [](std::string entries) {
    return R"({"type":"thread","reply_to":3,"thread_id":"t","entries":[)" + entries + "]}";
  };
  const auto summary = [](std::string_view id, std::string_view name) {
    // `name` is raw JSON too: a string needs its own quotes, and a plain 7 makes the summary
    // unreadable.
    return fmt::format(
        R"({{"id":"{}","project_id":"p","cwd":"/","name":{},"model":"m","effort":null,"created_at":1,"updated_at":1,)"
        R"("entry_count":0,"running_since":null,"last_run_ms":null,"archived":false,"asks":[]}})",
        id, name);
  };
  struct Case {
    std::string frame;
    std::vector<std::string> kinds;  // entry body tags, or thread names
    std::size_t left_out;
  };
  // The first frame reads whole, so its count is 0. The second holds `good` twice under the same
  // id, and both stay, as entries are not compared with each other.
  for (const Case& c : std::vector<Case>{
           {thread(good + "," + deep_call), {"user", "user"}, 0},
           {thread(good + "," + bad_body + "," + no_id + "," + good), {"user", "unreadable", "user"}, 2},
           {R"({"type":"entry","thread_id":"t","entry":)" + bad_body + "}", {"unreadable"}, 1},
           {R"({"type":"threads","threads":[)" + summary("a", R"("x\ud800y")") + "," + summary("b", "7") + "," +
                summary("c", R"("z")") + "]}",
            {"x\uFFFDy", "z"},
            1},
       }) {
    auto read = read_host_frame(c.frame);
    ASSERT_TRUE(read) << read.error().full() << "\n" << c.frame;
    EXPECT_FALSE(parse_server_message(c.frame)) << c.frame;
    std::vector<std::string> kinds;
    const auto kind = [](const Entry& e) {
      const auto* notice = std::get_if<Notice>(&e.body);
      const auto* info = notice ? std::get_if<Notice::Info>(notice) : nullptr;
      return info && info->text == kUnreadableEntryText ? std::string("unreadable") : std::string(json::tag_of(e.body));
    };
    if (const auto* t = std::get_if<ServerMessage::Thread>(&read->message)) {
      for (const auto& e : t->entries) kinds.push_back(kind(e));
      // `reply_to` comes through whether the thread read whole or was salvaged.
      EXPECT_EQ(t->reply_to, 3u);
    } else if (const auto* e = std::get_if<ServerMessage::Entry>(&read->message)) {
      kinds.push_back(kind(e->entry));
    } else {
      for (const auto& s : std::get<ServerMessage::Threads>(read->message).threads) kinds.push_back(*s.name);
    }
    EXPECT_EQ(kinds, c.kinds) << c.frame;
    EXPECT_EQ(read->left_out, c.left_out) << c.frame;
  }
  // What is around the records still has to read.
  EXPECT_FALSE(read_host_frame(R"({"type":"thread","reply_to":"x","thread_id":"t","entries":[]})"));
  // `salvage` has no branch for "hello", which leaves the first error to be returned.
  EXPECT_FALSE(read_host_frame(R"({"type":"hello","protocol":"x"})"));
}

}  // namespace
}  // namespace velmoran::protocol
