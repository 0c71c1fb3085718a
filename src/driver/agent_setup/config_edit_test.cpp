#include "driver/agent_setup/config_edit.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "driver/agent_setup/agent_setup_test_support.hpp"

namespace quv::agent_setup {
namespace {

using testing::oracle_read;
using testing::python_read;

Entry sample_entry() {
  return {{"command", boost::json::string("/opt/quv driver/quv-driver")},
          {"args", boost::json::array{"mcp"}},
          {"env", boost::json::object{{"B", "2"}, {"A", "1"}}}};
}

// The part of `before` that the edit changed, once the bytes both texts
// share at their ends are set aside.
std::string changed_part(const std::string& before, const std::string& after) {
  std::size_t p = 0;
  while (p < before.size() && p < after.size() && before[p] == after[p]) ++p;
  std::size_t s = 0;
  while (s < before.size() - p && s < after.size() - p && before[before.size() - 1 - s] == after[after.size() - 1 - s]) ++s;
  return before.substr(p, before.size() - p - s);
}

std::string squeezed(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != ',') out += c;
  }
  return out;
}

struct EditCase {
  const char* title;
  ConfigFormat format;
  std::string text;
  KeyPath key_path;
  // What the edit may take away from the old text: the old entry (white
  // space and commas aside), or nothing.
  std::string replaced;
  // Texts that must still stand in the new one.
  std::vector<std::string> kept;
};

std::string_view name_of(ConfigFormat f) { return f == ConfigFormat::json ? "json" : f == ConfigFormat::toml ? "toml" : "yaml"; }

