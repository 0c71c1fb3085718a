/*
 * Runs scripts through the codemode tool and compares the text and images a model would get back,
 * often character for character. Two plain tests first check the pure parts, reading the options
 * line and counting call records; the rest use a fixture with a host, a tool list and a clock
 * moved by hand. Where nothing has to happen mid-run a test takes the output from run_code;
 * otherwise it calls start, drives until the script reaches a known state, acts through the clock,
 * the gate or the abort signal, and then calls finish. Extra tools go into the host's list before
 * the script starts. The last fixture adds a real database, to check what a script stores across
 * calls and a reload of the thread.
 */
#include "agent/codemode/codemode.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/codemode/codemode_test_support.hpp"
#include "agent/codemode/slots.hpp"
#include "service/storage/database.hpp"
#include "service/storage/entries.hpp"
#include "service/storage/threads.hpp"

namespace velmoran::agent::codemode {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Wraps the source as the call's `code` argument and reads it back, so the cases below go through
// the same JSON arguments as a real call. Serializing escapes quotes and newlines, which lets each
// case be written as plain source. The document dies on return; the result outlives it because
// ScriptInput owns its strings.
Result<ScriptInput> read(std::string code) {
  auto doc = json::Document::parse(json::serialize(bj::object{{"code", code}}));
  return read_script_input(doc->root());
}

TEST(ScriptInputTest, OptionsLineAndItsErrors) {
  // Shared by the messages that list the supported fields, so a new option changes this one string
  // and not each case.
  const std::string fields = "`max_output_tokens` and `timeout_ms`";
  struct Case {
    std::string code;
    std::string error;  // empty: read
  } cases[] = {
      {" \n\t", "Expected JavaScript source text (non-empty). Provide JS only, optionally with a first line `// "
                  "@options: {\"max_output_tokens\": 1000}`."},
      {"// @options: {}", "The @options line must be followed by JavaScript source on subsequent lines"},
      {"// @options: {}\n  \n", "The @options line must be followed by JavaScript source on subsequent lines"},
      {"// @options: {}\nx\n  // @options: {}", "The // @options: line must be the first line of the input; found "
                                                  "one on line 3"},
      {"// @options:\nx", "@options must be a JSON object with supported fields " + fields},
      {"// @options: [1]\nx", "@options must be a JSON object with supported fields " + fields},
      {"// @options: {\nx", "@options must be valid JSON with supported fields " + fields +
                                ": EOF while parsing an object at line 1 column 1"},
      {"// @options: {\"timeout_ms\": 0}\nx", "@options field `timeout_ms` must be a positive integer up to 2147483647"},
      {"// @options: {\"timeout_ms\": 2147483648}\nx",
       "@options field `timeout_ms` must be a positive integer up to 2147483647"},
      {"// @options: {\"timeout_ms\": 1.5}\nx", "@options field `timeout_ms` must be a positive integer up to 2147483647"},
      {"// @options: {\"max_output_tokens\": -1}\nx", "@options field `max_output_tokens` must be a non-negative integer"},
      {"// @options: {\"max_output_tokens\": \"5\"}\nx",
       "@options field `max_output_tokens` must be a non-negative integer"},
      {"// @options: {\"foo\": 1}\nx", "@options only supports " + fields + "; got `foo`"},
  };
  for (const auto& c : cases) {
    auto input = read(c.code);
    ASSERT_FALSE(input) << c.code;
    EXPECT_EQ(input.error().message, c.error) << c.code;
  }
  // Arguments of the wrong shape are an error of their own, told apart from source that is merely
  // blank.
  auto args = json::Document::parse(R"({"code": 5})");
  EXPECT_EQ(read_script_input(args->root()).error().message, "codemode takes `code`: the JavaScript source, as a string");

  auto defaults = read("  // @options: {}\ntext(1)");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->script, "\ntext(1)");
  EXPECT_EQ(defaults->options.max_output_tokens, 10000u);
  EXPECT_FALSE(defaults->options.timeout);
  // A number with a zero fraction counts as an integer, so 5000.0 reads as 5000 ms while 1.5 is
  // refused above. Zero is valid for the output tokens, though not for the timeout.
  auto set = read("// @options: {\"timeout_ms\": 5000.0, \"max_output_tokens\": 0}\nx");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->options.timeout, 5000ms);
  EXPECT_EQ(set->options.max_output_tokens, 0u);
  // Without an options line the source comes through unchanged, with no empty line put in front.
  EXPECT_EQ(read("x\ny")->script, "x\ny");
}

TEST(ScriptResultTest, CountsByStatusAndName) {
  EXPECT_EQ(script_result({}), "No tool calls were made.");
  // Successful calls are only counted, while failed and cancelled ones are also named, since those
  // are what the model has to look into. The two `fetch` calls therefore show up just as "2 ok".
  EXPECT_EQ(script_result({{"fetch", "ok"}, {"write", "failed"}, {"fetch", "ok"}, {"read", "cancelled"}}),
            "Tool calls made before the failure (they are not undone): 2 ok, 1 failed (write), 1 cancelled (read)");
  // Ten records over nine names, given in reverse order. The summary sorts the names, folds the
  // repeated `a` into a count of two, lists eight names and leaves `i` to the "1 more" at the end;
  // the total of 10 counts calls, not names.
  std::vector<CallRecord> nine;
  for (const char* name : {"i", "h", "g", "f", "e", "d", "c", "b", "a", "a"}) nine.push_back({name, "failed"});
  EXPECT_EQ(script_result(nine), "Tool calls made before the failure (they are not undone): 10 failed (a \u00d72, b, c, "
                                 "d, e, f, g, h, and 1 more tools)");
}


