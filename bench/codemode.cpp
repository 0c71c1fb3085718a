// Codemode against what it stands on, in one run: a script making 1,000
// calls of a trivial tool against the same 1,000 calls made from C++
// through the session's tool box (target <= 3), and one whole codemode call
// of a script that does nothing against starting the engine's own shell,
// `qjs -e 0`, built from the same sources (target <= 1). Prints the ratios;
// the first is the median of 15 rounds that time the script and the calls
// from C++ in turn, so that load from other work slows both alike.

#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/codemode/codemode.hpp"
#include "agent/session/session.hpp"
#include "agent/tools/tools_test_support.hpp"
#include "agent/codemode/tool_box.hpp"
#include "bench_support.hpp"
#include "base/test_paths.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace velmoran;
using namespace velmoran::agent;

constexpr int kCalls = 1000;

class Trivial final : public tools::Tool {
 public:
  [[nodiscard]] tools::ToolDefinition definition() const override {
    return tools::tool_spec("trivial", "Answers at once.", boost::json::object{{"type", "object"}});
  }
  asio::awaitable<Result<tools::ToolOutput>> call(json::Document, tools::ToolContext) override {
    co_return tools::text_output("ok");
  }
};

// Only what a session needs to list and call its tools.
class Host final : public session::AgentHost {
 public:
  void deliver(const std::string&, session::SessionUpdate) override {}
  std::string keep_blob(std::string_view, std::string_view) override { return ""; }
  std::optional<session::Blob> fetch_blob(std::string_view) override { return std::nullopt; }
  Result<bool> has_busy_children(std::string_view) override { return false; }
  std::vector<std::shared_ptr<tools::Tool>> thread_extra_tools(std::string_view) override {
    return {std::make_shared<Trivial>()};
  }
};
// Any model, never asked anything here.
class AnyModel final : public proxy::Provider {
 public:
  asio::awaitable<proxy::Outcome<proxy::Model>> find_model(std::string id) override {
    co_return proxy::Model{id, id, "owner", proxy::Api::anthropic, 200000, 0, {}, false, {}};
  }
  asio::awaitable<proxy::ModelReply> send_model_request(const proxy::ModelRequest&, const proxy::EventSink&,
                                                        velmoran::async::Signal) override {
    co_return proxy::ModelReply{};
  }
};

struct Bench {
  tools::testing::TempDir dir;
  tools::testing::Runtime runtime;
  std::shared_ptr<session::Session> session;
  std::shared_ptr<codemode::ToolBox> box;
  std::shared_ptr<tools::Tool> codemode;

  Bench() {
    auto shared = session::share_agent({dir.path(), dir.path(), std::make_shared<Host>(), std::make_shared<AnyModel>(),
                                        runtime.io().get_executor(),
                                        runtime.io().get_executor(), nullptr});
    session = session::Session::create(shared, {"bench", dir.path().string(), {}, {}, std::nullopt, {}});
    box = std::make_shared<codemode::ToolBox>(session);
    codemode = codemode::new_codemode_tool({box, dir.path() / "out", shared->clock, runtime.io().get_executor()});
  }
  bool run_script(const std::string& code) {
    auto args = json::Document::parse(boost::json::serialize(boost::json::object{{"code", code}}));
    auto out = runtime.run(codemode->call(std::move(*args), {"bench", {}, false}));
    return out && !out->is_error;
  }
};

// One script of kCalls tool calls; whether it succeeded.
bool script_calls(Bench& bench) {
  static const std::string script = fmt::format("for (let i = 0; i < {}; i++) await tools.trivial({{}})", kCalls);
  return bench.run_script(script);
}

// The same calls from C++ through the tool box; whether all succeeded.
bool direct_calls(Bench& bench) {
  const auto calls = [box = bench.box]() -> asio::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < kCalls; ++i) {
      // Named: g++ 12 destroys a braced temporary inside a co_await twice.
      tools::ToolContext context{"bench", {}, true};
      auto out = co_await box->call_by_name("trivial", *json::Document::parse("{}"), std::move(context));
      ok += !out.is_error;
    }
    co_return ok;
  };
  return bench.runtime.run(calls()) == kCalls;
}

void BM_ScriptCalls(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    if (!script_calls(bench)) state.SkipWithError("the script failed");
  }
}

void BM_DirectCalls(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    if (!direct_calls(bench)) state.SkipWithError("a call failed");
  }
}

void BM_MachineStart(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    if (!bench.run_script("0")) state.SkipWithError("the script failed");
  }
}

void BM_QjsShell(benchmark::State& state) {
  std::string program = ::velmoran::test_support::binary_dir() + "/qjs";
  char* argv[] = {program.data(), const_cast<char*>("-e"), const_cast<char*>("0"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("qjs did not start");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("qjs failed");
  }
}

BENCHMARK(BM_ScriptCalls)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectCalls)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MachineStart)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QjsShell)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto times = velmoran::bench::run_benchmarks(argc, argv);
  if (times["BM_ScriptCalls/iterations:50/real_time"] > 0 && times["BM_DirectCalls/iterations:50/real_time"] > 0) {
    Bench bench;
    if (auto r = velmoran::bench::median_ratio_in_turn(15, [&] { return script_calls(bench); },
                                                       [&] { return direct_calls(bench); })) {
      fmt::print("1,000 calls from a script / from C++: {:.2f} (target <= 3)\n", *r);
    }
  }
  if (auto r = times.ratio("BM_MachineStart/iterations:200/real_time", "BM_QjsShell/iterations:200/real_time")) {
    fmt::print("a codemode call of an empty script / qjs -e 0: {:.2f} (target <= 1)\n", *r);
  }
  return 0;
}
