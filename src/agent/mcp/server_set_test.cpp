/*
 * Checks what tool calls, tool names, server handles and stored sign-ins give, without starting a
 * real MCP server process. Result tests feed parsed JSON to tool_output and compare the items as
 * plain strings, reading back from disk what was saved there. Handle tests write a handle's status
 * directly or give it a client over a scripted server, then drive the coroutines through Loop.
 * Sign-in tests work on a JSON file in a temporary directory and compare its text, its mode or the
 * record read back. Several tests are one long sequence in which later steps rely on the state
 * earlier ones left.
 */
#include "agent/mcp/server_set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>

#include "agent/mcp/mcp_test_support.hpp"
#include "agent/mcp/sign_in_store.hpp"
#include "base/test_support.hpp"
#include "base/text.hpp"

namespace velmoran::agent::mcp {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using protocol::Block;
using testing::Loop;

// Each item as a line: its text, or "image <mime> <bytes>".
std::vector<std::string> items(const tools::ToolOutput& output) {
  // Blocks that are neither text nor image add no line, so a size check on the answer counts just
  // these two kinds. An image's blob holds decoded bytes, which is why the expected lines end in
  // "PNG" and not in its base64 form.
  std::vector<std::string> out;
  for (const auto& block : output.content) {
    if (const auto* text = std::get_if<Block::Text>(&block)) out.push_back(text->text);
    if (const auto* image = std::get_if<Block::Image>(&block))
      out.push_back("image " + image->mime + " " + image->blob);
  }
  return out;
}

TEST(ToolResults, ContentBecomesItems) {
  test_support::TempDir dir;
  const std::string png = text::base64_encode(std::string_view("PNG"));
  struct Case {
    std::string result;
    std::vector<std::string> items;
    bool is_error = false;
  };
  // Rules the rows pin down: structuredContent is printed only when content gives no item; isError
  // counts only as a real true, so "yes" is no failure; a failed result with no text, or just an
  // empty one, gets a line naming server and tool. Base64 may hold a line feed, but "eA" without
  // its padding is refused. An embedded resource's text wins over its blob, and its MIME type is
  // matched without regard to case or parameters. A link prefers title to name and shows a size
  // only for a non-negative integer, so -1 and 2048.0 are left out.
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"image","data":")" + png +
           R"("}]})",
       {"a", "b", "image image/png PNG"}},
      {R"({"content":[],"structuredContent":{"x":1}})", {"{\n  \"x\": 1\n}"}},
      {R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"x":1}})", {"t"}},
      {R"({"content":[],"isError":true})", {"MCP tool srv/tool returned an error"}, true},
      {R"({"content":[{"type":"text","text":""}],"isError":true})", {"", "MCP tool srv/tool returned an error"}, true},
      {R"({"content":[{"type":"text","text":"bad"}],"isError":"yes"})", {"bad"}},
      {R"({"content":[{"type":"image","mimeType":"image/gif","data":"UE5\nH"}]})", {"image image/gif PNG"}},
      {R"({"content":[{"type":"image","data":"UE5H_w"}]})", {"[an image (image/png) that isn't base64]"}},
      {R"({"content":[{"type":"image","data":"eA"}]})", {"[an image (image/png) that isn't base64]"}},
      {R"({"content":[{"type":"audio","mimeType":"audio/wav"},{"type":"video"},{}]})",
       {"[audio audio/wav omitted]", "[unsupported MCP content video]", "[unsupported MCP content ]"}},
      {R"({"content":[{"type":"resource","resource":{"text":"t","blob":"eA=="}}]})", {"t"}},
      {R"({"content":[{"type":"resource","resource":{"mimeType":"image/jpeg","blob":")" + png + R"("}}]})",
       {"image image/jpeg PNG"}},
      {R"({"content":[{"type":"resource","resource":{"mimeType":"Application/JSON; charset=utf-8","blob":"e30="}}]})",
       {"{}"}},
      {R"({"content":[{"type":"resource_link","uri":"file:///r","name":"n","mimeType":"text/plain","size":2048,
                       "description":"d"}]})",
       {"[Resource file:///r \"n\" (text/plain, 2.0KB): d]"}},
      {R"({"content":[{"type":"resource_link","uri":"u","title":"T","name":"n","size":-1},
                      {"type":"resource_link","size":2048.0}]})",
       {"[Resource u \"T\"]", "[Resource  \"\"]"}},
  };
  for (const auto& c : cases) {
    // The server and tool names given here are the ones the expected "srv/tool" lines carry.
    // Streaming the JSON into each check tells which row failed.
    const auto output = tool_output(boost::json::parse(c.result), "srv", "tool", dir.path(), false);
    EXPECT_EQ(items(output), c.items) << c.result;
    EXPECT_EQ(output.is_error, c.is_error) << c.result;
  }
}