TEST_F(CodemodeTest, ASettledBatchOfThreeToolsIsRenderedWithItsImage) {
  // The failing tool sits in the same batch as the others: allSettled hands its error over as a
  // reason, so the script goes on and completes.
  auto out = run_code(R"(
const [said, shot, broke] = await Promise.allSettled([tools.echo({x: 1}), tools.snap({}), tools.fail({})]);
text(said.value);
image(shot.value);
console.log("failed:", broke.reason.message);
text(shot.value.note);
)");
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_FALSE(out->is_error);
  // An image cuts the text in two: the text up to and including the note of where it was saved,
  // the image itself, then the text that follows.
  ASSERT_EQ(out->content.size(), 3u);
  const auto& head = std::get<protocol::Block::Text>(out->content[0]).text;
  EXPECT_THAT(head, StartsWith("Script completed\nWall time 0.0 seconds\nOutput:\n==> text 1/2 <==\n"
                               "echo {\"x\":1}\n[Image saved to "));
  EXPECT_THAT(head, HasSubstr("/velmoran-codemode-"));
  EXPECT_THAT(head, HasSubstr(".png (image/png, 70B)]"));
  // The model gets the image bytes as the tool returned them; the saved file is in addition to
  // that, not instead of it.
  EXPECT_EQ(std::get<protocol::Block::Image>(out->content[1]), (protocol::Block::Image{"image/png", tiny_png()}));
  // The "2/2" counts text() calls, not content blocks. Console output is gathered at the end:
  // "failed:" was logged before the second text() call, yet it is rendered after it.
  EXPECT_EQ(std::get<protocol::Block::Text>(out->content[2]).text,
            "==> text 2/2 <==\na dot\n<console_output>\nfailed: it broke\n</console_output>");
}

TEST_F(CodemodeTest, AFailureShowsItsTextAndTheCallsMadeBeforeIt) {
  auto running = start(tool(), R"(
await tools.echo({});
await tools.echo({});
await tools.fail({}).catch(() => {});
tools.wait_gate({});
console.log("before");
throw new Error("boom");
)");
  auto out = finish(running);
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_TRUE(out->is_error);
  // The `fail` call counts as failed even though the script caught its error. The `wait_gate` call
  // was never awaited and is still running at the throw, so it keeps the status a CallRecord
  // starts with, "cancelled".
  EXPECT_EQ(body_of(*out),
            "<console_output>\nbefore\n</console_output>\nScript error:\nError: boom\n    at <anonymous> (codemode.js:7)\n\n"
            "Tool calls made before the failure (they are not undone): 2 ok, 1 failed (fail), 1 cancelled (wait_gate)");
  EXPECT_THAT(text_of(*out), StartsWith("Script failed\nWall time 0.0 seconds\nOutput:\n"));
}

