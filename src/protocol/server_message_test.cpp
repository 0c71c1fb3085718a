/*
 * Checks the reading and writing of server messages as text, mostly by sending a frame through
 * `parse_server_message` and comparing what `serialize_server_message` makes of the result. The
 * transcript test works on whole valid lines and adds the generic value and the array form; the
 * big table holds small frames, many of them faulty, with the exact text each must give. The
 * remaining tests cover the helpers that look at a message without reading it whole, and a number
 * that JSON can't express. Expected texts are compared character by character, so a change of
 * wording, field order or number format shows up here.
 */
#include "protocol/server_message.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <set>
#include "base/test_paths.hpp"

namespace velmoran::protocol {
namespace {

// Gives the lines without their newlines, which is what the byte comparison needs. A file that
// can't be opened gives an empty list and no error, so the caller has to check for that.
std::vector<std::string> transcript() {
  std::ifstream in(::velmoran::test_support::source_dir() + "/tests/fixtures/server_transcript.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the generic value of a message gives as text: the writer's text, but
// for a screen event's cursor, which it holds widened to 64 bits.
std::string value_text_of(const ServerMessage& message, std::string written) {
  // Two variants are nested here: `ServerMessage::Event` is the message with its thread id, while
  // plain `Event` on the next line is the protocol's own event type that it carries. Both must
  // match before there can be a cursor to adjust.
  const auto* event = std::get_if<ServerMessage::Event>(&message);
  const auto* screen = event ? std::get_if<Event::Screen>(&event->event) : nullptr;
  if (screen == nullptr || !screen->cursor) return written;
  // The cursor is written on its own both ways, so that only its part of the message text is
  // swapped and all the rest still has to match exactly.
  const std::string narrow = json::write(*screen->cursor);
  const std::string wide = json::serialize(json::to_value_of(*screen->cursor));
  // If both texts were equal, the swap would change nothing and the transcript would no longer
  // show the difference. A cursor added to the transcript therefore needs coordinates whose text
  // changes when they are widened.
  EXPECT_NE(narrow, wide) << "the transcript's cursor should show the widening";
  // The search counts on the writer giving a cursor the same text alone as inside a message;
  // otherwise `find` gives `npos` and `replace` throws. It takes the first match, and `written` is
  // this function's own copy, so the caller's text stays as it was.
  return written.replace(written.find(narrow), narrow.size(), wide);
}

// A conversation with one host, one frame per line as the host writes it:
// every line reads and is written back byte for byte, by both writers, and
// the same message in array form reads the same.
TEST(ServerMessage, TranscriptReadsAndWritesBackByteForByte) {
  const auto lines = transcript();
  // Stops at once when there is nothing to read, rather than skipping the loop and failing only at
  // the count of kinds.
  ASSERT_FALSE(lines.empty());
  // Holds variant indexes, not tags; a kind that appears on several lines counts once.
  std::set<std::size_t> kinds;
  for (const auto& line : lines) {
    // The parser takes its text by value, so `line` is copied and stays whole for the comparisons
    // below.
    auto message = parse_server_message(line);
    ASSERT_TRUE(message) << line.substr(0, 200) << "\n" << message.error().message;
    kinds.insert(message->index());
    const std::string written = serialize_server_message(*message);
    // Byte equality asks more of the transcript than valid JSON: its lines must be compact, hold
    // the fields in the writer's order and spell out null for absent optional values. A line that
    // merely reads to the same message fails here.
    EXPECT_EQ(written, line);
    const auto value = server_message_to_value(*message);
    EXPECT_EQ(json::serialize(value), value_text_of(*message, written));
    // The client's rule agrees with the message's own `reply_to`.
    EXPECT_EQ(reply_to_of(value), message->reply_to()) << line.substr(0, 200);

    // Builds the array form by dropping the keys and keeping the values in order:
    // `{"type":"ok","reply_to":7}` becomes `["ok",7]`. This works because a Boost.JSON object
    // keeps its members in the order they were parsed, and because the line was just compared with
    // the writer's text, which starts with the tag and has every field in its place. A left-out
    // null would move all later values one place forward.
    const auto parsed = boost::json::parse(line);
    std::string array = "[";
    for (const auto& member : parsed.as_object()) {
      // The text starts as a lone bracket, so a size above 1 means that a value is already there
      // and needs a comma after it.
      if (array.size() > 1) array += ',';
      array += json::serialize(member.value());
    }
    array += ']';
    auto from_array = parse_server_message(array);
    ASSERT_TRUE(from_array) << array.substr(0, 200) << "\n" << from_array.error().message;
    // Compares the messages themselves, field by field, and not their texts, so it holds whatever
    // the writer does.
    EXPECT_TRUE(*from_array == *message) << line.substr(0, 200);
  }
  // Ties the transcript to the variant: a new alternative in `ServerMessage` makes this fail until
  // a line of that kind is added.
  EXPECT_EQ(kinds.size(), kServerMessageTags.size()) << "every kind of message appears";
}

// Spelled out by hand in the variant's order, while the reader builds its own list from
// `kServerMessageTags`. A tag that is renamed, moved or added thus fails the cases for unknown
// variants until this text follows. Moving a tag matters beyond the wording, since a frame may
// also name its kind by index.
const std::string kAllTags =
    "`hello`, `projects`, `project_added`, `dirs`, `threads`, `thread`, `thread_created`, `ok`, "
    "`unqueued`, `error`, `entry`, `event`, `models`, `mcp_servers`, `mcp_status`, "
    "`login_step`, `blob`, `screen`, `usage`, `proxy`, `vcs_status`, `title`, `focus`, "
    "`search`, `hosts`, `update`";

// What a client makes of a frame: the message written back, or the reader's
// text. Envelope, records and late messages, one table.
TEST(ServerMessage, ReadsFramesAsAClientDoes) {
  // When a frame has several faults, the cases fix which one is told. Text and tag come first,
  // then the fields, then anything after the message: with tag `Ok`, `reply_to` -1 and a trailing
  // x the tag is blamed; with a good tag the -1 is; only with good fields are the trailing
  // characters. Positions come with the first and last group, not with field failures. Column 12
  // for `{"type":"Ok"` is the closing quote of the tag, and column 28 is the first character after
  // `{"type":"ok","reply_to":1}` and a space.
  struct Case {
    // Frames come as objects or as arrays. `[7,3]` is an `ok` that answers request 3, as `ok` has
    // index 7, and 26 is one past the last index. Lengths in failures leave out the tag:
    // `["ok",3,4]` has length 2 where 1 is expected. Too few elements name the struct, too many
    // only the count. An object may leave out an update's `version`, but `["update",7]` is
    // refused. Nesting counts even under an unknown key: the object and 127 brackets make 128
    // levels, and the last bracket, column 5 + 127 = 132, is refused.
    std::string frame;
    // Either the message as written back or the failure's text. Written text is the normal form
    // and not an echo: unknown keys are gone, fields stand in the writer's order, absent optional
    // values appear as null and a cost of 0 becomes 0.0. A `focus` sent with `reply_to` loses it,
    // as that kind has no such field. Absent and null differ for fields with a default: a `hello`
    // without `protocol` gets 1, while an explicit null is refused, and `refs` behaves the same
    // way with its empty list.
    std::string want;
  } cases[] = {
      // The envelope.
      {R"({"reply_to":7,"type":"ok"})", R"({"type":"ok","reply_to":7})"},
      {R"({"type":"ok","reply_to":7,"x":[1,{"a":2}],"y":{"type":"z"}})",
       R"({"type":"ok","reply_to":7})"},
      {"\r\n {\"type\" : \"ok\" ,\n\"reply_to\":18446744073709551615 }\t\n",
       R"({"type":"ok","reply_to":18446744073709551615})"},
      {R"({"type":"ok"})", "missing field `reply_to`"},
      {R"({"type":"ok","reply_to":1,"reply_to":2})", "duplicate field `reply_to`"},
      {R"({"type":"ok","reply_to":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"ok","reply_to":7.0})", "invalid type: floating point `7.0`, expected u64"},
      {R"({"type":"ok","reply_to":"7"})", R"(invalid type: string "7", expected u64)"},
      {R"({"type":"Ok","reply_to":1})",
       "unknown variant `Ok`, expected one of " + kAllTags + " at line 1 column 12"},
      {R"({"type":"ok","reply_to":1} {})", "trailing characters at line 1 column 28"},
      {R"({"type":"ok","reply_to":-1} x)", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"Ok","reply_to":-1} x)",
       "unknown variant `Ok`, expected one of " + kAllTags + " at line 1 column 12"},
      {"{\"type\":\"ok\",\"reply_to\":1}\n\n x", "trailing characters at line 3 column 2"},
      {R"({"reply_to":1})", "missing field `type` at line 1 column 14"},
      {R"({"type":"ok","type":"ok","reply_to":1})", "duplicate field `type` at line 1 column 19"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
      {R"("ok")",
       "invalid type: string \"ok\", expected internally tagged enum ServerMessage at line 1 "
       "column 4"},
      {R"({"x":)" + std::string(127, '['), "recursion limit exceeded at line 1 column 132"},
      // Read whole, a frame may come as an array and name its kind by index.
      {R"(["ok",3])", R"({"type":"ok","reply_to":3})"},
      {R"({"reply_to":3,"type":7})", R"({"type":"ok","reply_to":3})"},
      {R"([7,3])", R"({"type":"ok","reply_to":3})"},
      {R"([26,3])",
       "invalid value: integer `26`, expected variant index 0 <= i < 26 at line 1 column 3"},
      {R"(["ok",3,4])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"event","thread_id":"t","event":{"type":0}})",
       R"({"type":"event","thread_id":"t","event":{"type":"run_start"}})"},
      {R"({"type":"event","thread_id":"t","event":[14,7]})",
       R"({"type":"event","thread_id":"t","event":{"type":"screen","frame":7,"desktop":false}})"},
      // Pushes and optional `reply_to`.
      {R"({"type":"threads","threads":[]})", R"({"type":"threads","reply_to":null,"threads":[]})"},
      {R"({"type":"projects","reply_to":null,"projects":[]})",
       R"({"type":"projects","reply_to":null,"projects":[]})"},
      {R"({"type":"projects","projects":[]})", R"({"type":"projects","reply_to":null,"projects":[]})"},
      {R"({"type":"projects","reply_to":null})", "missing field `projects`"},
      {R"({"type":"error","message":"m"})", R"({"type":"error","reply_to":null,"message":"m"})"},
      {R"({"type":"project_added","project":{"id":"p","path":"/p","created_at":1}})",
       "missing field `reply_to`"},
      {R"({"type":"hosts","hosts":[]})", "missing field `reply_to`"},
      {R"({"type":"focus","thread_id":"t","reply_to":5})", R"({"type":"focus","thread_id":"t"})"},
      {R"({"type":"entry","reply_to":5,"thread_id":"t","entry":{"id":"e","at":1,"body":{"type":"user","content":[]}}})",
       R"({"type":"entry","thread_id":"t","entry":{"seq":0,"id":"e","parent_id":null,"at":1,"body":{"type":"user","content":[]}}})"},
      // Greeting and replies.
      {R"({"type":"hello","host_name":"h","version":"v"})",
       R"({"type":"hello","host_name":"h","version":"v","service_id":"","protocol":1})"},
      {R"({"type":"hello","host_name":"h","version":"v","protocol":null})",
       "invalid type: null, expected u32"},
      {R"({"type":"unqueued","reply_to":1,"thread_id":"t","text":"x"})", "missing field `images`"},
      {R"({"type":"unqueued","reply_to":1,"thread_id":"t","text":"x","images":[]})",
       R"({"type":"unqueued","reply_to":1,"thread_id":"t","text":"x","images":[]})"},
      {R"({"type":"event","thread_id":"t"})", "missing field `event`"},
      // Directory listings and projects.
      {R"({"type":"dirs","reply_to":1,"dirs":[{"name":"a","repo":true,"size":9}]})",
       R"({"type":"dirs","reply_to":1,"dirs":[{"name":"a","repo":true}]})"},
      {R"({"type":"dirs","reply_to":1,"dirs":[{"name":"a"}]})", "missing field `repo`"},
      {R"({"type":"dirs","reply_to":1,"dirs":[{"name":"a","repo":"true"}]})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"dirs","reply_to":1,"dirs":["a"]})",
       R"(invalid type: string "a", expected struct Dir)"},
      {R"({"type":"dirs","reply_to":1,"dirs":[null]})", "invalid type: null, expected struct Dir"},
      {R"({"type":"project_added","reply_to":1,"project":{"id":"p","path":"/p","created_at":5}})",
       R"({"type":"project_added","reply_to":1,"project":{"id":"p","path":"/p","origin":null,"created_at":5}})"},
      {R"({"type":"project_added","reply_to":1,"project":{"id":"p","path":"/p","origin":null,"created_at":5}})",
       R"({"type":"project_added","reply_to":1,"project":{"id":"p","path":"/p","origin":null,"created_at":5}})"},
      {R"({"type":"project_added","reply_to":1,"project":{"id":"p","path":"/p","origin":null}})",
       "missing field `created_at`"},
      {R"({"type":"project_added","reply_to":1,"project":{"id":"p","path":"/p","created_at":5.0}})",
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"type":"project_added","reply_to":1,"project":{"id":"p","path":"/p","created_at":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"project_added","reply_to":1,"project":["p","/p",null]})",
       "invalid length 3, expected struct Project with 4 elements"},
      {R"({"type":"project_added","reply_to":1,"project":["p","/p",null,5]})",
       R"({"type":"project_added","reply_to":1,"project":{"id":"p","path":"/p","origin":null,"created_at":5}})"},
      // Models and MCP servers.
      {R"({"type":"models","reply_to":1,"models":[{"id":"m","name":"M","owner":"o","context_window":8,"efforts":[]}]})",
       R"({"type":"models","reply_to":1,"models":[{"id":"m","name":"M","owner":"o","context_window":8,"efforts":[]}]})"},
      {R"({"type":"models","reply_to":1,"models":[{"id":"m","name":"M","owner":"o","context_window":8}]})",
       "missing field `efforts`"},
      {R"({"type":"models","reply_to":1,"models":[{"id":"m","name":"M","owner":"o","context_window":8,"efforts":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"models","reply_to":1,"models":[{"id":"m","name":"M","owner":"o","context_window":-1,"efforts":[]}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"models","reply_to":1,"models":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"models","models":[]})", "missing field `reply_to`"},
      {R"({"type":"mcp_servers","reply_to":1,"servers":[{"name":"s","config":{"b":1,"a":[]}}],"path":"/a.toml"})",
       R"({"type":"mcp_servers","reply_to":1,"servers":[{"name":"s","config":{"b":1,"a":[]},"error":null,"signed_in":false}],"path":"/a.toml"})"},
      {R"({"type":"mcp_servers","reply_to":1,"servers":[{"name":"s","config":null},{"name":"n","config":5},["x","text","bad",true]],"path":"/a.toml"})",
       R"({"type":"mcp_servers","reply_to":1,"servers":[{"name":"s","config":null,"error":null,"signed_in":false},{"name":"n","config":5,"error":null,"signed_in":false},{"name":"x","config":"text","error":"bad","signed_in":true}],"path":"/a.toml"})"},
      {R"({"type":"mcp_servers","reply_to":1,"servers":[["s",{}]],"path":"/a.toml"})",
       R"({"type":"mcp_servers","reply_to":1,"servers":[{"name":"s","config":{},"error":null,"signed_in":false}],"path":"/a.toml"})"},
      {R"({"type":"mcp_servers","reply_to":1,"servers":[{"name":"s"}],"path":"/a.toml"})",
       "missing field `config`"},
      {R"({"type":"mcp_servers","reply_to":1,"servers":[{"name":"s","config":{},"signed_in":null}],"path":"/a.toml"})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"mcp_servers","reply_to":1,"servers":[{"name":"s","config":{},"error":null,"error":"x"}],"path":"/a.toml"})",
       "duplicate field `error`"},
      {R"({"type":"mcp_servers","reply_to":1,"servers":[]})", "missing field `path`"},
      {R"({"type":"models","reply_to":2,"extra":{"a":[1]},"models":[]})", R"({"type":"models","reply_to":2,"models":[]})"},
      {R"({"type":"mcp_servers","path":"/a.toml","servers":[],"reply_to":18446744073709551615,"x":null})",
       R"({"type":"mcp_servers","reply_to":18446744073709551615,"servers":[],"path":"/a.toml"})"},
      {R"({"type":"mcp_servers","reply_to":1,"servers":null,"path":"/a.toml"})", "invalid type: null, expected a sequence"},
      {R"({"type":"mcp_status","reply_to":1})", "missing field `status`"},
      {R"({"type":"login_step","login":7,"x":[],"step":{"type":"prompt_closed","n":1}})",
       R"({"type":"login_step","login":7,"step":{"type":"prompt_closed","n":1}})"},
      {R"({"type":"login_step","step":{"type":"prompt_closed","n":1}})", "missing field `login`"},
      {R"({"type":"login_step","login":7})", "missing field `step`"},
      {R"({"type":"login_step","login":-1,"step":{"type":"prompt_closed","n":1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"login_step","login":1.5,"step":{"type":"prompt_closed","n":1}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"login_step","login":"7","step":{"type":"prompt_closed","n":1}})",
       R"(invalid type: string "7", expected u64)"},
      {R"({"type":"login_step","login":7,"login":8,"step":{"type":"prompt_closed","n":1}})",
       "duplicate field `login`"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":"sleeping"}})",
       R"({"type":"mcp_status","reply_to":1,"status":{"state":"other","tools":[],"error":null}})"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":{"needs_auth":null},"tools":[["t"],{"name":"u","description":"d"}]}})",
       R"({"type":"mcp_status","reply_to":1,"status":{"state":"needs_auth","tools":[{"name":"t","description":null},{"name":"u","description":"d"}],"error":null}})"},
      {R"({"type":"mcp_status","reply_to":1,"status":["failed"]})",
       R"({"type":"mcp_status","reply_to":1,"status":{"state":"failed","tools":[],"error":null}})"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":3}})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":{"failed":null,"other":null}}})",
       "invalid value: map, expected map with a single key"},
      // A state as a one-key map takes only a null or an empty map beside it.
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":{"failed":{}}}})",
       R"({"type":"mcp_status","reply_to":1,"status":{"state":"failed","tools":[],"error":null}})"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":{"failed":1}}})",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":{"failed":{"a":1}}}})",
       "invalid type: map, expected unit variant"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":{}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":null}})",
       "invalid type: null, expected string or map"},
      {R"({"type":"mcp_status","reply_to":1,"status":[]})",
       "invalid length 0, expected struct McpServerStatus with 3 elements"},
      {R"({"type":"mcp_status","reply_to":1,"status":["failed",[],null,1]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"mcp_status","reply_to":1,"status":"failed"})",
       R"(invalid type: string "failed", expected struct McpServerStatus)"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":"connected","tools":[[]]}})",
       "invalid length 0, expected struct McpTool with 2 elements"},
      {R"({"type":"mcp_servers","reply_to":1,"servers":[["s"]],"path":"/a.toml"})",
       "invalid length 1, expected struct McpServer with 4 elements"},
      {R"({"type":"mcp_servers","reply_to":1,"servers":[5],"path":"/a.toml"})",
       "invalid type: integer `5`, expected struct McpServer"},
      {R"({"type":"mcp_servers","reply_to":1,"servers":[true],"path":"/a.toml"})",
       "invalid type: boolean `true`, expected struct McpServer"},
      // Integer bounds: a fraction, an exponent or a number past 64 bits is no integer.
      {R"({"type":"models","reply_to":1,"models":[{"id":"m","name":"M","owner":"o","context_window":128.0,"efforts":[]}]})",
       "invalid type: floating point `128.0`, expected u64"},
      {R"({"type":"models","reply_to":1,"models":[{"id":"m","name":"M","owner":"o","context_window":18446744073709551616,"efforts":[]}]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"type":"models","reply_to":1,"models":[{"id":"m","name":"M","owner":"o","context_window":1e3,"efforts":[]}]})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"models","reply_to":1,"models":[["m","M","o",8]]})",
       "invalid length 4, expected struct ModelInfo with 5 elements"},
      {R"({"type":"project_added","reply_to":1,"project":{"id":"p","path":"/p","created_at":-9223372036854775808}})",
       R"({"type":"project_added","reply_to":1,"project":{"id":"p","path":"/p","origin":null,"created_at":-9223372036854775808}})"},
      {R"({"type":"project_added","reply_to":1,"project":{"id":"p","path":"/p","created_at":-9223372036854775809}})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {R"({"type":"project_added","reply_to":1,"project":{"id":"p","path":"/p","origin":5,"created_at":5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"project_added","reply_to":1,"project":["p","/p",null,5,6]})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"hosts","reply_to":1,"hosts":[["h"]]})",
       "invalid length 1, expected struct HostInfo with 4 elements"},
      // A bearer is handed on as it came.
      {R"({"type":"hosts","reply_to":1,"hosts":[{"name":"h","url":"u","bearer":" Bearer x\n"}]})",
       R"({"type":"hosts","reply_to":1,"hosts":[{"name":"h","url":"u","bearer":" Bearer x\n","error":null}]})"},
      {R"({"type":"search","reply_to":1,"hits":[["t"]]})",
       "invalid length 1, expected struct SearchHit with 2 elements"},
      {R"({"type":"dirs","reply_to":1,"dirs":[{"Name":"a","repo":true}]})", "missing field `name`"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":"connected","tools":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":"connected","tools":[{"name":"a"},{"description":"d"}]}})",
       "missing field `name`"},
      // Hosts and search hits.
      {R"({"type":"hosts","reply_to":1,"hosts":[["h","ws://127.0.0.1:1/ws"]]})",
       R"({"type":"hosts","reply_to":1,"hosts":[{"name":"h","url":"ws://127.0.0.1:1/ws","bearer":null,"error":null}]})"},
      {R"({"type":"hosts","reply_to":1,"hosts":[{"name":"a","url":"u"},{"name":"b"}]})",
       "missing field `url`"},
      {R"({"type":"hosts","reply_to":1,"hosts":[["h","u","b","e","x"]]})",
       "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"search","reply_to":1,"hits":[{"snippet":"…a…","thread_id":"t","rank":1}]})",
       R"({"type":"search","reply_to":1,"hits":[{"thread_id":"t","snippet":"…a…"}]})"},
      {R"({"type":"search","reply_to":1,"hits":[]})", R"({"type":"search","reply_to":1,"hits":[]})"},
      {R"({"type":"search","reply_to":1,"hits":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"search","reply_to":1})", "missing field `hits`"},
      // Each record names itself when its value is no object.
      {R"({"type":"projects","reply_to":1,"projects":["p"]})", R"(invalid type: string "p", expected struct Project)"},
      {R"({"type":"hosts","reply_to":1,"hosts":[5]})", "invalid type: integer `5`, expected struct HostInfo"},
      {R"({"type":"models","reply_to":1,"models":[null]})", "invalid type: null, expected struct ModelInfo"},
      {R"({"type":"search","reply_to":1,"hits":[true]})", "invalid type: boolean `true`, expected struct SearchHit"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":"connected","tools":["t"]}})",
       R"(invalid type: string "t", expected struct McpTool)"},
      // What a record says is wrong is carried as it came; states and
      // version-control names are matched exactly.
      {R"({"type":"hosts","reply_to":1,"hosts":[{"error":"ssh: no route","bearer":null,"url":"u","name":"h"}]})",
       R"({"type":"hosts","reply_to":1,"hosts":[{"name":"h","url":"u","bearer":null,"error":"ssh: no route"}]})"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"error":"boom","state":"failed"}})",
       R"({"type":"mcp_status","reply_to":1,"status":{"state":"failed","tools":[],"error":"boom"}})"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"state":"Connected"}})",
       R"({"type":"mcp_status","reply_to":1,"status":{"state":"other","tools":[],"error":null}})"},
      {R"({"type":"mcp_status","reply_to":1,"status":{"tools":[]}})", "missing field `state`"},
      {R"({"type":"models","reply_to":1,"models":[{"id":"m","name":"M","owner":"o","context_window":8,"efforts":["low",3]}]})",
       "invalid type: integer `3`, expected a string"},
      {R"({"type":"vcs_status","reply_to":1,"path":"/p","vcs":null,"dirty":false})",
       R"({"type":"vcs_status","reply_to":1,"path":"/p","vcs":null,"dirty":false,"branch":null,"refs":[]})"},
      {R"({"type":"vcs_status","reply_to":1,"path":"/p","vcs":"Git","dirty":false})",
       "unknown variant `Git`, expected `git` or `jj`"},
      {R"({"type":"login_step","login":1,"step":{"type":"auth_url"}})", "missing field `url`"},
      {R"({"type":"login_step","login":1,"step":{"url":"u","type":"unknown"}})",
       R"({"type":"login_step","login":1,"step":{"type":"unknown"}})"},
      {R"({"type":"login_step","login":1,"step":{"type":"Progress","message":"m"}})",
       R"({"type":"login_step","login":1,"step":{"type":"unknown"}})"},
      // Titles, focus and updates.
      {R"({"type":"title","reply_to":1,"title":"T","model":"m","input":1,"output":2,"cost":0,"duration_ms":-5})",
       R"({"type":"title","reply_to":1,"title":"T","model":"m","input":1,"output":2,"cost":0.0,"duration_ms":-5})"},
      {R"(["title",1,"T","m",1,2,2.5,3])",
       R"({"type":"title","reply_to":1,"title":"T","model":"m","input":1,"output":2,"cost":2.5,"duration_ms":3})"},
      {R"({"type":"title","reply_to":1,"title":"T","model":"m","input":1,"output":2,"cost":0})",
       "missing field `duration_ms`"},
      {R"({"type":"title","reply_to":1,"model":"m","input":1,"output":2})", "missing field `title`"},
      {R"({"type":"title","reply_to":1,"title":"T","model":"m","input":12.0,"output":2,"cost":0,"duration_ms":1})",
       "invalid type: floating point `12.0`, expected u64"},
      {R"({"type":"title","reply_to":1,"title":"T","model":"m","input":1,"output":2,"cost":0,"duration_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"title","reply_to":1,"title":"T","model":"m","input":1,"output":2,"cost":"0","duration_ms":1})",
       R"(invalid type: string "0", expected f64)"},
      {R"(["title",1,"T","m",1,2,0])", "invalid length 6, expected struct title with 7 elements"},
      {R"({"type":"focus","thread_id":"t","x":{"thread_id":1}})", R"({"type":"focus","thread_id":"t"})"},
      {R"({"type":"focus","thread_id":"t","thread_id":"u"})", "duplicate field `thread_id`"},
      {R"({"type":"focus","thread_id":null})", "invalid type: null, expected a string"},
      {R"({"type":"focus","thread_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"focus","Thread_id":"t"})", "missing field `thread_id`"},
      {R"({"type":"update","reply_to":1})", R"({"type":"update","reply_to":1,"version":null})"},
      {R"({"type":"update","reply_to":1,"version":null})",
       R"({"type":"update","reply_to":1,"version":null})"},
      {R"({"type":"update","reply_to":1,"version":5})", "invalid type: integer `5`, expected a string"},
      {R"(["update",7,null])", R"({"type":"update","reply_to":7,"version":null})"},
      {R"(["update",7])", "invalid length 1, expected struct update with 2 elements"},
      // Version control.
      {R"({"type":"vcs_status","reply_to":1,"path":"/p","dirty":false})",
       R"({"type":"vcs_status","reply_to":1,"path":"/p","vcs":null,"dirty":false,"branch":null,"refs":[]})"},
      {R"({"type":"vcs_status","reply_to":1,"path":"/p","vcs":{"jj":{}},"dirty":true,"branch":"kx","refs":["b"]})",
       R"({"type":"vcs_status","reply_to":1,"path":"/p","vcs":"jj","dirty":true,"branch":"kx","refs":["b"]})"},
      {R"({"type":"vcs_status","reply_to":1,"path":"/p","dirty":false,"refs":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"vcs_status","reply_to":1,"path":"/p"})", "missing field `dirty`"},
      {R"({"type":"vcs_status","reply_to":1,"path":"/p","dirty":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"vcs_status","reply_to":1,"path":"/p","vcs":"svn","dirty":false})",
       "unknown variant `svn`, expected `git` or `jj`"},
      {R"({"type":"vcs_status","reply_to":1,"path":"/p","vcs":0,"dirty":false})",
       "invalid type: integer `0`, expected string or map"},
      // Blobs, screens, usage, proxy.
      {R"({"type":"blob","reply_to":1,"blob_id":"b","mime_type":"image/png"})", "missing field `data`"},
      {R"({"type":"screen","reply_to":1,"thread_id":"t","frame":0,"mime_type":"image/jpeg","total":0,"data":""})",
       "missing field `offset`"},
      {R"({"type":"screen","reply_to":1,"thread_id":"t","frame":-1,"mime_type":"image/jpeg","total":0,"offset":0,"data":""})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"screen","reply_to":1,"thread_id":"t","frame":0,"mime_type":"image/jpeg","total":0.5,"offset":0,"data":""})",
       "invalid type: floating point `0.5`, expected u64"},
      {R"({"type":"usage","reply_to":1,"buckets":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"proxy","reply_to":1,"proxy":{"url":"u"}})",
       R"({"type":"proxy","reply_to":1,"proxy":{"url":"u","key":false,"management_key":false,"models":0,"models_error":null,"error":null,"accounts":[],"samples":[],"update":null}})"},
      {R"({"type":"proxy","reply_to":1})", "missing field `proxy`"},
      // Sign-in steps.
      {R"({"type":"login_step","login":1,"step":["prompt",1,"m"]})",
       R"({"type":"login_step","login":1,"step":{"type":"prompt","n":1,"message":"m","placeholder":null}})"},
      {R"({"type":"login_step","login":1,"step":["prompt",1,"m",null]})",
       R"({"type":"login_step","login":1,"step":{"type":"prompt","n":1,"message":"m","placeholder":null}})"},
      {R"({"type":"login_step","login":1,"step":["prompt",1,"m",null,"x"]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"login_step","login":1,"step":{"message":"m","n":4294967295,"type":"prompt"}})",
       R"({"type":"login_step","login":1,"step":{"type":"prompt","n":4294967295,"message":"m","placeholder":null}})"},
      {R"({"type":"login_step","login":1,"step":{"type":"prompt","n":4294967296,"message":"m"}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"login_step","login":1,"step":{"type":"prompt_closed","n":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"login_step","login":1,"step":{"type":"prompt","message":"m"}})", "missing field `n`"},
      {R"({"type":"login_step","login":1,"step":{"type":"device_code","code":"X","n":"y"}})",
       R"({"type":"login_step","login":1,"step":{"type":"unknown"}})"},
      {R"({"type":"login_step","login":1,"step":[9]})",
       R"({"type":"login_step","login":1,"step":{"type":"unknown"}})"},
      {R"({"type":"login_step","login":1,"step":{"type":1,"message":"m"}})",
       R"({"type":"login_step","login":1,"step":{"type":"progress","message":"m"}})"},
      {R"({"type":"login_step","login":1,"step":{"url":"u"}})", "missing field `type`"},
      {R"({"type":"login_step","login":1,"step":{"type":"auth_url","type":"auth_url","url":"u"}})",
       "duplicate field `type`"},
      {R"({"type":"login_step","login":1,"step":"auth_url"})",
       R"(invalid type: string "auth_url", expected internally tagged enum LoginStep)"},
      {R"({"type":"login_step","login":-1,"step":{"type":"unknown"}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"login_step","login":1.5,"step":{"type":"unknown"}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"login_step","login":1})", "missing field `step`"},
  };
  // The number cases sit on the edges of each type. For u64, 18446744073709551615 passes, but one
  // more no longer fits 64 bits and is read as a floating point number, so the failure speaks of a
  // wrong type and not of a wrong value. For i64, 9223372036854775808 still fits an unsigned
  // integer and is an invalid value, while -9223372036854775809 fits neither and is a floating
  // point number again. For u32, 4294967295 passes and 4294967296 is an invalid value. `128.0` and
  // `1e3` are refused as integers although they are whole.
  for (const auto& c : cases) {
    // How an unknown name is met depends on the field. An MCP state such as `sleeping` reads as
    // `other`, and a sign-in step of an unknown type or index reads as `unknown`, so a frame with
    // either still gets through, though the name it came with is lost when written back. A
    // version-control name such as `svn` and the message's own tag are refused instead. Matching
    // is exact throughout: `Connected` becomes `other`, `Git` is an error, and `Thread_id` counts
    // as an unknown key, which leaves `thread_id` missing.
    auto message = parse_server_message(c.frame);
    // Both outcomes are compared as one string, so a frame that should fail but reads shows the
    // message it gave, and one that should read but fails shows the reason. The check doesn't stop
    // the loop; the frame is printed to tell which row failed.
    EXPECT_EQ(message ? serialize_server_message(*message) : message.error().message, c.want)
        << c.frame;
  }
}