TEST(ConfigEdits, SetEntryKeepsEveryOtherByteAndReadsBackInTheAgentsReaders) {
  const std::vector<EditCase> cases = {
      {"json empty", ConfigFormat::json, "", {"mcpServers"}, "", {}},
      {"json blank", ConfigFormat::json, "  \n", {"mcpServers"}, "", {}},
      {"json comments, trailing commas, foreign entries", ConfigFormat::json,
       "{\n  // the user's note\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"other\": { \"command\": \"x\" }, // theirs\n  },\n  \"z\": [1, 2,],\n}\n",
       {"mcpServers"}, "", {"// the user's note", "// theirs", "\"z\": [1, 2,],"}},
      {"json same entry reordered is replaced in place", ConfigFormat::json,
       "{\n  \"mcpServers\": {\n    \"quv-driver\": {\"args\": [\"mcp\"], \"command\": \"/old\"},\n    \"after\": {}\n  }\n}\n",
       {"mcpServers"}, "{\"args\":[\"mcp\"]\"command\":\"/old\"}", {"\"after\": {}"}},
      {"json null table", ConfigFormat::json, "{\"mcpServers\": null, \"k\": 1}", {"mcpServers"}, "null", {"\"k\": 1"}},
      {"json only comments", ConfigFormat::json, "// nothing yet\n", {"mcpServers"}, "", {"// nothing yet"}},
      {"json byte-order mark and CRLF", ConfigFormat::json, "\xEF\xBB\xBF{\r\n  \"a\": 1\r\n}\r\n", {"mcpServers"}, "", {"\r\n  \"a\": 1,"}},
      {"json two segments, first present", ConfigFormat::json, "{\"mcp\": {\"other\": 1}}", {"mcp", "servers"}, "", {"\"other\": 1"}},
      {"json single-line object", ConfigFormat::json, "{\"mcpServers\": {\"a\": {}}}", {"mcpServers"}, "", {"\"a\": {}"}},
      {"toml empty", ConfigFormat::toml, "", {"mcp_servers"}, "", {}},
      {"toml other tables and comments", ConfigFormat::toml,
       "# top\nmodel = \"x\"\n\n[mcp_servers.other]\ncommand = \"o\" # theirs\n\n[profiles.a]\nk = 1\n", {"mcp_servers"}, "",
       {"# top", "command = \"o\" # theirs", "[profiles.a]\nk = 1\n"}},
      {"toml own table with sub-table replaced", ConfigFormat::toml,
       "[mcp_servers.quv-driver]\ncommand = \"/old\"\nargs = []\n[mcp_servers.quv-driver.env]\nX = \"1\"\n# next\n[other]\nv = 2\n",
       {"mcp_servers"}, "[mcp_servers.quv-driver]command=\"/old\"args=[][mcp_servers.quv-driver.env]X=\"1\"", {"# next\n[other]\nv = 2\n"}},
      {"toml inline table", ConfigFormat::toml, "mcp_servers = { other = { command = \"o\" } }\nafter = 1\n", {"mcp_servers"}, "",
       {"other = { command = \"o\" }", "after = 1"}},
      {"toml dotted keys", ConfigFormat::toml,
       "mcp_servers.quv-driver.command = \"/old\"\nmcp_servers.quv-driver.args = []\nkeep = true\n", {"mcp_servers"},
       "mcp_servers.quv-driver.command=\"/old\"mcp_servers.quv-driver.args=[]", {"keep = true"}},
      {"toml entry as an inline value", ConfigFormat::toml, "[mcp_servers]\nquv-driver = { command = \"/old\" }\nz = 1\n", {"mcp_servers"},
       "{command=\"/old\"}", {"z = 1"}},
      {"toml CRLF", ConfigFormat::toml, "a = 1\r\n", {"mcp_servers"}, "", {"a = 1\r\n"}},
      {"yaml empty", ConfigFormat::yaml, "", {"mcp_servers"}, "", {}},
      {"yaml no final line break", ConfigFormat::yaml, "model: x", {"mcp_servers"}, "", {"model: x"}},
      {"yaml CRLF with comments", ConfigFormat::yaml, "# c\r\nmcp_servers:\r\n  other:\r\n    command: o\r\n", {"mcp_servers"}, "",
       {"# c\r\n", "    command: o\r\n"}},
      {"yaml empty inline value", ConfigFormat::yaml, "a: 1\nmcp_servers: {}\nb: 2\n", {"mcp_servers"}, "{}", {"a: 1\n", "b: 2\n"}},
      {"yaml children at four spaces", ConfigFormat::yaml, "mcp_servers:\n    other:\n        command: o\n", {"mcp_servers"}, "",
       {"    other:\n"}},
      {"yaml block ending in a comment", ConfigFormat::yaml, "mcp_servers:\n  other:\n    command: o\n# end\n\nz: 1\n",
       {"mcp_servers"}, "", {"# end\n\nz: 1\n"}},
      {"yaml existing entry replaced, sibling kept", ConfigFormat::yaml,
       "mcp_servers:\n  quv-driver:\n    command: /old\n    args:\n      - x\n  after:\n    command: a\n", {"mcp_servers"},
       "quv-driver:command:/oldargs:-x", {"  after:\n    command: a\n"}},
      {"yaml inline mapping without comments is rewritten", ConfigFormat::yaml, "mcp_servers: {other: {command: o}}\n",
       {"mcp_servers"}, "mcp_servers:{other:{command:o}}", {}},
      {"yaml two segments without comments is rewritten", ConfigFormat::yaml, "b: 1\na: 2\n", {"x", "y"}, "b:1a:2", {}},
  };
  std::vector<std::pair<std::string, std::string>> reads;
  std::vector<std::string> outputs;
  for (const auto& c : cases) {
    auto out = set_config_entry(c.format, "/home/u/f", c.text, c.key_path, "quv-driver", sample_entry());
    ASSERT_TRUE(out) << c.title << ": " << out.error().display();
    // A byte-order mark is dropped, not written back.
    std::string before = c.text;
    if (before.starts_with("\xEF\xBB\xBF")) {
      before.erase(0, 3);
      EXPECT_FALSE(out->starts_with("\xEF\xBB\xBF"));
    }
    const std::string gone = squeezed(changed_part(before, *out));
    // What went is part of the old entry (the texts may share its edges).
    EXPECT_NE(squeezed(c.replaced).find(gone), std::string::npos) << c.title << ": took " << gone << "\n" << *out;
    for (const auto& k : c.kept) EXPECT_NE(out->find(k), std::string::npos) << c.title << ": lost " << k << "\n" << *out;
    if (c.text.empty() || c.text.find_first_not_of(" \n") == std::string::npos) {
      EXPECT_TRUE(out->ends_with("\n")) << c.title;
    }
    reads.emplace_back(std::string(name_of(c.format)), *out);
    outputs.push_back(*out);
  }
  const auto oracle = oracle_read(reads);
  ASSERT_EQ(oracle.size(), cases.size());
  const boost::json::value wanted = entry_object(sample_entry());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(oracle[i].ok) << cases[i].title << ": " << oracle[i].error << "\n" << outputs[i];
    const boost::json::value* at = &oracle[i].value;
    for (const auto& k : cases[i].key_path) at = &at->as_object().at(k);
    EXPECT_EQ(at->as_object().at("quv-driver"), wanted) << cases[i].title << "\n" << outputs[i];
    if (cases[i].format != ConfigFormat::json) {
      auto again = python_read(std::string(name_of(cases[i].format)), outputs[i]);
      ASSERT_TRUE(again.ok) << cases[i].title << "\n" << outputs[i];
    }
  }
}