// A script's end, one per way it can end: the body after the header.
TEST_F(CodemodeTest, EveryWayAScriptEnds) {
  // An engine out of memory throws a bare null, which a script can also do by itself. The two
  // can't be told apart, so `throw null` and the array that grows without end both expect this
  // text, and its wording says "most likely".
  const std::string oom = "Error: null was thrown: the script most likely ran out of memory (it has 256 MB)";
  // Only failures carry the summary of calls; the cases that complete expect their output alone.
  const std::string none = "\n\nNo tool calls were made.";
  struct Case {
    std::string code;
    std::string body;
  } cases[] = {
      {"return {a: [1, 2]}", "{\"a\":[1,2]}"},
      {"text('kept'); exit(); text('never')", "kept"},
      {"text('a\\ud83d')", "a\ufffd"},
      // A lone surrogate in a tool's arguments reaches it mended; an escape
      // the script wrote as text stays text.
      {"text(await tools.echo({a: 'x\\ud800y', b: '\\\\ud800', c: '\\ud83d\\ude00'}))",
       "echo {\"a\":\"x\ufffdy\",\"b\":\"\\\\ud800\",\"c\":\"\U0001F600\"}"},
      {"const x = 1;\nconst y = 2;\nconst = 3;", "Script error:\nSyntaxError: variable name expected\n"
                                                 "    at codemode.js:3" + none},
      {"throw null", "Script error:\n" + oom + none},
      {"await new Promise(() => {})", "Script error:\nError: The script is waiting on a promise that can never settle: "
                                      "no tool call is pending, and timers do not exist here." + none},
      {"const a = []; for (;;) a.push('x'.repeat(1 << 20) + a.length)", "Script error:\n" + oom + none},
      {"function f(n) { return f(n + 1) + 1 }\ntry { f(0) } catch (e) { text(e.name + ': ' + e.message) }",
       "InternalError: stack overflow"},
      {"try { tools.ech } catch (e) { text(e.message) }\ntry { tools.zzz } catch (e) { text(e.message) }",
       "==> text 1/2 <==\ntools.ech does not exist. Did you mean tools.echo? ALL_TOOLS lists every tool; searchTools(query) "
       "finds tools by topic.\n==> text 2/2 <==\ntools.zzz does not exist. Available: read, bash, edit, write, echo, snap, "
       "fail, wait_gate. ALL_TOOLS lists every tool; searchTools(query) finds tools by topic."},
      {"JSON.stringify(tools); await tools; text(typeof tools.toString)", "undefined"},
      {"class E extends Error { constructor() { super('m'); this.name = 'E' } }\n"
       "text(new E().name + ' ' + Object.hasOwnProperty.call(new E(), 'name'));\n"
       "try { Error.prototype.name = 'x' } catch (e) { text(e.message) }\n"
       "JSON.parse = null; text(typeof JSON.parse)",
       "==> text 1/3 <==\nE true\n==> text 2/3 <==\nCannot assign to read only property 'name' of a built-in\n"
       "==> text 3/3 <==\nfunction"},
      // Everything a script reaches from the built-in globals, and the
      // prototypes no global names, is frozen; every global is permanent.
      {"const seen = new Set([globalThis]), work = []; let open = 0;\n"
       "const add = (v) => { if (((typeof v === 'object' && v !== null) || typeof v === 'function') && !seen.has(v))"
       " { seen.add(v); work.push(v) } };\n"
       "for (const k of Reflect.ownKeys(globalThis)) { const d = Reflect.getOwnPropertyDescriptor(globalThis, k);"
       " if (d.configurable || d.writable) open++;"
       " if (/^[A-Z][a-z]|^parse|^is|URI/.test(String(k))) { add(d.value); add(d.get); add(d.set) } }\n"
       "add(Object.getPrototypeOf(async function* () {})); add(Object.getPrototypeOf(''.matchAll(/x/g)));\n"
       "while (work.length) { const o = work.pop(); if (!Object.isFrozen(o)) open++; add(Object.getPrototypeOf(o));"
       " for (const k of Reflect.ownKeys(o)) { const d = Reflect.getOwnPropertyDescriptor(o, k);"
       " add(d.value); add(d.get); add(d.set) } }\n"
       "const o = {}; o.toString = () => 'own'; o.constructor = 1;\n"
       "text(open + ' ' + (seen.size > 500) + ' ' + o + ' ' + o.constructor + ' ' + Object.prototype.hasOwnProperty.call(o, 'toString'))",
       "0 true own 1 true"},
      {"store('k', 'x'.repeat(262142)); try { store('k', 'x'.repeat(262143)) } catch (e) { text(e.name) }", "RangeError"},
  };
  // The last case tests the size limit of a stored value on both sides. 262142 characters plus the
  // two quotes of the JSON text make 262144, which is accepted; one more throws a RangeError. The
  // first store call stands outside the try, so a limit one too low would fail the script instead
  // of passing unseen.
  for (const auto& c : cases) {
    auto out = run_code(c.code);
    ASSERT_TRUE(out) << c.code << ": " << out.error().full();
    EXPECT_EQ(body_of(*out), c.body) << c.code;
  }
}

TEST_F(CodemodeTest, TheDefinitionAModelIsShown) {
  const auto d = tool()->definition();
  EXPECT_EQ(d.name, "codemode");
  // Compared as serialized text, so the order of the keys and the description from CodemodeInput
  // are fixed too. A change to that struct's fields must be matched here.
  EXPECT_EQ(json::serialize(d.input_schema),
            R"({"type":"object","properties":{"code":{"type":"string","description":"Raw JavaScript source."}},)"
            R"("required":["code"]})");
  EXPECT_EQ(d.summary, "Run JavaScript that calls other tools");
  EXPECT_EQ(d.guidelines, std::vector<std::string>{"Use codemode to batch independent tool calls (Promise.allSettled), "
                                                   "chain them, or filter large output, instead of many separate calls."});
  // None of the optional traits is set: the tool belongs to no namespace, declares no output type
  // and is not reserved for scripts.
  EXPECT_FALSE(d.namespace_ || d.output_type || d.codemode_only);
}

