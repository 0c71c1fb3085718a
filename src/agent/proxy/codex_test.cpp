/*
 * Checks both directions of the Codex wire: the exact JSON a request turns into, and the reply,
 * notices and failures that come of a sequence of events. Request tests compare serialized text,
 * so the order of keys counts as much as their values. Reader tests run events through
 * testing::feed, whose Fed holds the finished reply, the notices sent on the way (events) and the
 * result of the last step (last). Tables of cases run under SCOPED_TRACE, which puts the failing
 * row's name into the message.
 */
#include "agent/proxy/codex.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/proxy/proxy_peer_test_support.hpp"

namespace velmoran::agent::proxy {
namespace {

namespace bj = boost::json;
using testing::Fed;

// Whether the model reasons shows only in its list of efforts, since that list being non-empty is
// what codex_request_body goes by.
Model codex_model(bool reasons, bool images) {
  Model m;
  m.id = "codex-test-1";
  m.api = Api::codex;
  m.images = images;
  if (reasons) m.efforts = {"low", "high"};
  return m;
}

UserMessage user(std::vector<RequestPart> parts) { return UserMessage{std::move(parts)}; }
// The request is built from the id and the parts; the flag at the end does not reach the wire.
ToolResultMessage result(std::string id, std::vector<RequestPart> parts) {
  return ToolResultMessage{std::move(id), std::move(parts), true};
}

// Each body is compared as one string, which pins down both which optional keys appear and where
// they stand.
TEST(CodexRequest, BodyKeysInOrderWithTheirConditions) {
  struct Case {
    const char* name;
    ModelRequest request;
    std::string body;
  };
  // Messages stay unset, which is why every expected body has an empty "input".
  auto with = [](bool reasons, std::string system, std::optional<std::string> effort, std::string key,
                 std::optional<std::uint64_t> max, std::vector<ToolDefinition> tools = {}) {
    ModelRequest r;
    r.model = codex_model(reasons, false);
    r.system = std::move(system);
    r.effort = std::move(effort);
    r.session_key = std::move(key);
    r.max_output_tokens = max;
    r.tools = std::move(tools);
    return r;
  };
  // The instructions change from row to row and sit between two stretches that do not, so a row is
  // put together as head, instructions, tail and then its optional keys.
  const std::string head = R"({"model":"codex-test-1","store":false,"stream":true,)";
  const std::string tail = R"("input":[],"tool_choice":"auto","parallel_tool_calls":true,"text":{"verbosity":"low"})";
  const std::string default_instructions = R"("instructions":"You are a helpful assistant.",)";
  // Longer than the 64 characters the body keeps, so that the cut shows.
  const std::string key80(80, 'k');
  // The first row asks for effort "high" from a model without efforts and expects no "reasoning"
  // key. The second leaves the effort out and still expects a summary and the include list. The
  // third has all the tool and reasoning keys at once, with the 80-character key cut to 64. The
  // last two differ in why the key fails: a space is ASCII but not visible, and é is not ASCII at
  // all. In both the key is dropped, with no attempt to clean it.
  const std::vector<Case> cases{
      {"blank system, no effort on a model that does not reason", with(false, "   ", "high", "", std::nullopt),
       head + default_instructions + tail + "}"},
      {"system kept untrimmed, reasoning without an effort", with(true, "  be brief", std::nullopt, "", 7),
       head + R"("instructions":"  be brief",)" + tail +
           R"(,"reasoning":{"summary":"auto"},"include":["reasoning.encrypted_content"],"max_output_tokens":7})"},
      {"effort, tools and a long key cut to 64",
       with(true, "", "low", key80, std::nullopt, {{"bash", "runs", bj::parse(R"({"type":"object"})")}}),
       head + default_instructions + tail +
           R"(,"tools":[{"type":"function","name":"bash","description":"runs","parameters":{"type":"object"},"strict":false}],)"
           R"("reasoning":{"effort":"low","summary":"auto"},"include":["reasoning.encrypted_content"],)"
           R"("prompt_cache_key":")" + std::string(64, 'k') + R"("})"},
      {"a key with a space gives no cache key", with(false, "", std::nullopt, "thread 1", std::nullopt),
       head + default_instructions + tail + "}"},
      {"a key with a non-ASCII letter gives none either", with(false, "", std::nullopt, "thréad", std::nullopt),
       head + default_instructions + tail + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bj::serialize(codex_request_body(c.request)), c.body);
  }

  // Leaves the model and messages at their defaults, as codex_headers reads nothing but the
  // session key.
  auto headers = [](std::string key) {
    ModelRequest r;
    r.session_key = std::move(key);
    return codex_headers(r);
  };
  const http::Headers base{{"openai-beta", "responses=experimental"}, {"originator", "velmoran"}};
  http::Headers keyed = base;
  // The header carries all 80 characters, unlike the body's prompt_cache_key.
  keyed.emplace_back("session_id", key80);
  EXPECT_EQ(headers(key80), keyed);
  // A key that cannot be used removes the header itself, rather than sending it empty.
  EXPECT_EQ(headers("a b"), base);
  EXPECT_EQ(headers(""), base);
}

// Only "input" is compared here, so the rows depend on the messages and on whether the model takes
// images.
TEST(CodexRequest, InputItemsFromTheConversation) {
  // The data goes into the data URL unchanged, so any short base64 text will do.
  const ImagePart img{"image/png", "AAAA"};
  // Written compact because it is parsed and serialized again on its way out. One row stores it
  // with a newline at the end and still expects exactly this text.
  const std::string reasoning = R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"e"})";
  struct Case {
    const char* name;
    bool images;
    std::vector<RequestMessage> messages;
    std::string input;
  };
  // Turns count as coming from this wire unless a row says otherwise; the row about the other wire
  // passes false.
  auto assistant = [](std::vector<Block> blocks, bool from_codex = true) {
    return AssistantMessage{std::move(blocks), from_codex};
  };
  // In the row of thinking, text and a call, the blank text between "a" and "b" gives no item, and
  // the space and slash of "c 1/x" both become "_". The first turn of the next row is all
  // reasoning and leaves nothing, while the second loses just its last item. In the row on
  // signatures, text follows the thinking in both turns, so its absence cannot come from the rule
  // that trims reasoning at a turn's end. The tool outputs show the three forms: a joined string,
  // an array once an image is among the parts, and the placeholder.
  const std::vector<Case> cases{
      {"blank user texts add nothing; an image for a model without images is a note", false,
       {user({TextPart{"  "}, TextPart{""}}), user({TextPart{" look "}, img})},
       R"([{"type":"message","role":"user","content":[{"type":"input_text","text":" look "},)"
       R"j({"type":"input_text","text":"(image omitted: the model does not take images)"}]}])j"},
      {"thinking, text and a call from this wire, in order", true,
       {assistant({ThinkingBlock{"t", reasoning + "\n", false}, TextBlock{"a"}, TextBlock{" "}, TextBlock{"b"},
                   ToolCallBlock{"c 1/x", "bash", bj::parse(R"({"command": "ls"})")}})},
       R"([)" + reasoning +
           R"(,{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]},)"
           R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"b"}]},)"
           R"({"type":"function_call","call_id":"c_1_x","name":"bash","arguments":"{\"command\":\"ls\"}"}])"},
      {"reasoning never ends a turn's items", true,
       {assistant({ThinkingBlock{"t", reasoning, false}}), assistant({TextBlock{"x"}, ThinkingBlock{"t", reasoning, false}})},
       R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"x"}]}])"},
      {"signatures that are no object, or thinking of the other wire, stay behind", true,
       {assistant({ThinkingBlock{"t", "[1]", false}, ThinkingBlock{"t", "not json", false},
                   ThinkingBlock{"t", std::nullopt, false}, TextBlock{"x"}}),
        assistant({ThinkingBlock{"t", reasoning, false}, TextBlock{"y"}}, false)},
       R"([{"type":"message","role":"assistant","content":[{"type":"output_text","text":"x"}]},)"
       R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"y"}]}])"},
      {"call inputs that are no object are sent as {}", true,
       {assistant({ToolCallBlock{std::string(100, 'i'), "n", bj::parse(R"("text")")},
                   ToolCallBlock{"b", "n", bj::parse("[1]")}})},
       R"([{"type":"function_call","call_id":")" + std::string(64, 'i') +
           R"(","name":"n","arguments":"{}"},{"type":"function_call","call_id":"b","name":"n","arguments":"{}"}])"},
      {"tool outputs: joined texts, parts with an image, nothing", true,
       {result("c 1/x", {TextPart{"a"}, TextPart{"b"}}), result("i", {TextPart{"see"}, img}), result("e", {TextPart{" "}})},
       R"([{"type":"function_call_output","call_id":"c_1_x","output":"a\nb"},)"
       R"({"type":"function_call_output","call_id":"i","output":[{"type":"input_text","text":"see"},)"
       R"({"type":"input_image","detail":"auto","image_url":"data:image/png;base64,AAAA"}]},)"
       R"j({"type":"function_call_output","call_id":"e","output":"(no output)"}])j"},
      {"an image in a tool output for a model without images is text", false,
       {result("i", {TextPart{"see"}, img})},
       R"j([{"type":"function_call_output","call_id":"i","output":"see\n(image omitted: the model does not take images)"}])j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRequest r;
    // The model reasons in every row, so a thinking block that is left out was not left out for
    // lack of efforts.
    r.model = codex_model(true, c.images);
    r.messages = c.messages;
    EXPECT_EQ(bj::serialize(codex_request_body(r).at("input")), c.input);
  }
}

