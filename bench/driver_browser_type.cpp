// browser_type in one run, under a private X server with openbox, on a
// bound windowed tab: 200 characters as keystrokes against the 15 ms a
// character that the pacing sets as the floor, and 10 KB inserted as text
// (binding re-proven, ref and frame resolved, the field proven focused and
// editable) against puppeteer-core sending Input.insertText on the same
// field. Best of the rounds; prints both and the ratios with their targets.
#include <cstdio>
#include <sstream>

#include <boost/json/object.hpp>

#include "bench_support.hpp"
#include "action_page.hpp"
#include "driver/browser/typing.hpp"

namespace {

using namespace quv::browser;
using boost::json::object;
using velmoran::bench::await;
using velmoran::bench::ms_since;

constexpr int kRounds = 3;
constexpr int kInserts = 10;
constexpr int kKeystrokes = 200;
constexpr int kInsertChars = 10240;

}  // namespace

int main() {
  auto bench = velmoran::bench::start_browser_bench();
  if (!bench) return 1;
  BrowserEngine& engine = *bench->engine;
  const auto executor = bench->executor;
  auto page = velmoran::bench::open_action_page(*bench, "Field");
  if (!page) return 1;
  auto type = [&](std::string text, std::string mode) {
    const object arguments{{"target_id", page->bound.target_id}, {"tab_id", page->tab}, {"session", "bench"},
                           {"ref", page->ref},                     {"text", text},      {"mode", mode}};
    auto typed = await(executor, browser_type_call(engine, &page->scope, arguments));
    const std::string* said = typed.first_text();
    if (!said || !said->starts_with("typed ")) {
      std::printf("our typing failed: %s\n", said ? said->c_str() : "(no text)");
      return false;
    }
    return true;
  };
  auto reference = page->reference(kInserts, kInsertChars);
  double keys = 1e300, ours = 1e300, theirs = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    if (!type(std::string(kKeystrokes, 'k'), "keystrokes")) return 1;
    keys = std::min(keys, ms_since(start));
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kInserts; ++i) {
      if (!type(std::string(kInsertChars, 'x'), "insert_text")) return 1;
    }
    ours = std::min(ours, ms_since(start));
    const double plain = reference.round("insert");
    if (plain < 0) return 1;
    theirs = std::min(theirs, plain);
  }
  (void)await(executor, end_browser_session(engine, "bench"));

  const double floor = kKeystrokes * 15.0;
  std::printf("browser_type keystrokes, %d characters (best of %d)\n", kKeystrokes, kRounds);
  std::printf("  ours: %.0f ms   the 15 ms-a-character floor: %.0f ms\n", keys, floor);
  std::printf("  ours over the floor computed from the 15 ms pacing (not a measured peer): %.2fx (target <= 1.05x)\n",
              keys / floor);
  std::printf("browser_type insert_text, %d characters, %d inserts (best of %d)\n", kInsertChars, kInserts, kRounds);
  std::printf("  ours, with validation and the focused-field proof: %.1f ms each   "
              "puppeteer-core Input.insertText: %.1f ms each\n",
              ours / kInserts, theirs / kInserts);
  std::printf("  ratio: %.2fx (target <= 1.1x)\n", ours / theirs);
  return 0;
}