// What the script receives of a tool's output: structured content as the
// value even when the tool failed, an image as its four members, and a
// failure without text named by its tool; the summary counts each failed
// output as a failed call.
TEST_F(CodemodeTest, AToolsOutputReachesTheScriptAsAValueOrAFailure) {
  // Flagged as an error, yet it carries details. The details win: the script gets {"n":1} as a
  // normal value, and neither the text "not this" nor a rejection reaches it.
  host_->thread_tools_.push_back(std::make_shared<testing::TestTool>("structured", [](const json::Document&) {
    auto out = tools::text_output("not this", true);
    out.details = bj::object{{"n", 1}};
    return out;
  }));
  // An error with no content and no details leaves nothing to quote, so the rejection's message
  // has to be built from the tool's name.
  host_->thread_tools_.push_back(std::make_shared<testing::TestTool>(
      "silent", [](const json::Document&) { return tools::ToolOutput{{}, std::nullopt, true}; }));
  auto out = run_code(
      "text(JSON.stringify(await tools.structured({})));\n"
      "try { await tools.silent({}) } catch (e) { text(e.message) }\n"
      "const shot = await tools.snap({});\n"
      "text([Object.keys(shot).join(), shot.type, shot.mimeType, shot.note, shot.data].join(' '));\n"
      "throw new Error('end');");
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_THAT(body_of(*out), StartsWith("==> text 1/3 <==\n{\"n\":1}\n==> text 2/3 <==\nTool \"silent\" failed\n"
                                        "==> text 3/3 <==\ntype,data,mimeType,note image image/png a dot " +
                                        text::base64_encode(tiny_png()) + "\n"));
  // The flag on the output decides the count, not what the script saw: `structured` resolved with
  // a value and is still a failed call. The names are sorted, since `structured` was called first
  // but is listed second.
  EXPECT_THAT(body_of(*out), HasSubstr("\n\nTool calls made before the failure (they are not undone): 1 ok, 2 failed "
                                       "(silent, structured)"));
}

// A tool's arguments read as the text the script's JSON.stringify writes,
// byte for byte, whether the host writes that text itself or the engine
// does; what only the engine can write (a toJSON, a getter, a lone
// surrogate, which is mended) or refuses (a cycle, a BigInt) takes the
// engine's text and its errors.
TEST_F(CodemodeTest, ArgumentsReachTheToolAsTheScriptsJsonTextReads) {
  // Shared with the tool's callback, which records the raw text of each call's arguments.
  // Comparing that text instead of parsed values is what catches a difference in number format,
  // escaping or key order.
  auto sources = std::make_shared<std::vector<std::string>>();
  host_->thread_tools_.push_back(std::make_shared<testing::TestTool>("record", [sources](const json::Document& args) {
    sources->push_back(args.source());
    return tools::text_output("ok");
  }));
  const std::vector<std::string> stringified = {
      "{}", "{x: 1}", "[1, 'two', [], {}]", "'text'", "7", "null", "true",
      "{int: -7, zero: -0, big: 2 ** 53 + 2, huge: 2 ** 64, neg: -(2 ** 63), e: 1e21, tiny: 1.5e-7, f: -1 / 3}",
      "{nan: NaN, inf: -Infinity, list: [NaN, Infinity]}",
      "{s: 'caf\\u00e9 \\ud83d\\ude00 \"q\" \\\\ \\n\\u0001\\u007f', 'k\"\\n': 1, '\\u00e9': 2}",
      "{a: undefined, b: Symbol(), c: [undefined, Symbol(), () => 1], 1: 'one', [Symbol()]: 2}",
      "{deep: [[[{a: [[[{b: [[1]]}]]]}]]]}",
      "Object.assign(Object.create(null), {x: [1.25]})",
      "{when: new Date(0), o: {toJSON() { return 'j'; }}, get g() { return 2; }}",
      "[new Number(1), new String('s'), new Boolean(false)]",
      "new Proxy({p: [1]}, {})",
      "{f() {}, g: 1}",
  };
  // The same expression is written into the script twice, once as the tool's argument and once
  // inside JSON.stringify, so the engine itself supplies the expected text. An expression added to
  // the list must give the same result both times it is evaluated.
  for (const auto& args : stringified) {
    sources->clear();
    auto out = run_code("await tools.record(" + args + ");\ntext(JSON.stringify(" + args + "));");
    ASSERT_TRUE(out) << args << ": " << out.error().full();
    // The list is cleared before each run, so a size of one shows that this call reached the tool,
    // and did so once.
    ASSERT_EQ(sources->size(), 1u) << args << "\n" << text_of(*out);
    EXPECT_EQ(sources->front(), body_of(*out)) << args;
  }

  struct Mended {
    std::string args;
    std::string source;
  };
  // These can't be checked against JSON.stringify, because here the two differ on purpose. A lone
  // surrogate arrives as the escape of the replacement character, in keys as well as values, while
  // a backslash followed by "ud800" as plain text is left alone. A value that has no JSON text at
  // all, such as undefined, is sent as an empty object.
  const std::vector<Mended> mended = {
      {"{a: 'x\\ud800y', b: '\\\\ud800', c: '\\ud83d\\ude00'}", "{\"a\":\"x\\ufffdy\",\"b\":\"\\\\ud800\",\"c\":\"\U0001F600\"}"},
      {"{'\\udc00': ['\\ud83d']}", "{\"\\ufffd\":[\"\\ufffd\"]}"},
      {"undefined", "{}"},
      {"Symbol()", "{}"},
  };
  for (const auto& c : mended) {
    sources->clear();
    auto out = run_code("await tools.record(" + c.args + ");");
    ASSERT_TRUE(out) << c.args << ": " << out.error().full();
    ASSERT_EQ(sources->size(), 1u) << c.args;
    EXPECT_EQ(sources->front(), c.source) << c.args;
  }

  struct Refused {
    std::string setup;
    std::string args;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {"const o = {}; o.o = o;", "o", "TypeError: circular reference"},
      {"", "{n: 1n}", "TypeError: bigint are forbidden in JSON.stringify"},
      {"", "{get g() { throw new RangeError('no'); }}", "RangeError: no"},
  };
  // Each refused call is followed by a good one in the same script. That shows the error was
  // catchable and left the engine able to make further calls.
  for (const auto& c : refused) {
    sources->clear();
    auto out = run_code(c.setup + "\ntry { await tools.record(" + c.args + "); } catch (e) { text(String(e)); }\n"
                        "text(String(await tools.record({after: 1})));");
    ASSERT_TRUE(out) << c.args << ": " << out.error().full();
    EXPECT_EQ(body_of(*out), "==> text 1/2 <==\n" + c.error + "\n==> text 2/2 <==\nok") << c.args;
    // Only the second call's arguments were recorded, so the refused one was turned down before it
    // reached the tool.
    EXPECT_EQ(*sources, std::vector<std::string>{"{\"after\":1}"}) << c.args;
  }
}

