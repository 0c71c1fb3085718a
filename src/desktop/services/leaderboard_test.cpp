#include "desktop/services/leaderboard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <boost/json.hpp>

#include "base/fs.hpp"
#include "base/version.hpp"
#include "base/test_support.hpp"
#include "desktop/services/leaderboard_test_support.hpp"

namespace velmoran::desktop::services {
namespace {

// Members without their braces, so a case can splice them into a player object and append "slots"
// or an unknown member.
const std::string kPlayer = R"("id":"u-1","name":"ada","picture":"","joined_at":5)";

// Member order is free and unknown members are skipped, but a repeated, missing or null member
// fails the whole board. The array form goes by position and must have exactly four elements.
TEST(LeaderboardRecords, BoardsReadStrictly) {
  struct Case {
    std::string text;
    bool reads;
  };
  // The token counts differ from one another, so a value read into the wrong field shows. The cost
  // is written as the integer 2 and must still read as a double.
  const std::string slot = R"({"start":0,"input":1,"output":2,"cache_read":3,"cache_write":4,"cost":2,"messages":1})";
  // A slot length of 3600000.0 is refused although it is a whole number: integer fields take no
  // fraction. In the last case the cost of 1.5 is fine, and the negative message count spoils the
  // board.
  const Case cases[] = {
      {R"({"since":1,"until":2,"slot":3,"players":[]})", true},
      {R"({"players":[],"slot":3,"until":2,"since":1,"extra":{"any":[1]}})", true},
      {R"([1,2,3,[]])", true},
      {R"([1,2,3])", false},
      {R"([1,2,3,[],4])", false},
      {R"({"since":1,"until":2,"slot":3600000.0,"players":[]})", false},
      {R"({"since":1,"since":1,"until":2,"slot":3,"players":[]})", false},
      {R"({"since":1,"until":2,"slot":3,"players":null})", false},
      {R"({"since":1,"until":2,"slot":3,"players":[]} x)", false},
      {R"({"since":1,"until":2,"slot":3,"players":[{)" + kPlayer + R"(,"slots":[)" + slot + R"(],"x":1}]})", true},
      {R"({"since":1,"until":2,"slot":3,"players":[{"id":"u","name":"n","joined_at":1,"slots":[]}]})", false},
      {R"({"since":1,"until":2,"slot":3,"players":[{)" + kPlayer + R"(,"slots":[{"start":0,"input":1,"output":2,"cache_read":3,"cache_write":4,"cost":1.5,"messages":-1}]}]})",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_board(c.text).has_value(), c.reads) << c.text;

  // The table above only asks whether a text reads; this board also checks that values land in
  // their fields.
  auto board = read_board(R"({"since":1,"until":2,"slot":3,"players":[{)" + kPlayer + R"(,"slots":[)" + slot + "]}]}");
  ASSERT_TRUE(board);
  EXPECT_EQ(board->players.at(0).slots.at(0).cost, 2.0);
  EXPECT_EQ(board->players.at(0).slots.at(0).cache_write, 4u);
  // The first missing member, in table order, is the one named.
  auto missing = read_board(R"({"players":[],"slot":3})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("since"), std::string::npos) << missing.error().message;
}

// The second of each pair is empty when the text must read, and otherwise a piece the error must
// contain: the name of the missing or repeated key, or the offending number.
TEST(LeaderboardRecords, SlotsReadTheirSevenKeysOnceEach) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"start":1700000000000,"input":1,"output":2,"cache_read":0,"cache_write":0,"cost":0.5,"messages":1,"extra":[1]})",
       std::nullopt},
      {R"([1700000000000,1,2,0,0,0.5,1])", std::nullopt},
      {R"({"start":1,"input":1,"output":2,"cache_read":0,"cache_write":0,"cost":0.5})", "messages"},
      {R"({"start":1,"input":1,"output":2,"cache_read":0,"cache_write":0,"cost":0.5,"cost":1,"messages":1})", "cost"},
      {R"({"start":1,"input":1.5,"output":2,"cache_read":0,"cache_write":0,"cost":0.5,"messages":1})", "1.5"},
  };
  for (const auto& [text, failing] : cases) {
    auto slot = json::read_text<Slot>(text);
    if (!failing) {
      ASSERT_TRUE(slot) << text << ": " << slot.error().full();
      EXPECT_EQ(slot->cost, 0.5);
      // Both readable texts must write back to this one line, which pins the array order to the
      // written field order and shows that "extra" is not kept.
      EXPECT_EQ(write_slot(*slot), R"({"start":1700000000000,"input":1,"output":2,"cache_read":0,"cache_write":0,"cost":0.5,"messages":1})");
    } else {
      ASSERT_FALSE(slot) << text;
      EXPECT_NE(slot.error().full().find(*failing), std::string::npos) << slot.error().full();
    }
  }
}

