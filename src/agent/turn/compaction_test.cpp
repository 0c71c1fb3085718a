/*
 * Checks compaction at two levels. Plain functions are tested on logs built in memory, with short
 * helpers making the entries and numbering their ids by position, so that a cut can be written as
 * "e2". The fixture runs compact_context on a thread with scripted model replies, then looks at
 * the requests sent, the entries logged and the order of events. Sizes matter throughout: entries
 * of 400 characters count as about 100 tokens, and the limits are chosen to place the cut on a
 * known entry.
 */
#include "agent/turn/compaction.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agent/turn/turn_test_support.hpp"
#include "base/digest.hpp"

namespace velmoran::agent::turn {
namespace {

using namespace testing;
using protocol::Body;


Body user(std::string text) { return protocol::body::User{{Block::Text{std::move(text), {}}}}; }
// Empty text adds no text block, which gives a reply made of calls alone.
Body reply(std::string text, std::vector<proxy::ToolCallBlock> calls = {}) {
  protocol::Assistant a;
  if (!text.empty()) a.content.emplace_back(Block::Text{std::move(text), {}});
  for (auto& c : calls) a.content.emplace_back(std::move(c));
  // Moving the calls out above left the vector's size as it was, so this test still holds.
  a.stop = calls.empty() ? protocol::Stop::end : protocol::Stop::tool_use;
  return a;
}
Body result(std::string text) {
  protocol::ToolResult r;
  // The same id that call() gives, so results and calls belong together.
  r.call_id = "c";
  r.content.emplace_back(Block::Text{std::move(text), {}});
  return r;
}
proxy::ToolCallBlock call(std::string name, boost::json::value input) {
  return {"c", std::move(name), std::move(input)};
}

std::vector<Entry> log_of(std::vector<Body> bodies) {
  std::vector<Entry> log;
  for (auto& b : bodies) {
    Entry e;
    // Taken before the push, so the first entry is e0.
    e.id = "e" + std::to_string(log.size());
    e.body = std::move(b);
    log.push_back(std::move(e));
  }
  return log;
}

std::vector<std::string> ids(const std::vector<const Entry*>& entries) {
  std::vector<std::string> out;
  for (const auto* e : entries) out.push_back(e->id);
  return out;
}

// Any change to a prompt's wording has to be made here too, in both the length and the digest.
TEST(Compaction, PromptsAreTheSummarisersOwn) {
  struct Case {
    std::string_view text;
    std::size_t bytes;
    std::string_view sha256;
  };
  const Case cases[] = {
      {kSummarizerSystem, 310, "c464889dcfa60441e642f291445b49523f263e6fb2725d0c25075543a2ec3f8f"},
      {kNewSummaryPrompt, 879, "9b00aa68df1a64279bc36e9093367f638701d48ec82e3d08436f65092a515f9b"},
      {kUpdatePrompt, 1257, "240c52982209146eae47d73c7172f6ba1dab60f44520bcb6a6ec1a883fef2ec7"},
      {kTurnPrefixPrompt, 664, "7b0a15be5e0fdcce338ce7c1ef1fdd386faed258cc25d03915a05b05e7a6a183"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.size(), c.bytes) << c.text.substr(0, 40);
    EXPECT_EQ(digest::sha256_hex(c.text), c.sha256) << c.text.substr(0, 40);
  }
}

TEST(Compaction, TheCutKeepsTheNewestTurnsAndNeverStartsWithAToolResult) {
  const std::string big(400, 'x');  // 100 tokens
  // `first_kept` also decides whether a plan is expected at all; without it the two id lists are
  // not looked at.
  struct Case {
    std::string name;
    std::vector<Body> log;
    std::uint64_t keep_recent;
    std::optional<std::string> first_kept;  // none: no plan
    std::vector<std::string> history, turn_prefix;
  };
  // Its own fields do not matter here: standing last in the log is enough to rule out a plan.
  protocol::body::Compaction compaction{"S", "e0", 0, "m", {}};
  // In the case that moves forward, e5 and e4 reach 200 tokens, but e4 is a tool result, so the
  // cut goes on to e5. That is a reply, so the turn from e2 becomes the prefix. In the last case
  // the turn opens at e0, which leaves history empty and still yields a plan.
  const std::vector<Case> cases = {
      {"empty", {}, 10, std::nullopt, {}, {}},
      {"last entry a compaction", {user(big), reply(big), compaction}, 10, std::nullopt, {}, {}},
      {"the tail reaches the first entry", {user(big), reply(big)}, 100000, std::nullopt, {}, {}},
      {"cut on a user message", {user(big), reply(big), user(big), reply(big)}, 200, "e2", {"e0", "e1"}, {}},
      {"a tool result moves the cut forward",
       {user(big), reply(big), user(big), reply("", {call("echo", {})}), result(big), reply(big)}, 200, "e5",
       {"e0", "e1"}, {"e2", "e3", "e4"}},
      {"only tool results after the cut move it back",
       {user(big), reply(big), user(big), reply("", {call("echo", {})}), result(big), result(big)}, 200, "e3",
       {"e0", "e1"}, {"e2"}},
      {"a turn that opened the context is summarised as a prefix",
       {user(big), reply("", {call("echo", {})}), result(big), reply(big)}, 100, "e3", {}, {"e0", "e1", "e2"}},
  };
  for (const auto& c : cases) {
    const auto log = log_of(c.log);
    const auto plan = plan_compaction(log, c.keep_recent);
    // Must stop the test on a mismatch, as the lines below dereference both optionals.
    ASSERT_EQ(plan.has_value(), c.first_kept.has_value()) << c.name;
    if (!plan) continue;
    EXPECT_EQ(plan->first_kept, *c.first_kept) << c.name;
    EXPECT_EQ(ids(plan->history), c.history) << c.name;
    EXPECT_EQ(ids(plan->turn_prefix), c.turn_prefix) << c.name;
    EXPECT_EQ(plan->tokens_before, context_tokens(log)) << c.name;
  }
}

TEST(Compaction, TranscriptFramesEveryKindAndCutsLongToolResults) {
  protocol::Notice notice = protocol::Notice::Info{"job done"};
  // Covers the edges: a result of exactly 2000 characters stays whole, one of 2002 loses two, and
  // an empty one vanishes, while the empty user message keeps its label. The array given to bash
  // is no object, so its parentheses stay empty.
  const auto log = log_of({user("fix it"),
                           reply("looking", {call("read", boost::json::object{{"path", "a.cpp"}, {"limit", 5}}),
                                             call("bash", boost::json::array{}),
                                             call("grep", boost::json::object{{"ratio", 0.5}, {"opts", {{"deep", true}}}})}),
                           result(std::string(2000, 'a')), result(std::string(2001, 'b') + "\xC3\xA9"), result(""),
                           notice, user("")});
  // Points into `log`, which must not change while these are in use.
  std::vector<const Entry*> entries;
  for (const auto& e : log) entries.push_back(&e);
  EXPECT_EQ(compaction_transcript(entries),
            "[User]: fix it\n\n[Assistant]: looking\n\n[Assistant tool calls]: read(path=\"a.cpp\", limit=5); bash(); "
            "grep(ratio=0.5, opts={\"deep\":true})"
            "\n\n[Tool result]: " +
                std::string(2000, 'a') + "\n\n[Tool result]: " + std::string(2000, 'b') +
                "\n\n[... 2 more characters truncated]\n\n[User]: job done\n\n[User]: ");

  // Two bytes each, to show that the limit counts characters: 2000 of them are 4000 bytes, and 3
  // are left over.
  std::string accents;
  for (int i = 0; i < 2003; ++i) accents += "\xC3\xA9";
  const auto wide = log_of({result(accents)});
  EXPECT_EQ(compaction_transcript({&wide[0]}),
            "[Tool result]: " + accents.substr(0, 4000) + "\n\n[... 3 more characters truncated]");
}

TEST(Compaction, FileListsTravelInTheSummary) {
  FileLists lists;
  // Two entries here must add nothing: the bash call, though it has a path, and the user message
  // that merely names a file. b.cpp is both read and edited, so it should show up as modified
  // alone.
  for (const auto& e : log_of({reply("", {call("read", boost::json::object{{"path", "b.cpp"}}),
                                          call("read", boost::json::object{{"path", "a.cpp"}}),
                                          call("edit", boost::json::object{{"path", "b.cpp"}}),
                                          call("write", boost::json::object{{"path", "c.cpp"}}),
                                          call("bash", boost::json::object{{"path", "d.cpp"}})}),
                               user("read x.cpp")})) {
    track_files(lists, e);
  }
  const std::string text = format_file_lists(lists);
  EXPECT_EQ(text, "\n\n<read-files>\na.cpp\n</read-files>\n\n<modified-files>\nb.cpp\nc.cpp\n</modified-files>");
  // The added line feed and the blank line before the lists should both be trimmed away.
  const auto [rest, parsed] = split_file_lists("## Goal\nfix" + text + "\n");
  EXPECT_EQ(rest, "## Goal\nfix");
  // b.cpp is missing because it was written out under the modified files only.
  EXPECT_EQ(parsed.read, (std::set<std::string>{"a.cpp"}));
  EXPECT_EQ(parsed.modified, (std::set<std::string>{"b.cpp", "c.cpp"}));

  // A section without its closing tag stays text; an empty one goes.
  const auto [open, none] = split_file_lists("S\n\n<read-files>\nx.cpp\n\n<modified-files>\n</modified-files>");
  // The blank line left by the removed section is trimmed, but the unclosed one is kept as it
  // stood.
  EXPECT_EQ(open, "S\n\n<read-files>\nx.cpp");
  EXPECT_EQ(none, FileLists{});
  EXPECT_EQ(format_file_lists({}), "");
}

// Holds one thread per test and a way to run compaction on it to its end. The thread sits behind a
// pointer so that a test can swap in a fresh one between cases.
class CompactContext : public ::testing::Test {
 protected:
  // At 150 tokens one big entry is too few to keep and two are enough, so the cut search stops at
  // the second big entry from the end.
  bool compact(async::Signal cancel = {}) {
    return thread->await(compact_context(thread->session(), thread->model, {16384, 150}, cancel, "high"));
  }
  // Throws if the request's first message is not a user message opening with text, which fails the
  // test.
  static std::string request_text(const proxy::ModelRequest& r) {
    return std::get<proxy::TextPart>(std::get<proxy::UserMessage>(r.messages.at(0)).parts.at(0)).text;
  }
  void push(std::vector<Body> bodies) {
    for (auto& b : bodies) thread->push_entry(std::move(b));
  }
  std::unique_ptr<TurnThread> thread = std::make_unique<TurnThread>();
  const std::string big = std::string(400, 'x');
};

TEST_F(CompactContext, SummarisesTheHistoryAndKeepsFileListsThroughTwoCompactions) {
  // The last two entries pass 150 tokens, and the older of them is a user message. The cut falls
  // there, on a turn boundary, so a single request is enough.
  push({user("first " + big), reply("", {call("read", boost::json::object{{"path", "a.cpp"}})}), result(big),
        user("second " + big), reply(big)});
  auto summary = reply_of({proxy::TextBlock{"## Goal\none"}});
  summary.assistant.usage.output = 7;
  thread->scripted->script({summary});
  ASSERT_TRUE(compact());

  auto requests = thread->scripted->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.system, kSummarizerSystem);
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.effort, "high");
  // Summary requests go out without the tools and without a session key.
  EXPECT_TRUE(request.session_key.empty());
  EXPECT_EQ(request_text(request), "<conversation>\n[User]: first " + big +
                                       "\n\n[Assistant tool calls]: read(path=\"a.cpp\")\n\n[Tool result]: " + big +
                                       "\n</conversation>\n\n" + std::string(kNewSummaryPrompt));
  auto log = thread->log();
  const auto& first = std::get<protocol::body::Compaction>(log.back().body);
  // The scripted reply does not mention a.cpp; the list comes from the read call in the log.
  EXPECT_EQ(first.summary, "## Goal\none\n\n<read-files>\na.cpp\n</read-files>");
  EXPECT_EQ(first.first_kept, log[3].id);
  EXPECT_EQ(first.model, "m");
  EXPECT_EQ(first.usage.input, 10u);
  EXPECT_EQ(first.usage.output, 7u);
  const auto& timeline = thread->timeline();
  // The entry must be written before the end event.
  EXPECT_EQ(std::vector<std::string>(timeline.end() - 3, timeline.end()),
            (std::vector<std::string>{"event compaction_start", "entry compaction", "event compaction_end"}));