// A tool call settles as the prelude would settle it: a result read into
// the script's values, a failure as an Error with the tool's text, and a
// result too deep for the engine's JSON reader as that reader's refusal,
// each one catchable, in the order the calls finish.
TEST_F(CodemodeTest, EachToolCallSettlesItsOwnPromise) {
  host_->thread_tools_.push_back(std::make_shared<testing::TestTool>("deep", [](const json::Document&) {
    bj::value v = 1;
    // Builds the nest from the inside out. Moving the value into each new array keeps a round
    // cheap, where a copy would repeat the whole nest 100000 times.
    for (int i = 0; i < 100000; ++i) v = bj::array{std::move(v)};
    tools::ToolOutput out;
    out.details = std::move(v);
    return out;
  }));
  // The too-deep result is placed between ordinary calls, so the last echo shows that one refused
  // result does not spoil its neighbours. The error names tell the two rejections apart: Error for
  // the tool's own failure, SyntaxError for a result the reader would not take.
  auto out = run_code(
      "const settled = await Promise.allSettled([tools.echo({x: [1, 'a']}), tools.fail({}), tools.deep({}),"
      " tools.echo({})]);\n"
      "text(settled.map((s) => s.status + ' ' + (s.value ?? s.reason.name + ': ' + s.reason.message)).join('\\n'));\n"
      "const again = await tools.echo({x: 2});\n"
      "text(typeof again + ' ' + again);");
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(body_of(*out),
            "==> text 1/2 <==\nfulfilled echo {\"x\":[1,\"a\"]}\nrejected Error: it broke\n"
            "rejected SyntaxError: stack overflow\nfulfilled echo {}\n==> text 2/2 <==\nstring echo {\"x\":2}");
}

// A call's promise is a plain promise the host made: arguments the host
// cannot send reject it rather than throw, its reaction runs in turn with
// the script's own jobs, and its value arrives once the tool answered.
TEST_F(CodemodeTest, ACallsPromiseReadsAsOneMadeWithNewPromise) {
  // A throw from the first echo call would end the script right there, so reaching the end already
  // shows that it returned a promise. That promise is rejected by the time catch is attached, so
  // its reaction is queued ahead of the "queued" job; the answer to `sent` has to come from the
  // host and lands last.
  auto out = run_code(
      "const order = [];\n"
      "const refused = tools.echo({get g() { throw new RangeError('no'); }});\n"
      "const sent = tools.echo({x: 1});\n"
      "order.push(refused instanceof Promise, Object.getPrototypeOf(sent) === Promise.prototype);\n"
      "refused.catch((e) => order.push('rejected ' + e.name));\n"
      "Promise.resolve().then(() => order.push('queued'));\n"
      "order.push(await sent);\n"
      "text(order.join(', '));");
  ASSERT_TRUE(out) << out.error().full();
  EXPECT_EQ(body_of(*out), "true, true, rejected RangeError, queued, echo {\"x\":1}");
}

// A tool of an MCP server's namespace, as the session lists it.
class NamespacedTool final : public tools::Tool {
 public:
  explicit NamespacedTool(std::string name) : name_(std::move(name)) {}
  [[nodiscard]] tools::ToolDefinition definition() const override {
    auto def = tools::tool_spec(name_, "Works on " + name_ + ".", bj::parse(R"({"type":"object"})"));
    def.namespace_ = "mcp__forge";
    return def;
  }
  // Answers with its own name and ignores its arguments; the namespace test only looks tools up.
  asio::awaitable<Result<tools::ToolOutput>> call(json::Document, tools::ToolContext) override {
    co_return tools::text_output(name_);
  }

 private:
  std::string name_;
};

