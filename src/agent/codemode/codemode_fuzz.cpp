// Builds a structure from the input (deep or wide, of objects, arrays,
// proxies, maps or strings) inside a codemode engine, with the prelude, and
// hands it to what writes, reads or walks values: JSON both ways, join,
// String, console.log, a tool call, the store, a regular expression and the
// script's own result. Whatever the script builds, it must end with exactly
// one report and never take the host down.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "agent/codemode/vm.hpp"

using namespace velmoran::agent::codemode;

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint32_t next(std::uint32_t range) {
    std::uint32_t v = 0;
    for (int i = 0; i < 3 && at < size; ++i) v = (v << 8) | data[at++];
    return range == 0 ? 0 : v % range;
  }
};

// A JavaScript string literal of the rest of the input, lone surrogates and
// all.
std::string key_literal(Input& in) {
  std::string out = "\"";
  for (std::size_t i = 0; in.at < in.size && i < 16; ++i) out += fmt::format("\\u{:04x}", in.data[in.at++] * 257u);
  return out + "\"";
}

std::string script_of(Input& in) {
  static const char* const kLevels[] = {
      "v = {[k]: v};",
      "v = [v];",
      "v = [v, v];",
      "v = new Proxy(v, {});",
      "v = new Map([[k, v]]);",
      "v = {toJSON() { return this.x; }, x: v};",
      "v = Object.create(v);",
      "v = String(v).length > 1e6 ? 'x' : {[k]: String(v)};",
  };
  static const char* const kUses[] = {
      "JSON.stringify(v);",
      "JSON.parse(JSON.stringify(v));",
      "JSON.stringify(v, null, 2);",
      "[v].join();",
      "String(v);",
      "`${v}`;",
      "console.log(v, [v]);",
      "await tools.echo({v});",
      "store('k', v);",
      "/(a|a)*b|x/.test(JSON.stringify(v) ?? '');",
      "Array.isArray(v);",
      "Object.keys(v).length;",
      "JSON.parse('['.repeat(depth) + ']'.repeat(depth));",
      "JSON.parse('{\"a\":'.repeat(depth) + '1' + '}'.repeat(depth), (key, x) => x);",
  };
  // Mostly shallow, now and then far past the engine's stack: writing JSON
  // checks for cycles along the whole path, so deep inputs are slow ones.
  const std::uint32_t depth = in.next(1u << in.next(18));
  const std::uint32_t width = in.next(20000);
  const char* level = kLevels[in.next(std::size(kLevels))];
  std::string uses;
  for (int i = 0, n = 1 + static_cast<int>(in.next(4)); i < n; ++i) {
    uses += fmt::format("try {{ {} }} catch (e) {{ text(String(e)); }}\n", kUses[in.next(std::size(kUses))]);
  }
  const bool give_back = in.next(2) == 1;
  return fmt::format(
      "const depth = {}, k = {};\n"
      "let v = {{}};\n"
      "for (let i = 0; i < {}; i++) v[k + i] = i % 2 ? [i] : {{i}};\n"
      "for (let i = 0; i < depth; i++) {{ {} }}\n"
      "{}{}",
      depth, key_literal(in), width, level, uses, give_back ? "return v;\n" : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  ScriptJob job;
  job.code = script_of(in);
  job.tools.push_back(velmoran::agent::tools::tool_spec("echo", "Echoes.", boost::json::object{{"type", "object"}}));

  std::mutex mutex;
  std::condition_variable woken;
  bool poked = false;
  auto handle = spawn_script_thread(std::move(job), VmPermit(), [&] {
    std::lock_guard lock(mutex);
    poked = true;
    woken.notify_one();
  });
  if (!handle) std::abort();
  // A script that has not ended by then is interrupted, as the tool's
  // deadline would.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int reports = 0;
  for (;;) {
    bool ended = false;
    auto event = handle->events->try_receive(ended);
    if (ended) break;
    if (!event) {
      std::unique_lock lock(mutex);
      if (!woken.wait_until(lock, deadline, [&] { return poked; })) handle->interrupt->store(true);
      poked = false;
      continue;
    }
    if (auto* call = std::get_if<vm_event::Call>(&*event)) {
      handle->settlements->send({call->id, true, "\"echoed\""});
    } else if (std::holds_alternative<vm_event::Done>(*event) || std::holds_alternative<vm_event::Failed>(*event)) {
      ++reports;
    }
  }
  if (reports > 1 || (reports == 0 && !handle->interrupt->load())) std::abort();
  return 0;
}
