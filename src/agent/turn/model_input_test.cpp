/*
 * Builds small logs by hand and checks which messages, context start and token counts come out of
 * them. The helpers make entries with fresh ids, and describe flattens the built messages into
 * text, so that one string comparison covers order, kinds and contents together. The image loader
 * is a stub that knows one missing blob. Token expectations are written as sums that mirror the
 * estimate's parts.
 */
#include "agent/turn/model_input.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace velmoran::agent::turn {
namespace {

using protocol::Assistant;
using protocol::Stop;
using protocol::ToolResult;

// The counter runs on across tests, so ids are unique but their values depend on what ran before.
// Expectations therefore use an entry's own id and not a literal one.
int next_id = 0;

Entry entry(protocol::Body body) {
  Entry e;
  e.id = "e" + std::to_string(++next_id);
  e.body = std::move(body);
  return e;
}
Block text(std::string t) { return Block::Text{std::move(t), {}}; }
// The input serializes to 16 characters and the default name adds 4, which is what the token test
// counts for a call.
Block call(std::string id, std::string name = "bash") {
  return Block::ToolCall{std::move(id), std::move(name), boost::json::object{{"command", "ls"}}};
}
Entry user(std::vector<Block> content) { return entry(protocol::body::User{std::move(content)}); }
Entry reply(std::vector<Block> content, Stop stop = Stop::tool_use, std::uint64_t input_tokens = 0,
            std::string model = "m") {
  Assistant a;
  a.content = std::move(content);
  a.stop = stop;
  a.usage.input = input_tokens;
  a.model = std::move(model);
  return entry(std::move(a));
}
Entry result(std::string call_id, std::vector<Block> content = {text("out")}, bool is_error = false) {
  return entry(ToolResult{std::move(call_id), "bash", std::move(content), is_error, 0});
}
Entry compaction(std::string summary, std::string first_kept) {
  return entry(protocol::body::Compaction{std::move(summary), std::move(first_kept), 0, "m", {}});
}
Entry notice(std::string t) { return entry(protocol::Notice{protocol::notice::Info{std::move(t)}}); }

// One line per message: its kind and its parts or blocks.
std::string describe(const std::vector<proxy::RequestMessage>& input) {
  // Text parts appear in brackets, so a placeholder that has brackets of its own shows up with two
  // pairs. Images appear as <mime:data>, and a missing result is visible by its "error" mark.
  std::string out;
  const auto parts = [](const std::vector<proxy::RequestPart>& ps) {
    std::string s;
    for (const auto& p : ps) {
      if (const auto* t = std::get_if<proxy::TextPart>(&p)) s += " [" + t->text + "]";
      else s += " <" + std::get<proxy::ImagePart>(p).mime + ":" + std::get<proxy::ImagePart>(p).data + ">";
    }
    return s;
  };
  for (const auto& m : input) {
    if (const auto* u = std::get_if<proxy::UserMessage>(&m)) out += "user" + parts(u->parts);
    if (const auto* r = std::get_if<proxy::ToolResultMessage>(&m)) {
      out += "result " + r->call_id + (r->is_error ? " error" : "") + parts(r->parts);
    }
    if (const auto* a = std::get_if<proxy::AssistantMessage>(&m)) {
      out += "assistant";
      for (const auto& b : a->blocks) {
        if (const auto* t = std::get_if<proxy::TextBlock>(&b)) out += " [" + t->text + "]";
        if (const auto* k = std::get_if<proxy::ThinkingBlock>(&b)) out += " thinking:" + k->text;
        if (const auto* c = std::get_if<proxy::ToolCallBlock>(&b)) out += " call:" + c->id;
      }
    }
    out += "\n";
  }
  return out;
}

const ImageLoader kLoader = [](std::string_view blob) -> std::optional<proxy::ImagePart> {
  // Every blob but "gone" loads, and its name is repeated in the data so that the output shows
  // which one was asked for.
  if (blob == "gone") return std::nullopt;
  return proxy::ImagePart{"image/png", "data-" + std::string(blob)};
};

TEST(ModelInput, RepliesResultsAndInterruptedCalls) {
  // Each entry sets up one rule. c1 never gets a result and c2 gets an empty one; "stray" matches
  // no call. c3 is cut off by a failed reply, whose own call c4 has a result that must vanish with
  // it. c5 comes from a reply that hit the output limit and still counts, and c6 is left open at
  // the end of the log.
  const std::vector<Entry> log = {
      user({text("hello"), text(""), Block::Image{"image/png", "b1"}, Block::Image{"image/png", "gone"}}),
      reply({Block::Thinking{"mine", std::nullopt, false}, text("two calls"), call("c1"), call("c2")}),
      result("c2", {}),
      result("stray"),
      user({text("next")}),
      reply({Block::Thinking{"theirs", std::nullopt, false}, text("other model"), call("c3")}, Stop::tool_use, 0,
            "other"),
      reply({text("failed"), call("c4")}, Stop::error),
      result("c4"),
      reply({}, Stop::end),
      notice("job ended"),
      reply({call("c5")}, Stop::max_tokens),
      result("c5", {text("refused")}, true),
      reply({call("c6")}),
  };
  // c1 follows c2 although it was called first, because its substitute is written only when the
  // next user entry closes the open calls. The failed reply and the empty one leave no line, yet
  // the failed one is what closes c3.
  EXPECT_EQ(describe(build_model_input(log, "m", true, kLoader)),
            "user [hello] <image/png:data-b1> [[Image omitted: it is no longer stored.]]\n"
            "assistant thinking:mine [two calls] call:c1 call:c2\n"
            "result c2 [(no output)]\n"
            "result c1 error [No result: the run was interrupted before the tool finished.]\n"
            "user [next]\n"
            "assistant [other model] call:c3\n"
            "result c3 error [No result: the run was interrupted before the tool finished.]\n"
            "user [job ended]\n"
            "assistant call:c5\n"
            "result c5 error [refused]\n"
            "assistant call:c6\n"
            "result c6 error [No result: the run was interrupted before the tool finished.]\n");

  // Both images give the same text, even the one whose blob is gone, since the loader is not
  // asked.
  EXPECT_EQ(describe(build_model_input({log[0]}, "m", false, kLoader)),
            "user [hello] [[Image omitted: the current model does not take images.]] "
            "[[Image omitted: the current model does not take images.]]\n");
}

TEST(ModelInput, ContextBeginsAtTheLastCompaction) {
  const Entry old = user({text("old")});
  const Entry kept = user({text("kept")});
  // A failed compaction leaves the context as it was.
  const std::vector<Entry> log = {old,
                                  kept,
                                  compaction("first", old.id),
                                  reply({text("a")}, Stop::end),
                                  compaction("S", kept.id),
                                  user({text("after")}),
                                  entry(protocol::body::CompactionFailed{"the summary failed"})};
  // The last successful compaction keeps from `kept` on, so "old" is gone. The earlier compaction
  // lies inside the kept range, and neither it nor the failed one prints a line.
  EXPECT_EQ(describe(build_model_input(log, "m", true, kLoader)),
            "user [The conversation history before this point was compacted into the following "
            "summary:\n\n<summary>\nS\n</summary>]\n"
            "user [kept]\nassistant [a]\nuser [after]\n");

  // A first kept id that names no earlier entry starts the context at the compaction.
  const std::vector<Entry> cut = {old, compaction("S", "nowhere"), user({text("after")})};
  EXPECT_EQ(context_start(cut), 1u);
  const auto view = context_view(cut);
  EXPECT_EQ(view.summary, "S");
  ASSERT_EQ(view.entries.size(), 1u);
  // The view must point at the caller's own entry, not at a copy.
  EXPECT_EQ(view.entries[0], &cut[2]);
  // Copying from the context's start finds the same context.
  const std::vector<Entry> copy(log.begin() + static_cast<long>(context_start(log)), log.end());
  EXPECT_EQ(describe(build_model_input(copy, "m", true, kLoader)), describe(build_model_input(log, "m", true, kLoader)));
}

TEST(ModelInput, TokenEstimate) {
  // 4808 / 4 gives 1202; the added 3 is what rounds the division up.
  EXPECT_EQ(entry_tokens(user({text("12345"), Block::Image{"image/png", "b"}})), (5 + 4800 + 3) / 4);
  // name "bash" + {"command":"ls"}; thinking counts, signatures do not.
  EXPECT_EQ(entry_tokens(reply({call("x"), Block::Thinking{"abcd", "sig-not-counted", false}})), (4 + 16 + 4 + 3) / 4);
  EXPECT_EQ(entry_tokens(notice("123456789")), 3u);
  // A compaction entry counts as nothing by itself; its summary is added by context_tokens.
  EXPECT_EQ(entry_tokens(compaction("long summary", "")), 0u);

  struct Case {
    std::vector<Entry> log;
    std::uint64_t tokens;
  };
  // In the first two rows no reply reports usage, so everything is estimated: 8 and 4 characters
  // give 2 + 1, and a 10-character summary gives 3. In the fourth row the failed reply's usage of
  // 50 is ignored, but its text "bad" adds 1 to the 1000 before it. In the last row the 1000 lies
  // before the compaction, which leaves 1 for the summary and 1 for the user text.
  const std::vector<Case> cases = {
      {{user({text("12345678")}), notice("1234")}, 3},
      {{compaction("0123456789", "none"), user({text("1234")})}, 3 + 1},
      // The last complete reply's usage stands in for what came before it.
      {{user({text(std::string(400, 'x'))}), reply({text("r")}, Stop::end, 1000), user({text("1234")})}, 1001},
      {{user({text("1234")}), reply({text("r")}, Stop::end, 1000), reply({text("bad")}, Stop::error, 50),
        user({text("12345678")})},
       1000 + 1 + 2},
      // Usage from before the last compaction does not count.
      {{reply({text("r")}, Stop::end, 1000), compaction("12", "none"), user({text("1234")})}, 1 + 1},
  };
  for (const auto& c : cases) EXPECT_EQ(context_tokens(c.log), c.tokens);
}

}  // namespace
}  // namespace velmoran::agent::turn
