#include "base/js/host.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace velmoran::js {
namespace {

// The exception's text, taken out of the engine.
std::string thrown(JSContext* ctx) {
  JSValue error = JS_GetException(ctx);
  auto text = string_of(ctx, error);
  JS_FreeValue(ctx, error);
  return text.value_or("(no text)");
}

JSValue eval(const Engine& engine, std::string_view code) {
  return JS_Eval(engine.ctx(), code.data(), code.size(), "test.js", JS_EVAL_TYPE_GLOBAL);
}

TEST(JsEngine, TheInterruptAndTheLimitsStopAScript) {
  int polls = 0;
  Engine endless({64 * 1024 * 1024, 1024 * 1024}, [&] { return ++polls > 3; });
  ASSERT_TRUE(endless.ok());
  JSValue looped = eval(endless, "for (;;) {}");
  ASSERT_TRUE(JS_IsException(looped));
  EXPECT_EQ(thrown(endless.ctx()), "InternalError: interrupted");

  Engine small({4 * 1024 * 1024, 1024 * 1024}, {});
  JSValue grown = eval(small, "let a = []; for (;;) a.push(new Array(1000).fill(1));");
  ASSERT_TRUE(JS_IsException(grown));
  JS_FreeValue(small.ctx(), JS_GetException(small.ctx()));

  Engine shallow({64 * 1024 * 1024, 256 * 1024}, {});
  JSValue deep = eval(shallow, "function f(n) { return f(n + 1) + 1; } f(0);");
  ASSERT_TRUE(JS_IsException(deep));
  EXPECT_EQ(thrown(shallow.ctx()), "InternalError: stack overflow");
}

// Blocks of every size the engine frees are used again, what it keeps stays
// intact through growing and shrinking, and the heap limit holds as before.
TEST(JsEngine, AnEngineReusesWhatItFreesWithinItsHeapLimit) {
  Engine engine({8 * 1024 * 1024, 1024 * 1024}, {});
  // Each round holds about 1.5 MiB of blocks from 16 bytes to 1.5 KiB,
  // strings grown a character at a time and arrays grown past their room,
  // then lets go of them: six rounds hold more than the limit in all.
  JSValue sum = eval(engine,
                     "let total = 0;\n"
                     "for (let round = 0; round < 6; ++round) {\n"
                     "  const held = [];\n"
                     "  for (let i = 0; i < 1200; ++i) {\n"
                     "    let s = '';\n"
                     "    for (let c = 0; c <= (i * 37) % 700; ++c) s += String.fromCharCode(97 + (c + round) % 26);\n"
                     "    const row = new Array((i * 11) % 90).fill(round);\n"
                     "    held.push({s, row, k: {a: i}});\n"
                     "  }\n"
                     "  for (const h of held) total += h.s.length + h.row.length + h.k.a + h.s.charCodeAt(h.s.length - 1) % 7;\n"
                     "  held.length = 10;\n"
                     "}\n"
                     "total");
  ASSERT_FALSE(JS_IsException(sum)) << thrown(engine.ctx());
  double expected = 0;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 1200; ++i) {
      const int length = 1 + (i * 37) % 700;
      expected += length + (i * 11) % 90 + i + (97 + (length - 1 + round) % 26) % 7;
    }
  }
  double total = 0;
  JS_ToFloat64(engine.ctx(), &total, sum);
  EXPECT_EQ(total, expected);
  JS_FreeValue(engine.ctx(), sum);

  JSValue grown = eval(engine, "const a = []; for (;;) a.push('x'.repeat(4096) + a.length);");
  ASSERT_TRUE(JS_IsException(grown));
  EXPECT_EQ(thrown(engine.ctx()), "InternalError: out of memory");
  JSValue after = eval(engine, "a.length = 0; [1, 2, 3].map((x) => 'v' + x).join()");
  ASSERT_FALSE(JS_IsException(after)) << thrown(engine.ctx());
  EXPECT_EQ(string_of(engine.ctx(), after), "v1,v2,v3");
  JS_FreeValue(engine.ctx(), after);
}

struct Seen {
  std::vector<std::string> said;
};

