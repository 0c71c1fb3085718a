// YAML policies: the reader against the reference reader built from
// Debian's crates (tests/peers/policy-reader), the compile checks, and the
// decisions on calls and listings.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <regex>
#include <sstream>

#include "base/json.hpp"
#include "base/test_support.hpp"
#include "driver/policy/yaml_policy.hpp"
#include "driver/policy/yaml_reader.hpp"

namespace quv::policy {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The command of the reference reader. It may be empty, and the two tests that use it check for
// that and skip.
std::string reference_reader() { return velmoran::test_support::cargo_peer("policy-reader", "serde_yaml-0.8.26"); }

// Sends all questions in a single run, one to a line, and returns the answer lines, so answer i
// belongs to question i. A bad exit status only marks the test as failed here, so callers must
// still assert the number of lines before they index them.
std::vector<std::string> ask_reference(const std::string& reader, const std::string& questions) {
  int status = 0;
  std::istringstream answers(velmoran::test_support::run_with_input(reader, questions, status));
  EXPECT_EQ(status, 0);
  std::vector<std::string> lines;
  for (std::string line; std::getline(answers, line);) lines.push_back(line);
  return lines;
}

// A check that is not set is written as null instead of being left out, so a lost check shows up
// as a difference. Nested item constraints recurse until one has no items.
value constraint_json(const ArgumentConstraint& c) {
  // The number keeps its type: min and max stay doubles and max_length stays an integer, a
  // difference that same_json treats as inequality.
  auto number = [](const auto& n) { return n ? value(*n) : value(nullptr); };
  object out{{"optional", c.optional}, {"min", number(c.min)}, {"max", number(c.max)},
             {"max_length", number(c.max_length)}};
  out["pattern"] = c.pattern ? value(c.pattern->expression()) : value(nullptr);
  // An empty list stays [] and is distinct from null, because allowing no value is a check of its
  // own.
  out["allowed"] = c.allowed ? value(array(c.allowed->begin(), c.allowed->end())) : value(nullptr);
  out["items"] = c.items ? constraint_json(*c.items) : value(nullptr);
  return out;
}

// The compiled lists in the reference reader's shape.
value lists_json(const YamlPolicy& p) {
  array rules;
  for (const auto& r : p.rules) {
    object constraints;
    for (const auto& [name, c] : r.constraints) constraints[name] = constraint_json(c);
    rules.push_back(object{{"tool", r.tool}, {"constraints", std::move(constraints)}});
  }
  return object{{"allow_tools", array(p.allow_tools.begin(), p.allow_tools.end())},
                {"rules", std::move(rules)},
                {"deny_tools", array(p.deny_tools.begin(), p.deny_tools.end())}};
}

// "ok", or the error without the position the readers put differently.
std::string without_position(std::string text) {
  static const std::regex position(R"( at line \d+ column \d+)");
  return std::regex_replace(text, position, "");
}

// The outcome as one string, so a table can list accepted and refused documents alike.
std::string compiled(std::string_view text) {
  auto p = compile_yaml_policy(text);
  return p ? "ok" : without_position(p.error().full());
}

// Compiles each document with both readers and compares the lists of accepted ones and the wording
// of refusals. Positions are left out here and pinned in the next test.
TEST(YamlPolicyReader, ReadsDocumentsAsTheReferenceReaderDoes) {
  struct Case {
    std::string_view yaml;
    // Ours where it differs on purpose from the reference, which reads
    // empty values as null, sequences as records by position, and keeps
    // the last of repeated map keys.
    std::string_view ours_instead = {};
  };
  // An entry with one string must come out as the reference has it, lists or error. The `allowed`
  // list of the third document runs through the scalar rules: 0x1f is 31, -0x10 is -16, 1e3 and .5
  // are floating, +5 is 5, while 007 and yes stay strings.
  const Case cases[] = {
      {"allow:\n  tools: [list_apps, ' spaced ']\n  rules:\n    - tool: launch_app\n      constraints:\n"
       "        path: {pattern: '^/usr/bin/[a-z]+$', max_length: 40}\n        count: {min: -2.5, max: 1e3, optional: true}\n"
       "deny: {tools: [kill_app]}\n"},
      {"allow: [a, {tool: b}, c, {tool: d, constraints: {x: {items: {max_length: 3}}}}]\ndeny: [e, f]\n"},
      {"allow:\n  - tool: t\n    constraints:\n      v: {allowed: [1, 1.0, \"1\", yes, true, ~, 0x1f, -0x10, 0o17, 0b11, 1e3, -0, 007, +5, .5, {k: [1]}, [null]]}\n"},
      {"allow: &names [a, b]\ndeny: *names\n"},
      {"allow: !custom [a]\n"},
      {"{}"},
      {"allow:\ndeny: ~\n"},
      {"allow: {}\ndeny: {}\n"},
      {"x: 1\n"},
      {"allow: [a]\ndeny: [b]\nzzz: 1\n"},
      {"allow: [a]\nallow: [b]\n"},
      {"\"text\"\n"},
      {"5\n"},
      {""},
      {"# nothing but a comment\n"},
      {"allow: {tools: [a], x: 1}\n"},
      {"allow: [a, 5]\n"},
      {"allow:\n  rules:\n    - constraints: {}\n"},
      {"allow:\n  rules:\n    - tool: t\n      constraints:\n        a: {min: '1'}\n"},
      {"allow:\n  rules:\n    - tool: t\n      constraints:\n        a: {max_length: -1}\n"},
      {"deny: {tools: [a], x: 1}\n"},
      {"deny: [a, [b]]\n"},
      {"allow: [a]\n---\ndeny: [a]\n"},
      {"allow:\n  tools:\n", "ok"},
      {"---\n", "ok"},
      {"- [a]\n", "invalid type: sequence, expected struct RawYamlPolicy"},
      {"allow:\n  - tool: t\n    constraints:\n      a: {max: 1}\n      a: {max: 2}\n",
       "data did not match any variant of untagged enum RawAllow"},
  };
  const std::string reader = reference_reader();
  if (reader.empty()) GTEST_SKIP() << "needs Debian's cargo and librust-serde-yaml-dev (scripts/deps)";
  std::string questions;
  // Hex keeps the line breaks of the YAML out of the question, which must stay on one line.
  for (const auto& c : cases) questions += "policy " + velmoran::test_support::hex_bytes(c.yaml) + "\n";
  auto answers = ask_reference(reader, questions);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string reference = without_position(answers[i]);
    auto ours = compile_yaml_policy(c.yaml);
    if (!c.ours_instead.empty()) {
      EXPECT_EQ(ours ? "ok" : without_position(ours.error().full()), c.ours_instead) << c.yaml;
      // Guards the exception itself: once the reference gives the same outcome, this fails with
      // "now agrees" and the entry no longer needs its second string. An answer with lists is cut
      // to "ok" first, since `ours_instead` holds no lists.
      EXPECT_NE(reference.substr(0, 2) == "ok" ? "ok" : reference, c.ours_instead) << c.yaml << " now agrees";
    } else if (reference.starts_with("ok ")) {
      ASSERT_TRUE(ours) << c.yaml << ": " << ours.error().full();
      // The JSON starts after the three characters "ok ". With same_json, 1 and 1.0 in an allowed
      // list count as different values, so a reader that mixed them up would be caught.
      EXPECT_TRUE(same_json(lists_json(*ours), boost::json::parse(reference.substr(3))))
          << c.yaml << "\nours: " << velmoran::json::serialize(lists_json(*ours)) << "\nreference: " << reference;
    } else {
      EXPECT_EQ(ours ? "ok" : without_position(ours.error().full()), reference) << c.yaml;
    }
  }
}

