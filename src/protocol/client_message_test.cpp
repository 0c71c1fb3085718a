/*
 * Pins the wire format of the requests down to the exact text. One table holds a frame per request
 * kind and is sent through reading, writing and the array form; a second shows what looser input
 * turns into; a third lists refused frames with their error text and the number the answer goes
 * to. The last two tests cover the shared enumerations and the title defaults. Most checks compare
 * whole strings, so a reordered field, a changed default or a reworded error shows up here and the
 * tables have to change with it.
 */
#include "protocol/client_message.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace velmoran::protocol {
namespace {

// One written request per kind, in index order, every field away from its
// default: reading and writing it again must give the same text and value.
constexpr const char* kEveryRequest[] = {
    R"({"type":"list_projects","id":0})",
    R"({"type":"add_project","id":1,"path":"~/src/app"})",
    R"({"type":"list_dirs","id":2,"path":"/home/u/"})",
    R"({"type":"remove_project","id":3,"project_id":"p1"})",
    R"({"type":"list_threads","id":4})",
    R"({"type":"get_thread","id":5,"thread_id":"t1"})",
    R"({"type":"create_thread","id":6,"thread_id":"0190c1f2-7a3b-7c4d-8e5f-a0b1c2d3e4f5","project_id":"p1","workspace":true,"base":"main","parent":"t0","name":"Fix it","report":"done","notify":"when_idle","prompt":{"text":"go [image-1]","model":"m","effort":"high","images":[{"mime_type":"image/png","data":"iVBORw0KGgo=","n":1}],"title":{"model":"m","reasoning":"low","prompt":"name it"},"tools":["bash_background","ask_user"]}})",
    R"({"type":"move_to_workspace","id":7,"thread_id":"t1","base":"v1.2"})",
    R"({"type":"remove_workspace","id":8,"thread_id":"t1","detach":true})",
    R"({"type":"vcs_status","id":9,"path":"~/literal"})",
    R"({"type":"prompt","id":10,"thread_id":"t1","text":"say \"hi\"\\\n\té","mode":"follow_up","model":"m","effort":"low","images":[{"mime_type":"image/jpeg","data":"/9j/","n":4294967295},{"mime_type":"image/gif","data":"R0lG","n":null}],"title":{"model":"m","reasoning":"medium","prompt":"p"},"tools":[]})",
    R"({"type":"edit_message","id":11,"thread_id":"t1","entry_id":"e1","text":"again","model":"m","effort":"medium","images":[{"mime_type":"image/webp","data":"UklG","n":0}],"tools":["computer"]})",
    R"({"type":"fork_thread","id":12,"thread_id":"t1","entry_id":"e1","fork_id":"f1"})",
    R"({"type":"answer","id":13,"thread_id":"t1","ask_id":"a1","answers":[["yes"],[],["x","y"]],"silent":true})",
    R"({"type":"generate_title","id":14,"title":{"model":"m","reasoning":"high","prompt":"p"},"text":""})",
    R"({"type":"abort","id":15,"thread_id":"t1"})",
    R"({"type":"cancel_queued","id":16,"thread_id":"t1","text":"later","queued_id":"q1"})",
    R"({"type":"take_queued","id":17,"thread_id":"t1","queued_id":"q1"})",
    R"({"type":"steer_queued","id":18,"thread_id":"t1","queued_id":"q1"})",
    R"({"type":"archive_thread","id":19,"thread_id":"t1","archived":true})",
    R"({"type":"rename_thread","id":20,"thread_id":"t1","name":" Mine "})",
    R"({"type":"retitle_thread","id":21,"thread_id":"t1","model":"m","reasoning":"low"})",
    R"({"type":"snooze_thread","id":22,"thread_id":"t1","snoozed":false})",
    R"({"type":"pin_thread","id":23,"thread_id":"t1","pinned":true})",
    R"({"type":"pin_message","id":24,"thread_id":"t1","entry_id":"e1","pinned":false})",
    R"({"type":"mark_seen","id":25,"thread_id":"t1","updated_at":-9223372036854775808})",
    R"({"type":"focus_thread","id":26,"thread_id":"t1"})",
    R"({"type":"search_threads","id":27,"query":"flaky test","limit":1000})",
    R"({"type":"delete_thread","id":28,"thread_id":"t1"})",
    R"({"type":"list_models","id":29})",
    R"({"type":"login_answer","id":30,"login":4,"prompt":1,"value":"http://127.0.0.1:1/cb?code=x"})",
    R"({"type":"login_cancel","id":31,"login":18446744073709551615})",
    R"({"type":"list_mcp_servers","id":32})",
    R"({"type":"check_mcp_server","id":33,"name":"files"})",
    R"({"type":"save_mcp_server","id":34,"name":"files","config":{"z":1,"a":[true,null,-2,0.5],"command":"npx","new_key":{"b":1,"a":2}}})",
    R"({"type":"remove_mcp_server","id":35,"name":"files"})",
    R"({"type":"mcp_login","id":36,"name":"files"})",
    R"({"type":"mcp_logout","id":37,"name":"files"})",
    R"({"type":"list_hosts","id":38})",
    R"({"type":"get_blob","id":39,"blob_id":"b1"})",
    R"({"type":"get_screen","id":40,"thread_id":"t1","frame":3,"offset":16384})",
    R"({"type":"list_usage","id":41,"since":-5,"until":9223372036854775807,"bucket_ms":0})",
    R"({"type":"list_proxy","id":42,"since":0,"until":0,"bucket_ms":1})",
    R"({"type":"set_proxy","id":43,"url":"https://proxy.test/","key":"k","management_key":"mk"})",
    R"({"type":"check_update","id":44})",
    R"({"type":"install_update","id":45})",
};