// A namespace is reached by its identifier and by that without "mcp__";
// a name that differs otherwise, or an empty one, reaches no namespace.
TEST_F(CodemodeTest, NamespacesAreFoundByTheirNameWithOrWithoutMcp) {
  host_->thread_tools_.push_back(std::make_shared<NamespacedTool>("forge_issues"));
  host_->thread_tools_.push_back(std::make_shared<NamespacedTool>("forge_pulls"));
  // JSON.stringify gives undefined for an unknown namespace, so the fallback turns that into text
  // that can be joined and compared.
  auto out = run_code(
      "const show = async (n) => JSON.stringify(await describeNamespace(n)) ?? 'undefined';\n"
      "const names = async (o) => (await searchTools('issues', o)).map((t) => t.name).join(',');\n"
      "text([await show('forge'), await show('mcp__forge'), await show('mcp-forge'), await show(''),\n"
      "      await names({namespace: 'forge'}), await names({namespace: 'mcp-forge'}),\n"
      "      await names({namespace: ''}) === await names({})].join('\\n'))");
  ASSERT_TRUE(out) << out.error().full();
  const std::string forge = R"({"name":"mcp__forge","tools":["forge_issues","forge_pulls"]})";
  // The blank line is the search in `mcp-forge`, which finds nothing. The final "true" says that
  // an empty namespace in the search options filters nothing, the same as leaving it out, although
  // describing an empty namespace finds none.
  EXPECT_EQ(body_of(*out), forge + "\n" + forge + "\nundefined\nundefined\nforge_issues\n\ntrue");
}

TEST_F(CodemodeTest, TheOutputLimitEndsTheRunEvenWhenCaught) {
  // One call more than the 100000 allowed. The lines are empty, so it is the number of calls and
  // not the number of characters that runs out. The script swallows the RangeError each time, so
  // only a host that ends the run by itself keeps "after" from being printed.
  auto out = run_code("for (let i = 0; i < 100001; i++) { try { console.log('') } catch {} }\ntext('after')");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->is_error);
  EXPECT_THAT(body_of(*out), HasSubstr("Script error:\nRangeError: script output exceeded the limit of 16777216 characters "
                                       "or 100000 text(), image(), and console calls. Print a summary instead, or write "
                                       "large data to a file with a tool."));
  EXPECT_THAT(body_of(*out), Not(HasSubstr("after")));
}

TEST_F(CodemodeTest, AnImageIsSentAsTheTypeItsBytesHave) {
  // Five groups of four characters with two of padding hold 5 * 3 - 2 = 13 bytes, the size shown
  // in the note. The data URL claims PNG, but both the block's type and the file's extension
  // follow the bytes.
  const std::string jpeg = "/9j/4AAQSkZJRgABAQ==";
  auto out = run_code("image('data:image/png;base64," + jpeg + "')");
  ASSERT_TRUE(out);
  ASSERT_EQ(out->content.size(), 2u);
  EXPECT_EQ(std::get<protocol::Block::Image>(out->content[1]).mime, "image/jpeg");
  EXPECT_THAT(text_of(*out), HasSubstr(".jpg (image/jpeg, 13B)]"));
}

TEST_F(CodemodeTest, TheDeadlineEndsAScriptThatNeverYields) {
  auto running = start(tool(), "// @options: {\"timeout_ms\": 100}\nwhile (true) {}");
  drive_for(50ms);
  // The clock moves only once the call has set its deadline.
  drive_until([&] { return clock_->next_due().has_value(); });
  // Moves exactly the limit of 100 ms. The loop never returns to the host, so the run can only end
  // by the engine being interrupted from outside.
  clock_->advance(100ms);
  auto out = finish(running);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->is_error);
  EXPECT_EQ(body_of(*out), "Script error:\nScript timed out: Execution timed out after 100 ms\n\nNo tool calls were made.");
}

// Structures nested far deeper than the engine's stack reach every place
// that writes or walks them; each ends the script, not the service.
TEST_F(CodemodeTest, DeeplyNestedValuesFailTheScriptNotTheHost) {
  // Each round wraps the value in an array and an object, so 100000 rounds give 200000 levels.
  // Building it takes no recursion; only what walks it afterwards can overflow.
  const std::string deep = "let o = {}; for (let i = 0; i < 100000; i++) o = {a: [o]};\n";
  const std::string overflow = "InternalError: stack overflow";
  struct Case {
    std::string code;
    std::string body;
  } cases[] = {
      {deep + "try { JSON.stringify(o) } catch (e) { text(e.name + ': ' + e.message) }", overflow},
      {deep + "console.log(o)", "<console_output>\n[object Object]\n</console_output>"},
      {deep + "text(await tools.echo(o).catch((e) => e.name + ': ' + e.message))", overflow},
      {deep + "try { store('k', o) } catch (e) { text(e.message) }",
       "store(\"k\") value is not JSON-serializable: " + overflow},
      {"let p = []; for (let i = 0; i < 200000; i++) p = new Proxy(p, {});\n"
       "try { Array.isArray(p) } catch {} text('walked')",
       "walked"},
      {"const t = '['.repeat(100000) + ']'.repeat(100000);\n"
       "try { JSON.parse(t) } catch (e) { text(e.message) }",
       "stack overflow"},
  };
  // The depth is met in different ways: stringify, a tool's arguments and the store report the
  // overflow as an error the script can catch, while console.log falls back to the plain string
  // form and carries on.
  for (const auto& c : cases) {
    auto out = run_code(c.code);
    ASSERT_TRUE(out) << c.code << ": " << out.error().full();
    EXPECT_THAT(body_of(*out), StartsWith(c.body)) << c.code;
  }
  // A returned value is rendered after the script's last statement, where no try of its own can
  // catch the overflow, so here the script itself fails.
  auto returned = run_code(deep + "return o");
  ASSERT_TRUE(returned);
  EXPECT_THAT(body_of(*returned), StartsWith("Script error:\n" + overflow));
}