TEST(YamlPolicyReader, PlacesFaultsAndReadsEveryEncoding) {
  EXPECT_EQ(compile_yaml_policy("allow: [a]\nzzz: 1\n").error().full(),
            "unknown field `zzz`, expected `allow` or `deny` at line 2 column 1");
  EXPECT_EQ(compile_yaml_policy("allow: [a\n").error().full(), "flow sequence without a closing bracket at line 2 column 1");
  // The column is that of the name, one past the star in column 4.
  EXPECT_EQ(compile_yaml_policy("a: &x [1]\nb: *y\n").error().full(), "unknown anchor `y` at line 2 column 5");
  // Nine levels of ten aliases would be a billion nodes.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 1; j < 10; ++j) laughs += ", " + prev;
    laughs += "]\n";
  }
  // A weight counts a node and all below it: a0 is 1 + 10 = 11, a1 is 1 + 10 * 11 = 111, and a4 is
  // 111111. In a5 nine aliases make exactly 1000000, which still passes, and the tenth goes over,
  // so the builder stops there and does not reach a6.
  auto bomb = yaml::parse_document(laughs);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message, "the document is too large once its aliases are expanded");

  struct Encoding {
    std::string bytes;
    std::string text;
  };
  // Works for ASCII only, where one byte of each pair is zero. The braces build a two-character
  // string, so the zero byte is kept.
  auto utf16 = [](std::string_view ascii, bool little) {
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char ch : ascii) out += little ? std::string{ch, '\0'} : std::string{'\0', ch};
    return out;
  };
  // The mark EF BB BF stands in a literal of its own because the hex escape would otherwise take
  // the d and e of "deny" as further digits. The last entry gives its length, since it holds a
  // zero byte that would end a plain literal early.
  const Encoding encodings[] = {
      {"deny: [x]\n", "deny: [x]\n"},
      {"\xEF\xBB\xBF" "deny: [x]\n", "deny: [x]\n"},
      {utf16("deny: [x]\n", true), "deny: [x]\n"},
      {utf16("deny: [x]\n", false), "deny: [x]\n"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},  // a surrogate pair
  };
  for (const auto& e : encodings) {
    auto text = yaml::decode_text(e.bytes);
    ASSERT_TRUE(text) << text.error().full();
    EXPECT_EQ(*text, e.text);
  }
  // In order: a two-byte lead followed by a bracket, a high surrogate with nothing after it, and
  // an odd number of bytes.
  for (std::string bad : {std::string("deny: [\xC3]\n"), std::string("\xFF\xFE\x00\xD8", 4), std::string("\xFF\xFE\x61", 3)}) {
    EXPECT_FALSE(yaml::decode_text(bad)) << velmoran::test_support::hex_bytes(bad);
  }
}