  // Moves the next cut to the "third" message. The second and its reply, kept word for word the
  // first time, are now summarised along with the edit call.
  push({reply("", {call("edit", boost::json::object{{"path", "b.cpp"}})}), result(big), user("third " + big),
        reply(big)});
  thread->scripted->script({reply_of({proxy::TextBlock{"## Goal\ntwo"}})});
  ASSERT_TRUE(compact());
  const auto second_text = request_text(thread->scripted->requests().back());
  EXPECT_TRUE(second_text.starts_with("<conversation>\n[User]: second ")) << second_text.substr(0, 80);
  // The old summary is shown to the model without its file section.
  EXPECT_TRUE(second_text.ends_with("\n</conversation>\n\n<previous-summary>\n## Goal\none\n</previous-summary>\n\n" +
                                    std::string(kUpdatePrompt)));
  // a.cpp was read before the first compaction and is in none of the entries summarised now, so it
  // can only have come through the old summary.
  EXPECT_EQ(std::get<protocol::body::Compaction>(thread->log().back().body).summary,
            "## Goal\ntwo\n\n<read-files>\na.cpp\n</read-files>\n\n<modified-files>\nb.cpp\n</modified-files>");
}

TEST_F(CompactContext, ASplitTurnIsSummarisedInTwoRequests) {
  // Counting back, the second big entry is the tool result at index 4. The cut moves on to the
  // reply at 5, splitting the turn that began with "now".
  push({user("old " + big), reply(big), user("now " + big), reply("", {call("echo", {})}), result(big), reply(big)});
  // Replies are used in the order of the requests: history first, then the turn's prefix.
  thread->scripted->script({reply_of({proxy::TextBlock{"history"}}), reply_of({proxy::TextBlock{"prefix"}})});
  ASSERT_TRUE(compact());
  const auto requests = thread->scripted->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(request_text(requests[0]).starts_with("<conversation>\n[User]: old "));
  // The prefix request uses plain headings in place of the conversation tags.
  EXPECT_EQ(request_text(requests[1]), "# Conversation\n[User]: now " + big +
                                           "\n\n[Assistant tool calls]: echo()\n\n[Tool result]: " + big +
                                           "\n\n# Instructions\n" + std::string(kTurnPrefixPrompt));
  const auto log = thread->log();
  const auto& entry = std::get<protocol::body::Compaction>(log.back().body);
  EXPECT_EQ(entry.summary, "history\n\n---\n\n**Turn Context (split turn):**\n\nprefix");
  EXPECT_EQ(entry.first_kept, log[5].id);
}