JSValue say(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc > 0) state_of<Seen>(ctx).said.push_back(string_of(ctx, argv[0]).value_or(""));
  return JS_UNDEFINED;
}

JSValue failing_job(JSContext* ctx, int, JSValueConst* argv) {
  const auto text = string_of(ctx, argv[0]).value_or("");
  return JS_ThrowTypeError(ctx, "%s", text.c_str());
}

JSValue saying_job(JSContext* ctx, int argc, JSValueConst* argv) { return say(ctx, JS_UNDEFINED, argc, argv); }

void enqueue(const Engine& engine, JSJobFunc* job, const char* text) {
  JSValue argument = JS_NewString(engine.ctx(), text);
  JS_EnqueueJob(engine.ctx(), job, 1, &argument);
  JS_FreeValue(engine.ctx(), argument);
}

TEST(JsEngine, HostFunctionsReachTheStateAndEveryFailedJobIsTold) {
  Engine engine({64 * 1024 * 1024, 1024 * 1024}, {});
  Seen seen;
  engine.set_state(&seen);
  JSValue global = JS_GetGlobalObject(engine.ctx());
  const Function functions[] = {{"say", say, 1}};
  ASSERT_TRUE(define_functions(engine.ctx(), global, functions));
  JS_FreeValue(engine.ctx(), global);
  JSValue said = eval(engine, "Promise.resolve().then(() => say('from a promise'));");
  ASSERT_FALSE(JS_IsException(said));
  JS_FreeValue(engine.ctx(), said);

  enqueue(engine, failing_job, "first");
  enqueue(engine, saying_job, "ran");
  enqueue(engine, failing_job, "second");
  std::vector<std::string> failures;
  EXPECT_TRUE(run_jobs(engine.rt(), {}, [&](JSContext* ctx) {
    failures.push_back(thrown(ctx));
    return true;
  }));
  EXPECT_EQ(seen.said, (std::vector<std::string>{"from a promise", "ran"}));
  EXPECT_EQ(failures, (std::vector<std::string>{"TypeError: first", "TypeError: second"}));

  // A failure that ends the loop leaves the later jobs waiting.
  enqueue(engine, failing_job, "third");
  enqueue(engine, saying_job, "later");
  EXPECT_FALSE(run_jobs(engine.rt(), {}, [&](JSContext* ctx) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return false;
  }));
  EXPECT_EQ(seen.said.size(), 2u);
}