// Each pair is the stream's event name, if it has one, and the event's data. With no name, the
// type has to come from the data.
Fed feed(const std::vector<std::pair<std::optional<std::string>, std::string>>& events) {
  return testing::feed<CodexReader>(events);
}

// The notices as text: "T0:abc" for text, "R0:abc" for thinking, "C0:id" for
// a tool call.
std::vector<std::string> notices(const Fed& fed) {
  // The number is the block's position in the reply's content, not the wire's output_index; the
  // two part ways once an item of an unknown type is skipped. A call shows just its id.
  std::vector<std::string> out;
  for (const auto& e : fed.events) {
    if (const auto* t = std::get_if<TextDelta>(&e)) out.push_back("T" + std::to_string(t->index) + ":" + t->delta);
    if (const auto* t = std::get_if<ThinkingDelta>(&e)) out.push_back("R" + std::to_string(t->index) + ":" + t->delta);
    if (const auto* t = std::get_if<ToolCallEvent>(&e)) out.push_back("C" + std::to_string(t->index) + ":" + t->id);
  }
  return out;
}

// One long stream, so that positions, skipped items and notices are checked against each other as
// well as one by one.
TEST(CodexReader, ItemsDeltasAndTheirFinalTexts) {
  // Item 0 streams "ab" and "c"; its final parts join to "abcd", so a last delta "d" goes out. The
  // empty delta and the one for index 9 leave no trace. In item 1 the first summary part adds no
  // separator and the second one does, while an output_text delta there is ignored. Item 2's final
  // text replaces a different draft. Item 3 is done without having been added, and item 4 is of an
  // unknown type. Item 5 takes its text from "content" for want of a summary, and item 6 has
  // neither and keeps what it streamed.
  auto fed = feed({
      {{}, R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})"},
      {{}, R"({"type":"response.output_text.delta","output_index":0,"delta":"ab"})"},
      {{}, R"({"type":"response.output_text.delta","output_index":0,"delta":""})"},
      {{}, R"({"type":"response.refusal.delta","output_index":0,"delta":"c"})"},
      {{}, R"({"type":"response.output_text.delta","output_index":9,"delta":"lost"})"},
      {{}, R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","content":[{"type":"output_text","text":"ab"},{"type":"refusal","refusal":"cd"},{"type":"other"}]}})"},
      {{}, R"({"type":"response.output_item.added","output_index":1,"item":{"type":"reasoning"}})"},
      {{}, R"({"type":"response.reasoning_summary_part.added","output_index":1})"},
      {{}, R"({"type":"response.reasoning_summary_text.delta","output_index":1,"delta":"one"})"},
      {{}, R"({"type":"response.reasoning_summary_part.added","output_index":1})"},
      {{}, R"({"type":"response.reasoning_summary_text.delta","output_index":1,"delta":"two"})"},
      {{}, R"({"type":"response.output_text.delta","output_index":1,"delta":"not text"})"},
      {{}, R"({"type":"response.output_item.done","output_index":1,"item":{"type":"reasoning","id":"rs","summary":[{"text":"one"},{"text":"two"}],"encrypted_content":"e"}})"},
      {{}, R"({"type":"response.output_item.added","output_index":2,"item":{"type":"message"}})"},
      {{}, R"({"type":"response.output_text.delta","output_index":2,"delta":"draft"})"},
      {{}, R"({"type":"response.output_item.done","output_index":2,"item":{"type":"message","content":[{"text":"final"}]}})"},
      {{}, R"({"type":"response.output_item.done","output_index":3,"item":{"type":"message","content":[{"text":"at once"}]}})"},
      {{}, R"({"type":"response.output_item.added","output_index":4,"item":{"type":"web_search_call"}})"},
      {{}, R"({"type":"response.output_item.added","output_index":5,"item":{"type":"reasoning"}})"},
      {{}, R"({"type":"response.reasoning_text.delta","output_index":5,"delta":"kept"})"},
      {{}, R"({"type":"response.output_item.done","output_index":5,"item":{"type":"reasoning","content":[{"text":"x"},{"text":"y"}]}})"},
      {{}, R"({"type":"response.output_item.added","output_index":6,"item":{"type":"reasoning"}})"},
      {{}, R"({"type":"response.reasoning_text.delta","output_index":6,"delta":"streamed"})"},
      {{}, R"({"type":"response.output_item.done","output_index":6,"item":{"type":"reasoning"}})"},
      {{}, "[DONE]"},
      {"response.completed", R"({"response":{}})"},
  });
  // The last event has no "type" in its data, so its stream name is what ends the reply. The
  // "[DONE]" before it did not.
  ASSERT_TRUE(fed.last.has_value());
  EXPECT_TRUE(*fed.last);
  // Seven output indexes came in, and the web_search_call opened no block.
  ASSERT_EQ(fed.reply.content.size(), 6u);
  EXPECT_EQ(std::get<TextBlock>(fed.reply.content[0]).text, "abcd");
  // The signature is the whole done item, including the id and encrypted_content that the reader
  // itself has no use for.
  EXPECT_EQ(std::get<ThinkingBlock>(fed.reply.content[1]),
            (ThinkingBlock{"one\n\ntwo", R"({"type":"reasoning","id":"rs","summary":[{"text":"one"},{"text":"two"}],"encrypted_content":"e"})", false}));
  EXPECT_EQ(std::get<TextBlock>(fed.reply.content[2]).text, "final");
  EXPECT_EQ(std::get<TextBlock>(fed.reply.content[3]).text, "at once");
  // Output index 5 is block 4 from here on, because index 4 was skipped.
  EXPECT_EQ(std::get<ThinkingBlock>(fed.reply.content[4]).text, "x\n\ny");
  // A done item without any text still sets the signature, though the streamed text stays.
  EXPECT_EQ(std::get<ThinkingBlock>(fed.reply.content[5]),
            (ThinkingBlock{"streamed", R"({"type":"reasoning"})", false}));
  // Neither "final" nor "x\n\ny" has a notice: they do not start with what was streamed, so no
  // delta could turn the one into the other. "one" and "two" need no closing delta, as the joined
  // summary equals the streamed text.
  EXPECT_EQ(notices(fed), (std::vector<std::string>{"T0:ab", "T0:c", "T0:d", "R1:one", "R1:\n\n", "R1:two", "T2:draft",
                                                    "T3:at once", "R4:kept", "R5:streamed"}));
  EXPECT_EQ(fed.reply.stop, Stop::end);
}

