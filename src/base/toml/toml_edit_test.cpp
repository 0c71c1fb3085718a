/*
 * Compares edited TOML text with the exact expected string, so comments, blank lines and line
 * endings outside the edited table count as much as its keys. Removal and replacement run over
 * tables of cases; the conversion from line and column to a byte offset is checked on its own.
 */
#include "base/toml/toml_edit.hpp"

#include <boost/json/string.hpp>

#include <gtest/gtest.h>

namespace velmoran::toml_text {
namespace {

TEST(TomlEdit, CutsOnlyTheTable) {
  struct Case {
    std::string name, text, rest;
  };
  // In the first case both blank lines around the section survive, while the comments on its
  // header and among its keys go with it.
  const std::vector<Case> cases{
      {"header table amid comments and arrays of tables",
       "# my settings\r\nmodel = \"m\" # keep\r\n\r\n[proxy] # old\r\nurl = \"http://p\"\r\n# inner\r\nkey = \"k\"\r\n\r\n"
       "# servers\r\n[[mcp.servers]]\r\nname = \"a\"\r\n",
       "# my settings\r\nmodel = \"m\" # keep\r\n\r\n\r\n# servers\r\n[[mcp.servers]]\r\nname = \"a\"\r\n"},
      {"a [proxy] inside a multi-line string is text",
       "note = \"\"\"\n[proxy]\nurl = 1\n\"\"\"\n[proxy]\nurl = 'u'\nkey = '''k\nmore'''\n[z]\n",
       "note = \"\"\"\n[proxy]\nurl = 1\n\"\"\"\n[z]\n"},
      {"subtables and dotted keys of the proxy go with it",
       "[proxy]\nurl = 'u'\nsub.deep = [\n  1,\n  2,\n]\n[proxy.extra]\nx = 1\n[[proxy.list]]\ny = 2\n[a.proxy]\nurl = 'kept'\n",
       "[a.proxy]\nurl = 'kept'\n"},
      {"root-level inline table and dotted keys",
       "proxy = { url = 'u', key = 'k' }\nproxy_old = 1\n[t]\n",
       "proxy_old = 1\n[t]\n"},
      {"dotted keys at the root, last line without a newline",
       "a = 1\nproxy.url = 'u'\nproxy.key = \"\"\"k\n\"\"\"\nb = 2\n[t]\nproxy.url = 'kept'",
       "a = 1\nb = 2\n[t]\nproxy.url = 'kept'"},
      {"a proxy table implied by its subtable only", "[proxy.sub]\nx = 1\n[t]\ny = 2", "[t]\ny = 2"},
      {"no proxy table", "# nothing\n[t]\n", "# nothing\n[t]\n"},
  };
  for (const auto& c : cases) {
    auto rest = without_table(c.text, {"proxy"});
    // The next line reads through the result, so a failed removal must end the test here.
    ASSERT_TRUE(rest) << c.name << ": " << rest.error().full();
    EXPECT_EQ(rest->text, c.rest) << c.name;
  }
}

TEST(TomlEdit, SetsATableWhereItStood) {
  struct Case {
    std::string name, text, edited;
  };
  // The new entries replace the old table whole: X under s.q.env is expected to vanish, not to be
  // merged. They are written in this order.
  const Entries entries{{"command", boost::json::string("/q")}, {"args", boost::json::array{"a b"}}};
  const std::vector<Case> cases{
      {"a header and its sub-table become one section", "# mine\n[s.q]\ncommand = \"/old\"\n[s.q.env]\nX = 1\n[z]\n",
       "# mine\n[s.q]\ncommand = \"/q\"\nargs = [\"a b\"]\n[z]\n"},
      {"an inline value in place", "[s]\nq = { command = \"/old\" } # keep\n",
       "[s]\nq = { command = \"/q\", args = [\"a b\"] } # keep\n"},
      {"a member of an inline table", "s = { o = 1 }\n", "s = { o = 1, q = { command = \"/q\", args = [\"a b\"] } }\n"},
      {"a new section at the end", "a = 1\r\n", "a = 1\r\n\r\n[s.q]\r\ncommand = \"/q\"\r\nargs = [\"a b\"]\r\n"},
  };
  // The last case also expects a blank line before the new section and the CRLF endings of the
  // existing text.
  for (const auto& c : cases) EXPECT_EQ(set_table(c.text, {"s", "q"}, entries), c.edited) << c.name;
}

TEST(TomlEdit, ByteOffsetCountsColumnsInCharacters) {
  EXPECT_EQ(byte_offset("a = 1\né = 2", 2, 3), 9u);
  EXPECT_EQ(byte_offset("a", 3, 1), std::nullopt);
}

}  // namespace
}  // namespace velmoran::toml_text