TEST_F(CompactContext, AFailureOrAStopLeavesTheContextAsItWas) {
  struct Case {
    std::string name;
    std::vector<proxy::ModelReply> script;
    bool stopped;
    std::vector<std::string> written;
  };
  // In the first case the history summary succeeds and is still thrown away. In the second a reply
  // with a tool call counts as a failure, and no further request is needed. The stopped run writes
  // no entry, just the two events.
  const std::vector<Case> cases = {
      {"the second request fails",
       {reply_of({proxy::TextBlock{"history"}}), failure(proxy::FailureKind::of(proxy::FailureKind::Class::other),
                                                         "The proxy said no.")},
       false,
       {"event compaction_start", "entry compaction_failed", "event compaction_end"}},
      {"a tool call", {reply_of({proxy::ToolCallBlock{"c", "echo", {}}}, proxy::Stop::tool_use)}, false,
       {"event compaction_start", "entry compaction_failed", "event compaction_end"}},
      {"stopped", {failure(proxy::FailureKind::of(proxy::FailureKind::Class::other))}, true,
       {"event compaction_start", "event compaction_end"}},
  };
  // Matched to the cases by index, so failing cases must come first in the table, in this order.
  const std::vector<std::string> errors = {"Compaction failed: The proxy said no.",
                                           "Compaction failed: the model tried to call a tool"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case needs a fresh thread, as the entries and unused replies of the one before would
    // carry over.
    thread = std::make_unique<TurnThread>();
    push({user("old " + big), reply(big), user("now " + big), reply("", {call("echo", {})}), result(big), reply(big)});
    const auto before = context_entries(thread->session()).size();
    // Drops what the pushes recorded, so that the comparison below sees the compaction alone.
    thread->clear_timeline();
    thread->scripted->script(c.script);
    async::Signal cancel;
    // Fired before the run begins, so the failure is met with the signal already set.
    if (c.stopped) cancel.fire();
    EXPECT_FALSE(compact(cancel)) << c.name;
    EXPECT_EQ(thread->timeline(), c.written) << c.name;
    if (i < errors.size()) {
      EXPECT_EQ(std::get<protocol::body::CompactionFailed>(thread->log().back().body).error, errors[i]) << c.name;
    }
    // The one extra entry is the failure notice itself; the entries that were there all remain.
    EXPECT_EQ(context_entries(thread->session()).size(), before + (c.stopped ? 0 : 1)) << c.name;
  }
}

}  // namespace
}  // namespace velmoran::agent::turn