// An await of a settled promise may go on without a trip through the job
// queue only where that trip would change nothing: the order in which
// awaits, reactions and callers go on stays the language's. Each script
// records its steps in `seen`.
TEST(JsEngine, AwaitsOfSettledPromisesGoOnInTheLanguagesOrder) {
  struct Case {
    const char* script;
    const char* order;
  };
  const Case cases[] = {
      // Two functions resumed by jobs take turns.
      {"async function f(n) { await null; seen.push(n + 1); await null; seen.push(n + 2); await null; seen.push(n + 3); }\n"
       "f('a'); f('b');",
       "a1 b1 a2 b2 a3 b3"},
      // A reaction queued by the resumed code runs before the next await goes on.
      {"(async () => { await null; seen.push('a1'); Promise.resolve().then(() => seen.push('t'));\n"
       "  await null; seen.push('a2'); })();",
       "a1 t a2"},
      // A rejected promise throws at its await, where the function can catch it.
      {"(async () => { await null;\n"
       "  try { await Promise.reject(new Error('x')); } catch (e) { seen.push('caught ' + e.message); }\n"
       "  await null; seen.push('after'); })();",
       "caught x after"},
      // The caller of an async function goes on before it does.
      {"async function f() { await null; seen.push('f1'); await Promise.resolve(); seen.push('f2'); }\n"
       "(async () => { await null; f(); seen.push('caller'); await null; seen.push('caller2'); })();",
       "caller f1 caller2 f2"},
      // A pending promise settled by a later job is awaited as before.
      {"let settle; const later = new Promise((r) => { settle = r; });\n"
       "(async () => { await null; seen.push('wait'); seen.push(await later); })();\n"
       "(async () => { await null; await null; seen.push('settle'); settle('got'); })();",
       "wait settle got"},
      // Settled awaits in a loop neither grow the stack nor hold the queue.
      {"(async () => { await null; let n = 0; for (let i = 0; i < 100000; ++i) n += await i; seen.push(String(n)); })();",
       "4999950000"},
  };
  for (const auto& c : cases) {
    Engine engine({64 * 1024 * 1024, 1024 * 1024}, {});
    JSValue done = eval(engine, std::string("globalThis.seen = [];\n") + c.script);
    ASSERT_FALSE(JS_IsException(done)) << c.script << ": " << thrown(engine.ctx());
    JS_FreeValue(engine.ctx(), done);
    EXPECT_TRUE(run_jobs(engine.rt(), {}, [&](JSContext* ctx) {
      ADD_FAILURE() << c.script << ": " << thrown(ctx);
      return true;
    }));
    JSValue order = eval(engine, "seen.join(' ')");
    EXPECT_EQ(string_of(engine.ctx(), order).value_or(""), c.order) << c.script;
    JS_FreeValue(engine.ctx(), order);
  }

  // A loop of settled awaits still meets the interrupt, which rejects it
  // (with the interrupt, or with what the engine was making when it came).
  int polls = 0;
  bool looping = true;
  Engine endless({64 * 1024 * 1024, 1024 * 1024}, [&] { return looping && ++polls > 10; });
  JSValue started = eval(endless,
                         "globalThis.seen = [];\n"
                         "(async () => { await null; for (;;) await null; })().catch(() => seen.push('stopped'));");
  ASSERT_FALSE(JS_IsException(started));
  JS_FreeValue(endless.ctx(), started);
  EXPECT_TRUE(run_jobs(endless.rt(), {}, [&](JSContext* ctx) {
    ADD_FAILURE() << thrown(ctx);
    return true;
  }));
  looping = false;
  JSValue seen = eval(endless, "seen.join(' ')");
  EXPECT_EQ(string_of(endless.ctx(), seen).value_or(""), "stopped");
  JS_FreeValue(endless.ctx(), seen);
}


// Arrays in objects, `levels` deep.
boost::json::value nested(int levels) {
  boost::json::value v = 1;
  for (int i = 0; i < levels; ++i) {
    boost::json::value outer = i % 2 ? boost::json::value(boost::json::array()) : boost::json::value(boost::json::object());
    if (auto* a = outer.if_array()) a->push_back(std::move(v));
    else outer.as_object().emplace("in", std::move(v));
    v = std::move(outer);
  }
  return v;
}