// These documents are well-formed YAML and are refused by the checks made while compiling, so the
// fault shows before the first decision.
TEST(YamlPolicy, RefusesDocumentsWhoseChecksCannotBeMet) {
  struct Case {
    std::string_view yaml, error;
  };
  // Blank names count as empty, also when the blank is the ideographic space U+3000. `optional`
  // alone is no check. Each level of `items` puts its prefix in front, so the last entry, two
  // levels deep, carries it twice.
  const Case cases[] = {
      {"allow: [click, '  ']\n", "YAML tool lists cannot contain an empty tool name"},
      {"deny: [\"\\u3000\"]\n", "YAML tool lists cannot contain an empty tool name"},
      {"allow:\n  - tool: ' '\n", "YAML allow rule has an empty tool name"},
      {"allow:\n  - tool: t\n    constraints: {a: {optional: true}}\n", "constraint must define at least one check"},
      {"allow:\n  - tool: t\n    constraints: {a: {min: 5, max: 1}}\n", "min cannot be greater than max"},
      {"allow:\n  - tool: t\n    constraints: {a: {pattern: '(?=x)'}}\n", "invalid regex pattern: invalid perl operator: (?="},
      {"allow:\n  - tool: t\n    constraints: {a: {pattern: '(a)\\1'}}\n", "invalid regex pattern: invalid escape sequence: \\1"},
      {"allow:\n  - tool: t\n    constraints: {a: {items: {optional: true, max: 1}}}\n",
       "invalid items constraint: array items cannot be optional"},
      {"allow:\n  - tool: t\n    constraints: {a: {items: {items: {}}}}\n",
       "invalid items constraint: invalid items constraint: constraint must define at least one check"},
  };
  for (const auto& c : cases) EXPECT_EQ(compiled(c.yaml), c.error) << c.yaml;
  // An empty list of allowed values is a check (that nothing passes).
  EXPECT_EQ(compiled("allow:\n  - tool: t\n    constraints: {a: {allowed: []}}\n"), "ok");
}