TEST(ToolResults, BinaryResourcesAreSavedPrivately) {
  test_support::TempDir dir;
  const auto folder = dir.path() / "out";
  std::filesystem::create_directories(folder);
  // 3000 bytes are 3000 / 1024 = 2.93, which the item shows as 2.9KB.
  const std::string bytes(3000, 'p');
  const std::string result = R"({"content":[{"type":"resource","resource":{"uri":"file:///tmp/report.final.pdf",
      "mimeType":"application/pdf","blob":")" +
                             text::base64_encode(bytes) + R"("}},
      {"type":"resource","resource":{"uri":"x/abc.toolongext"}}],"_meta":{"k":1},"other":2})";
  // The second resource has neither blob nor type: it is still saved, as an empty file of unknown
  // type, and its overlong extension gives way to ".bin".
  const auto output = tool_output(boost::json::parse(result), "s", "t", folder, false);
  const auto lines = items(output);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(
                  "\\[Binary resource file:///tmp/report.final.pdf \\(application/pdf, 2.9KB\\) saved to .*\\.pdf\\]"));
  // The path runs from just after " saved to ", 10 characters long, up to the closing bracket,
  // which the "size() - 1" leaves out.
  const std::string saved =
      lines[0].substr(lines[0].find(" saved to ") + 10, lines[0].size() - 1 - (lines[0].find(" saved to ") + 10));
  EXPECT_EQ(testing::read_file(saved), bytes);
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                            "\\[Binary resource x/abc.toolongext \\(unknown type, 0B\\) saved to .*\\.bin\\]"));
  // Both land in the process's one folder under the root given.
  const std::filesystem::path own = std::filesystem::path(saved).parent_path();
  EXPECT_EQ(own.parent_path(), folder);
  EXPECT_THAT(own.filename().string(), ::testing::MatchesRegex("velmoran-mcp-[0-9a-f]{8}"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(" saved to " + own.string() + "/"));
  // Tool output may be private, so the folder must be open to its owner alone (0700) and the file
  // readable and writable by its owner alone (0600). The mask drops the file type bits that
  // st_mode also carries.
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only "_meta" is taken out of the details; a key the code has no use for, such as "other", must
  // come through unchanged.
  boost::json::value without_meta = boost::json::parse(result);
  without_meta.as_object().erase("_meta");
  EXPECT_EQ(*output.details, without_meta);

  // A folder put in the place of ours (here a link) is never written into:
  // the next save makes a new one of its own.
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The real folder has to go first, since a link can't be created at a path that exists. The link
  // then stands at exactly the path the process used for its earlier saves.
  std::filesystem::remove_all(own);
  std::filesystem::create_directory_symlink(elsewhere, own);
  const auto again = items(tool_output(boost::json::parse(result), "s", "t", folder, false));
  ASSERT_EQ(again.size(), 2u);
  // This string keeps the closing bracket at its end, which does no harm here: only parent paths
  // are taken from it, and the bracket belongs to the last component.
  const std::string moved = again[0].substr(again[0].find(" saved to ") + 10);
  EXPECT_EQ(std::filesystem::path(moved).parent_path().parent_path(), folder);
  EXPECT_NE(std::filesystem::path(moved).parent_path(), own);
  // An empty target shows that nothing was written through the link; comparing folder names alone
  // would not prove that.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(ToolResults, LongTextKeepsItsEndsAndIsSavedWhole) {
  test_support::TempDir dir;
  // 20,480 bytes, twice the 10,240 kept at each end, is the longest text passed on uncut.
  boost::json::object exact{
      {"content", boost::json::array{boost::json::object{{"type", "text"}, {"text", std::string(20480, 'a')}}}}};
  EXPECT_EQ(items(tool_output(exact, "s", "t", dir.path(), false))[0].size(), 20480u);

  // Byte 10,240 falls inside "é"; two texts are joined by a line feed.
  std::string first = std::string(10239, 'a') + "\u00e9" + std::string(5000, 'b');
  std::string second = std::string(5240, 'c') + "\nend";
  // The sizes add up to 10239 + 2 + 5000 = 15,241 for the first text, 1 for the line feed and
  // 5,244 for the second: 20,486 bytes, six over the limit.
  const std::string joined = first + "\n" + second;
  ASSERT_EQ(joined.size(), 20486u);
  const std::string png = text::base64_encode(std::string_view("PNG"));
  // The "\n" in the last raw literal is a JSON escape, which the parser turns into the line feed
  // that `second` holds directly.
  boost::json::value long_result =
      boost::json::parse(R"({"content":[{"type":"text","text":")" + first + R"("},{"type":"image","data":")" + png +
                         R"("},{"type":"text","text":")" + std::string(5240, 'c') + R"(\nend"}]})");
  const auto output = tool_output(long_result, "s", "t", dir.path(), false);
  const auto lines = items(output);
  // The two texts become one item placed ahead of the image that stood between them.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "image image/png PNG");
  const std::string& cut = lines[0];
  // The head stops at 10,239 bytes, because one more would split the two-byte "é". The token count
  // is 20486 / 4 rounded up, 5122, and two line feeds make three lines; both describe the whole
  // text, not the cut one.
  EXPECT_THAT(
      cut, ::testing::StartsWith("Warning: truncated output (original token count: 5122)\nTotal output lines: 3\n\n" +
                                 std::string(10239, 'a') + "\u2026"));
  // The tail is the last 10,240 bytes, starting at byte 10,246 among the b's. So just the "é" and
  // five b's are missing from the shown text.
  const std::string tail = joined.substr(joined.size() - 10240);
  EXPECT_THAT(cut, ::testing::HasSubstr(" chars truncated\u2026" + tail + "\n\n[Full output: "));
  // 14 is the length of the marker searched for. The saved file must hold the joined text in full,
  // as it is where the missing middle can still be read.
  const auto at = cut.find("[Full output: ") + 14;
  EXPECT_EQ(testing::read_file(cut.substr(at, cut.find(" (read it with offset/limit)]") - at)), joined);

  EXPECT_EQ(items(tool_output(long_result, "s", "t", dir.path(), true)).size(), 3u) << "raw output stays whole";
}

