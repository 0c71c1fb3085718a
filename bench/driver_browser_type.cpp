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
#include "browser_fixture.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/semantic_snapshot.hpp"
#include "driver/browser/typing.hpp"
#include "driver/browser/validation.hpp"
#include "round_peer.hpp"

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
  const std::string src = VELMORAN_SOURCE_DIR;
  velmoran::test_support::NodePeer pages("action_pages.mjs");
  std::istringstream ports(pages.read_line());
  std::string word;
  int port = 0;
  ports >> word >> port;

  auto bound = velmoran::bench::launch_and_bind(*bench, "bench");
  if (!bound) return 1;
  const std::string tab = bound->tabs.at(0).first;
  auto valid = await(executor, validate_browser_binding(engine, "bench", bound->target_id, tab, nullptr));
  if (!valid) {
    std::printf("our validation failed: %s\n", valid.error().message.c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bench";
  (void)await(executor, cdp::call_cdp(valid->socket, "Page.navigate", object{{"url", url}}, valid->session_id));
  std::optional<std::string> ref;
  for (int i = 0; i < 200 && !ref; ++i) {
    auto s = await(executor, semantic_page_snapshot(engine, SemanticRequest{"bench", bound->target_id, tab}));
    for (const auto& r : s ? s->refs : std::vector<SemanticRefEntry>{}) {
      if (r.node.name == "Field") ref = r.ref;
    }
    if (!ref) ::usleep(50000);
  }
  if (!ref) {
    std::printf("the bench page's field has no ref\n");
    return 1;
  }
  auto type = [&](std::string text, std::string mode) {
    const object arguments{{"target_id", bound->target_id}, {"tab_id", tab}, {"session", "bench"},
                           {"ref", *ref},                   {"text", text},  {"mode", mode}};
    auto typed = await(executor, browser_type_call(engine, nullptr, arguments));
    const std::string* said = typed.first_text();
    if (!said || !said->starts_with("typed ")) {
      std::printf("our typing failed: %s\n", said ? said->c_str() : "(no text)");
      return false;
    }
    return true;
  };
  velmoran::bench::RoundPeer reference({"node", src + "/bench/driver_browser_type_pptr.mjs", src + "/tests/peers",
                                        bound->endpoint_url, bound->tabs.at(0).second.cdp_target_id,
                                        std::to_string(kInserts), std::to_string(kInsertChars)});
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
  std::printf("  ratio: %.2fx (target <= 1.05x)\n", keys / floor);
  std::printf("browser_type insert_text, %d characters, %d inserts (best of %d)\n", kInsertChars, kInserts, kRounds);
  std::printf("  ours, with validation and the focused-field proof: %.1f ms each   "
              "puppeteer-core Input.insertText: %.1f ms each\n",
              ours / kInserts, theirs / kInserts);
  std::printf("  ratio: %.2fx (target <= 1.1x)\n", ours / theirs);
  return 0;
}
