/*
 * Exercises MCP server entries and agent.toml from the text a user writes to the transport, JSON,
 * error sentence or file text that comes out. Entry tests build a Server from JSON through
 * entry_of and compare outcomes as whole strings. Value tests run reference and command expansion,
 * the commands on an event loop. File tests use a fixture with its own temporary folders: put
 * writes a file by hand, a save or load runs, and text reads the bytes back. Many tests loop over
 * a table of cases and print the failing input, so a new rule is usually one more row.
 */
#include "agent/mcp/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>

#include "agent/mcp/mcp_test_support.hpp"
#include "agent/mcp/resolve.hpp"
#include "base/test_support.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"

namespace velmoran::agent::mcp {
namespace {

namespace stdfs = std::filesystem;

// Throws when the reader refuses the JSON, so a mistyped test input fails its test with the
// reader's message and is not compared as a default Server.
Server entry_of(std::string_view json) {
  auto entry = server_from_json(boost::json::parse(json));
  if (!entry) throw std::runtime_error(entry.error().message);
  return *entry;
}

// Folds the three outcomes of validate_server into one string, so a table row can hold any of
// them: "http " and the normalised URL, "stdio " and the command as written, or the bare error
// sentence.
std::string check(std::string_view name, std::string_view json) {
  auto outcome = validate_server(name, entry_of(json));
  if (!outcome) return outcome.error().message;
  if (const auto* http = std::get_if<Http>(&*outcome)) return "http " + http->url;
  return "stdio " + std::get<Stdio>(*outcome).command;
}

// The rows also fix the precedence. Without a type, url wins over command; type "stdio" turns that
// round, and type "http" without a url is refused even when a command is there. Type names match
// by exact case, so "SSE" gets the general sentence and not the one about the legacy transport. A
// timeout of 0 is reported before the missing command and url. The oauth checks apply to HTTP
// entries: callbackPort 0 passes beside a command.
TEST(ServerEntry, ChecksDecideHowAServerIsReached) {
  const std::string needs = "server \"s\" needs either \"command\" (stdio) or \"url\" (streamable HTTP)";
  const std::string bad_url = "server \"s\": url must be an http or https URL";
  // Shared by the rows with https, a trailing dot after localhost, an empty query or an empty
  // fragment: a bare "?" or "#" already counts as having one.
  const std::string bad_callback =
      "server \"s\": oauth.callbackUrl must be an http URI on localhost, 127.0.0.1, or [::1] without query or fragment";
  struct Case {
    std::string name;
    std::string json;
    std::string outcome;
  };
  const Case cases[] = {
      {"s", R"({"command":"npx"})", "stdio npx"},
      {"s", R"({"command":" npx "})", "stdio  npx "},
      {"s", R"({"command":"   "})", needs},
      {"-a_1", R"({"command":"x"})", "stdio x"},
      {"a.b", R"({"command":"x"})", R"(invalid server name "a.b" (use letters, digits, "_" and "-"))"},
      {"", R"({"command":"x"})", R"(invalid server name "" (use letters, digits, "_" and "-"))"},
      {"é", R"({"command":"x"})", R"(invalid server name "é" (use letters, digits, "_" and "-"))"},
      {"s", R"({"timeout":0})", "server \"s\": timeout must be a positive number of seconds"},
      {"s", R"({"url":"http://h/mcp","type":"sse"})",
       "server \"s\": the legacy SSE transport is not supported; use the server's streamable HTTP URL"},
      {"s", R"({"url":"http://h/mcp","type":"SSE"})", needs},
      {"s", R"({"url":"HTTPS://Example.COM:443","command":"x"})", "http https://example.com/"},
      {"s", R"({"url":"http://h:8080/mcp","type":"streamable-http"})", "http http://h:8080/mcp"},
      {"s", R"({"url":"http://h/mcp","command":"x","type":"stdio"})", "stdio x"},
      {"s", R"({"type":"http","command":"x"})", needs},
      {"s", R"({"url":"ws://h/mcp"})", bad_url},
      {"s", R"({"url":"/mcp"})", bad_url},
      {"s", R"({"url":"localhost:3000"})", bad_url},
      {"s", R"({"url":"http://h","oauth":{"callbackUrl":"http://LOCALHOST:9000/cb"}})", "http http://h/"},
      {"s", R"({"url":"http://h","oauth":{"callbackUrl":"http://[::1]:7/cb"}})", "http http://h/"},
      {"s", R"({"url":"http://h","oauth":{"callbackUrl":"http://[0:0:0:0:0:0:0:1]:7/cb"}})", "http http://h/"},
      {"s", R"({"url":"http://[0:0::1]:8/mcp"})", "http http://[::1]:8/mcp"},
      {"s", R"({"url":"http://[FE80:0:0:0:0:0:0:AB]/mcp"})", "http http://[fe80::ab]/mcp"},
      {"s", R"({"url":"http://h","oauth":{"callbackUrl":"http://127.1:9000/cb"}})", "http http://h/"},
      {"s", R"({"url":"http://h","oauth":{"callbackUrl":"http://0x7f.0.0.1/cb"}})", "http http://h/"},
      {"s", R"({"url":"http://h","oauth":{"callbackUrl":"http://127.1.example/cb"}})", bad_callback},
      {"s", R"({"url":"http://127.1/mcp"})", "http http://127.0.0.1/mcp"},
      {"s", R"({"url":"http://2130706433./mcp"})", "http http://127.0.0.1/mcp"},
      {"s", R"({"url":"http://1.2.3.256/mcp"})", bad_url},
      {"s", R"({"url":"http://1.2.3.4.5/mcp"})", bad_url},
      {"s", R"({"url":"http://h","oauth":{"callbackUrl":"https://localhost/cb"}})", bad_callback},
      {"s", R"({"url":"http://h","oauth":{"callbackUrl":"http://localhost./cb"}})", bad_callback},
      {"s", R"({"url":"http://h","oauth":{"callbackUrl":"http://localhost/cb?"}})", bad_callback},
      {"s", R"({"url":"http://h","oauth":{"callbackUrl":"http://localhost/cb#"}})", bad_callback},
      {"s", R"({"url":"http://h","oauth":{"callbackUrl":"http://localhost:8123","callbackPort":9000}})",
       "server \"s\": oauth.callbackUrl and oauth.callbackPort name different ports"},
      {"s", R"({"url":"http://h","oauth":{"callbackUrl":"http://localhost:80","callbackPort":9000}})",
       "http http://h/"},
      {"s", R"({"url":"http://h","oauth":{"callbackPort":0}})",
       "server \"s\": oauth.callbackPort must be a port number"},
      {"s", R"({"command":"x","oauth":{"callbackPort":0}})", "stdio x"},
      {"s", R"({"url":"http://h","oauth":{"clientName":"  "}})", "server \"s\": oauth.clientName must not be empty"},
      {"s", R"({"url":"http://h","oauth":{"authServerMetadataUrl":"http://127.0.0.1:5/m"}})", "http http://h/"},
      {"s", R"({"url":"http://h","oauth":{"authServerMetadataUrl":"http://auth.example/m"}})",
       "server \"s\": oauth.authServerMetadataUrl must be an https URL, or http on localhost, 127.0.0.1, or [::1]"},
  };
  // The JSON is printed with a mismatch because many rows share the name "s" and the same outcome
  // text.
  for (const auto& c : cases) EXPECT_EQ(check(c.name, c.json), c.outcome) << c.json;
}

// Unknown keys such as "transport" or "clientID" are dropped without an error. Null counts as
// absent for an optional field like url but is refused for enabled, which is a plain boolean with
// a default. An array fills the fields in their declared order, so its first element is the
// command and its second the args. Values equal to their defaults are left out on writing, and the
// port 70000 fails because it does not fit 16 bits.
TEST(ServerEntry, JsonReadingAndWriting) {
  struct Case {
    std::string json;
    std::string written;  // or the reader's error
  };
  const Case cases[] = {
      {R"({"command":"npx","enabled":true,"exposure":"codemode","args":[],"env":{},"transport":"x"})",
       R"({"command":"npx"})"},
      {R"({"url":null,"command":"x","enabled":false,"exposure":{"direct":5},"timeout":30})",
       R"({"command":"x","enabled":false,"timeout":30,"exposure":"direct"})"},
      {R"({"env":{"b":"2","a":"1"},"oauth":{"clientID":"ignored","scope":"s"}})",
       R"({"env":{"a":"1","b":"2"},"oauth":{"scope":"s"}})"},
      {R"(["x",["a"]])", R"({"command":"x","args":["a"]})"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"exposure":"both"})", "unknown variant `both`, expected `codemode` or `direct`"},
      {R"({"exposure":{}})", "invalid value: map, expected map with a single key"},
      {R"({"exposure":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"timeout":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"oauth":{"callbackPort":70000}})", "invalid value: integer `70000`, expected u16"},
  };
  for (const auto& c : cases) {
    auto entry = server_from_json(boost::json::parse(c.json));
    // Success and failure share one column, so a row that should fail but reads well shows the
    // JSON it produced.
    const std::string got = entry ? json::serialize(server_to_json(*entry)) : entry.error().message;
    EXPECT_EQ(got, c.written) << c.json;
  }
}

// "a-b" and "a_b" land in the same namespace, the collision that store_server_entry refuses for a
// new name.
TEST(ServerEntry, NamespaceAndSignInIdentity) {
  EXPECT_EQ(tool_namespace("a-b"), "mcp__a_b");
  EXPECT_EQ(tool_namespace("a_b"), "mcp__a_b");
  EXPECT_EQ(tool_namespace("A-b.c"), "mcp__A_b.c") << "only dashes change";

  // Sign-in depends on the url and on the absence of an Authorization header, whose name matches
  // in any letter case. Other headers, or a type of "stdio" next to a url, do not change the
  // answer.
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"url":"http://h"})", true},
      {R"({"url":"http://h","type":"stdio"})", true},
      {R"({"url":"http://h","headers":{"X-Key":"k"}})", true},
      {R"({"url":"http://h","headers":{"AUTHORIZATION":"Bearer k"}})", false},
      {R"({"url":"http://h","headers":{"authorization":"Bearer k"}})", false},
      {R"({"command":"npx"})", false},
  };
  for (const auto& [json, signs_in] : cases) EXPECT_EQ(signs_in_with_oauth(entry_of(json)), signs_in) << json;
}

TEST(ServerEntry, SecretsAreMaskedAndKeptOnSave) {
  // One literal secret beside two plain references: the literal must be masked, while "${HOME}"
  // and "$SECRET" stay readable because they only name variables.
  Server stored = entry_of(R"({"url":"http://h","headers":{"Authorization":"Bearer s3cret","X-Home":"${HOME}"},
                               "oauth":{"clientSecret":"$SECRET"}})");
  const auto shown = masked_config(stored);
  EXPECT_EQ(
      json::serialize(shown),
      R"({"url":"http://h","headers":{"Authorization":"••••••••","X-Home":"${HOME}"},"oauth":{"clientSecret":"$SECRET"}})");

  // Plays the part of a settings page that sends the masked entry back unchanged. After the
  // restore it must equal the stored entry in full, so neither the bullets nor a lost field can
  // reach the file.
  Server saved = *server_from_json(shown);
  ASSERT_TRUE(restore_masked("s", saved, stored));
  EXPECT_EQ(saved, stored);

  // A second copy is needed because restore_masked writes into the entry it is given. With nothing
  // stored, the bullets have no value to stand for and the save is refused.
  Server fresh = *server_from_json(shown);
  EXPECT_EQ(restore_masked("s", fresh, std::nullopt).error().message,
            "server \"s\": header \"Authorization\" is hidden in the settings list: give its value");
}

TEST(ValueResolution, ReferencesAreReplacedAndMissingOnesNamed) {
  // An empty string stands for a variable that is not set, which is how "$T" and the "$A and $B"
  // row reach their errors.
  const auto lookup = [](const std::string& name) -> std::string {
    if (name == "HOME") return "/home/u";
    if (name == "HOME_DIR") return "/h";
    return "";
  };
  struct Case {
    std::string value;
    std::string result;
  };
  // "$$" gives one dollar sign and "$!" a literal exclamation mark. A name runs as far as it can:
  // "$HOME_DIR" is "/h", not "/home/u" followed by "_DIR". A dollar sign that starts no
  // well-formed reference stays as text. Missing names are listed in order of appearance with
  // repeats kept, so "$A and $B and $A" reports A, B, A.
  const Case cases[] = {
      {"abc", "abc"},
      {"", ""},
      {"$$HOME", "$HOME"},
      {"$!x", "!x"},
      {"${HOME}/bin", "/home/u/bin"},
      {"$HOME/bin", "/home/u/bin"},
      {"$HOME_DIR", "/h"},
      {"$5 $-x $ ${} ${A-B} ${A x$", "$5 $-x $ ${} ${A-B} ${A x$"},
      {"$T", "env \"K\": the environment variable T is not set"},
      {"$A and $B and $A", "env \"K\": the environment variables A, B, A are not set"},
  };
  for (const auto& c : cases) {
    // The label passed in becomes the start of the error, which tells the user which setting holds
    // the bad reference.
    auto got = expand_references(c.value, "env \"K\"", lookup);
    EXPECT_EQ(got ? *got : got.error().message, c.result) << c.value;
  }
}

TEST(ValueResolution, CommandsGiveTheirTrimmedOutputAndAMapStopsAtItsFirstFailure) {
  testing::Loop loop;
  const auto resolve = [&](std::string value) {
    auto got = loop.run(resolve_value(loop.runtime(), std::move(value), "header \"K\""));
    return got ? *got : got.error().message;
  };
  struct Case {
    std::string value;
    std::string result;
  };
  // Only a "!" in the very first position makes a command, so " !printf x" stays text. Space is
  // trimmed at both ends of the output but kept inside it, and the output is not expanded again:
  // "$HOME" comes back as printed. Blank output gives no value, and neither does a non-zero exit,
  // even after "v" was printed. The "read" case fails because the command finds no line on its
  // input.
  const Case cases[] = {
      {"!  printf ' \\n v w \\n\\n'", "v w"},
      {"!printf '$HOME'", "$HOME"},
      {" !printf x", " !printf x"},
      {"!printf '  \\n'", "header \"K\": the command `printf '  \\n'` gave no value"},
      {"!echo v; exit 1", "header \"K\": the command `echo v; exit 1` gave no value"},
      {"!read line && echo \"$line\"", "header \"K\": the command `read line && echo \"$line\"` gave no value"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.value), c.result) << c.value;

  test_support::TempDir dir;
  // B's command would create this file. A fails on its unset variable first, so the file's absence
  // shows that B's command was not run.
  const auto marker = dir.path() / "ran";
  auto got = loop.run(resolve_values(loop.runtime(), "env",
                                     {{"A", "$VELMORAN_TEST_UNSET_VARIABLE"}, {"B", "!touch '" + marker.string() + "'"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "env \"A\": the environment variable VELMORAN_TEST_UNSET_VARIABLE is not set");
  EXPECT_FALSE(stdfs::exists(marker));
}

// A command still running when its server is shut down is ended then, not
// left to run on to its own time limit.
TEST(ValueResolution, ACommandStillRunningWhenTheStopFiresIsEnded) {
  testing::Loop loop;
  test_support::TempDir dir;
  // The command creates this file before it sleeps, so the stop fires while the command is running
  // and not before it has started.
  const auto started = dir.path() / "started";
  async::Signal stop;
  // The result of the wait is dropped on purpose: if the file never shows up, the stop still fires
  // after 30 seconds and the test ends with a result.
  auto stopper = threads::start_joinable("stopper", [&] {
    (void)time::poll_until([&] { return stdfs::exists(started); }, std::chrono::seconds(30));
    stop.fire();
  });
  ASSERT_TRUE(stopper);
  // If the stop had no effect, the command would finish after five seconds and give "late", which
  // the assertion below would then print.
  const std::string command = "touch '" + started.string() + "'; sleep 5; echo late";
  auto got = loop.run(resolve_value(loop.runtime(), "!" + command, "env \"K\"", &stop));
  // The join comes before the assertions because a failing ASSERT returns at once, and the thread
  // still refers to the local signal and path.
  stopper->join();
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(got.error().message, "env \"K\": the command `" + command + "` gave no value");
}

// ---- agent.toml ----

class AgentToml : public ::testing::Test {
 protected:
  // Must stay above dirs_, whose initialiser calls dir_.path(); members are initialised in
  // declaration order.
  test_support::TempDir dir_;
  Directories dirs_{dir_.path() / "config", dir_.path() / "data"};
  [[nodiscard]] stdfs::path file() const { return dirs_.config / "agent.toml"; }
  void put(std::string_view text) const {
    stdfs::create_directories(dirs_.config);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // load right after sees the whole text.
    std::ofstream(file()) << text;
  }
  [[nodiscard]] std::string text() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces the file on every call, so cases in a loop do not affect one another. It gives
  // "loaded" when nothing was wrong, which no expected error matches.
  std::string load_error(std::string_view text) const {
    put(text);
    auto loaded = load_agent_config(dirs_);
    return loaded ? "loaded" : loaded.error().full();
  }
};

TEST_F(AgentToml, MissingAndEmptyFilesReadAsTheDefaults) {
  // At this point not even the config folder exists.
  EXPECT_EQ(*load_agent_config(dirs_), Config{});
  put("# only a comment\n");
  EXPECT_EQ(*load_agent_config(dirs_), Config{});
  // Mixes known and unknown parts: "other" and the proxy table are ignored, and the missing
  // compaction reserve keeps its default of 16384.
  put("[compaction]\nkeep_recent = 5000\nother = 1\n[models.m]\nreserve = 0\n[models.n]\n[proxy]\nurl = 'x'\n");
  const Config config = *load_agent_config(dirs_);
  EXPECT_EQ(config.compaction, (Compaction{16384, 5000}));
  // Zero is a value that was set and must not fall back to the general reserve. Model n has a
  // table without a reserve and m2 has no table, so both do fall back.
  EXPECT_EQ(compaction_reserve(config, "m"), 0u);
  EXPECT_EQ(compaction_reserve(config, "n"), 16384u);
  EXPECT_EQ(compaction_reserve(config, "m2"), 16384u);
}

TEST_F(AgentToml, FailuresNameThePlaceAndWhatWasExpected) {
  const std::string path = file().string();
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and point at the value, not the key: "reserve = " is ten characters, so
  // its value stands in column 11, and the one after "args = " in column 8.
  const Case cases[] = {
      {"[compaction]\nreserve = -1\n", path + ": line 2, column 11: expected u64"},
      {"[compaction]\nreserve = 1.5\n", path + ": line 2, column 11: expected u64"},
      {"[compaction]\nreserve = \"7\"\n", path + ": line 2, column 11: expected u64"},
      {"compaction = 5\n", path + ": line 1, column 14: expected struct Compaction"},
      {"[mcp.x]\ncommand = \"a\"\ntimeout = -1\n", path + ": line 3, column 11: expected u64"},
      {"[mcp.x]\nargs = \"a\"\n", path + ": line 2, column 8: expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.error) << c.text;
  // Only the place is compared for a syntax error, because the rest of the sentence is the
  // parser's own wording.
  EXPECT_THAT(load_error("= x"), ::testing::StartsWith(path + ": line 1, column 1: "));
}

TEST_F(AgentToml, AFileThatCannotBeReadIsNamedAsWritten) {
  // Bytes that are no UTF-8 are a read failure, not a place in the text;
  // a save refuses them the same way and leaves the file alone.
  const std::string bad = "[compaction]\nreserve = 1 # caf\xC3\n";
  const std::string path = file().string();
  EXPECT_EQ(load_error(bad), "read " + path + ": the file is not UTF-8 text: save it as UTF-8");
  EXPECT_EQ(store_server_entry(dirs_, "a", entry_of(R"({"command":"x"})")).error().full(),
            "read " + path + ": the file is not UTF-8 text: save it as UTF-8");
  EXPECT_EQ(text(), bad);

  // Through a link, the path named is the one the settings use.
  const stdfs::path target = dir_.path() / "elsewhere";
  stdfs::create_directories(target);
  stdfs::remove(file());
  // The link points to a folder, so reading fails, and the error must name agent.toml and not the
  // folder behind it.
  stdfs::create_directory_symlink(target, file());
  EXPECT_EQ(load_agent_config(dirs_).error().full(), "read " + path + ": Is a directory");
}

TEST_F(AgentToml, CountsGoUpToTheLargestUnsigned64BitNumber) {
  // Beyond the signed range, in TOML's other integer forms too.
  put("[compaction]\nreserve = 18446744073709551615\nkeep_recent = 0xFFFF_FFFF_FFFF_FFFF # all ones\n"
      "[models.m]\nreserve = +9_223_372_036_854_775_808\n[mcp.s]\ncommand = \"x\"\ntimeout = 18446744073709551615\n");
  const Config config = *load_agent_config(dirs_);
  // 2 to the power 64 less 1, the same number as the hex form with all sixteen digits F. The
  // model's reserve, 9223372036854775808, is one past the largest signed 64-bit number.
  constexpr std::uint64_t kMost = 18446744073709551615u;
  EXPECT_EQ(config.compaction, (Compaction{kMost, kMost}));
  EXPECT_EQ(compaction_reserve(config, "m"), 9223372036854775808u);
  EXPECT_EQ(config.mcp.at("s").timeout, kMost);

  // A save rewrites the file in its layout with the same numbers.
  ASSERT_TRUE(store_server_entry(dirs_, "t", entry_of(R"({"command":"y"})")));
  EXPECT_THAT(text(), ::testing::HasSubstr("[compaction]\nreserve = 18446744073709551615\nkeep_recent = "
                                           "18446744073709551615\n\n[models.m]\nreserve = 9223372036854775808\n"));
  // The expected settings are the loaded ones plus the new entry, so a large number that changed
  // during the save would show up in the comparison.
  Config saved = config;
  saved.mcp["t"] = entry_of(R"({"command":"y"})");
  EXPECT_EQ(*load_agent_config(dirs_), saved);

  // One more, or a negative one, still fails where it stands.
  const std::string path = file().string();
  // The first text is one above the largest unsigned number; the second, below, is one under the
  // smallest signed one. The exact column is left open.
  EXPECT_THAT(load_error("[compaction]\nreserve = 18446744073709551616\n"),
              ::testing::StartsWith(path + ": line 2, column "));
  EXPECT_THAT(load_error("[compaction]\nkeep_recent = 1\nreserve = -9223372036854775809\n"),
              ::testing::StartsWith(path + ": line 3, column "));
}

TEST_F(AgentToml, TheWholeDocumentHasOneLayout) {
  Config config;
  config.models["Zeta"].reserve = 8000;
  // The subscript alone inserts a model without a reserve, which must come out as a bare header.
  // Its dot and the quote in the next name force two different ways of quoting a key.
  config.models["model.next"];
  config.models["say\"hi"];
  config.mcp["docs"] = entry_of(R"({"command":"C:\\tools\\x.exe","args":["a b","it's"],"env":{"Z":"1","A":"2"},
                                    "enabled":false,"description":"two\nlines","timeout":5,"exposure":"direct",
                                    "oauth":{}})");
  // Fixes the order as well as the quoting. Map keys sort by byte, so "Zeta" comes before
  // "model.next", and A before Z in env. The empty oauth record still gets its header; without it
  // the entry would read back as having no oauth at all.
  EXPECT_EQ(agent_toml_text(config),
            "# Velmoran's agent. Also edited from Settings in the app.\n"
            "\n"
            "[compaction]\n"
            "reserve = 16384\n"
            "keep_recent = 20000\n"
            "\n"
            "[models.Zeta]\n"
            "reserve = 8000\n"
            "\n"
            "[models.\"model.next\"]\n"
            "\n"
            "[models.'say\"hi']\n"
            "\n"
            "[mcp.docs]\n"
            "command = 'C:\\tools\\x.exe'\n"
            "args = [\"a b\", \"it's\"]\n"
            "enabled = false\n"
            "description = \"\"\"two\nlines\"\"\"\n"
            "timeout = 5\n"
            "exposure = \"direct\"\n"
            "\n"
            "[mcp.docs.env]\n"
            "A = \"2\"\n"
            "Z = \"1\"\n"
            "\n"
            "[mcp.docs.oauth]\n");
  ASSERT_TRUE(write_agent_toml(config, dirs_));
  EXPECT_EQ(*load_agent_config(dirs_), config);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentToml, SavingAndRemovingAnEntryKeepsTheRestOfTheText) {
  // A first save makes the file in its layout.
  ASSERT_TRUE(store_server_entry(dirs_, "b", entry_of(R"({"command":"npx"})")));
  EXPECT_EQ(text(),
            "# Velmoran's agent. Also edited from Settings in the app.\n\n[compaction]\nreserve = 16384\n"
            "keep_recent = 20000\n\n[mcp.b]\ncommand = \"npx\"\n");

  // Carries what a full rewrite would lose: two comment lines, a trailing comment and an unknown
  // key.
  const std::string hand =
      "# mine\n[compaction]\nreserve = 100 # kept small\nunknown = true\n\n[mcp.b]\ncommand = \"npx\"\n\n"
      "# the web one\n[mcp.d]\nurl = \"http://h/mcp\"\n";
  put(hand);
  ASSERT_TRUE(store_server_entry(dirs_, "a", entry_of(R"({"command":"x"})")));
  ASSERT_TRUE(store_server_entry(dirs_, "c", entry_of(R"({"url":"http://c","headers":{"K":"v"}})")));
  auto replaced = store_server_entry(dirs_, "b", entry_of(R"({"command":"uvx","args":["srv"]})"));
  ASSERT_TRUE(replaced);
  // The first star opens the result and the second the optional entry inside it.
  EXPECT_EQ(**replaced, entry_of(R"({"command":"npx"})"));
  // Entry a lands before b and entry c before d, by name. Entry c goes above "# the web one"
  // because that comment belongs to d's header.
  EXPECT_EQ(text(),
            "# mine\n[compaction]\nreserve = 100 # kept small\nunknown = true\n\n"
            "[mcp.a]\ncommand = \"x\"\n\n"
            "[mcp.b]\ncommand = \"uvx\"\nargs = [\"srv\"]\n\n"
            "[mcp.c]\nurl = \"http://c\"\n\n[mcp.c.headers]\nK = \"v\"\n\n"
            "# the web one\n[mcp.d]\nurl = \"http://h/mcp\"\n");

  ASSERT_TRUE(drop_server_entry(dirs_, "c"));
  ASSERT_TRUE(drop_server_entry(dirs_, "a"));
  // Removing c and a also takes out the blank lines their insertion added, so one blank line is
  // left between neighbours.
  EXPECT_EQ(text(),
            "# mine\n[compaction]\nreserve = 100 # kept small\nunknown = true\n\n"
            "[mcp.b]\ncommand = \"uvx\"\nargs = [\"srv\"]\n\n"
            "# the web one\n[mcp.d]\nurl = \"http://h/mcp\"\n");
}

TEST_F(AgentToml, RefusedChangesLeaveTheFileAsItWas) {
  const std::string hand = "# mine\n[mcp.x-y]\ncommand = \"npx\"\n";
  put(hand);
  EXPECT_EQ(store_server_entry(dirs_, "x_y", entry_of(R"({"command":"a"})")).error().full(),
            "\"x_y\" is too close to \"x-y\": pick a name that differs in more than - and _");
  auto none = drop_server_entry(dirs_, "nope");
  ASSERT_TRUE(none);
  // Removing an unknown name succeeds with an empty optional, so the first check is on the result
  // and this one on its content.
  EXPECT_FALSE(*none);
  EXPECT_EQ(text(), hand);
  // Allowed although it differs from "x-y" only in case: namespaces keep letter case, so
  // "mcp__X_Y" and "mcp__x_y" are distinct.
  ASSERT_TRUE(store_server_entry(dirs_, "X-Y", entry_of(R"({"command":"a"})")));

  // An inline table cannot be edited in place: the whole document is written.
  put("mcp = { a = { command = \"x\" } }\n");
  ASSERT_TRUE(store_server_entry(dirs_, "a", entry_of(R"({"command":"y"})")));
  EXPECT_THAT(text(), ::testing::EndsWith("[mcp.a]\ncommand = \"y\"\n"));

  // A file that does not load blocks the save of an unrelated entry too, because the file is
  // parsed before anything is changed.
  put("[mcp.a]\ncommand = 5\n");
  EXPECT_THAT(store_server_entry(dirs_, "b", entry_of(R"({"command":"y"})")).error().full(),
              ::testing::HasSubstr("line 2, column 11: expected a string"));
}

}  // namespace
}  // namespace velmoran::agent::mcp
