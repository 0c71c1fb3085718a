#pragma once

// The browser action benchmarks' page: the action pages' /bench page loaded
// in a freshly launched and bound Chromium tab, and the ref of one of its
// elements by name; puppeteer-core on the same tab as the reference. The
// actions run in the call scope of session "bench", as the session stage
// would hand it to them.

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

#include <boost/json/object.hpp>

#include "browser_fixture.hpp"
#include "driver/browser/cdp/command.hpp"
#include "driver/browser/semantic_snapshot.hpp"
#include "driver/browser/validation.hpp"
#include "driver/engine/testing/engine_test_support.hpp"
#include "round_peer.hpp"
#include "base/test_paths.hpp"

namespace velmoran::bench {

struct ActionPage {
  test_support::NodePeer pages{"action_pages.mjs"};
  quv::browser::BrowserBinding bound;
  std::string tab;
  std::string ref;
  quv::engine::testing::TestRuntime runtime{[](quv::engine::ToolRegistry&) {}};
  quv::engine::AuthorizationContext authorization;
  quv::engine::CallOptions options;
  quv::engine::CallSession session{"bench", std::nullopt, std::nullopt, "bench"};
  quv::engine::CallScope scope = [this] {
    quv::engine::CallScope made{*runtime.runtime, authorization, options, nullptr};
    made.session = &session;
    return made;
  }();

  // puppeteer-core connected to the tab, rounds of `count` (and `chars`).
  RoundPeer reference(int count, int chars = 0) const {
    const std::string src = ::velmoran::test_support::source_dir();
    return RoundPeer({"node", src + "/bench/driver_browser_pptr.mjs", src + "/tests/peers", bound.endpoint_url,
                      bound.tabs.at(0).second.cdp_target_id, std::to_string(count), std::to_string(chars)});
  }
};

// The page open under session "bench" with the ref of the element whose
// name begins with `name`; none, with the reason printed, when that fails.
inline std::unique_ptr<ActionPage> open_action_page(BrowserBench& bench, const std::string& name) {
  using namespace quv::browser;
  auto page = std::make_unique<ActionPage>();
  std::istringstream ports(page->pages.read_line());
  std::string word;
  int port = 0;
  ports >> word >> port;
  auto bound = launch_and_bind(bench, "bench");
  if (!bound) return nullptr;
  page->bound = std::move(*bound);
  page->tab = page->bound.tabs.at(0).first;
  BrowserEngine& engine = *bench.engine;
  auto valid = await(bench.executor, validate_browser_binding(engine, "bench", page->bound.target_id, page->tab, nullptr));
  if (!valid) {
    std::printf("our validation failed: %s\n", valid.error().message.c_str());
    return nullptr;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bench";
  (void)await(bench.executor,
              cdp::call_cdp(valid->socket, "Page.navigate", boost::json::object{{"url", url}}, valid->session_id));
  for (int i = 0; i < 200 && page->ref.empty(); ++i) {
    auto s = await(bench.executor, semantic_page_snapshot(engine, SemanticRequest{"bench", page->bound.target_id, page->tab}));
    for (const auto& r : s ? s->refs : std::vector<SemanticRefEntry>{}) {
      if (r.node.name && r.node.name->starts_with(name)) page->ref = r.ref;
    }
    if (page->ref.empty()) ::usleep(50000);
  }
  if (page->ref.empty()) {
    std::printf("the bench page has no ref named %s\n", name.c_str());
    return nullptr;
  }
  return page;
}

}  // namespace velmoran::bench
