/*
 * Pins the JSON form of a thread's row: the exact text written, the looser forms that read to the
 * same row, and the wording of each refusal tested. kBare is the written form of the row that
 * bare() builds, and bare_with swaps one value in it, so a case shows just the key it is about.
 * The last test covers the name taken from a prompt.
 */
#include "protocol/thread_summary.hpp"

#include <cmath>

#include "protocol/log_test_support.hpp"

namespace velmoran::protocol {
namespace {

using testing::expect_reads;
using testing::expect_round_trip;

// Must match bare() and the order of json_fields exactly, since it is compared as text. Fields at
// their defaults are written too, so a new field has to be added here as well.
constexpr std::string_view kBare =
    R"({"id":"t","project_id":null,"cwd":"/w","name":null,"model":null,"effort":null,"created_at":1,"updated_at":2,"entry_count":0,"running_since":null,"last_run_ms":null,"archived":false,"asks":[],"workspace":null,"workspace_missing":false,"parent_id":null,"snoozed":false,"pinned":false,"seen_at":null,"pinned_entries":[],"prompted_at":null,"jobs":0,"free_jobs":0,"spend":{"input":0,"output":0,"cached":0,"cost":0.0},"forked_from":null,"locked":false,"setup":null,"compacting_since":null,"screen":false})";

ThreadSummary bare() {
  ThreadSummary s;
  s.id = "t";
  s.cwd = "/w";
  s.created_at = 1;
  s.updated_at = 2;
  return s;
}

// kBare with one key's value replaced.
std::string bare_with(std::string_view key, std::string_view value) {
  std::string text(kBare);
  // The quotes and colon keep "workspace" from matching inside "workspace_missing". The key must
  // occur in kBare, and the first match is the one replaced.
  std::string k = "\"" + std::string(key) + "\":";
  auto at = text.find(k) + k.size();
  auto end = at;
  // Finds the end of the old value: the first comma or closing brace outside any brackets. For
  // spend, the opening brace raises depth to 1, the commas inside are passed over, and the scan
  // stops at the comma after its closing brace. Brackets or commas within strings aren't
  // recognised, which holds up because kBare has none there.
  for (int depth = 0; depth > 0 || (text[end] != ',' && text[end] != '}'); ++end) {
    if (text[end] == '{' || text[end] == '[') ++depth;
    if (text[end] == '}' || text[end] == ']') --depth;
  }
  return text.replace(at, end - at, value);
}

TEST(ThreadSummary, RoundTrips) {
  expect_round_trip(bare(), kBare);
  // Positional, so the values must follow the order of the members' declaration. Each one differs
  // from its default, so a field that is dropped on writing or reading shows up; jobs takes the
  // largest 32-bit value and created_at a negative one.
  ThreadSummary full{"t", "p", "/w", "name", "m", "high", -1, 2, 3, 4, 5, true,
                     {Ask{"a", {Question{"q"}}}}, "ws", true, "parent", true, true, 6, {"e1", "e2"}, 7,
                     4294967295U, 1, Spend{1, 2, 3, 0.5}, ForkedFrom{"t0", "e0"}, true,
                     SetupStep::nix_shell, 8, true};
  expect_round_trip(
      full,
      R"({"id":"t","project_id":"p","cwd":"/w","name":"name","model":"m","effort":"high","created_at":-1,"updated_at":2,"entry_count":3,"running_since":4,"last_run_ms":5,"archived":true,"asks":[{"id":"a","questions":[{"text":"q","options":[],"allow_custom":false,"multi":false}]}],"workspace":"ws","workspace_missing":true,"parent_id":"parent","snoozed":true,"pinned":true,"seen_at":6,"pinned_entries":["e1","e2"],"prompted_at":7,"jobs":4294967295,"free_jobs":1,"spend":{"input":1,"output":2,"cached":3,"cost":0.5},"forked_from":{"thread_id":"t0","entry_id":"e0"},"locked":true,"setup":"nix_shell","compacting_since":8,"screen":true})");
  // A cost that is not finite is written as 0.0, never as a null that
  // would refuse the whole thread list.
  ThreadSummary nan = bare();
  nan.spend.cost = NAN;
  EXPECT_EQ(json::write(nan), kBare);
  // The direct writer and the route through a generic value must give the same text.
  EXPECT_EQ(json::serialize(json::to_value_of(nan)), kBare);
}

// Pairs of a text and what it is written back as. Object keys may come in any order, unknown ones
// are skipped and defaulted ones may be absent. The array form needs its first twelve elements,
// and spend as [1,2,3] leaves its cost at 0.0.
TEST(ThreadSummary, Reads) {
  expect_reads<ThreadSummary>({
      {R"({"archived":false,"entry_count":0,"updated_at":2,"created_at":1,"cwd":"/w","id":"t","x":{"y":[]}})", kBare},
      {R"(["t",null,"/w",null,null,null,1,2,0,null,null,false])", kBare},
      {bare_with("setup", R"({"workspace":null})"), bare_with("setup", R"("workspace")")},
      {bare_with("setup", R"("nix_shell")"), bare_with("setup", R"("nix_shell")")},
      {bare_with("spend", "[1,2,3]"), bare_with("spend", R"({"input":1,"output":2,"cached":3,"cost":0.0})")},
      {bare_with("spend", R"({"cost":2})"), bare_with("spend", R"({"input":0,"output":0,"cached":0,"cost":2.0})")},
      {bare_with("forked_from", R"(["a","b"])"), bare_with("forked_from", R"({"thread_id":"a","entry_id":"b"})")},
      {bare_with("asks", R"([["a",[]]])"), bare_with("asks", R"([{"id":"a","questions":[]}])")},
  });
}

TEST(ThreadSummary, Refusals) {
  expect_reads<ThreadSummary>({
      {R"({"id":"t","cwd":"/w","created_at":1,"updated_at":2,"entry_count":0})", "missing field `archived`"},
      {R"({"created_at":1,"updated_at":2,"entry_count":0,"archived":false})", "missing field `id`"},
      {R"(["t",null,"/w",null,null,null,1,2,0,null,null])",
       "invalid length 11, expected struct ThreadSummary with 29 elements"},
      {R"(["t",null,"/w",null,null,null,1,2,0,null,null,false,[],null,false,null,false,false,null,[],null,0,0,{},null,false,null,null,false,1])",
       "invalid length 30, expected 29 elements in sequence"},
      {bare_with("snoozed", "null"), "invalid type: null, expected a boolean"},
      {bare_with("asks", "null"), "invalid type: null, expected a sequence"},
      {bare_with("spend", "null"), "invalid type: null, expected struct Spend"},
      {bare_with("created_at", "1e3"), "invalid type: floating point `1000.0`, expected i64"},
      {bare_with("created_at", "1.0"), "invalid type: floating point `1.0`, expected i64"},
      {bare_with("created_at", R"("1")"), R"(invalid type: string "1", expected i64)"},
      {bare_with("jobs", "-1"), "invalid value: integer `-1`, expected u32"},
      {bare_with("jobs", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {bare_with("setup", R"("Workspace")"), "unknown variant `Workspace`, expected `workspace` or `nix_shell`"},
      {bare_with("setup", "0"), "invalid type: integer `0`, expected string or map"},
      {bare_with("setup", R"({"workspace":1})"), "invalid type: integer `1`, expected unit variant"},
      {bare_with("spend", "[1,2,3,4,5]"), "invalid length 5, expected 4 elements in sequence"},
      {bare_with("spend", R"({"cost":null})"), "invalid type: null, expected f64"},
      {bare_with("forked_from", R"({"thread_id":"a"})"), "missing field `entry_id`"},
      {bare_with("forked_from", R"({})"), "missing field `thread_id`"},
      {bare_with("forked_from", R"(["a"])"), "invalid length 1, expected struct ForkedFrom with 2 elements"},
      {bare_with("forked_from", R"(["a","b","c"])"), "invalid length 3, expected 2 elements in sequence"},
      {bare_with("pinned_entries", "[1]"), "invalid type: integer `1`, expected a string"},
      {bare_with("asks", R"([{"id":"a"}])"), "missing field `questions`"},
      {R"({"id":"t","cwd":"/w","created_at":1,"updated_at":2,"entry_count":0,"archived":false,"pinned":true,"pinned":true})",
       "duplicate field `pinned`"},
      {"null", "invalid type: null, expected struct ThreadSummary"},
  });
  // The optional fields read null as absent.
  for (const char* key : {"setup", "forked_from", "workspace", "project_id", "seen_at"}) {
    // Reading null depends on the member being a std::optional: workspace and seen_at are listed
    // as defaulted and still take it, while snoozed, asks and spend refuse it above.
    EXPECT_EQ(testing::reread<ThreadSummary>(bare_with(key, "null")), kBare) << key;
  }
}

TEST(ThreadSummary, DefaultName) {
  // 40 characters of two bytes each. After 50 letters, 30 of them fit into the 80, hence the 60
  // bytes expected from substr below.
  std::string e_acute;
  for (int k = 0; k < 40; ++k) e_acute += "\xC3\xA9";
  // Trimming comes before the cut, so the case of 79 letters keeps the space that happens to be
  // its 80th character. Wide and no-break spaces are trimmed as well.
  struct Case {
    std::string text;
    std::optional<std::string> name;
  } cases[] = {
      {"fix the build\nmore", "fix the build"},
      {"\n\n  \t words framed by blanks \r\nrest", "words framed by blanks"},
      {"\xE3\x80\x80 wide space\xC2\xA0", "wide space"},
      {"\n \r\n\t", std::nullopt},
      {"", std::nullopt},
      {std::string(100, 'x'), std::string(80, 'x')},
      // Eighty characters, not bytes.
      {std::string(50, 'a') + e_acute, std::string(50, 'a') + e_acute.substr(0, 60)},
      {"Title\r\nBody", "Title"},
      {"a\rb", "a\rb"},  // a CR alone ends no line
      {std::string(79, 'l') + " and more text", std::string(79, 'l') + " "},
      {"\xE2\x80\x8B\nnext", "\xE2\x80\x8B"},  // U+200B is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(default_thread_name(c.text), c.name) << c.text;
}

}  // namespace
}  // namespace velmoran::protocol