// The position in the table does triple duty: entry k must hold alternative k of the variant and
// carry k as its `id`. A kind inserted in the middle therefore shifts the numbers of the entries
// after it, while one added at the end leaves them alone.
TEST(ClientMessage, EveryRequestRoundTrips) {
  // A request kind added to the variant without a frame in the table stops the build, so none can
  // go untested by oversight.
  static_assert(std::size(kEveryRequest) == kClientMessageTags.size());
  for (std::size_t k = 0; k < std::size(kEveryRequest); ++k) {
    const std::string text = kEveryRequest[k];
    auto message = parse_client_message(text);
    // An assertion that ends the test, because the lines below read through `message`. The text
    // after it is evaluated only on failure, which is when an error exists to be read.
    ASSERT_TRUE(message) << text << "\n" << message.error().message;
    // Catches two alternatives of the variant standing in the wrong order, which comparing text
    // alone would not show.
    EXPECT_EQ(message->index(), k) << text;
    EXPECT_EQ(message->id(), k) << text;
    const std::string written = serialize_client_message(*message);
    // Byte for byte, so the table must be written as the writer does it: "type" first, then the
    // fields in their declared order, without spaces.
    EXPECT_EQ(written, text);
    auto again = parse_client_message(written);
    ASSERT_TRUE(again) << written;
    // Compares values as well as text, since a field that is neither read nor written leaves no
    // trace in the struct. The fuzz target demands the same of whatever frame it manages to read.
    EXPECT_TRUE(*again == *message) << written;
    // The same request in array form: the tag, then the fields in order.
    auto value = boost::json::parse(text).as_object();
    // Builds the array form from the object by dropping the keys. This relies on the parsed object
    // keeping its members in the order of the text:
    // {"type":"login_cancel","id":31,"login":18446744073709551615} becomes
    // ["login_cancel",31,18446744073709551615].
    std::string array = "[";
    for (const auto& member : value) {
      // A length of 1 means only the opening bracket is there, so the first element gets no comma
      // before it.
      if (array.size() > 1) array += ',';
      // Only the outer keys go. A nested record, such as the prompt of "create_thread", stays an
      // object inside the array.
      array += json::serialize(member.value());
    }
    array += ']';
    auto from_array = parse_client_message(array);
    ASSERT_TRUE(from_array) << array << "\n" << from_array.error().message;
    // The array form is accepted but never written: the writer gives back the same object text the
    // table started from.
    EXPECT_EQ(serialize_client_message(*from_array), text);
  }
}