// A match that would run for ages ends at the deadline, and the script's
// slot comes free for the next one.
TEST_F(CodemodeTest, TheDeadlineEndsARunawayRegexAndFreesItsSlot) {
  std::vector<Running> holding;
  // Takes all slots but one, leaving a single slot for the runaway script.
  for (std::size_t i = 0; i + 1 < kVmSlots; ++i) holding.push_back(start(tool(), "text(await tools.wait_gate({}))"));
  // Waits until each holder is inside its tool call. Before that a holder might not have its slot
  // yet, and the runaway script would not be the one filling the last.
  drive_until([&] { return gated_tool_->calls.load() == static_cast<int>(kVmSlots) - 1; });
  // With no `b` in the input, the nested stars make the matcher try an exponential number of ways
  // to split the 64 letters, all within one engine call.
  auto runaway = start(tool(), "// @options: {\"timeout_ms\": 100}\n/(a*)*b/.test('a'.repeat(64))");
  drive_for(50ms);
  drive_until([&] { return clock_->next_due().has_value(); });
  clock_->advance(100ms);
  auto out = finish(runaway);
  ASSERT_TRUE(out);
  EXPECT_EQ(body_of(*out), "Script error:\nScript timed out: Execution timed out after 100 ms\n\nNo tool calls were made.");
  // The holders still have their slots, so this script can only run in the one the runaway gave
  // back.
  EXPECT_EQ(body_of(*finish(start(tool(), "text('next')"))), "next");
  gate_.fire();
  for (auto& running : holding) EXPECT_EQ(body_of(*finish(running)), "opened");
}

TEST_F(CodemodeTest, ThirtyTwoScriptsRunAtOnceAndTheRestWaitForASlot) {
  std::vector<Running> holding;
  for (std::size_t i = 0; i < kVmSlots; ++i) holding.push_back(start(tool(), "text(await tools.wait_gate({}))"));
  drive_until([&] { return gated_tool_->calls.load() == static_cast<int>(kVmSlots); });
  ASSERT_EQ(gated_tool_->calls.load(), static_cast<int>(kVmSlots));

  // Both scripts queue behind the full slots. The first brings its own limit of 500 ms, which also
  // covers the wait for a slot; the second has none and falls under the general limit of 60
  // seconds.
  auto timed = start(tool(), "// @options: {\"timeout_ms\": 500}\ntext('timed')");
  auto patient = start(tool(), "text('patient')");
  drive_for(20ms);
  // The clock moves only once the timed call waits on its limit.
  const auto limit = clock_->now() + 500ms;
  // The earliest due time must be the 500 ms limit itself. Any due time would not do, since the
  // patient script's longer wait may be registered first.
  drive_until([&] { return clock_->next_due() == limit; });
  clock_->advance(500ms);
  // Started 500 ms after the patient script, so its 60 seconds run out 500 ms later. The test
  // relies on that gap.
  auto last = start(tool(), "text('last')");
  auto out = finish(timed);
  ASSERT_TRUE(out);
  // A script that never got a slot says that it did not start, in place of the summary of calls.
  EXPECT_EQ(body_of(*out), "Script error:\nScript timed out: Execution timed out after 500 ms while waiting for a free "
                           "codemode VM\n\nThe script did not start.");
  // 500 + 59500 ms bring the clock to exactly 60 seconds, the end of the patient script's wait.
  // The last one has waited 59.5 seconds by then and must still be pending.
  clock_->advance(59500ms);
  out = finish(patient);
  ASSERT_TRUE(out);
  EXPECT_EQ(body_of(*out), "Script error:\nNo codemode VM became free within 60 seconds: all that may run at once on this "
                           "host are held by other scripts. Retry after they finish.\n\nThe script did not start.");
  EXPECT_FALSE(last.result->has_value());

  // Ending the holders frees their slots: the one still waiting runs.
  gate_.fire();
  for (auto& running : holding) EXPECT_EQ(body_of(*finish(running)), "opened");
  EXPECT_EQ(body_of(*finish(last)), "last");
}

TEST_F(CodemodeTest, StoppingTheCallEndsTheScriptAndItsToolCalls) {
  auto running = start(tool(), "await tools.wait_gate({})");
  // The call has to be under way before the stop, or there would be no record to list as
  // cancelled.
  drive_until([&] { return gated_tool_->calls.load() == 1; });
  running.abort.fire();
  auto out = finish(running);
  ASSERT_TRUE(out);
  EXPECT_EQ(body_of(*out), "Script error:\nScript aborted: Execution aborted\n\nTool calls made before the failure (they "
                           "are not undone): 1 cancelled (wait_gate)");
}

