#include "base/js/host.hpp"

namespace velmoran::js {

Engine::Engine(Limits limits, std::function<bool()> stop)
    : stop_(std::move(stop)), rt_(JS_NewRuntime()), ctx_(rt_ ? JS_NewContext(rt_) : nullptr) {
  if (!ctx_) return;
  JS_SetMemoryLimit(rt_, limits.memory);
  JS_SetMaxStackSize(rt_, limits.stack);
  JS_SetInterruptHandler(rt_, interrupt, this);
}

Engine::~Engine() {
  if (ctx_) JS_FreeContext(ctx_);
  if (rt_) JS_FreeRuntime(rt_);
}

int Engine::interrupt(JSRuntime*, void* engine) { return static_cast<const Engine*>(engine)->stopped() ? 1 : 0; }

bool define_functions(JSContext* ctx, JSValueConst target, std::span<const Function> functions) {
  for (const auto& f : functions) {
    if (JS_SetPropertyStr(ctx, target, f.name, JS_NewCFunction(ctx, f.call, f.name, f.length)) < 0) return false;
  }
  return true;
}

bool run_jobs(JSRuntime* rt, const std::function<bool()>& stop, const std::function<bool(JSContext*)>& failed) {
  while (!stop || !stop()) {
    JSContext* job_ctx = nullptr;
    const int ran = JS_ExecutePendingJob(rt, &job_ctx);
    if (ran == 0) return true;
    if (ran < 0 && !failed(job_ctx)) return false;
  }
  return false;
}

std::optional<std::string> string_of(JSContext* ctx, JSValueConst value) {
  std::size_t length = 0;
  const char* chars = JS_ToCStringLen(ctx, &length, value);
  if (!chars) return std::nullopt;
  std::string out(chars, length);
  JS_FreeCString(ctx, chars);
  return out;
}

}  // namespace velmoran::js