TEST(ServerHandleTools, AnAllowedListKeepsTheServersOrderAndOnlyToolsItHas) {
  Loop loop;
  // The tools are put straight into the status, so the handle is never started and only the filter
  // in server_tools is at work.
  const auto offered = [&](std::optional<std::vector<std::string>> allowed) {
    HandleOptions options;
    options.allowed_tools = std::move(allowed);
    ServerHandle handle(loop.runtime(), "s", Server{}, Stdio{"x"}, "/", std::move(options), nullptr);
    handle.status.tools = {{"a", {}, {}}, {"b", {}, {}}, {"c", {}, {}}};
    std::vector<std::string> names;
    for (const auto& tool : handle.server_tools()) names.push_back(tool.name);
    return names;
  };
  EXPECT_EQ(offered(std::nullopt), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(offered(std::vector<std::string>{"c", "missing", "a"}), (std::vector<std::string>{"a", "c"}));
  // An empty list allows nothing, while an absent one allows everything; the two must not be
  // confused.
  EXPECT_EQ(offered(std::vector<std::string>{}), std::vector<std::string>{});
}

// A client over a scripted server whose one listing names `tool`; `before`
// runs as the listing is asked for, before it is answered.
testing::Scripted lister(Loop& loop, std::string tool, std::function<void()> before = {}) {
  // Both values are captured by copy, as the handler outlives this call. It answers every request
  // with the tool list, whatever the method, and repeats the request's id, by which JSON-RPC pairs
  // an answer with its request. A message without an id would make at() throw.
  testing::Scripted s(loop, [tool, before](const boost::json::value& m, const Incoming::Sender& reply) {
    if (before) before();
    boost::json::object answer{{"jsonrpc", "2.0"}, {"id", m.at("id")}};
    answer["result"] = boost::json::object{
        {"tools", boost::json::array{boost::json::object{{"name", tool}, {"inputSchema", boost::json::object()}}}}};
    reply.send(std::move(answer));
  });
  s.client->keep_handshake({std::nullopt, true});
  return s;
}

TEST(ServerHandleTools, StopsMarksAndRefreshesLeaveTheClientAsTheyShould) {
  Loop loop;
  auto handle = std::make_shared<ServerHandle>(loop.runtime(), "s", Server{}, Stdio{"x"}, "/", HandleOptions{}, nullptr);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& tool : handle->server_tools()) out.push_back(tool.name);
    return out;
  };
  // Client and state change under one lock, so no reader sees one without the other. This also
  // runs in the middle of a listing below, so a refresh that kept hold of state_lock while
  // awaiting the answer would hang there.
  const auto put_client = [&](const std::shared_ptr<McpClient>& client) {
    std::lock_guard lock(handle->state_lock);
    handle->status.client = client;
    handle->status.state = ServerState{ServerState::Kind::connected, {}};
  };

  // A closed client is no longer offered, though the state still reads connected.
  auto closed = lister(loop, "never");
  put_client(closed.client);
  EXPECT_EQ(live_client(*handle), closed.client);
  close_client(*closed.client);
  EXPECT_EQ(live_client(*handle), nullptr);
  EXPECT_EQ(handle->server_state().kind, ServerState::Kind::connected);

  // A listing of a client replaced while it was asked for is dropped; the
  // newer client's own listing is kept.
  auto newer = lister(loop, "newer");
  // The swap happens after the older client was asked and before it answers, so its answer arrives
  // when the handle already has another client. `newer` must exist before this, as the callback
  // uses it.
  auto older = lister(loop, "older", [&] { put_client(newer.client); });
  put_client(older.client);
  // A listing set by hand tells a dropped answer ("first" stays) from one that was stored
  // ("older") or one that cleared the tools.
  handle->status.tools = {{"first", {}, {}}};
  loop.run(refresh_server_tools(handle));
  EXPECT_EQ(names(), std::vector<std::string>{"first"});
  loop.run(refresh_server_tools(handle));
  EXPECT_EQ(names(), std::vector<std::string>{"newer"});

  // Marking drops the client without closing it: others may still use it.
  const auto mark = [](std::shared_ptr<ServerHandle> h) -> boost::asio::awaitable<std::string> {
    co_return mcp_error_text(co_await mark_needs_sign_in(std::move(h)));
  };
  EXPECT_EQ(loop.run(mark(handle)), "MCP server \"s\" needs a sign-in: Settings \u203a MCP servers has it.");
  EXPECT_EQ(handle->server_state().kind, ServerState::Kind::needs_sign_in);
  EXPECT_EQ(live_client(*handle), nullptr);
  EXPECT_FALSE(is_closed(*newer.client));

  // A stop closes the client it takes out; a second stop changes nothing.
  put_client(newer.client);
  loop.run(stop_server(handle));
  EXPECT_TRUE(is_closed(*newer.client));
  EXPECT_EQ(handle->server_state().kind, ServerState::Kind::stopped);
  EXPECT_TRUE(handle->shutdown().fired());
  loop.run(stop_server(handle));
  EXPECT_EQ(handle->server_state().kind, ServerState::Kind::stopped);
  EXPECT_EQ(names(), std::vector<std::string>{"newer"}) << "a stop keeps the last listing";
}

