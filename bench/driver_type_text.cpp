// A background text write under Xvfb against the peer that does the same
// through the accessibility bus, in one run: the type_text tool's body
// appending 200 characters to the GTK fixture's entry by element token
// (token resolution, the enabled check, the value read, the write and its
// read-back) against pyatspi's setTextContents and getText on the same
// entry, the text growing by the same 200 characters a round on both
// sides. Prints both, best of three, and the ratio.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/time.hpp"
#include "bench_support.hpp"
#include "driver_fixture.hpp"
#include "driver/input/tools.hpp"
#include "driver/snapshots/tool_test_support.hpp"

namespace {

constexpr int kRounds = 20;
constexpr int kCharacters = 200;

using velmoran::bench::ms_since;

}  // namespace

int main() {
  auto f = velmoran::bench::start_fixture_element("Typing", {"--form"}, "Name");
  if (!f) return 1;
  auto& session = *f->session;
  auto& desktop = *f->desktop;
  auto& store = f->store;
  const std::string& token = f->token;
  quv::snapshots::testing::ToolCaller caller;
  auto tool = quv::input::make_type_text_tool(
      {store, nullptr, [&]() -> quv::desktop::DesktopServices& { return desktop; }, caller.pool.executor()});
  const std::string chunk(kCharacters, 'x');
  const std::string call = fmt::format(R"({{"pid":{},"text":"{}","element_token":"{}"}})", f->pid, chunk, token);
  const std::string find = velmoran::bench::pyatspi_element(f->pid, "text", "Name");
  const std::string peer = find + fmt::format(
                                      "editable, text = element.queryEditableText(), element.queryText()\n"
                                      "editable.setTextContents('')\n"
                                      "value = ''\n"
                                      "start = time.monotonic()\n"
                                      "for _ in range({0}):\n"
                                      "    value += 'x' * {1}\n"
                                      "    editable.setTextContents(value)\n"
                                      "    if text.getText(0, -1) != value:\n"
                                      "        raise SystemExit('the entry did not read back what was written')\n"
                                      "print((time.monotonic() - start) * 1000.0)\n",
                                      kRounds, kCharacters);
  const std::string clear = find + "element.queryEditableText().setTextContents('')\n";
  auto times = velmoran::bench::best_of(
      3,
      [&] {
        if (!session.run({"/usr/bin/python3", "-c", clear})) return -1.0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
          auto r = caller.call(*tool, call);
          if (r.error() || !r.structured || r.structured->at("verify") != "confirmed") return -1.0;
        }
        return ms_since(start);
      },
      [&] {
        auto out = session.run({"/usr/bin/python3", "-c", peer});
        return out ? std::stod(*out) : -1.0;
      });
  if (!times) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("background text write of %d characters into a GTK entry, %d rounds (best of 3)\n", kCharacters,
              kRounds);
  std::printf("type_text tool body:              %.3f ms a write\n", times->first / kRounds);
  std::printf("pyatspi setTextContents+getText:  %.3f ms a write\n", times->second / kRounds);
  std::printf("ratio: %.3fx (target <= 1x)\n", times->first / times->second);
  return 0;
}
