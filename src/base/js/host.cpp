#include "base/js/host.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <cstdint>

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

namespace {

// Deeper values go through their text, where JSON.parse checks the engine's
// stack as it descends.
constexpr int kBuiltDepth = 256;

// The value built; JS_EXCEPTION when the engine refused, JS_UNINITIALIZED
// once a number JSON cannot write, or a level past kBuiltDepth, was met.
JSValue build(JSContext* ctx, const boost::json::value& value, int depth) {
  switch (value.kind()) {
    case boost::json::kind::null: return JS_NULL;
    case boost::json::kind::bool_: return JS_NewBool(ctx, value.get_bool());
    case boost::json::kind::int64: return JS_NewInt64(ctx, value.get_int64());
    case boost::json::kind::uint64: {
      const std::uint64_t u = value.get_uint64();
      return u <= INT64_MAX ? JS_NewInt64(ctx, static_cast<std::int64_t>(u)) : JS_NewFloat64(ctx, static_cast<double>(u));
    }
    case boost::json::kind::double_: {
      const double d = value.get_double();
      return std::isfinite(d) ? JS_NewFloat64(ctx, d) : JS_UNINITIALIZED;
    }
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      return JS_NewStringLen(ctx, s.data(), s.size());
    }
    case boost::json::kind::array: {
      if (depth == kBuiltDepth) return JS_UNINITIALIZED;
      JSValue out = JS_NewArray(ctx);
      if (JS_IsException(out)) return out;
      std::uint32_t index = 0;
      for (const auto& item : value.get_array()) {
        JSValue built = build(ctx, item, depth + 1);
        if (JS_IsException(built) || JS_IsUninitialized(built) ||
            JS_DefinePropertyValueUint32(ctx, out, index++, built, JS_PROP_C_W_E) < 0) {
          JS_FreeValue(ctx, out);
          return JS_IsUninitialized(built) ? built : JS_EXCEPTION;
        }
      }
      return out;
    }
    case boost::json::kind::object: {
      if (depth == kBuiltDepth) return JS_UNINITIALIZED;
      JSValue out = JS_NewObject(ctx);
      if (JS_IsException(out)) return out;
      for (const auto& member : value.get_object()) {
        const JSAtom key = JS_NewAtomLen(ctx, member.key().data(), member.key().size());
        JSValue built = key == JS_ATOM_NULL ? JS_EXCEPTION : build(ctx, member.value(), depth + 1);
        const bool kept = !JS_IsException(built) && !JS_IsUninitialized(built) &&
                          JS_DefinePropertyValue(ctx, out, key, built, JS_PROP_C_W_E) >= 0;
        if (key != JS_ATOM_NULL) JS_FreeAtom(ctx, key);
        if (!kept) {
          JS_FreeValue(ctx, out);
          return JS_IsUninitialized(built) ? built : JS_EXCEPTION;
        }
      }
      return out;
    }
  }
  return JS_NULL;
}

}  // namespace

JSValue value_of(JSContext* ctx, const boost::json::value& value) {
  JSValue built = build(ctx, value, 0);
  if (!JS_IsUninitialized(built)) return built;
  // JSON.parse of the text as a script's string holds it.
  const std::string text = boost::json::serialize(value);
  JSValue held = JS_NewStringLen(ctx, text.data(), text.size());
  if (JS_IsException(held)) return held;
  std::size_t length = 0;
  const char* chars = JS_ToCStringLen(ctx, &length, held);
  JS_FreeValue(ctx, held);
  if (!chars) return JS_EXCEPTION;
  JSValue parsed = JS_ParseJSON(ctx, chars, length, "<input>");
  JS_FreeCString(ctx, chars);
  return parsed;
}

Compiled::Compiled(std::string_view source, const char* name, int flags)
    : source_(source), name_(name), flags_(flags) {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = rt ? JS_NewContext(rt) : nullptr;
  if (ctx) {
    JSValue compiled = JS_Eval(ctx, source.data(), source.size(), name, flags | JS_EVAL_FLAG_COMPILE_ONLY);
    if (!JS_IsException(compiled)) {
      std::size_t size = 0;
      if (std::uint8_t* bytes = JS_WriteObject(ctx, &size, compiled, JS_WRITE_OBJ_BYTECODE)) {
        bytecode_.assign(reinterpret_cast<const char*>(bytes), size);
        js_free(ctx, bytes);
      }
    }
    JS_FreeValue(ctx, compiled);
    JS_FreeContext(ctx);
  }
  if (rt) JS_FreeRuntime(rt);
}

JSValue Compiled::load(JSContext* ctx) const {
  if (bytecode_.empty()) return JS_Eval(ctx, source_.data(), source_.size(), name_, flags_ | JS_EVAL_FLAG_COMPILE_ONLY);
  return JS_ReadObject(ctx, reinterpret_cast<const std::uint8_t*>(bytecode_.data()), bytecode_.size(),
                       JS_READ_OBJ_BYTECODE);
}

}  // namespace velmoran::js