TEST(YamlPolicy, DecidesCallsAndListings) {
  // The document sets entries against each other: `both` is allowed and denied, `list_apps` has a
  // name and a rule, `launch` has two rules, and `impossible` asks for a number and a string at
  // once, which compiles although no argument can meet it.
  const std::string_view document = R"(
allow:
  - list_apps
  - both
  - ' padded '
  - tool: list_apps
    constraints: {never: {max: -1}}
  - tool: launch
    constraints:
      x: {max_length: 3}
  - tool: launch
    constraints:
      y: {pattern: abc}
  - tool: names
    constraints:
      names: {items: {max_length: 3}}
  - tool: number
    constraints:
      n: {allowed: [1, 2]}
  - tool: bounds
    constraints:
      low: {min: 0.5, optional: true}
      high: {max: 1e21, optional: true}
      text: {max_length: 2, optional: true}
  - tool: anchored
    constraints:
      v: {pattern: '^abc$'}
  - tool: quiet
    constraints:
      _session_id: {allowed: [s]}
  - tool: optional
    constraints:
      a: {optional: true, max: 1}
  - tool: impossible
    constraints:
      a: {min: 1, max_length: 1}
deny: [both]
)";
  auto policy = compile_yaml_policy(document);
  ASSERT_TRUE(policy) << policy.error().full();
  struct Case {
    std::string_view tool, arguments, outcome;
  };
  const std::string unmet = "argument constraints were not satisfied: ";
  // One rule that holds is enough: y alone passes `launch` through its second rule although the
  // first misses x. If none holds, the violations of the two rules are listed in rule order, which
  // is why the array [1] yields the same sentence twice. `_session_id` counts as missing though it
  // is given. The largest unsigned and the smallest signed 64-bit integers are both compared with
  // the bounds.
  const Case cases[] = {
      {"both", "{}", "tool 'both' is explicitly denied"},
      {"list_apps", "{}", "allowed"},  // the name wins over its rule
      {"padded", "{}", "tool 'padded' is not allowed by the YAML policy"},
      {" padded ", "{}", "allowed"},
      {"launch", R"({"y":"xxabcxx"})", "allowed"},
      {"launch", R"({"x":"abcd","y":"ab"})",
       "tool 'launch' argument constraints were not satisfied: argument 'x' must be at most 3 characters; "
       "argument 'y' does not match the required pattern"},
      {"launch", R"({"y":"xyz"})",
       "tool 'launch' argument constraints were not satisfied: missing required argument 'x'; "
       "argument 'y' does not match the required pattern"},
      {"launch", "[1]",
       "tool 'launch' argument constraints were not satisfied: arguments must be a JSON object; "
       "arguments must be a JSON object"},
      {"launch", R"({"x":"\u00e9\u00e9\u00e9"})", "allowed"},  // characters, not bytes
      {"names", R"({"names":["ab","abcd"]})",
       "tool 'names' argument constraints were not satisfied: argument 'names[1]' must be at most 3 characters"},
      {"names", R"({"names":"ab"})", "tool 'names' argument constraints were not satisfied: argument 'names' must be an array"},
      {"number", R"({"n":1})", "allowed"},
      {"number", R"({"n":1.0})",
       "tool 'number' argument constraints were not satisfied: argument 'n' is not in the allowed values"},
      {"bounds", R"({"low":0.25})", "tool 'bounds' argument constraints were not satisfied: argument 'low' must be >= 0.5"},
      {"bounds", R"({"high":2e21})",
       "tool 'bounds' argument constraints were not satisfied: argument 'high' must be <= 1000000000000000000000"},
      {"bounds", R"({"low":"1"})", "tool 'bounds' argument constraints were not satisfied: argument 'low' must be a number"},
      {"bounds", R"({"text":5})", "tool 'bounds' argument constraints were not satisfied: argument 'text' must be a string"},
      {"bounds", R"({"low":18446744073709551615,"high":-9223372036854775808})", "allowed"},
      {"anchored", R"({"v":"xxabcxx"})",
       "tool 'anchored' argument constraints were not satisfied: argument 'v' does not match the required pattern"},
      {"quiet", R"({"_session_id":"s"})",
       "tool 'quiet' argument constraints were not satisfied: missing required argument '_session_id'"},
      {"optional", "{}", "allowed"},
      {"impossible", R"({"a":1})",
       "tool 'impossible' argument constraints were not satisfied: argument 'a' must be a string"},
      {"unknown", "{}", "tool 'unknown' is not allowed by the YAML policy"},
  };
  for (const auto& c : cases) {
    // The parser keeps 1 and 1.0 apart as integer and double, which the two `number` cases depend
    // on.
    PolicyDecision d = decide_yaml_policy(*policy, c.tool, boost::json::parse(c.arguments));
    EXPECT_EQ(d.allowed() ? "allowed" : d.text, c.outcome) << c.tool << " " << c.arguments;
    EXPECT_NE(d.kind, PolicyDecision::Kind::failed);
  }
  // Listings name what a call could use, whatever the constraints.
  std::vector<std::string> shown;
  for (auto tool : {"both", "list_apps", "padded", " padded ", "launch", "impossible", "unknown"}) {
    if (yaml_policy_shows(*policy, tool)) shown.emplace_back(tool);
  }
  // `both` is hidden because the denial wins, and `padded` because only the name with its spaces
  // is in the list.
  EXPECT_EQ(shown, (std::vector<std::string>{"list_apps", " padded ", "launch", "impossible"}));

  auto empty = compile_yaml_policy("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(decide_yaml_policy(*empty, "click", object{}).text, "tool 'click' is not allowed by the YAML policy");
}