TEST(ToolNames, WhatTheModelCallsATool) {
  EXPECT_EQ(mcp_tool_name_candidate("team-docs", "search.pages"), "mcp__team_docs__search_pages");
  // Each character gives one underscore, not each byte: "é" and the emoji take six bytes in UTF-8
  // but add two underscores after the separator.
  EXPECT_EQ(mcp_tool_name_candidate("s", "é😀"), "mcp__s____");
  // "mcp__s__" is 8 characters, so 56 more reach the limit of 64 exactly. With 57 the name is cut
  // to 8 + 47, and "_" and 8 hex digits bring it back to 64.
  const std::string exact = "mcp__s__" + std::string(56, 't');
  EXPECT_EQ(mcp_tool_name_candidate("s", std::string(56, 't')), exact);
  const std::string longer = mcp_tool_name_candidate("s", std::string(57, 't'));
  EXPECT_EQ(longer.size(), 64u);
  EXPECT_THAT(longer, ::testing::MatchesRegex("mcp__s__t{47}_[0-9a-f]{8}"));

  const std::vector<std::string> pair = {mcp_tool_name_candidate("s", "get-item"),
                                         mcp_tool_name_candidate("s", "get_item")};
  // Both names turn into "mcp__s__get_item", and both get a digest, so neither result depends on
  // which tool came first. The digests differ although the cleaned names are equal.
  const auto a = mcp_tool_name("s", "get-item", {}, pair);
  const auto b = mcp_tool_name("s", "get_item", {}, pair);
  EXPECT_THAT(a, ::testing::MatchesRegex("mcp__s__get_item_[0-9a-f]{8}"));
  EXPECT_THAT(b, ::testing::MatchesRegex("mcp__s__get_item_[0-9a-f]{8}"));
  EXPECT_NE(a, b);
  // Finding its own candidate once in the list is no clash. The next check has a different server
  // and tool that give the same name, and there the entry in `used` forces the digest.
  EXPECT_EQ(mcp_tool_name("x", "y__z", {}, {"mcp__x__y__z"}), "mcp__x__y__z");
  EXPECT_THAT(mcp_tool_name("x__y", "z", {"mcp__x__y__z"}, {"mcp__x__y__z"}),
              ::testing::MatchesRegex("mcp__x__y__z_[0-9a-f]{8}"));
}