TEST(LeaderboardRecords, WrittenCompactInFieldOrder) {
  // The quotes in the name need escaping and the time is negative; both must survive the round
  // trip.
  const Account account{"u-1", "Ada \"A\"", "https://p.example/a.png", -5};
  const std::string text = write_account(account);
  EXPECT_TRUE(text.starts_with(R"({"id":)"));
  // The search starts at "joined_at" because the name before it holds a space of its own.
  EXPECT_EQ(text.find(' ', text.find("joined_at")), std::string::npos);
  EXPECT_EQ(read_account(text), account);

  EXPECT_EQ(write_slot({3600000, 1200, 300, 0, 0, 0.5, 2}),
            R"({"start":3600000,"input":1200,"output":300,"cache_read":0,"cache_write":0,"cost":0.5,"messages":2})");
  // A whole cost keeps its fraction, 2.0 and not 2, and 0.1 is written in its short form.
  EXPECT_EQ(write_upload({"svc", {{0, 1, 2, 3, 4, 2.0, 5}, {1, 0, 0, 0, 0, 0.1, 0}}}),
            R"({"service":"svc","hours":[{"start":0,"input":1,"output":2,"cache_read":3,"cache_write":4,"cost":2.0,"messages":5},)"
            R"({"start":1,"input":0,"output":0,"cache_read":0,"cache_write":0,"cost":0.1,"messages":0}]})");
  // JSON has no NaN, so the cost is written as null. The reader takes no null for a number, so a
  // board holding such a slot is refused.
  const std::string nan = write_slot({0, 0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN(), 0});
  EXPECT_NE(nan.find(R"("cost":null)"), std::string::npos) << nan;
  EXPECT_FALSE(read_board(R"({"since":1,"until":2,"slot":3,"players":[{)" + kPlayer + R"(,"slots":[)" + nan + "]}]}"));
}

using testing::ApiUrl;

