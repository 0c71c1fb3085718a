#pragma once

// The QuickJS host both script engines share: a runtime and its context
// with their limits and the interrupt that stops a script where it runs,
// the host functions a prelude reaches, the job loop, and a value's text.
// Each user keeps only its prelude and the functions that bridge to its
// tools.

#include <quickjs.h>

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmoran::js {

struct Limits {
  std::size_t memory = 0;
  std::size_t stack = 0;  // 0: the engine does not check its stack
};

// One runtime with one context, freed together by whichever thread made
// them, which is the only one that may use them. The runtime's opaque
// pointer is the Engine's own.
class Engine {
 public:
  // `stop` is polled while the script runs; once it says so the script
  // ends with an uncatchable error.
  Engine(Limits limits, std::function<bool()> stop);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // False when the engine could not be made (out of memory).
  [[nodiscard]] bool ok() const { return ctx_ != nullptr; }
  [[nodiscard]] JSRuntime* rt() const { return rt_; }
  [[nodiscard]] JSContext* ctx() const { return ctx_; }
  [[nodiscard]] bool stopped() const { return stop_ && stop_(); }
  // The atom a value's JSON reading asks every object for, made once for
  // the engine rather than once a read.
  [[nodiscard]] JSAtom to_json_atom() const { return to_json_; }

  // What the host functions reach through their context.
  template <class T>
  void set_state(T* state) {
    JS_SetContextOpaque(ctx_, state);
  }

 private:
  static int interrupt(JSRuntime*, void* engine);

  class Pool;
  std::unique_ptr<Pool> pool_;  // the runtime's memory: freed after it
  std::function<bool()> stop_;
  JSRuntime* rt_;
  JSContext* ctx_;
  JSAtom to_json_ = JS_ATOM_NULL;
};

template <class T>
T& state_of(JSContext* ctx) {
  return *static_cast<T*>(JS_GetContextOpaque(ctx));
}

struct Function {
  const char* name;
  JSCFunction* call;
  int length;
};

// Each function set as a property of `target`; false, with the engine's
// exception pending, when one could not be.
bool define_functions(JSContext* ctx, JSValueConst target, std::span<const Function> functions);

// Runs pending promise jobs until none is left (true), or until `stop`
// (asked before each job, when given) or `failed` (given each job that
// threw, its exception pending in the context it names) says to end
// (false). A run past its interrupt may still settle: whether to stop is
// the caller's.
bool run_jobs(JSRuntime* rt, const std::function<bool()>& stop, const std::function<bool(JSContext*)>& failed);

// A value's text as the engine converts it; none, with the exception
// pending, when the conversion threw.
std::optional<std::string> string_of(JSContext* ctx, JSValueConst value);

// What JSON.parse makes of the value's JSON text, built without the text.
// A number JSON cannot write (NaN, an infinity) makes that text unreadable,
// so such a value goes through its text and throws as JSON.parse does; so
// does a very deep one, which JSON.parse may refuse for the engine's stack.
// JS_EXCEPTION, with the exception pending, when it throws or the heap is
// full.
JSValue value_of(JSContext* ctx, const boost::json::value& value);

// What boost::json::parse makes of JSON.stringify(value)'s text, built
// without the text. None, with nothing run and nothing thrown, where reading
// the value could run script code or only the text says what it reads as: an
// accessor, a toJSON, a proxy, a function or another exotic object, an array
// with holes, a string with a lone surrogate, undefined or a symbol at the
// top, a level past the 16th (a cycle among them), a full heap.
std::optional<boost::json::value> json_of(JSContext* ctx, JSValueConst value);

// JSON.stringify(value)'s text, byte for byte, written without running
// script code; none where json_of gives up.
std::optional<std::string> json_text_of(JSContext* ctx, JSValueConst value);

// A source compiled once into bytecode that every engine of the process
// loads instead of parsing the text again.
class Compiled {
 public:
  // `flags`: the JS_Eval type (and strictness) the source is compiled with.
  Compiled(std::string_view source, const char* name, int flags);
  // The compiled script or module, for JS_EvalFunction; JS_EXCEPTION, with
  // the exception pending, when it cannot be made. Compiling failed once
  // when the process started: it is compiled here again, so that the
  // failure is this engine's own exception.
  [[nodiscard]] JSValue load(JSContext* ctx) const;

 private:
  std::string_view source_;
  const char* name_;
  int flags_;
  std::string bytecode_;
};

}  // namespace velmoran::js