TEST(ConfigEdits, RefusalsLeaveTheFileAndSayWhy) {
  struct Refusal {
    ConfigFormat format;
    std::string text;
    KeyPath key_path;
    std::string message;
  };
  const std::vector<Refusal> cases = {
      {ConfigFormat::json, "[1]", {"mcpServers"}, "/f was left unchanged: the top level is not a JSON object"},
      {ConfigFormat::json, "{\"mcpServers\": []}", {"mcpServers"}, "/f was left unchanged: \"mcpServers\" is not an object"},
      {ConfigFormat::json, "{\"a\": }", {"mcpServers"}, "/f was left unchanged: JSON parse error: value expected at line 1 column 7"},
      {ConfigFormat::toml, "mcp_servers = 5\n", {"mcp_servers"}, "/f was left unchanged: \"mcp_servers\" is not a table"},
      {ConfigFormat::toml, "[[mcp_servers]]\na = 1\n", {"mcp_servers"}, "/f was left unchanged: \"mcp_servers\" is not a table"},
      {ConfigFormat::yaml, "- a\n", {"mcp_servers"}, "/f was left unchanged: the top level is not a YAML mapping"},
      {ConfigFormat::yaml, "mcp_servers: 3\n", {"mcp_servers"}, "/f was left unchanged: \"mcp_servers\" is not a mapping"},
      {ConfigFormat::yaml, "# only a comment\n", {"mcp_servers"}, "YAML parse error"},
      {ConfigFormat::yaml, "a: 1\n---\nb: 2\n", {"mcp_servers"}, "/f was left unchanged: YAML parse error: "},
      {ConfigFormat::json, "null", {"mcpServers"}, "/f was left unchanged: the top level is not a JSON object"},
      {ConfigFormat::json, "{\"mcp\": {\"servers\": 1}}", {"mcp", "servers"}, "/f was left unchanged: \"mcp.servers\" is not an object"},
      {ConfigFormat::yaml, "mcp_servers: {a: 1} # inline\n", {"mcp_servers"},
       "/f was left unchanged: the YAML file has comments that an automatic edit would drop; add the entry by hand"},
      {ConfigFormat::yaml, "# c\nb: 1\n", {"x", "y"},
       "/f was left unchanged: the YAML file has comments that an automatic edit would drop; add the entry by hand"},
      // A document marker, and a quoted key whose appended twin does not
      // read back, leave only the rewrite, which the comment forbids.
      {ConfigFormat::yaml, "# c\n---\nmcp_servers:\n  other:\n    command: o\n", {"mcp_servers"},
       "/f was left unchanged: the YAML file has comments that an automatic edit would drop; add the entry by hand"},
      {ConfigFormat::yaml, "# c\n\"mcp_servers\":\n  other:\n    command: o\n", {"mcp_servers"},
       "/f was left unchanged: the YAML file has comments that an automatic edit would drop; add the entry by hand"},
  };
  for (const auto& c : cases) {
    auto out = set_config_entry(c.format, "/f", c.text, c.key_path, "quv-driver", sample_entry());
    ASSERT_FALSE(out) << c.text << " gave\n" << *out;
    EXPECT_NE(out.error().display().find(c.message), std::string::npos) << out.error().display();
  }
  // A name that is no plain key cannot be written as a line of its own.
  auto spaced = set_config_entry(ConfigFormat::yaml, "/f", "# c\nmcp_servers:\n  other:\n    command: o\n",
                                 {"mcp_servers"}, "quv driver", sample_entry());
  ASSERT_FALSE(spaced) << *spaced;
  EXPECT_NE(spaced.error().display().find("comments that an automatic edit would drop"), std::string::npos)
      << spaced.error().display();
  // A null cannot be written to TOML: the read-back check stops it.
  Entry with_null{{"command", boost::json::string("x")}, {"gone", nullptr}};
  auto null_out = set_config_entry(ConfigFormat::toml, "/f", "", {"mcp_servers"}, "quv-driver", with_null);
  ASSERT_FALSE(null_out);
  EXPECT_EQ(null_out.error().display(),
            "internal: edit of /f did not round-trip (got Some({\"command\":\"x\",\"gone\":\"\"}))");
}

