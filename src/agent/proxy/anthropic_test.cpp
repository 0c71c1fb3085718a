/*
 * Pins both halves of the Anthropic wire: the JSON and headers a ModelRequest turns into, and the
 * reply and notices AnthropicReader builds from a run of events. The request tests compare
 * serialised text, so key order and block order count as much as values. The reader tests pass
 * literal events through feed and look at three results: the last step, which holds a value or a
 * failure, the notices sent on the way, and the assembled reply. Small builders at the top keep
 * each case down to the parts it is about.
 */
#include "agent/proxy/anthropic.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/proxy/proxy_peer_test_support.hpp"

namespace velmoran::agent::proxy {
namespace {

namespace bj = boost::json;
using testing::Fed;

// The smallest request the tests build on. Images are on, so image parts reach the wire, and no
// efforts are listed, so a test that expects a thinking key has to add some.
ModelRequest request_with(std::vector<RequestMessage> messages) {
  ModelRequest r;
  r.model.id = "m";
  r.model.max_output = 100;
  r.model.images = true;
  r.messages = std::move(messages);
  return r;
}

// The body is a temporary that lives until the end of the full expression, so the reference from
// at() is still good while serialize reads it. A body without a messages key makes at() throw and
// fails the test.
std::string messages_json(const ModelRequest& r) { return bj::serialize(anthropic_request_body(r).at("messages")); }

// Leaving parts empty is a case of its own: the wire then carries the text "(no output)" in place
// of the content.
ToolResultMessage result(std::string id, std::vector<RequestPart> parts, bool error = false) {
  ToolResultMessage m;
  m.call_id = std::move(id);
  m.parts = std::move(parts);
  m.is_error = error;
  return m;
}
UserMessage user(std::string text) {
  UserMessage m;
  m.parts.emplace_back(TextPart{std::move(text)});
  return m;
}

// Consecutive tool results share one user message, and text from a following user message joins
// them after the last result. An assistant message in between closes the user message, and one
// whose blocks are all dropped leaves no message at all.
TEST(AnthropicRequest, FoldsToolResultsIntoUserMessages) {
  // The leading comma lets the mark follow the last key of a block directly, which is why the
  // expected strings below stop just before a closing brace and go on after it.
  const std::string mark = R"(,"cache_control":{"type":"ephemeral"})";
  struct Case {
    const char* name;
    std::vector<RequestMessage> messages;
    std::string json;
  };
  const ImagePart img{"image/png", "AAAA"};
  // In the second case the id "c 1/x" becomes "c_1_x", with the blank and the slash each replaced,
  // and it does so in the call and in its result alike; otherwise the two would no longer match.
  // The null input turns into an empty object, and the parts "x" and "y" are joined by a newline.
  // In the failed case the images leave the result, whose text gains a line pointing to them, and
  // they come after a text block naming the call.
  const std::vector<Case> cases{
      {"a first tool result opens a user message",
       {result("a", {TextPart{"out"}})},
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"out")" + mark + "}]}]"},
      {"results stay ahead of the text",
       {user("go"), AssistantMessage{{ToolCallBlock{"c 1/x", "bash", nullptr}}, false}, result("c 1/x", {}),
        result("b", {TextPart{"x"}, TextPart{"y"}}), user("next")},
       R"([{"role":"user","content":[{"type":"text","text":"go")" + mark +
           R"(}]},{"role":"assistant","content":[{"type":"tool_use","id":"c_1_x","name":"bash","input":{}}]},)"
           R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"c_1_x","content":"(no output)"},)j"
           R"({"type":"tool_result","tool_use_id":"b","content":"x\ny"},{"type":"text","text":"next")" + mark + "}]}]"},
      {"a failed call's images follow the results",
       {result("f", {TextPart{"bad"}, img, img}, true)},
       R"j([{"role":"user","content":[{"type":"tool_result","tool_use_id":"f","content":"bad\n(images follow the tool results)","is_error":true},)j"
       R"({"type":"text","text":"Images of the failed tool call f:"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"})" + mark + "}]}]"},
      {"only thinking from the other wire adds nothing",
       {AssistantMessage{{ThinkingBlock{"hm", "sig", false}}, true}}, "[]"},
  };
  for (const auto& c : cases) {
    // Puts the case's name into the failure output, as all the cases share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messages_json(request_with(c.messages)), c.json);
  }
}