// Only a non-negative integer `reply_to` ties a message to a request.
TEST(ServerMessage, OnlyAnIntegerReplyToAnswersARequest) {
  // The whole numbers reach `reply_to_of` by two ways: Boost.JSON parses 0 and 7 as signed
  // integers and uses the unsigned kind only above the signed range, as for 18446744073709551615.
  // Both branches of the function are needed, and -1 has to be turned away in the signed one,
  // since a cast would make it a huge id. `[7,7]` is a frame that `parse_server_message` reads as
  // an `ok` for request 7, yet it gives none here, because only an object has a `reply_to` member
  // to look up.
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {R"({"type":"ok","reply_to":7})", 7},
      {R"({"type":"ok","reply_to":0})", 0},
      {R"({"type":"ok","reply_to":18446744073709551615})", 18446744073709551615U},
      {R"({"type":"threads","reply_to":null,"threads":[]})", std::nullopt},
      {R"({"type":"focus","thread_id":"t"})", std::nullopt},
      {R"({"type":"ok","reply_to":-1})", std::nullopt},
      {R"({"type":"ok","reply_to":7.0})", std::nullopt},
      {R"({"type":"ok","reply_to":"7"})", std::nullopt},
      {R"([7,7])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_to_of(boost::json::parse(c.value)), c.want) << c.value;
  // These values come from the writer's side and not from the parser. An `Error` without a request
  // still has the `reply_to` member, holding null, so this takes another path than a `focus`,
  // which lacks the member.
  EXPECT_EQ(reply_to_of(server_message_to_value(ServerMessage::Error{std::nullopt, "x"})),
            std::nullopt);
  // With an id set, the same kind of message must give that id back.
  EXPECT_EQ(reply_to_of(server_message_to_value(ServerMessage::Error{3, "x"})), 3U);
}

// The function turns a key's position among `Title::json_fields` into the enum value: `cost` is at
// position 5 and `TitleField::cost` is 5. A static assertion there compares only the number of
// fields, so two fields swapped in one place and not in the other would still compile; these rows
// catch that. `type` is ignored because the tag isn't one of the fields.
TEST(ServerMessage, TitleFieldOfKey) {
  struct Case {
    // A view with its own length lets a key contain a null character. The last row is five
    // characters long, `cost` and a null, and must not pass for `cost`; a plain C string would end
    // before the null.
    std::string_view key;
    TitleField want;
  } cases[] = {
      {"reply_to", TitleField::reply_to}, {"title", TitleField::title},
      {"model", TitleField::model},       {"input", TitleField::input},
      {"output", TitleField::output},     {"cost", TitleField::cost},
      {"duration_ms", TitleField::duration_ms}, {"", TitleField::ignored},
      {"Title", TitleField::ignored},     {"type", TitleField::ignored},
      {"duration", TitleField::ignored},  {{"cost\0", 5}, TitleField::ignored},
  };
  for (const auto& c : cases) EXPECT_EQ(title_field_of_key(c.key), c.want) << c.key;
}

// A writer's non-finite cost would be a text that every reader refuses.
TEST(ServerMessage, NonFiniteCostIsWrittenAsZero) {
  // NaN stands for the non-finite values here. The message can't be compared with what is read
  // back, since NaN is unequal even to itself and the cost comes back as 0, so the test looks at
  // texts.
  ServerMessage title = ServerMessage::Title{1, "T", "m", 0, 0, std::nan(""), 0};
  const std::string text = serialize_server_message(title);
  EXPECT_EQ(text,
            R"({"type":"title","reply_to":1,"title":"T","model":"m","input":0,"output":0,"cost":0.0,"duration_ms":0})");
  // The generic value is written by another path, which has to replace the cost in the same way.
  EXPECT_EQ(json::serialize(server_message_to_value(title)), text);
  // Only success is asked for: the cost is lost on the way, but the rest of the title still
  // reaches the client.
  EXPECT_TRUE(parse_server_message(text));
}

}  // namespace
}  // namespace velmoran::protocol
