// Setting the driver's entry in a 5 MiB .claude.json with comments: our
// edit (parse, set, read back) against npm jsonc-parser's modify +
// applyEdits on the same text, in one run. Prints both (best of five, the
// two taking turns) and the ratio with its target.
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/test_support.hpp"
#include "bench_support.hpp"
#include "driver/agent_setup/config_edit.hpp"
#include "round_peer.hpp"

namespace {

// Projects with their histories, as Claude Code keeps them, with comments
// between them, until the text is 5 MiB.
std::string claude_json() {
  std::string text = "{\n  // settings of the user\n  \"numStartups\": 412,\n  \"projects\": {\n";
  for (int p = 0; text.size() < (std::size_t{5} << 20); ++p) {
    text += "    // project " + std::to_string(p) + "\n    \"/home/user/src/project-" + std::to_string(p) +
            "\": {\n      \"allowedTools\": [\"Bash\", \"Edit\"],\n      \"history\": [\n";
    for (int h = 0; h < 20; ++h) {
      text += "        {\"display\": \"fix the failing test in module " + std::to_string(h) +
              " and explain why\", \"pastedContents\": {}},\n";
    }
    text += "      ],\n      \"lastCost\": 0.25,\n    },\n";
  }
  text += "  },\n  \"mcpServers\": {\n    \"other\": {\"type\": \"stdio\", \"command\": \"/usr/bin/other\", \"args\": []}\n  }\n}\n";
  return text;
}

}  // namespace

int main() {
  velmoran::test_support::TempDir dir;
  const auto file = dir.path() / ".claude.json";
  const std::string text = claude_json();
  std::ofstream(file, std::ios::binary) << text;
  const quv::agent_setup::Entry entry{{"type", boost::json::string("stdio")},
                                      {"command", boost::json::string("/opt/quv/quv-driver")},
                                      {"args", boost::json::array{"mcp"}}};
  velmoran::bench::RoundPeer peer({"node", ::velmoran::test_support::source_dir() + "/bench/agent_setup_jsonc.mjs",
                                   ::velmoran::test_support::source_dir() + "/tests/peers", file.string()});
  auto best = velmoran::bench::best_of(
      5,
      [&] {
        const auto start = std::chrono::steady_clock::now();
        auto out = quv::agent_setup::set_config_entry(quv::agent_setup::ConfigFormat::json, file, text, {"mcpServers"},
                                                      "quv-driver", entry);
        return out ? velmoran::bench::ms_since(start) : -1.0;
      },
      [&] { return peer.round("edit"); });
  if (!best) {
    std::fprintf(stderr, "a round failed\n");
    return 1;
  }
  std::printf("set entry in a %.1f MiB .claude.json: ours %.1f ms, jsonc-parser %.1f ms, ratio %.2f (target <= 0.5)\n",
              static_cast<double>(text.size()) / (1 << 20), best->first, best->second, best->first / best->second);
  return 0;
}