TEST(SignInStore, RecordsAreRewrittenWholeAndAnUnreadableFileIsKept) {
  test_support::TempDir dir;
  const auto path = dir.path() / "data" / "mcp-auth.json";
  // Forgetting in a file that doesn't exist succeeds with the answer false, and still creates the
  // folder and an empty object. The Result and the bool inside it are therefore checked
  // separately.
  auto forgotten = forget_credentials(path, "k");
  ASSERT_TRUE(forgotten);
  EXPECT_FALSE(*forgotten);
  EXPECT_EQ(testing::read_file(path), "{}");

  ASSERT_TRUE(
      update_credentials(path, "mcp__b|http://b/", [](StoredSignIn& r) { r.tokens = Tokens{"t2", {}, {}, 0}; }));
  ASSERT_TRUE(update_credentials(path, "mcp__a|http://a/", [](StoredSignIn& r) {
    r.client = Registered{"c", std::nullopt, {}, std::nullopt};
    r.tokens = Tokens{"t\"1/é", "r", "s", std::nullopt};
  }));
  // Records come out in key order although "mcp__b" was stored first. Unset fields are left out,
  // but an empty redirect list and an expiry of 0 are written, since they are values and not
  // absences.
  EXPECT_EQ(
      testing::read_file(path),
      "{\n  \"mcp__a|http://a/\": {\n    \"client\": {\n      \"client_id\": \"c\",\n      \"redirect_uris\": []\n"
      "    },\n    \"tokens\": {\n      \"access_token\": \"t\\\"1/é\",\n      \"refresh_token\": \"r\",\n"
      "      \"scope\": \"s\"\n    }\n  },\n  \"mcp__b|http://b/\": {\n    \"tokens\": {\n"
      "      \"access_token\": \"t2\",\n      \"expires_at\": 0\n    }\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  StoredAuthState state(Runtime{}, path, "mcp__a|http://a/", "a", "http://a/", std::nullopt);
  EXPECT_EQ(state.stored_access_token(), "t\"1/é");

  const std::string broken = R"({"k":{"tokens":{"refresh_token":"r"}}})";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next read. It is valid JSON whose record lacks the access token.
  std::ofstream(path) << broken;
  EXPECT_TRUE(read_json_file(path).empty());
  // The same object gave a token before the file changed, so it reads the file again instead of
  // keeping what it found.
  EXPECT_EQ(state.stored_access_token(), std::nullopt);
  // Reading treats the broken file as empty, but a change must refuse it: rewriting from that
  // empty view would erase whatever the file still holds.
  auto refused = forget_credentials(path, "k");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().full(), ::testing::HasSubstr("missing field `access_token`"));
  EXPECT_EQ(testing::read_file(path), broken);
}

TEST(SignInStore, TokensKeepTheClientAndARegistrationStartsTheRecordOver) {
  test_support::TempDir dir;
  const auto path = dir.path() / "mcp-auth.json";
  const std::string key = "mcp__a|http://a/";
  const Registered client{"c", std::nullopt, {"http://127.0.0.1:1/callback"}, std::nullopt};
  const AuthServer server{"http://a", "http://a/authorize", "http://a/token", std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // A new StoredAuthState for each look makes the comparison about what is in the file.
  const auto record = [&] { return StoredAuthState(Runtime{}, path, key, "a", "http://a/", std::nullopt).stored_record(); };

  ASSERT_TRUE(save_registration(path, key, client));
  ASSERT_TRUE(save_tokens(path, key, Tokens{"t1", "r", std::nullopt, 5}, server, "http://a/mcp"));
  EXPECT_EQ(record(), (StoredSignIn{client, Tokens{"t1", "r", std::nullopt, 5}, server, "http://a/mcp"}));

  // A save without a resource drops the stored one.
  ASSERT_TRUE(save_tokens(path, key, Tokens{"t2", std::nullopt, std::nullopt, std::nullopt}, server, std::nullopt));
  EXPECT_EQ(record(), (StoredSignIn{client, Tokens{"t2", std::nullopt, std::nullopt, std::nullopt}, server, std::nullopt}));

  const Registered other{"d", "s", {"http://127.0.0.1:2/callback"}, "client_secret_post"};
  ASSERT_TRUE(save_registration(path, key, other));
  // Tokens, server and resource are all back to unset, so tokens issued to client "c" are not left
  // beside client "d".
  EXPECT_EQ(record(), StoredSignIn{other});
}

}  // namespace
}  // namespace velmoran::agent::mcp