// What a reader makes of a frame, as the writer gives it back.
TEST(ClientMessage, ReadsPresenceOrderAndUnknownMembers) {
  // `written` is the complete normal form of `frame`: members in declared order, unknown ones
  // gone, absent optionals as null and defaults filled in. For an enumeration, {"done":null} comes
  // back as the plain string "done".
  struct Case {
    const char* frame;
    const char* written;
  } cases[] = {
      {R"({"type":"list_models","id":7})", R"({"type":"list_models","id":7})"},
      {R"({"type":"login_cancel","id":9,"login":4})",
       R"({"type":"login_cancel","id":9,"login":4})"},
      // The tag anywhere, white space around tokens, unknown members of any kind.
      {" \r\n\t{\"id\" : 3 , \"x\":{\"type\":[1,{}]}, \"type\" : \"list_threads\"}\n ",
       R"({"type":"list_threads","id":3})"},
      {R"({"path":"/a","id":1,"type":"add_project","path2":null})",
       R"({"type":"add_project","id":1,"path":"/a"})"},
      {R"({"type":"list_hosts","id":18446744073709551615})",
       R"({"type":"list_hosts","id":18446744073709551615})"},
      // Absent and null optionals alike; defaults filled and written.
      {R"({"type":"create_thread","id":1,"project_id":"p"})",
       R"({"type":"create_thread","id":1,"thread_id":null,"project_id":"p","workspace":false,"base":null,"parent":null,"name":null,"report":"reply","notify":"asap","prompt":null})"},
      {R"({"type":"create_thread","id":1,"project_id":"p","base":null,"name":null,"prompt":{"text":"hi"},"report":{"done":null},"notify":{"when_idle":{}}})",
       R"({"type":"create_thread","id":1,"thread_id":null,"project_id":"p","workspace":false,"base":null,"parent":null,"name":null,"report":"done","notify":"when_idle","prompt":{"text":"hi","model":null,"effort":null,"images":[],"title":null,"tools":null}})"},
      {R"({"type":"prompt","id":2,"thread_id":"t","text":"x","mode":"steer","model":null,"effort":null,"title":null,"tools":null,"images":[]})",
       R"({"type":"prompt","id":2,"thread_id":"t","text":"x","mode":"steer","model":null,"effort":null,"images":[],"title":null,"tools":null})"},
      {R"({"type":"prompt","id":2,"thread_id":"t","text":"x","mode":"prompt","images":[{"data":"AA==","mime_type":"image/png"}]})",
       R"({"type":"prompt","id":2,"thread_id":"t","text":"x","mode":"prompt","model":null,"effort":null,"images":[{"mime_type":"image/png","data":"AA==","n":null}],"title":null,"tools":null})"},
      {R"({"type":"edit_message","id":3,"thread_id":"t","entry_id":"e","text":"x"})",
       R"({"type":"edit_message","id":3,"thread_id":"t","entry_id":"e","text":"x","model":null,"effort":null,"images":[],"tools":null})"},
      {R"({"type":"answer","id":4,"thread_id":"t","ask_id":"a"})",
       R"({"type":"answer","id":4,"thread_id":"t","ask_id":"a","answers":null,"silent":false})"},
      {R"({"type":"answer","id":4,"thread_id":"t","ask_id":"a","answers":[]})",
       R"({"type":"answer","id":4,"thread_id":"t","ask_id":"a","answers":[],"silent":false})"},
      {R"({"type":"cancel_queued","id":5,"thread_id":"t","text":"x","queued_id":null})",
       R"({"type":"cancel_queued","id":5,"thread_id":"t","text":"x","queued_id":null})"},
      {R"({"type":"move_to_workspace","id":6,"thread_id":"t"})",
       R"({"type":"move_to_workspace","id":6,"thread_id":"t","base":null})"},
      {R"({"type":"fork_thread","id":6,"thread_id":"t","entry_id":"e"})",
       R"({"type":"fork_thread","id":6,"thread_id":"t","entry_id":"e","fork_id":null})"},
      {R"({"type":"search_threads","id":7,"query":""})",
       R"({"type":"search_threads","id":7,"query":"","limit":20})"},
      {R"({"type":"get_screen","id":8,"thread_id":"t"})",
       R"({"type":"get_screen","id":8,"thread_id":"t","frame":0,"offset":0})"},
      {R"({"type":"set_proxy","id":9,"url":" // ","key":""})",
       R"({"type":"set_proxy","id":9,"url":" // ","key":"","management_key":""})"},
      {R"({"type":"save_mcp_server","id":10,"name":"n","config":null})",
       R"({"type":"save_mcp_server","id":10,"name":"n","config":null})"},
      {R"({"type":"mark_seen","id":11,"thread_id":"t","updated_at":-1})",
       R"({"type":"mark_seen","id":11,"thread_id":"t","updated_at":-1})"},
      // Array forms: a request, and records inside an object.
      {R"(["login_cancel",9,4])", R"({"type":"login_cancel","id":9,"login":4})"},
      {R"(["get_screen",8,"t"])",
       R"({"type":"get_screen","id":8,"thread_id":"t","frame":0,"offset":0})"},
      {R"({"type":"generate_title","id":1,"title":["m","low","p"],"text":"x"})",
       R"({"type":"generate_title","id":1,"title":{"model":"m","reasoning":"low","prompt":"p"},"text":"x"})"},
      {R"({"type":"create_thread","id":1,"project_id":"p","prompt":["hi",null,null,[["image/png","AA==",2]],null,null]})",
       R"({"type":"create_thread","id":1,"thread_id":null,"project_id":"p","workspace":false,"base":null,"parent":null,"name":null,"report":"reply","notify":"asap","prompt":{"text":"hi","model":null,"effort":null,"images":[{"mime_type":"image/png","data":"AA==","n":2}],"title":null,"tools":null}})"},
  };
  for (const auto& c : cases) {
    auto message = parse_client_message(c.frame);
    ASSERT_TRUE(message) << c.frame << "\n" << message.error().message;
    // Comparing the written text checks the filled defaults without naming any member:
    // "search_threads" without a limit must show "limit":20, and "get_screen" without its last two
    // fields must show two zeros.
    EXPECT_EQ(serialize_client_message(*message), c.written) << c.frame;
  }
}

// Written out by hand rather than joined from `kClientMessageTags`. A misspelt or misplaced tag
// would otherwise agree with itself. The order is that of the variant, and a new kind has to be
// added here too, since the expected texts below include the whole list.
const std::string kAllTags =
    "`list_projects`, `add_project`, `list_dirs`, `remove_project`, `list_threads`, `get_thread`, "
    "`create_thread`, `move_to_workspace`, `remove_workspace`, `vcs_status`, `prompt`, "
    "`edit_message`, `fork_thread`, `answer`, `generate_title`, `abort`, `cancel_queued`, "
    "`take_queued`, `steer_queued`, `archive_thread`, `rename_thread`, `retitle_thread`, "
    "`snooze_thread`, `pin_thread`, `pin_message`, `mark_seen`, `focus_thread`, "
    "`search_threads`, `delete_thread`, `list_models`, `login_answer`, `login_cancel`, "
    "`list_mcp_servers`, `check_mcp_server`, `save_mcp_server`, `remove_mcp_server`, "
    "`mcp_login`, `mcp_logout`, `list_hosts`, `get_blob`, `get_screen`, `list_usage`, "
    "`list_proxy`, `set_proxy`, `check_update`, `install_update`";

// Every failure class with its text, and the answer a host gives the frame.
TEST(ClientMessage, RefusesWithExactTextsAndRepliesWhereItCan) {
  // One refused frame and the two things that follow from it. The depth entries show how columns
  // come about: {"id":1,"x": is 12 characters, so the 127th bracket after it stands at column 139.
  // With 126 brackets the nesting is accepted, and the failure moves to the missing tag at the
  // closing brace, column 12 + 252 + 1 = 265.
  struct Case {
    // A `std::string` rather than a literal because the frames that test the depth limit are put
    // together from repeated brackets.
    std::string frame;
    // The exact reader text without the "bad request: " prefix. Failures of the JSON text, the
    // envelope and the tag end in a line and column; failures of a request's fields have none,
    // which also tells which stage refused the frame.
    std::string error;
    // An empty `{}` expects no number. That covers broken text even when an `id` was already read:
    // {"id":3,"type":"nope", breaks off after the comma and gets none, while the complete
    // {"type":"List_Threads","id":3} is still answered to 3.
    std::optional<std::uint64_t> reply_to;
  } cases[] = {
      // The text itself.
      {"", "EOF while parsing a value at line 1 column 0", {}},
      {R"({"type":"list_threads","id":3)", "EOF while parsing an object at line 1 column 29", {}},
      {R"({"type":"list_threads","id":3,})", "trailing comma at line 1 column 31", {}},
      {"{\"id\":3,\n\"type\":\"list_threads\"} x", "trailing characters at line 2 column 24", {}},
      {R"({"id":1,"x":)" + std::string(127, '['),
       "recursion limit exceeded at line 1 column 139",
       {}},
      // As deep as a frame may go.
      {R"({"id":1,"x":)" + std::string(126, '[') + std::string(126, ']') + "}",
       "missing field `type` at line 1 column 265", 1},
      // The whole text is read before the request's fields.
      {R"({"type":"list_threads","id":-1} x)", "trailing characters at line 1 column 33", {}},
      {R"({"type":"nope","id":-1} x)",
       "unknown variant `nope`, expected one of " + kAllTags + " at line 1 column 14",
       {}},
      // The envelope and the tag.
      {R"("list_threads")",
       "invalid type: string \"list_threads\", expected internally tagged enum ClientMessage at "
       "line 1 column 14",
       {}},
      {"5",
       "invalid type: integer `5`, expected internally tagged enum ClientMessage at line 1 "
       "column 1",
       {}},
      {"null",
       "invalid type: null, expected internally tagged enum ClientMessage at line 1 column 4",
       {}},
      {R"({"id":3})", "missing field `type` at line 1 column 8", 3},
      {"[]", "missing field `type` at line 1 column 2", {}},
      {R"({"type":"list_threads","id":3,"type":"list_threads"})",
       "duplicate field `type` at line 1 column 36", 3},
      {R"({"id":3,"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 16", 3},
      {R"([5,3])", "invalid type: integer `5`, expected variant identifier at line 1 column 2", {}},
      {R"({"type":"List_Threads","id":3})",
       "unknown variant `List_Threads`, expected one of " + kAllTags + " at line 1 column 22", 3},
      // An unknown tag fails before the rest of the text is read.
      {R"({"id":3,"type":"nope",)",
       "unknown variant `nope`, expected one of " + kAllTags + " at line 1 column 21",
       {}},
      // The fields: no position.
      {R"({"type":"list_threads"})", "missing field `id`", {}},
      {R"({"type":"list_threads","id":1,"id":2})", "duplicate field `id`", 2},
      {R"({"type":"list_threads","id":1,"id":"x"})", "duplicate field `id`", 1},
      {R"({"type":"list_threads","id":-1})", "invalid value: integer `-1`, expected u64", {}},
      {R"({"type":"list_threads","id":3.0})",
       "invalid type: floating point `3.0`, expected u64",
       {}},
      {R"({"type":"list_threads","id":1e3})",
       "invalid type: floating point `1000.0`, expected u64",
       {}},
      {R"({"type":"list_threads","id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64",
       {}},
      {R"({"type":"list_threads","id":"3"})", "invalid type: string \"3\", expected u64", {}},
      {R"({"type":"prompt","id":5,"text":"x","mode":"prompt"})", "missing field `thread_id`", 5},
      {R"({"type":"prompt","id":5,"thread_id":"t","text":"x"})", "missing field `mode`", 5},
      {R"({"type":"prompt","id":5,"thread_id":"t","text":"x","mode":null})",
       "invalid type: null, expected string or map", 5},
      {R"({"type":"prompt","id":5,"thread_id":"t","text":"x","mode":"Steer"})",
       "unknown variant `Steer`, expected one of `prompt`, `steer`, `follow_up`", 5},
      {R"({"type":"prompt","id":5,"thread_id":"t","text":"x","mode":"prompt","images":null})",
       "invalid type: null, expected a sequence", 5},
      {R"({"type":"prompt","id":5,"thread_id":"t","text":"x","mode":"prompt","images":["x"]})",
       "invalid type: string \"x\", expected struct ImageAttachment", 5},
      {R"({"type":"prompt","id":5,"images":[{"mime_type":"image/png"}]})", "missing field `data`",
       5},
      {R"({"type":"prompt","id":5,"images":[{"mime_type":"a","data":"","n":-1}]})",
       "invalid value: integer `-1`, expected u32", 5},
      {R"({"type":"prompt","id":5,"images":[{"mime_type":"a","data":"","n":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32", 5},
      {R"({"type":"prompt","id":5,"images":[{"mime_type":"a","data":"","n":1,"n":1}]})",
       "duplicate field `n`", 5},
      {R"({"type":"prompt","id":5,"tools":[1]})", "invalid type: integer `1`, expected a string",
       5},
      {R"({"type":"prompt","id":5,"title":{"model":"m","reasoning":"low"}})",
       "missing field `prompt`", 5},
      {R"({"type":"generate_title","id":5,"title":null,"text":""})",
       "invalid type: null, expected struct TitleGen", 5},
      {R"({"type":"create_thread","id":6,"project_id":"p","report":null})",
       "invalid type: null, expected string or map", 6},
      {R"({"type":"create_thread","id":6,"project_id":"p","notify":"ASAP"})",
       "unknown variant `ASAP`, expected `asap` or `when_idle`", 6},
      {R"({"type":"create_thread","id":6,"project_id":"p","report":5})",
       "invalid type: integer `5`, expected string or map", 6},
      {R"({"type":"create_thread","id":6,"project_id":"p","workspace":null})",
       "invalid type: null, expected a boolean", 6},
      {R"({"type":"create_thread","id":6,"project_id":"p","prompt":"hi"})",
       "invalid type: string \"hi\", expected struct FirstPrompt", 6},
      {R"({"type":"create_thread","id":6,"project_id":"p","prompt":{}})", "missing field `text`",
       6},
      {R"({"type":"create_thread","id":6,"project_id":"p","prompt":{"text":"x","images":null}})",
       "invalid type: null, expected a sequence", 6},
      {R"({"type":"remove_workspace","id":8,"thread_id":"t"})", "missing field `detach`", 8},
      {R"({"type":"remove_workspace","thread_id":"t"})", "missing field `id`", {}},
      // A wrong value is met while walking the members, before any missing key.
      {R"({"type":"remove_workspace","detach":null})",
       "invalid type: null, expected a boolean",
       {}},
      {R"({"type":"archive_thread","id":1,"thread_id":"t","archived":"true"})",
       "invalid type: string \"true\", expected a boolean", 1},
      {R"({"type":"search_threads","id":1,"query":"q","limit":null})",
       "invalid type: null, expected u64", 1},
      {R"({"type":"search_threads","id":1,"query":"q","limit":-5})",
       "invalid value: integer `-5`, expected u64", 1},
      {R"({"type":"add_project","id":1,"path":null})", "invalid type: null, expected a string", 1},
      {R"({"type":"add_project","id":1,"path":5})", "invalid type: integer `5`, expected a string",
       1},
      {R"({"type":"list_dirs","id":1,"path":"/a","path":"/a"})", "duplicate field `path`", 1},
      {R"({"type":"login_answer","id":1,"login":4,"prompt":4294967296,"value":""})",
       "invalid value: integer `4294967296`, expected u32", 1},
      {R"({"type":"login_answer","id":1,"login":4.5,"prompt":1,"value":""})",
       "invalid type: floating point `4.5`, expected u64", 1},
      {R"({"type":"save_mcp_server","id":1,"name":"n"})", "missing field `config`", 1},
      {R"({"type":"check_mcp_server"})", "missing field `id`", {}},
      {R"({"type":"check_mcp_server","id":2})", "missing field `name`", 2},
      {R"({"type":"remove_mcp_server","id":3})", "missing field `name`", 3},
      {R"({"type":"remove_mcp_server"})", "missing field `id`", {}},
      {R"({"type":"save_mcp_server","config":{}})", "missing field `id`", {}},
      {R"({"type":"save_mcp_server","id":4,"config":null})", "missing field `name`", 4},
      {R"({"type":"remove_mcp_server","id":5,"name":7})", "invalid type: integer `7`, expected a string", 5},
      {R"({"type":"check_mcp_server","id":6,"name":null})", "invalid type: null, expected a string", 6},
      {R"({"type":"save_mcp_server","id":7,"name":"n","config":{},"config":null})", "duplicate field `config`", 7},
      {R"({"type":"list_usage","id":1,"until":0,"bucket_ms":1})", "missing field `since`", 1},
      {R"({"type":"list_usage","id":1,"since":9223372036854775808,"until":0,"bucket_ms":1})",
       "invalid value: integer `9223372036854775808`, expected i64", 1},
      {R"({"type":"get_screen","id":1,"thread_id":"t","offset":null})",
       "invalid type: null, expected u64", 1},
      {R"({"type":"set_proxy","id":1,"url":"","key":"","management_key":null})",
       "invalid type: null, expected a string", 1},
      // Array form.
      {R"(["add_project",1])", "invalid length 1, expected struct add_project with 2 elements", {}},
      {R"(["list_models",1,2])", "invalid length 2, expected 1 element in sequence", {}},
  };
  for (const auto& c : cases) {
    auto message = parse_client_message(c.frame);
    // Ends the test if a frame is accepted, since the next line reads the error, which only a
    // failure has.
    ASSERT_FALSE(message) << c.frame;
    // Frames with two faults also pin down which one is reported. With "id":-1 and a stray x after
    // the object, the stray text wins, because the whole text is read before the fields.
    EXPECT_EQ(message.error().message, c.error) << c.frame;
    // Takes the same route as a caller with a failed parse: the original frame along with the
    // reader's own text, which `bad_request` passes on without working it out again.
    auto answer = bad_request(c.frame, message.error().message);
    EXPECT_EQ(answer.message, "bad request: " + c.error) << c.frame;
    // A wrong field elsewhere does not cost the client its answer: a prompt without `thread_id` is
    // still answered to 5. A bad `id` does, as with "id":-1 or "id":"3".
    EXPECT_EQ(answer.reply_to, c.reply_to) << c.frame;
  }
}

// Checks the names of the enumerations directly, apart from any request. Names are matched by
// case, so "Done" is refused although "done" is known.
TEST(ClientMessage, SharedEnumerations) {
  EXPECT_EQ(to_string(PromptMode::follow_up), "follow_up");
  EXPECT_EQ(to_string(ReportKind::done), "done");
  EXPECT_EQ(to_string(ReportWhen::when_idle), "when_idle");
  EXPECT_EQ(enum_from_string<ReportWhen>("when_idle"), ReportWhen::when_idle);
  // With two choices the text joins them by "or"; with three, as for `PromptMode` below, it says
  // "expected one of" and separates them by commas.
  EXPECT_EQ(enum_from_string<ReportKind>("Done").error().message,
            "unknown variant `Done`, expected `reply` or `done`");
  // An empty name is an unknown one like any other, and shows as an empty pair of backquotes in
  // the text.
  EXPECT_EQ(enum_from_string<PromptMode>("").error().message,
            "unknown variant ``, expected one of `prompt`, `steer`, `follow_up`");

  // Besides a string, an enumeration reads from an object whose key is the name, as {"reply":null}
  // shows. Numbers, booleans, null and arrays are refused with the same "expected string or map".
  struct Case {
    const char* json;
    // Decides which check runs: with a value the read must succeed and match it, without one it
    // must fail with `error`.
    std::optional<ReportKind> value;
    // Left as "" where a value is expected; it is not looked at in that case.
    const char* error;
  } cases[] = {
      {R"("done")", ReportKind::done, ""},
      {R"({"reply":null})", ReportKind::reply, ""},
      {R"(5)", {}, "invalid type: integer `5`, expected string or map"},
      {R"(-2.5)", {}, "invalid type: floating point `-2.5`, expected string or map"},
      {R"(true)", {}, "invalid type: boolean `true`, expected string or map"},
      {R"(null)", {}, "invalid type: null, expected string or map"},
      {R"(["done"])", {}, "invalid type: sequence, expected string or map"},
      {R"("later")", {}, "unknown variant `later`, expected `reply` or `done`"},
  };
  for (const auto& c : cases) {
    // Parsed without a tag rule, so bare values such as 5 or null get through to the enumeration
    // reader. Under the rule for requests they would already be refused as not being an envelope.
    auto doc = json::Document::parse(c.json);
    ASSERT_TRUE(doc);
    const auto from_view = enum_from_json<ReportKind>(doc->root());
    // The same text read by Boost.JSON, to reach the overload that takes a `boost::json::value`
    // instead of a view into the project's own document.
    const auto from_value = enum_from_json<ReportKind>(boost::json::parse(c.json));
    // Both sources must give the same outcome and the same wording, so a change to one overload
    // alone fails here. The numbers in the table matter for this: -2.5 has to be shown alike from
    // either side.
    for (const auto& got : {from_view, from_value}) {
      if (c.value) {
        ASSERT_TRUE(got) << c.json;
        EXPECT_EQ(*got, *c.value);
      } else {
        ASSERT_FALSE(got) << c.json;
        // The whole text is compared, including how the refused value is described: "boolean
        // `true`" quotes the value, while a sequence is named without its contents.
        EXPECT_EQ(got.error().message, c.error) << c.json;
      }
    }
  }
}

// Holds the title constants in place and shows that a record made from them survives being written
// and read as a text of its own, outside any request.
TEST(ClientMessage, TitleDefaultsAreTheDesktopsStartingSettings) {
  // The size is in bytes, so nearly any edit to the prompt shows up here and the number has to be
  // changed along with the constant.
  EXPECT_EQ(kDefaultTitlePrompt.size(), 556u);
  // A multi-line literal easily ends in a line break; the constant must not.
  EXPECT_FALSE(kDefaultTitlePrompt.ends_with('\n'));
  // Filled by position, so the arguments have to follow the record's order: model, reasoning,
  // prompt. All three are strings, and a swap would still compile.
  TitleGen defaults{std::string(kDefaultTitleModel), std::string(kDefaultTitleReasoning),
                    std::string(kDefaultTitlePrompt)};
  auto text = json::write(defaults);
  auto back = json::read_text<TitleGen>(text);
  // Must hold before the record is read through `back` on the next line.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, defaults);
  // The round trip above would pass with any three strings. This fixes the actual model and
  // reasoning names, the first words of the prompt and the order of the keys; the rest of the
  // prompt is covered only by its length.
  EXPECT_TRUE(
      text.starts_with(R"({"model":"claude-haiku-5-5","reasoning":"low","prompt":"You name)"));
}

}  // namespace
}  // namespace velmoran::protocol