// Shows which source the call's input is parsed from, and that id and name do not follow the done
// item.
TEST(CodexReader, CallArgumentsFromDeltasOrTheDoneItem) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    // Empty stands for a done item that gives no arguments of its own, which makes the reader fall
    // back on the deltas.
    std::string done_arguments;
    bj::value input;
  };
  // The two fragments of the first row are not valid JSON apart, so they can be parsed only after
  // being joined. The second row streams one complete object and finishes with another, and the
  // finished one counts. With nothing from either side the input is an empty object, not null.
  const std::vector<Case> cases{
      {"deltas alone", {R"({"command":)", R"( "ls"})"}, "", bj::parse(R"({"command":"ls"})")},
      {"the done item wins", {R"({"a":1})"}, R"({"b":2})", bj::parse(R"({"b":2})")},
      {"no arguments at all", {}, "", bj::object{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::optional<std::string>, std::string>> events{
        {{}, R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c1","name":"bash"}})"}};
    for (const auto& d : c.deltas) {
      // The fragment is itself JSON text, so it is serialized as a string to have its quotes
      // escaped inside the event.
      events.push_back({{}, R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":)" +
                                bj::serialize(bj::value(d)) + "}"});
    }
    // The id and name here are deliberately different from the added item's, so the expected "c1"
    // and "bash" can have come only from the latter.
    events.push_back({{}, R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","call_id":"other","name":"other","arguments":)" +
                              bj::serialize(bj::value(c.done_arguments)) + "}}"});
    auto fed = feed(events);
    ASSERT_EQ(fed.reply.content.size(), 1u);
    EXPECT_EQ(std::get<ToolCallBlock>(fed.reply.content[0]), (ToolCallBlock{"c1", "bash", c.input}));
    // One notice whatever the number of deltas: the call is announced once, when its input is
    // complete.
    EXPECT_EQ(notices(fed), (std::vector<std::string>{"C0:c1"}));
  }
}

// A function call the wire could not take back (no call_id or name, or a
// call_id the reply gave already), or one that is not done by the reply's
// end, fails the reply with what is wrong; one the token limit cut is only
// left without its input.
TEST(CodexReader, MalformedFunctionCallsFailTheReply) {
  // The doubled braces are fmt's way of writing single ones. The fields are spliced into the item
  // after its type, so they are given as bare key and value pairs, without braces around them.
  const auto item = [](std::string_view event, int index, std::string_view fields) {
    return fmt::format(R"({{"type":"response.output_item.{}","output_index":{},"item":{{"type":"function_call",{}}}}})",
                       event, index, fields);
  };
  const std::string added = item("added", 0, R"("call_id":"c1","name":"bash")");
  const std::string done = item("done", 0, R"("call_id":"c1","name":"bash","arguments":"{}")");
  const std::string completed = R"({"type":"response.completed","response":{"status":"completed"}})";
  // The same end of stream as a completed reply, except that the token limit is named as the
  // reason.
  const std::string cut =
      R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})";
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string wrong;  // empty: no failure
    std::size_t kept;   // blocks of the reply
  };
  // The expected message is the event's type followed by what was wrong with it. The second row
  // never sends an "added", so the done item is opened on the spot and meets the same checks. In
  // the third the first call is already done when its id comes again, which shows that ids are
  // compared with all the reply's calls and not just the open ones; the second call gets no block,
  // so one is kept. The last two rows start alike and differ only in how the reply ends.
  const std::vector<Case> cases{
      {"no call_id", {item("added", 0, R"("name":"bash")")}, R"(response.output_item.added: "call_id" is missing)", 0},
      {"done at once without a name", {item("done", 0, R"("call_id":"c1")")},
       R"(response.output_item.done: "name" is missing)", 0},
      {"a call_id given twice", {added, done, item("added", 1, R"("call_id":"c1","name":"ls")")},
       R"(response.output_item.added: "call_id" repeats an earlier call's)", 1},
      {"not done by the end", {added, completed}, "response.completed: the function_call item at output_index 0 is not done",
       1},
      {"cut by the token limit", {added, cut}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fed = feed(testing::unnamed(c.events));
    // Checked before the rows part ways, so a reply that failed must also hold the right number of
    // blocks.
    EXPECT_EQ(fed.reply.content.size(), c.kept);
    if (!c.wrong.empty()) {
      testing::expect_wrong_shape(fed, c.wrong);
      continue;
    }
    ASSERT_TRUE(fed.last.has_value());
    EXPECT_EQ(fed.reply.stop, Stop::max_tokens);
    // The input stays null because the done item that would have set it did not come. Sent back in
    // a later request, such a call goes out with "{}" as its arguments.
    EXPECT_TRUE(std::get<ToolCallBlock>(fed.reply.content[0]).input.is_null());
  }
}