// The optional parts of a body at their edges: a blank system prompt, a threshold under the floor,
// a session key that cannot be a header, and efforts listed with none chosen.
TEST(AnthropicRequest, BodyKeysHeadersAndTools) {
  ModelRequest r = request_with({user("hi")});
  // Blanks alone count as no system prompt, so the key is left out. The whole-body test shows that
  // text with blanks around it is sent untrimmed.
  r.system = "   ";
  r.model.efforts = {"low"};
  // Comes out as 50000 in the compact edit, while the 80000 of the whole-body test passes
  // unchanged.
  r.compaction_threshold = 20000;
  // A key with a blank in it yields no x-session-id header; "thread-1" in the whole-body test
  // does.
  r.session_key = "has space";
  auto body = anthropic_request_body(r);
  EXPECT_FALSE(body.contains("system"));
  EXPECT_EQ(bj::serialize(body.at("context_management")),
            R"({"edits":[{"type":"clear_thinking_20251015","keep":"all"},{"type":"compact_20260112","trigger":{"type":"input_tokens","value":50000}}]})");
  EXPECT_EQ(bj::serialize(body.at("thinking")), R"({"type":"adaptive","display":"summarized"})");
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  // A Boost.JSON object iterates in insertion order, so this fixes the order of the keys as well
  // as the set. It also shows that efforts without a chosen one bring thinking but no
  // output_config, and that an empty tool list brings no tools key.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "stream", "messages", "thinking", "context_management"}));
  EXPECT_EQ(anthropic_headers(r), (http::Headers{{"anthropic-version", "2023-06-01"}, {"anthropic-beta", "compact-2026-01-12"}}));

  struct Tool {
    std::string schema, sent;
  };
  // What is left of a tool's schema: type is forced to object, and properties and required are
  // filled in when absent. The top-level title and anyOf go, while a title inside a property stays
  // because the properties are passed on as they are. $defs is kept, and $schema only for the
  // 2020-12 draft, not for draft-07 or draft-04. A schema that is not an object, such as [1],
  // becomes the empty one.
  const std::vector<Tool> tools{
      {R"({"type":"string","title":"t"})", R"({"type":"object","properties":{},"required":[]})"},
      {R"({"$schema":"https://json-schema.org/draft/2020-12/schema#","anyOf":[],"properties":{"a":{"title":"x"}},"$defs":{}})",
       R"({"type":"object","properties":{"a":{"title":"x"}},"required":[],"$defs":{},"$schema":"https://json-schema.org/draft/2020-12/schema#"})"},
      {R"({"$schema":"json-schema.org/draft-07/schema"})", R"({"type":"object","properties":{},"required":[]})"},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#"})", R"({"type":"object","properties":{},"required":[]})"},
      {"[1]", R"({"type":"object","properties":{},"required":[]})"},
  };
  for (const auto& t : tools) {
    // bj::parse throws on malformed text, so a typing error in a case fails the test instead of
    // passing as an odd schema.
    auto sent = anthropic_tool({"n", "d", bj::parse(t.schema)});
    EXPECT_EQ(bj::serialize(sent.at("input_schema")), t.sent);
  }
}

// One request with every kind of part: what each becomes, where the cache
// marks go, and which keys and headers it brings.
TEST(AnthropicRequest, AWholeBody) {
  // An id of 100 characters is cut to 64, and the call and its result must be cut alike to stay
  // paired.
  const std::string long_id(100, 'a'), wire_id(64, 'a');
  // Of the first assistant message's seven blocks three reach the wire: the signed thinking, the
  // redacted one, whose signature is sent as its data, and the tool call. Blank text, thinking
  // whose signature is absent or empty, and the assistant's image are dropped. The call's input is
  // a string, not an object, so an empty object goes out for it.
  ModelRequest r = request_with(
      {user("first"),
       AssistantMessage{{TextBlock{"  "}, ThinkingBlock{"unsigned", std::nullopt}, ThinkingBlock{"empty", ""},
                         ThinkingBlock{"plan", "sig"}, ThinkingBlock{"", "opaque", true},
                         ToolCallBlock{long_id, "read", "not an object"}, protocol::block::Image{"image/png", "b1"}},
                        false},
       result(long_id, {ImagePart{"image/png", "AAAA"}, TextPart{"seen"}}),
       AssistantMessage{{TextBlock{"ok"}}, false}, user("second")});
  r.system = " be brief ";
  r.tools = {{"a", "da", bj::parse("{}")},
             {"b", "db", bj::parse(R"({"additionalProperties":false,"required":["x"],"properties":{"x":{}},"title":"T"})")}};
  // Takes precedence over the model's own max_output of 100: max_tokens is 7.
  r.max_output_tokens = 7;
  r.model.efforts = {"low", "high"};
  // The chosen effort is what brings the output_config key.
  r.effort = "high";
  r.compaction_threshold = 80000;
  r.session_key = "thread-1";
  const std::string mark = R"("cache_control":{"type":"ephemeral"})";
  // Four blocks carry the cache mark: the system text, the last tool and the last block of each of
  // the last two user messages. The user message "first" therefore has none.
  EXPECT_EQ(bj::serialize(anthropic_request_body(r)),
            R"({"model":"m","max_tokens":7,"stream":true,"system":[{"type":"text","text":" be brief ",)" + mark +
                R"(}],"tools":[{"name":"a","description":"da","input_schema":{"type":"object","properties":{},"required":[]}},)"
                R"({"name":"b","description":"db","input_schema":{"type":"object","properties":{"x":{}},"required":["x"],"additionalProperties":false},)" +
                mark + R"(}],"messages":[{"role":"user","content":[{"type":"text","text":"first"}]},)"
                R"({"role":"assistant","content":[{"type":"thinking","thinking":"plan","signature":"sig"},)"
                R"({"type":"redacted_thinking","data":"opaque"},{"type":"tool_use","id":")" + wire_id +
                R"(","name":"read","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + wire_id +
                R"(","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},{"type":"text","text":"seen"}],)" +
                mark + R"(}]},{"role":"assistant","content":[{"type":"text","text":"ok"}]},)"
                R"({"role":"user","content":[{"type":"text","text":"second",)" + mark +
                R"(}]}],"thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"high"},)"
                R"("context_management":{"edits":[{"type":"clear_thinking_20251015","keep":"all"},)"
                R"({"type":"compact_20260112","trigger":{"type":"input_tokens","value":80000}}]}})");
  EXPECT_EQ(anthropic_headers(r), (http::Headers{{"anthropic-version", "2023-06-01"},
                                                 {"x-session-id", "thread-1"},
                                                 {"anthropic-beta", "compact-2026-01-12"}}));

  // A model that neither thinks nor sees: no thinking, no effort, the compact
  // edit alone, and a note where the image was.
  r.model.efforts.clear();
  // The request keeps its effort and its threshold from above, so the missing output_config
  // follows from the empty efforts list, and the compact edit stays without the clear_thinking one
  // beside it.
  r.model.images = false;
  r.messages = {UserMessage{{ImagePart{"image/png", "AAAA"}}}};
  r.tools.clear();
  auto plain = anthropic_request_body(r);
  EXPECT_FALSE(plain.contains("thinking"));
  EXPECT_FALSE(plain.contains("output_config"));
  EXPECT_EQ(bj::serialize(plain.at("context_management")),
            R"({"edits":[{"type":"compact_20260112","trigger":{"type":"input_tokens","value":80000}}]})");
  EXPECT_EQ(bj::serialize(plain.at("messages")),
            R"j([{"role":"user","content":[{"type":"text","text":"(image omitted: the model does not take images)",)j" +
                mark + "}]}]");
}

