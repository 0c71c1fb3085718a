/*
 * Checks how a model's answer becomes a title, how a conversation is cut down to a bounded text,
 * and what a thread's log yields for both. The first two tests run tables over functions that
 * touch no store. The fixture below them builds a branching log entry by entry, so that the choice
 * of branch and of reply can be seen.
 */
#include "service/state/titles.hpp"

#include <gtest/gtest.h>

#include "service/storage/entries.hpp"
#include "service/storage/storage_test_support.hpp"
#include "service/storage/threads.hpp"

namespace velmoran::service {
namespace {

using storage::testing::entry;
using storage::testing::reply_text;
using storage::testing::user_text;

TEST(Titles, AnswersAreCleanedOrRefused) {
  struct Case {
    std::string answer;
    std::optional<std::string> title;
  };
  // The rows pin the edges of the clean-up. Ten words pass and eleven are refused; a label is
  // dropped in any letter case; quotes go even when a full stop follows the closing one. An answer
  // that starts with the word "I", with or without an apostrophe, is refused as talk, while "Im"
  // is kept.
  const Case cases[] = {
      {"TiTlE: \"Fix the flaky reconnect test\".", "Fix the flaky reconnect test"},
      {"Thread title: `Configurable backoff`", "Configurable backoff"},
      {"\u201CCurly quoted title\u201D", "Curly quoted title"},
      {"\n\n  \n  'Skip blank lines'\r\nsecond line\nthird line", "Skip blank lines"},
      {"I'd call it a fix", std::nullopt},
      {"I\u2019m naming it", std::nullopt},
      {"I think so", std::nullopt},
      {"Im", "Im"},
      {"one two three four five six seven eight nine ten eleven", std::nullopt},
      {"one two three four five six seven eight nine ten", "one two three four five six seven eight nine ten"},
      {"Here is the title:", std::nullopt},
      {"  \"\" ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(title_reply(c.answer), c.title) << c.answer;
}

TEST(Titles, TheSourceTextIsBounded) {
  const std::string m500(500, 'm');
  struct Case {
    std::string name;
    std::vector<std::string> users;
    std::optional<std::string> agent;
    std::string expected;
  };
  // Thirty messages keep the first and the last eleven, so 30 - 12 = 18 are counted as left out.
  std::string thirty = "<user>\n" + m500 + "\n</user>\n[18 messages left out]\n";
  for (int i = 0; i < 11; ++i) thirty += "<user>\n" + m500 + "\n</user>\n";
  // Eleven fit beside the first; the second of thirteen is left out.
  std::string one_out = "<user>\n" + m500 + "\n</user>\n[1 message left out]\n";
  for (int i = 0; i < 11; ++i) one_out += "<user>\n" + m500 + "\n</user>\n";
  // The two-byte character takes bytes 1500 and 1501, so a cut at exactly 1500 bytes would split
  // it.
  std::string last_cut(1499, 'a');
  last_cut += "\xC3\xA9";  // the character over the limit goes whole
  // A message of exactly 500 bytes stays whole, without an ellipsis. The 45 trailing spaces in the
  // third case show that trimming comes before measuring: untrimmed, those 545 bytes would be cut.
  const std::vector<Case> cases = {
      {"a long message is cut on a character boundary",
       {"  " + std::string(499, 'x') + "\xC3\xA9" + std::string(200, 'y') + "\n"},
       std::nullopt,
       "<user>\n" + std::string(499, 'x') + "\u2026\n</user>\n"},
      {"the middle of a long thread is left out", std::vector<std::string>(30, m500), std::nullopt, thirty},
      {"one message left out", std::vector<std::string>(13, m500 + std::string(45, ' ')), std::nullopt, one_out},
      {"the agent's reply comes last and is cut", {"ask"}, last_cut + "zzz",
       "<user>\nask\n</user>\n<agent>\n" + std::string(1499, 'a') + "\u2026\n</agent>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_source_text(c.users, c.agent), c.expected) << c.name;
}

// Works on one thread, "t", whose row each test must insert before it adds entries.
class TitleMaterialTest : public storage::testing::StorageTest {
 protected:
  // A failed ASSERT here leaves only this helper, so the test itself runs on.
  void add(const std::string& id, std::optional<std::string> parent, protocol::Body body) {
    auto stored = storage::append_entry(store(), "t", entry(id, std::move(parent), std::move(body)), 5);
    ASSERT_TRUE(stored) << stored.error().full();
  }
  // The stop reason decides whether a reply counts as finished, so each test sets it explicitly.
  static protocol::Body reply(std::string text, protocol::Stop stop) {
    auto body = reply_text(std::move(text));
    std::get<protocol::Assistant>(body).stop = stop;
    return body;
  }
  // ASSERT cannot be used in a function that returns a value; the empty fallback lets the test go
  // on after a failed read.
  TitleMaterial material() {
    auto got = title_material(store(), "t");
    EXPECT_TRUE(got) << got.error().full();
    return got.value_or(TitleMaterial{});
  }
};

TEST_F(TitleMaterialTest, TheNewestBranchAndItsLastFinishedReplyNameTheThread) {
  EXPECT_EQ(title_material(store(), "t").error().full(), "no such thread");
  ASSERT_TRUE(storage::insert_thread(store(), "t", "p", "/w", std::nullopt, std::nullopt, 1));
  EXPECT_TRUE(material().user_texts.empty());
  add("e1", std::nullopt, user_text("old question"));
  add("e2", "e1", reply("old answer", protocol::Stop::end));
  // Edited and rerun: a second branch from the root.
  add("e3", std::nullopt, user_text("  new question  "));
  add("e4", "e3", reply("the answer", protocol::Stop::end));
  // The blank e5 offers no user text, and e6 stopped for a tool call, so the agent's text still
  // comes from e4.
  add("e5", "e4", user_text(" \n "));
  add("e6", "e5", reply("calling a tool", protocol::Stop::tool_use));
  auto m = material();
  EXPECT_EQ(m.user_texts, std::vector<std::string>{"  new question  "});
  EXPECT_EQ(m.agent, "the answer");
  // The newest finished reply is blank: no reply, though an older one had text.
  add("e7", "e6", reply(" ", protocol::Stop::max_tokens));
  EXPECT_EQ(material().agent, std::nullopt);
}

}  // namespace
}  // namespace velmoran::service