// Each row is a single event, so usage, stop and failure come from that one alone.
TEST(CodexReader, TheEndOfTheReply) {
  struct Case {
    const char* name;
    // The stream's event name; set in the one row whose data has no "type".
    std::optional<std::string> event;
    std::string data;
    std::optional<Stop> stop;  // unset: a failure
    std::string message;
    // In order: input, output, cache read, cache write, and a last count that the reader does not
    // set.
    Tokens usage;
  };
  const auto other = FailureKind::of(FailureKind::Class::other);
  // The first input is 1000 - 800 = 200. In the second, 10 - 8 leaves 2, less than the 5 written,
  // so the input is 0. The third uses the largest 64-bit count twice: adding the two, or taking
  // either from 5, would wrap around, so the reader compares before it subtracts. The last row has
  // the event type of a completed reply but a failed status, and the status wins, with the error's
  // own message as the failure's.
  const std::vector<Case> cases{
      {"usage less what was cached and written", {},
       R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":1000,"output_tokens":7,"input_tokens_details":{"cached_tokens":800}}}})",
       Stop::end, "", {200, 7, 800, 0, 0}},
      {"more cached than sent floors at 0", {},
       R"({"type":"response.done","response":{"usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":8,"cache_write_tokens":5}}}})",
       Stop::end, "", {0, 0, 8, 5, 0}},
      {"counts at the top of the range never wrap", {},
       R"({"type":"response.done","response":{"usage":{"input_tokens":5,"input_tokens_details":{"cached_tokens":18446744073709551615,"cache_write_tokens":18446744073709551615}}}})",
       Stop::end, "", {0, 0, 18446744073709551615u, 18446744073709551615u, 0}},
      {"the stream's event name stands in for a missing type", "response.completed", R"({"response":{"status":"completed"}})",
       Stop::end, "", {}},
      {"cut short at the output limit", {},
       R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"usage":{"output_tokens":9}}})",
       Stop::max_tokens, "", {0, 9, 0, 0, 0}},
      {"cut short for another reason", {},
       R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"content_filter"}}})",
       std::nullopt, "The reply was cut short: content_filter", {}},
      {"cut short for no reason", {}, R"({"type":"response.incomplete","response":{"status":"incomplete"}})",
       std::nullopt, "The reply was cut short: no reason given", {}},
      {"a failed status reads the error and keeps the usage", {},
       R"({"type":"response.completed","response":{"status":"failed","usage":{"input_tokens":3},"error":{"message":"Bad things"}}})",
       std::nullopt, "Bad things", {3, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fed = feed({{c.event, c.data}});
    // Compared ahead of the split between success and failure, because failed replies have to
    // report their usage as well.
    EXPECT_EQ(fed.reply.usage, c.usage);
    if (c.stop) {
      ASSERT_TRUE(fed.last.has_value()) << fed.last.error().message;
      EXPECT_TRUE(*fed.last);
      EXPECT_EQ(fed.reply.stop, c.stop);
      continue;
    }
    ASSERT_FALSE(fed.last.has_value());
    EXPECT_EQ(fed.last.error().message, c.message);
    // The kind is fixed only for replies cut short; for a failed status it is worked out from the
    // error, which is not what this test is about.
    if (c.message.starts_with("The reply was cut short")) {
      EXPECT_EQ(fed.last.error().kind, other);
    }
    // A failed reply has no stop, so it cannot be taken for one that ended normally.
    EXPECT_FALSE(fed.reply.stop);
  }
}

