#include "base/js/host.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmoran::js