// The first of each pair is the event's name, which may be absent, and the second its data. With
// no name given, the type member of the data tells the reader what the event is.
Fed feed(const std::vector<std::pair<std::optional<std::string>, std::string>>& events) {
  return testing::feed<AnthropicReader>(events);
}

// The wire's block index and the position in the reply differ here. The compaction at index 0
// takes no place in the content, so the text at index 1 lands at position 0 and the tool call at
// index 2 at position 1. The delta for index 3 has no open block and is dropped. A message_stop
// with empty data does not end the matter: the usage checked below arrives after it. The last one
// has its type only in the event name.
TEST(AnthropicReader, BlocksPositionsAndNotices) {
  auto fed = feed({
      {{}, R"({"type":"content_block_start","index":0,"content_block":{"type":"compaction","content":"sum"}})"},
      {{}, R"({"type":"content_block_delta","index":0,"delta":{"content":"mary"}})"},
      {{}, R"({"type":"content_block_stop","index":0})"},
      {{}, R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"lost"}})"},
      {{}, R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"a"}})"},
      {{}, R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"b"}})"},
      {{}, R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"c"}})"},
      {{}, R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t","name":"n"}})"},
      {{}, R"({"type":"content_block_stop","index":2})"},
      {"message_stop", ""},
      {{}, R"({"type":"ping"})"},
      {{}, R"({"type":"message_start","message":{"usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_creation":{"ephemeral_1h_input_tokens":2}}}})"},
      {{}, R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"},"usage":{"output_tokens":512}})"},
      {{}, R"({"type":"message_delta","delta":{"stop_reason":null}})"},
      {"message_stop", R"({})"},
  });
  ASSERT_TRUE(fed.last.has_value());
  EXPECT_TRUE(*fed.last);
  ASSERT_TRUE(fed.reply.compaction);
  // "sum" from the block's start and "mary" from its delta, although that delta names no type of
  // its own.
  EXPECT_EQ(fed.reply.compaction->summary, "summary");
  ASSERT_EQ(fed.reply.content.size(), 2u);
  EXPECT_EQ(std::get<TextBlock>(fed.reply.content[0]).text, "abc");
  // The call stopped without a single input delta, which counts as a call without arguments: an
  // empty object, not null.
  EXPECT_EQ(std::get<ToolCallBlock>(fed.reply.content[1]).input, bj::value(bj::object()));
  // Put together from two events: 10 input, 5 cache creation and 2 one-hour tokens from
  // message_start, 512 output tokens from message_delta. The later event names only the output and
  // leaves the earlier counts alone.
  EXPECT_EQ(fed.reply.usage, (Tokens{10, 512, 0, 5, 2}));
  // pause_turn maps to an ordinary end, and the null stop_reason that follows does not undo it.
  EXPECT_EQ(fed.reply.stop, Stop::end);
  std::vector<std::size_t> text_indexes;
  for (const auto& e : fed.events) {
    if (const auto* t = std::get_if<TextDelta>(&e)) text_indexes.push_back(t->index);
  }
  // Three notices for "a", "b" and "c": the text given at the block's start is announced just like
  // a delta. They carry position 0, not the wire's index 1, so a listener can match them to the
  // content.
  EXPECT_EQ(text_indexes, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_TRUE(std::holds_alternative<CompactionStart>(fed.events[0]));
  EXPECT_TRUE(std::holds_alternative<CompactionEnd>(fed.events[1]));
}