TEST(CodexReader, EventsThatFailTheTransfer) {
  // The first three carry the error in different places: an "error" event, a nested response, and
  // an event of unknown type. Their messages make them transient. The last two are valid JSON with
  // a field of the wrong shape, an index given as a string and a negative token count, and are of
  // class other.
  const std::vector<std::pair<std::string, FailureKind>> cases{
      {R"({"type":"error","error":{"message":"Rate Limit hit"}})", FailureKind::transient()},
      {R"({"type":"response.failed","response":{"error":{"message":"overloaded"}}})", FailureKind::transient()},
      {R"({"type":"response.something","error":{"message":"Rate Limit hit"}})", FailureKind::transient()},
      // Events of the wrong shape.
      {R"({"type":"response.output_item.added","output_index":"0","item":{"type":"message"}})",
       FailureKind::of(FailureKind::Class::other)},
      {R"({"type":"response.completed","response":{"status":"completed","usage":{"output_tokens":-1e308}}})",
       FailureKind::of(FailureKind::Class::other)},
  };
  for (const auto& [data, kind] : cases) {
    SCOPED_TRACE(data);
    auto fed = feed({{{}, data}});
    ASSERT_FALSE(fed.last.has_value());
    EXPECT_EQ(fed.last.error().kind, kind);
  }
  // Data that cannot be parsed counts as transient, unlike the well-formed events of the wrong
  // shape above. The message goes on with details in the parentheses, so just its start is
  // compared.
  auto not_json = feed({{{}, "{not json"}});
  ASSERT_FALSE(not_json.last.has_value());
  EXPECT_TRUE(not_json.last.error().message.starts_with("The proxy sent an event that is not JSON (")) << not_json.last.error().message;
  EXPECT_EQ(not_json.last.error().kind, FailureKind::transient());

  // Unknown events, and a null error, go by.
  auto passing = feed({{{}, R"({"type":"response.in_progress","error":null})"}, {{}, R"({"x":1})"}});
  // A value of false means that the event was accepted and the reply has not ended yet.
  ASSERT_TRUE(passing.last.has_value());
  EXPECT_FALSE(*passing.last);
}

}  // namespace
}  // namespace velmoran::agent::proxy