// Compares whether a pattern compiles and whether it is found anywhere in the text, so "abc"
// matches "xxabcxx" and "^abc$" does not.
TEST(PolicyPatterns, AgreeWithTheReferenceOnSyntaxAndMatches) {
  struct Case {
    std::string_view pattern, text;
    // Ours where the expression engines differ: RE2 caps counted repeats at
    // 1000, refuses a repeat of a repeat, allows a group name twice, and
    // keeps \d and \w to ASCII.
    std::string_view ours_instead = {};
  };
  // Patterns that both engines refuse are in the table too, such as look-around, the back
  // reference \1 and the reversed range x{2,1}. A policy that uses one fails when it is compiled
  // and not when a call is decided.
  const Case cases[] = {
      {"abc", "xxabcxx"},
      {"^abc$", "xxabcxx"},
      {"^abc$", "abc"},
      {"^/usr/(bin|lib)/", "/usr/lib/x"},
      {"(?i)^CALC$", "calc"},
      {"\\.exe$", "a.exe"},
      {"[[:alpha:]]+", "123"},
      {"^\\p{Greek}+$", "\u03B1\u03B2\u03B3"},
      {"^.$", "\u00E9"},
      {"a{2,3}", "caab"},
      {"(?P<n>x)", "x"},
      {"(?s)a.b", "a\nb"},
      {"a.b", "a\nb"},
      {"^$", ""},
      {"\\bfoo\\b", "a foo b"},
      {"(?m)^b$", "a\nb\nc"},
      {"\\Aabc\\z", "abc"},
      {"^\\d+$", "123"},
      {"(", "x"},
      {"[a-", "x"},
      {"a)", "x"},
      {"(?=x)", "x"},
      {"(?!x)", "x"},
      {"(?<=x)y", "xy"},
      {"(a)\\1", "aa"},
      {"x{2,1}", "xx"},
      {"\\", "x"},
      {"[z-a]", "x"},
      {"^a{1001}$", "a", "invalid"},
      {"a**", "a", "invalid"},
      {"(?P<n>a)(?P<n>b)", "ab", "match"},
      {"^\\d$", "\u0663", "no match"},
      {"^\\w$", "\u00E9", "no match"},
  };
  const std::string reader = reference_reader();
  if (reader.empty()) GTEST_SKIP() << "needs Debian's cargo and librust-regex-dev (scripts/deps)";
  std::string questions;
  for (const auto& c : cases) {
    questions += "regex " + velmoran::test_support::hex_bytes(c.pattern) + " " + velmoran::test_support::hex_bytes(c.text) + "\n";
  }
  auto answers = ask_reference(reader, questions);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto p = Pattern::compile(c.pattern);
    const std::string ours = !p ? "invalid" : (*p)->found_in(c.text) ? "match" : "no match";
    if (c.ours_instead.empty()) {
      EXPECT_EQ(ours, answers[i]) << c.pattern << " on " << c.text;
    } else {
      EXPECT_EQ(ours, c.ours_instead) << c.pattern << " on " << c.text;
      EXPECT_NE(answers[i], c.ours_instead) << c.pattern << " on " << c.text << " now agrees";
    }
  }
}

}  // namespace
}  // namespace quv::policy