// A tool that waits on its own, deaf to the call's stop.
class StubbornTool final : public tools::Tool {
 public:
  [[nodiscard]] tools::ToolDefinition definition() const override {
    return tools::tool_spec("stubborn", "Waits an hour.", bj::parse(R"({"type":"object"})"));
  }
  asio::awaitable<Result<tools::ToolOutput>> call(json::Document, tools::ToolContext) override {
    ++calls;
    // Runs on real time and not on the test's clock, so advancing that clock never wakes it.
    // Within a test the wait can only end by being cancelled.
    asio::steady_timer hour(co_await asio::this_coro::executor, std::chrono::hours(1));
    // Taking the error as a value keeps a cancelled wait from throwing, so the line that sets
    // `ended` runs either way.
    auto [ec] = co_await hour.async_wait(asio::as_tuple(asio::use_awaitable));
    ended = true;
    co_return tools::text_output(ec ? "aborted" : "an hour later");
  }
  std::atomic<int> calls{0};
  std::atomic<bool> ended{false};
};

// The script ends while a tool call still runs: the call is asked to stop,
// given five seconds, then aborted where it waits.
TEST_F(CodemodeTest, ToolCallsLeftAfterTheGraceAreAborted) {
  auto stubborn = std::make_shared<StubbornTool>();
  host_->thread_tools_.push_back(stubborn);
  // The call is not awaited, so the script finishes while the tool is still waiting.
  auto running = start(tool(), "tools.stubborn({}); text('left it')");
  drive_until([&] { return stubborn->calls.load() == 1; });
  drive_for(50ms);
  EXPECT_FALSE(running.result->has_value());  // the wind-down waits for it
  // The grace is on the clock once the script has ended, which a loaded
  // machine can hold past any fixed wait.
  drive_until([&] { return clock_->next_due().has_value(); });
  // Uses up the whole grace period, after which the host stops asking and cancels the tool's wait.
  clock_->advance(5s);
  auto out = finish(running);
  ASSERT_TRUE(out);
  // The script had already completed, so the aborted call neither turns the result into a failure
  // nor adds to its text.
  EXPECT_EQ(body_of(*out), "left it");
  // Checked apart from the output, which may be ready before the cancelled coroutine has run to
  // its end.
  drive_until([&] { return stubborn->ended.load(); });
  EXPECT_TRUE(stubborn->ended);
}

// The store lives in the thread's log, in a real service.db, and comes back
// with the thread.
class CodemodeStoreTest : public CodemodeTest {
 protected:
  CodemodeStoreTest() {
    auto opened = service::storage::open_store(dir_.path() / "service.db");
    EXPECT_TRUE(opened) << opened.error().full();
    store_.emplace(std::move(*opened));
    EXPECT_TRUE(service::storage::insert_thread(*store_, "t1", "p", "/w", std::nullopt, std::nullopt, 1));
    // Stands in for the service: entries are appended to the database, and other kinds of session
    // update are ignored. The callback uses `store_` through `this`, and the host belongs to the
    // base fixture and outlives that member, so the destructor has to detach it first.
    host_->set_store([this](const std::string& thread, const session::SessionUpdate& update) {
      if (const auto* entry = std::get_if<protocol::Entry>(&update)) {
        auto stored = service::storage::append_entry(*store_, thread, *entry, 5);
        EXPECT_TRUE(stored) << stored.error().full();
      }
    });
  }
  // Outputs still on their way must not reach a closed database.
  ~CodemodeStoreTest() override { host_->set_store(nullptr); }
  // Optional because it is filled only once the database has been opened in the constructor's
  // body.
  std::optional<service::storage::Store> store_;
};

TEST_F(CodemodeStoreTest, StoredValuesOutliveTheCallAndTheSession) {
  // Reads its own write back within the same run, and removes a key by storing undefined under it.
  auto out = run_code("store('n', {count: 1}); store('gone', 1); store('gone', undefined); text(load('n').count)");
  ASSERT_TRUE(out);
  EXPECT_EQ(body_of(*out), "1");
  out = run_code("text('nothing stored')");
  // Values are kept only when a script completes, so `late` must not turn up in the log or in the
  // load further down.
  out = run_code("store('late', 1); throw new Error('no')");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->is_error);
  host_->settle(*load());

  auto stored = service::storage::load_entries(*store_, "t1");
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->size(), 1u);  // one store entry: neither the empty run nor the failed one wrote
  // The removed key is written as null and not left out, so that replaying the log can also cancel
  // a value stored under it earlier.
  EXPECT_EQ(std::get<protocol::body::Store>((**stored)[0].body).values,
            (Store{{"gone", nullptr}, {"n", bj::parse(R"({"count":1})")}}));

  // Drops the thread and rebuilds it from the entries read from the database, so what the next
  // script loads can only come from the log.
  unload("t1");
  load("t1", **stored);
  out = run_code("const n = load('n'); n.count += 1; store('n', n); text(JSON.stringify([n, load('gone'), load('late')]))");
  ASSERT_TRUE(out);
  // The count went from 1 to 2, so the stored value survived the reload. Both missing keys print
  // as null, because JSON writes an undefined array element that way.
  EXPECT_EQ(body_of(*out), R"([{"count":2},null,null])");
}

}  // namespace
}  // namespace velmoran::agent::codemode