TEST(LeaderboardClient, BaseAddressIsHttpsOrLoopback) {
  struct Case {
    std::string set;
    std::string base;  // empty: refused
  };
  const Case cases[] = {
      {"", std::string(kBuiltinApiBase)},
      {"https://board.example///", "https://board.example"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {"http://board.example", ""},
      {"http://127.0.0.1.example", ""},
      {"ftp://board.example", ""},
  };
  for (const auto& c : cases) {
    // Lives for one turn of the loop, so the variable is restored before the next case sets it.
    ApiUrl env(c.set);
    auto base = api_base();
    if (c.base.empty()) {
      ASSERT_FALSE(base) << c.set;
      EXPECT_EQ(base.error().message, "the leaderboard's address must be https: set VELMORAN_API_URL");
    } else {
      EXPECT_EQ(base.value_or("refused"), c.base) << c.set;
    }
  }
  // A request meets the same refusal. Its text stands bare, without the "GET address: " prefix
  // that a failed request carries.
  ApiUrl remote("http://board.example");
  auto board = leaderboard_range(BoardRange::day);
  ASSERT_FALSE(board);
  EXPECT_EQ(board.error().text(), "the leaderboard's address must be https: set VELMORAN_API_URL");
}

// GoogleTest builds a new fixture for each test, so routes and noted requests do not leak from one
// test to the next.
class LeaderboardApi : public ::testing::Test {
 protected:
  void SetUp() override { testing::sign_in_to_test_forge(dir_.path()); }
  void route(const std::string& route, const std::string& reply) { api_.route(route, reply); }
  boost::json::array requests() { return api_.requests(); }

  testing::LeaderboardApi api_;
  // Refers into api_, so it must be declared after it: members are built in the order of
  // declaration.
  const std::string& base_ = api_.base();
  test_support::TempDir dir_;
};

// The four calls are noted in the order made, and the indices 0 to 3 below rely on it: range,
// join, upload, leave.
TEST_F(LeaderboardApi, RequestsCarryTheForgeTokenAndTheirBodies) {
  auto board = leaderboard_range(BoardRange::week);
  ASSERT_TRUE(board) << board.error().text();
  EXPECT_EQ(board->players.at(0).slots.at(0).output, 300u);

  auto joined = join_leaderboard(dir_.path());
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(joined->id, "u-1");
  ASSERT_TRUE(upload_usage(dir_.path(), "svc-1", {{3600000, 1200, 300, 0, 0, 0.5, 2}}));
  ASSERT_TRUE(leave_leaderboard(dir_.path()));

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  const auto field = [&](std::size_t i, std::string_view key) {
    return std::string(seen[i].as_object().at(key).as_string());
  };
  // A header that was not sent reads as empty text, which is how the public range request is seen
  // to carry no token.
  const auto header = [&](std::size_t i, std::string_view name) -> std::string {
    const auto& headers = seen[i].as_object().at("headers").as_object();
    const auto* value = headers.if_contains(name);
    return value ? std::string(value->as_string()) : std::string();
  };
  EXPECT_EQ(field(0, "method") + " " + field(0, "url"), "GET /api/v0/leaderboard?range=7d");
  EXPECT_EQ(header(0, "authorization"), "");
  EXPECT_EQ(header(0, "user-agent"), "Velmoran/" + std::string(kVersion));
  EXPECT_EQ(field(1, "method") + " " + field(1, "url"), "POST /api/v0/join");
  // "ey" is how base64url text of a JSON object opening with {" begins, as in a JWT.
  EXPECT_TRUE(header(1, "authorization").starts_with("Bearer ey")) << header(1, "authorization");
  EXPECT_EQ(field(1, "body"), "");
  EXPECT_EQ(field(2, "method") + " " + field(2, "url"), "PUT /api/v0/usage");
  EXPECT_EQ(header(2, "content-type"), "application/json");
  // The upload and the leave below must carry the very token that the join did.
  EXPECT_EQ(header(2, "authorization"), header(1, "authorization"));
  EXPECT_EQ(field(2, "body"),
            R"({"service":"svc-1","hours":[{"start":3600000,"input":1200,"output":300,"cache_read":0,"cache_write":0,"cost":0.5,"messages":2}]})");
  EXPECT_EQ(field(3, "method") + " " + field(3, "url"), "DELETE /api/v0/me");
  EXPECT_EQ(header(3, "authorization"), header(1, "authorization"));
}

// Covers three kinds of failure: a refusing status, a reply that does not read, and no sign-in at
// all. A route stays as set until it is set again, so the join is scripted twice.
TEST_F(LeaderboardApi, FailuresKeepTheirStatusAndContext) {
  route("PUT /api/v0/usage", R"({"status":409,"body":"taken"})");
  auto refused = upload_usage(dir_.path(), "svc", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 409u);
  route("DELETE /api/v0/me", R"({"status":403})");
  EXPECT_EQ(leave_leaderboard(dir_.path()).error().status, 403u);
  // Routes are keyed without the query, so this one also answers the request for ?range=all.
  route("GET /api/v0/leaderboard", R"({"status":500})");
  auto board = leaderboard_range(BoardRange::all);
  ASSERT_FALSE(board);
  EXPECT_TRUE(board.error().text().starts_with("GET " + base_ + "/api/v0/leaderboard?range=all: ")) << board.error().text();
  route("POST /api/v0/join", R"({"status":502})");
  auto failed_join = join_leaderboard(dir_.path());
  ASSERT_FALSE(failed_join);
  EXPECT_TRUE(failed_join.error().text().starts_with("POST " + base_ + "/api/v0/join: ")) << failed_join.error().text();
  // No error status is scripted here; the reply fails because the account lacks its name. The
  // error therefore has no status, which tells it from a refusal by the server.
  route("POST /api/v0/join", R"({"body":"{\"id\":\"u-1\"}"})");
  auto joined = join_leaderboard(dir_.path());
  ASSERT_FALSE(joined);
  EXPECT_FALSE(joined.error().status);
  EXPECT_NE(joined.error().text().find("name"), std::string::npos) << joined.error().text();

  // A fresh folder without forge.json, unlike dir_, which SetUp signed in.
  test_support::TempDir nobody;
  auto unsigned_in = join_leaderboard(nobody.path());
  ASSERT_FALSE(unsigned_in);
  EXPECT_NE(unsigned_in.error().text().find("not signed in to the forge"), std::string::npos) << unsigned_in.error().text();
}

TEST_F(LeaderboardApi, PicturesAreCappedAndOnlyFromTheWeb) {
  // 5 << 20 is 5,242,880 bytes, which must be over the cap.
  route("GET /big.png", R"({"body":")" + std::string(5 << 20, 'a') + R"("})");
  route("GET /small.png", R"({"body":"\u0089PNG"})");
  EXPECT_TRUE(fetch_picture(base_ + "/small.png"));
  EXPECT_FALSE(fetch_picture(base_ + "/big.png"));
  // "httpx" begins with "http", so comparing only those letters would let it through.
  EXPECT_FALSE(fetch_picture("httpx://127.0.0.1/small.png"));
  EXPECT_FALSE(fetch_picture("file:///etc/passwd"));
}

// Really waits for the limit, so this test alone takes about half a minute.
TEST_F(LeaderboardApi, SlowRepliesFailAtThirtySeconds) {
  // The reply comes well after the limit, so a loaded machine's slowness
  // around the request cannot pass for waiting on it.
  route("GET /api/v0/leaderboard", R"({"delay_ms":60000,"json":{}})");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(leaderboard_range(BoardRange::day));
  const auto took = std::chrono::steady_clock::now() - began;
  // One second of slack below the limit, and an upper bound still ten seconds short of the
  // scripted reply, so a pass cannot come from the reply itself.
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(50));
}

// Needs ImageMagick's convert on the path, able to write all six formats; the test stops at the
// first one it cannot make.
TEST(PictureFormats, ToldByContentNotByName) {
  test_support::TempDir dir;
  for (std::string_view ext : {"png", "jpg", "gif", "webp", "bmp", "tiff"}) {
    const auto path = dir.path() / ("p." + std::string(ext));
    const std::string command = "convert -size 3x2 xc:red " + path.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"},
      {"webp", "image/webp"}, {"bmp", "image/bmp"}, {"tiff", "image/tiff"},
  };
  for (const auto& [ext, mime] : cases) {
    std::ifstream in(dir.path() / ("p." + std::string(ext)), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // Only the bytes are passed, so the file's extension cannot help; "none" stands in for an
    // unrecognised picture and makes the mismatch readable.
    EXPECT_EQ(picture_mime(bytes).value_or("none"), mime) << ext;
  }
  // SVG is text and gets no type here, and neither does empty input.
  EXPECT_FALSE(picture_mime("<svg xmlns='http://www.w3.org/2000/svg'/>"));
  EXPECT_FALSE(picture_mime(""));
}

}  // namespace
}  // namespace velmoran::desktop::services