// Each case is one event that must stop the reading by itself, so every feed starts from a new
// reader. The kind is checked along with the message, since the two are set separately.
TEST(AnthropicReader, EventsThatEndTheTurn) {
  struct Case {
    std::string data;
    Failure failure;
  };
  // An empty message marks the case whose wording is only partly fixed. A refusal uses the
  // explanation when the event has one and a stock sentence otherwise. An error's type is added in
  // brackets, "Overloaded (overloaded_error)", and left off when there is none. An unknown event
  // type does not hide an error member: "weird" still fails.
  const std::vector<Case> cases{
      {"{not json", {"", FailureKind::transient()}},
      {R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})", {"The model refused to answer.", FailureKind::of(FailureKind::Class::other)}},
      {R"({"type":"message_delta","delta":{"stop_reason":"refusal","stop_details":{"explanation":"no."}}})", {"no.", FailureKind::of(FailureKind::Class::other)}},
      {R"({"type":"message_delta","delta":{"stop_reason":"model_context_window_exceeded"}})",
       {"The reply ran into the end of the model's context window.", FailureKind::of(FailureKind::Class::overflow)}},
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", {"Overloaded (overloaded_error)", FailureKind::transient()}},
      {R"({"type":"weird","error":{"message":"Rate Limit hit"}})", {"Rate Limit hit", FailureKind::transient()}},
      // Events of the wrong shape name the event and the field.
      {R"({"type":"content_block_start","index":"0","content_block":{"type":"text","text":""}})",
       {R"(The proxy sent an event of the wrong shape (content_block_start: "index" is not a whole number from 0 up))",
        FailureKind::of(FailureKind::Class::other)}},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":-1e308}})",
       {R"(The proxy sent an event of the wrong shape (message_delta: "output_tokens" is not a whole number from 0 up))",
        FailureKind::of(FailureKind::Class::other)}},
      {R"({"type":"message_delta","delta":{"stop_reason":7}})",
       {R"(The proxy sent an event of the wrong shape (message_delta: "stop_reason" is not a string))",
        FailureKind::of(FailureKind::Class::other)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto fed = feed({{{}, c.data}});
    ASSERT_FALSE(fed.last);
    if (c.failure.message.empty()) {
      // The rest of the message is not pinned; only its opening is compared, with the full text
      // printed when it differs.
      EXPECT_TRUE(fed.last.error().message.starts_with("The proxy sent an event that is not JSON (")) << fed.last.error().message;
    } else {
      EXPECT_EQ(fed.last.error().message, c.failure.message);
    }
    EXPECT_EQ(fed.last.error().kind, c.failure.kind);
  }
}