// Every value the engine is handed must read exactly as JSON.parse reads
// the value's text: the same types, numbers, strings, key order (array
// indexes first), own `__proto__` members; a number JSON cannot write
// throws as JSON.parse does.
TEST(JsEngine, AValueBuiltDirectlyIsWhatJsonParseMakesOfItsText) {
  Engine engine({64 * 1024 * 1024, 1024 * 1024}, {});
  JSContext* ctx = engine.ctx();
  JSValue parse = eval(engine, "JSON.parse");
  // What the script's JSON.parse makes of the value's text.
  const auto parsed_text = [&](const std::string& text) {
    JSValue held = JS_NewStringLen(ctx, text.data(), text.size());
    JSValue parsed = JS_Call(ctx, parse, JS_UNDEFINED, 1, &held);
    JS_FreeValue(ctx, held);
    return parsed;
  };
  JSValue same = eval(engine,
                      "(function same(a, b) {\n"
                      "  if (typeof a !== typeof b) return false;\n"
                      "  if (typeof a !== 'object' || a === null || b === null) return Object.is(a, b);\n"
                      "  if (Array.isArray(a) !== Array.isArray(b)) return false;\n"
                      "  if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;\n"
                      "  const ka = Reflect.ownKeys(a), kb = Reflect.ownKeys(b);\n"
                      "  if (ka.join('\\u0000') !== kb.join('\\u0000')) return false;\n"
                      "  return ka.every((k) => same(a[k], b[k]));\n"
                      "})");
  ASSERT_FALSE(JS_IsException(same));
  namespace bj = boost::json;
  const std::vector<bj::value> values = {
      nullptr,
      true,
      bj::value(std::int64_t{-7}),
      bj::value(std::int64_t{1} << 40),
      bj::value(std::uint64_t{5}),
      bj::value(std::numeric_limits<std::uint64_t>::max()),
      bj::value(0.1),
      bj::value(-0.0),
      bj::value(1e300),
      bj::value("caf\xC3\xA9 \xF0\x9F\x98\x80 \"quoted\" \\ \n\x01"),
      bj::value(std::string("nul\0inside", 10)),
      bj::value("bad \xC3 byte"),
      bj::array{1, "two", bj::array{}, bj::object{}},
      bj::object{{"b", 1}, {"10", 2}, {"a", bj::array{nullptr, false}}, {"2", 3}, {"__proto__", bj::object{{"x", 1}}}},
      nested(300),
  };
  for (const auto& v : values) {
    const std::string text = bj::serialize(v);
    JSValue built = value_of(ctx, v);
    ASSERT_FALSE(JS_IsException(built)) << text;
    JSValue parsed = parsed_text(text);
    ASSERT_FALSE(JS_IsException(parsed)) << text;
    JSValue args[] = {built, parsed};
    JSValue equal = JS_Call(ctx, same, JS_UNDEFINED, 2, args);
    EXPECT_EQ(JS_ToBool(ctx, equal), 1) << text;
    JS_FreeValue(ctx, equal);
    JS_FreeValue(ctx, built);
    JS_FreeValue(ctx, parsed);
  }
  JS_FreeValue(ctx, same);

  const bj::value unwritable = bj::object{{"ok", true}, {"result", bj::array{1, std::numeric_limits<double>::quiet_NaN()}}};
  const std::string text = bj::serialize(unwritable);
  ASSERT_TRUE(JS_IsException(parsed_text(text)));
  const std::string parse_error = thrown(ctx);
  ASSERT_TRUE(JS_IsException(value_of(ctx, unwritable)));
  EXPECT_EQ(thrown(ctx), parse_error);

  // Deeper than the engine's stack allows JSON.parse: refused the same way.
  Engine shallow({64 * 1024 * 1024, 64 * 1024}, {});
  const std::string deep = bj::serialize(nested(5000));
  JSValue held = JS_NewStringLen(shallow.ctx(), deep.data(), deep.size());
  JSValue shallow_parse = JS_Eval(shallow.ctx(), "JSON.parse", 10, "test.js", JS_EVAL_TYPE_GLOBAL);
  ASSERT_TRUE(JS_IsException(JS_Call(shallow.ctx(), shallow_parse, JS_UNDEFINED, 1, &held)));
  const std::string overflow = thrown(shallow.ctx());
  EXPECT_TRUE(overflow.ends_with("stack overflow")) << overflow;
  ASSERT_TRUE(JS_IsException(value_of(shallow.ctx(), nested(5000))));
  EXPECT_EQ(thrown(shallow.ctx()), overflow);
  JS_FreeValue(shallow.ctx(), held);
  JS_FreeValue(shallow.ctx(), shallow_parse);
  JS_FreeValue(ctx, parse);
}

// A value's kinds and members in their order, as text: int64, uint64 and
// double stay apart.
std::string shape_of(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64: return "i" + std::to_string(v.get_int64());
    case boost::json::kind::uint64: return "u" + std::to_string(v.get_uint64());
    case boost::json::kind::double_: return "d" + boost::json::serialize(v);
    case boost::json::kind::array: {
      std::string out = "[";
      for (const auto& item : v.get_array()) out += shape_of(item) + ",";
      return out + "]";
    }
    case boost::json::kind::object: {
      std::string out = "{";
      for (const auto& m : v.get_object()) out += boost::json::serialize(m.key()) + ":" + shape_of(m.value()) + ",";
      return out + "}";
    }
    default: return boost::json::serialize(v);
  }
}