// Exact texts where the layout of a new place is fixed: a new TOML table has a
// header of its own only, an empty object stays an empty inline table, and a
// second segment is created inside a first that exists.
TEST(ConfigEdits, NewPlacesAreWrittenWhereTheyBelong) {
  const Entry env_empty{{"command", boost::json::string("q")}, {"env", boost::json::object{}}};
  struct Case {
    const char* title;
    ConfigFormat format;
    std::string text;
    KeyPath key_path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"toml new table", ConfigFormat::toml, "", {"mcp_servers"}, "[mcp_servers.quv-driver]\ncommand = \"q\"\nenv = {}\n"},
      {"toml second segment inside the first", ConfigFormat::toml, "[a]\nk = 1\n", {"a", "b"},
       ""},
      {"yaml second segment inside the first", ConfigFormat::yaml, "a:\n  k: 1\n", {"a", "b"}, ""},
      {"json second segment inside the first", ConfigFormat::json, "{\"a\": {\"k\": 1}}", {"a", "b"}, ""},
  };
  for (const auto& c : cases) {
    auto out = set_config_entry(c.format, "/f", c.text, c.key_path, "quv-driver", env_empty);
    ASSERT_TRUE(out) << c.title << ": " << out.error().display();
    if (!c.want.empty()) {
      EXPECT_EQ(*out, c.want) << c.title;
    }
    EXPECT_EQ(out->find("[a.b]"), std::string::npos) << c.title << ": a header for a table without keys\n" << *out;
    auto back = read_config_value(c.format, "/f", *out, c.key_path, "quv-driver");
    ASSERT_TRUE(back && *back) << c.title << "\n" << *out;
    EXPECT_EQ(**back, boost::json::value(entry_object(env_empty))) << c.title << "\n" << *out;
    if (c.key_path.front() != "a") continue;
    // The first segment still holds what it held.
    auto kept = read_config_value(c.format, "/f", *out, {}, "a");
    ASSERT_TRUE(kept && *kept) << c.title;
    EXPECT_EQ((*kept)->as_object().at("k"), boost::json::value(1)) << c.title << "\n" << *out;
  }
  // A null YAML document is an empty mapping.
  auto null_doc = set_config_entry(ConfigFormat::yaml, "/f", "~\n", {"s"}, "quv-driver", env_empty);
  ASSERT_TRUE(null_doc) << null_doc.error().display();
  EXPECT_EQ(**read_config_value(ConfigFormat::yaml, "/f", *null_doc, {"s"}, "quv-driver"),
            boost::json::value(entry_object(env_empty)));
  // A number too large for a TOML integer comes back as a float, so the edit is refused.
  Entry huge{{"n", boost::json::value(std::uint64_t{9223372036854775808ull})}};
  auto refused = set_config_entry(ConfigFormat::toml, "/f", "", {"mcp_servers"}, "quv-driver", huge);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("internal: edit of /f did not round-trip (got Some(")) << refused.error().display();
}

TEST(ConfigEdits, ReadValueFollowsTheFormatsKinds) {
  EXPECT_EQ(*read_config_value(ConfigFormat::json, "/f", "{\"mcpServers\": null}", {"mcpServers"}, "x"), std::nullopt);
  auto toml = read_config_value(ConfigFormat::toml, "/f",
                                "[mcp_servers.x]\nwhen = 1979-05-27T07:32:00Z\nn = -3\nf = inf\nenv = {}\n", {"mcp_servers"}, "x");
  ASSERT_TRUE(toml && *toml);
  EXPECT_EQ(**toml, boost::json::parse(R"({"when":"1979-05-27T07:32:00Z","n":-3,"f":null,"env":{}})"));
  auto yaml = read_config_value(ConfigFormat::yaml, "/f", "s:\n  x: {a: 0x1F, b: 'true', c: ~, d: 1.5}\n", {"s"}, "x");
  ASSERT_TRUE(yaml && *yaml);
  EXPECT_EQ(**yaml, boost::json::parse(R"({"a":31,"b":"true","c":null,"d":1.5})"));
}

}  // namespace
}  // namespace quv::agent_setup