// A call the wire could not take back (no id or name, or an id the reply
// gave already), or one whose input never ended, fails the reply with what
// is wrong; one the token limit cut is only left without its input, as is
// one whose stream broke.
TEST(AnthropicReader, MalformedToolCallsFailTheReply) {
  // Doubled braces are how fmt writes a literal one. start(0, ...) thus gives an event whose
  // content_block is a tool_use followed by the members passed in, which lets a case leave out the
  // id or the name.
  const auto start = [](int index, std::string_view block) {
    return fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use",{}}}}})", index,
                       block);
  };
  const std::string call = start(0, R"("id":"t","name":"n")");
  const std::string stop = R"({"type":"content_block_stop","index":0})";
  const std::string end = R"({"type":"message_stop"})";
  const auto stop_reason = [](std::string_view r) {
    return fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"{}"}}}})", r);
  };
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string wrong;  // empty: no failure
    std::size_t kept;   // blocks of the reply
  };
  // A call rejected at its start is not kept, so "no id" leaves 0 blocks, and the repeated id
  // leaves only the first call, 1. The two cases with a message_stop differ in nothing but the
  // stop reason: after tool_use the open block is an error, after max_tokens it is accepted.
  const std::vector<Case> cases{
      {"no id", {start(0, R"("name":"n")")}, R"(content_block_start: "id" is missing)", 0},
      {"an empty name", {start(0, R"("id":"t","name":"")")}, R"(content_block_start: "name" is empty)", 0},
      {"an id given twice", {call, stop, start(1, R"("id":"t","name":"m")")},
       R"(content_block_start: "id" repeats an earlier call's)", 1},
      {"never stopped", {call, stop_reason("tool_use"), end}, "message_stop: the tool_use block at index 0 never stopped",
       1},
      {"cut by the token limit", {call, stop_reason("max_tokens"), end}, "", 1},
      {"a broken stream", {call}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fed = feed(testing::unnamed(c.events));
    // Checked before the failure branch, because what had been read up to a failure stays in the
    // reply.
    EXPECT_EQ(fed.reply.content.size(), c.kept);
    if (!c.wrong.empty()) {
      testing::expect_wrong_shape(fed, c.wrong);
      continue;
    }
    ASSERT_TRUE(fed.last.has_value());
    EXPECT_TRUE(fed.events.empty());
    // Null tells a call whose input was cut off from one that finished without arguments, which
    // gets an empty object.
    EXPECT_TRUE(std::get<ToolCallBlock>(fed.reply.content[0]).input.is_null());
  }
}

// With iterations present the totals come from them: the two message entries add up to 30 + 1 = 31
// input and 4 + 1 = 5 output tokens, and the output_tokens of 9 beside them is not used. The
// compaction entry goes to the compaction's own usage, which exists here although no compaction
// block was streamed.
TEST(AnthropicReader, CompactionIterationsSplitTheUsage) {
  auto fed = feed({{{}, R"({"type":"message_delta","usage":{"output_tokens":9,"iterations":[
      {"type":"compaction","input_tokens":100,"output_tokens":20},
      {"type":"message","input_tokens":30,"output_tokens":4,"cache_creation":{"ephemeral_1h_input_tokens":3}},
      {"type":"message","input_tokens":1,"output_tokens":1}]}})"}});
  ASSERT_TRUE(fed.reply.compaction);
  EXPECT_EQ(fed.reply.compaction->usage, (Tokens{100, 20, 0, 0, 0}));
  EXPECT_EQ(fed.reply.usage, (Tokens{31, 5, 0, 0, 3}));
}

}  // namespace
}  // namespace velmoran::agent::proxy