// Read in place, a script's value is what its JSON.stringify text reads as,
// and written in place it is that text; what only the text can say is left
// to the text, with none of the script's code run by the attempt.
TEST(JsEngine, AValueReadInPlaceIsWhatItsJsonTextReadsAs) {
  Engine engine({64 * 1024 * 1024, 1024 * 1024}, {});
  JSContext* ctx = engine.ctx();
  const auto nested = [](int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i) out += i % 2 ? "{k:" : "[";
    out += "1";
    for (int i = levels; i-- > 0;) out += i % 2 ? "}" : "]";
    return out;
  };
  const std::vector<std::string> read = {
      "null", "true", "-7", "2 ** 40", "0.1", "-0", "0.5 * 4", "2 ** 53", "2 ** 53 + 2", "-(2 ** 63)", "2 ** 64",
      "1e21", "1e300", "1.5e-7", "-1 / 3", "NaN", "-Infinity",
      R"("caf\u00e9 \ud83d\ude00 \"q\" \\ \n\u0001")", R"("nul\0inside")",
      R"("\b\f\r\t\u001f\u007f\u2028 /")", R"(({'k\"\n': 'v', '\u00e9': 1}))",
      "2 ** 63", "-(2 ** 64)", "1e20", "123456789.125", "1e-7", "5e-324", "-1e308",
      "[1, 'two', [], {}]", "[undefined, Symbol(), null]",
      "({a: undefined, b: Symbol(), c: 1, [Symbol()]: 2})",
      "({b: 1, 10: 2, a: [null, false], 2: 3, ['__proto__']: {x: 1}})",
      "Object.assign(Object.create(null), {x: [1.25]})",
      "Object.defineProperty({a: 1}, 'hidden', {value: 2, enumerable: false})",
      "Object.assign([1, 2], {named: 3})",
      nested(16),
  };
  // The script's value read in place.
  const auto in_place = [&](const std::string& code) -> std::optional<boost::json::value> {
    JSValue value = eval(engine, "(" + code + ")");
    EXPECT_FALSE(JS_IsException(value)) << code;
    auto out = json_of(ctx, value);
    JS_FreeValue(ctx, value);
    EXPECT_TRUE(JS_IsNull(JS_GetException(ctx))) << code;
    return out;
  };
  // The same value written as its text.
  const auto written = [&](const std::string& code) -> std::optional<std::string> {
    JSValue value = eval(engine, "(" + code + ")");
    auto out = json_text_of(ctx, value);
    JS_FreeValue(ctx, value);
    EXPECT_TRUE(JS_IsNull(JS_GetException(ctx))) << code;
    return out;
  };
  for (const auto& code : read) {
    JSValue text = eval(engine, "JSON.stringify(" + code + ")");
    ASSERT_FALSE(JS_IsException(text)) << code;
    const std::string stringified = *string_of(ctx, text);
    const auto expected = boost::json::parse(stringified);
    JS_FreeValue(ctx, text);
    const auto built = in_place(code);
    ASSERT_TRUE(built) << code;
    EXPECT_EQ(shape_of(*built), shape_of(expected)) << code;
    EXPECT_EQ(written(code), stringified) << code;
  }

  // Each would run the script's code, or reads as only its text says.
  JS_FreeValue(ctx, eval(engine, "var ran = 0; var cycle = {}; cycle.self = cycle;"
                                 "var holey = [1]; holey.length = 3;"
                                 "Object.defineProperty(Array.prototype, 1, {get() { ++ran; return 5; }, configurable: true});"));
  const std::vector<std::string> left = {
      "({get a() { ++ran; return 1; }})",
      "({toJSON() { ++ran; return 1; }})",
      "({a: {toJSON() { ++ran; return 1; }}})",
      "Object.create({toJSON() { ++ran; return 1; }})",
      "Object.create(new Proxy({}, {get() { ++ran; }, getOwnPropertyDescriptor() { ++ran; }}))",
      "new Proxy({}, {ownKeys() { ++ran; return []; }})",
      "holey",
      "[new Date(0)]",
      "({f() { ++ran; }})",
      "new Number(1)",
      "new String('s')",
      R"("lone \ud800")",
      R"(({"\udc00": 1}))",
      "cycle",
      "undefined",
      "Symbol()",
      nested(17),
  };
  for (const auto& code : left) {
    EXPECT_FALSE(in_place(code)) << code;
    EXPECT_FALSE(written(code)) << code;
  }
  JSValue ran = eval(engine, "ran");
  EXPECT_EQ(JS_VALUE_GET_INT(ran), 0);

  // An inherited toJSON, even on Object.prototype, leaves a plain object to
  // its text.
  JS_FreeValue(ctx, eval(engine, "Object.prototype.toJSON = function () { ++ran; return 1; };"));
  EXPECT_FALSE(in_place("{a: 1}"));
  EXPECT_FALSE(written("{a: 1}"));
  JS_FreeValue(ctx, eval(engine, "delete Object.prototype.toJSON;"));
  ran = eval(engine, "ran");
  EXPECT_EQ(JS_VALUE_GET_INT(ran), 0);
}

TEST(JsEngine, ACompiledSourceRunsAsItsTextAndAFaultyOneFailsInEachEngine) {
  const Compiled script("var seen = [typeof this, (function () { return this; })()];", "script.js",
                        JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  const Compiled broken("let = = 1;", "broken.js", JS_EVAL_TYPE_GLOBAL);
  for (int run = 0; run < 2; ++run) {
    Engine engine({64 * 1024 * 1024, 1024 * 1024}, {});
    JSValue loaded = script.load(engine.ctx());
    ASSERT_FALSE(JS_IsException(loaded));
    JSValue ran = JS_EvalFunction(engine.ctx(), loaded);
    ASSERT_FALSE(JS_IsException(ran));
    JS_FreeValue(engine.ctx(), ran);
    JSValue seen = eval(engine, "JSON.stringify(seen)");
    EXPECT_EQ(string_of(engine.ctx(), seen), R"(["object",null])");  // strict: no global `this` in a function
    JS_FreeValue(engine.ctx(), seen);

    ASSERT_TRUE(JS_IsException(broken.load(engine.ctx())));
    EXPECT_EQ(thrown(engine.ctx()).rfind("SyntaxError: ", 0), 0u);
  }
}

// A host asks which line of a file is running without a stack trace: the
// innermost frame of that file, whatever frames of other files and native
// functions lie between.
TEST(JsEngine, TheFrameLineIsTheInnermostOfTheFile) {
  Engine engine({64 * 1024 * 1024, 1024 * 1024}, {});
  JSContext* ctx = engine.ctx();
  struct Lines {
    JSAtom file;
    std::vector<int> seen;
  } lines{JS_NewAtom(ctx, "script.js"), {}};
  engine.set_state(&lines);
  JSValue global = JS_GetGlobalObject(ctx);
  const Function functions[] = {{"here", [](JSContext* c, JSValueConst, int, JSValueConst*) -> JSValue {
                                   auto& l = state_of<Lines>(c);
                                   l.seen.push_back(JS_GetFrameLine(c, l.file));
                                   return JS_UNDEFINED;
                                 }, 0}};
  ASSERT_TRUE(define_functions(ctx, global, functions));
  JS_FreeValue(ctx, global);
  const std::string_view helper = "function ask() {\n  here();\n}\n";
  JS_FreeValue(ctx, JS_Eval(ctx, helper.data(), helper.size(), "helper.js", JS_EVAL_TYPE_GLOBAL));
  const std::string_view script =
      "here();\n"
      "function inner() {\n  [1].forEach(() => ask());\n}\n"
      "inner();\n"
      "(async () => { await null;\n ask(); })();\n";
  JSValue ran = JS_Eval(ctx, script.data(), script.size(), "script.js", JS_EVAL_TYPE_GLOBAL);
  ASSERT_FALSE(JS_IsException(ran));
  JS_FreeValue(ctx, ran);
  JS_FreeValue(ctx, JS_Eval(ctx, "ask()", 5, "other.js", JS_EVAL_TYPE_GLOBAL));
  EXPECT_TRUE(run_jobs(engine.rt(), {}, [](JSContext*) { return false; }));
  EXPECT_EQ(lines.seen, (std::vector<int>{1, 3, 0, 7}));
  JS_FreeAtom(ctx, lines.file);
}

}  // namespace
}  // namespace velmoran::js
