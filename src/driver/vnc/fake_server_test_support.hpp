#pragma once

// tests/peers/rfb_fake.mjs with a script, and `permissions vnc` run against
// it in this process.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/test_support.hpp"
#include "driver/vnc/command.hpp"

namespace quv::vnc::testing {

using velmoran::test_support::TempDir;

// What every failure the command prints starts with.
inline constexpr const char* kPrefix = "quv-driver permissions vnc: ";

struct FakeRun {
  int code = 0;
  std::string out, err;
  std::vector<std::string> received;  // the fake's RECV lines, without "RECV "
  std::string log;                    // the approval log afterwards

  [[nodiscard]] bool received_line(const std::string& json) const {
    return std::find(received.begin(), received.end(), json) != received.end();
  }
  [[nodiscard]] std::string received_text() const {
    std::string all;
    for (const auto& r : received) all += r + "\n";
    return all;
  }
};

class FakeServer {
 public:
  explicit FakeServer(const std::string& script) : peer_("rfb_fake.mjs", {script}) {
    std::string line = peer_.read_line();
    if (!line.starts_with("LISTEN ")) throw std::runtime_error("rfb_fake.mjs did not start: " + line);
    port_ = std::stoi(line.substr(7));
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The RECV lines up to the client's hang-up.
  std::vector<std::string> received_until_closed() {
    std::vector<std::string> lines;
    for (std::string line = peer_.read_line(); line != "CLOSED" && !line.empty(); line = peer_.read_line()) {
      if (line.starts_with("RECV ")) lines.push_back(line.substr(5));
    }
    return lines;
  }
  // Everything it printed after LISTEN, once it has been told to stop: for
  // runs that must not connect at all.
  std::string rest() { return peer_.read_all(); }

 private:
  velmoran::test_support::NodePeer peer_;
  int port_ = 0;
};

inline std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Runs the command with `words` and `--server` of the fake, the log in
// `dir`, and `env` besides.
inline FakeRun run_against(FakeServer& fake, const std::filesystem::path& dir, std::vector<std::string> words,
                           std::map<std::string, std::string> env = {}) {
  env.emplace("QUV_VNC_LOG", (dir / "approvals.log").string());
  words.push_back("--server");
  words.push_back(fake.address());
  std::ostringstream out, err;
  FakeRun run;
  run.code = run_vnc_command(words, [&](std::string_view name) -> std::optional<std::string_view> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return std::string_view(found->second);
  }, out, err);
  run.out = out.str();
  run.err = err.str();
  run.received = fake.received_until_closed();
  run.log = velmoran::fs::read_file(dir / "approvals.log").value().value_or("");
  return run;
}

// The script's `frames` entry that paints the whole w x h screen one colour.
inline std::string full_screen(int w, int h, const std::string& rgb = "[200,100,50]") {
  return R"({"rects":[{"x":0,"y":0,"w":)" + std::to_string(w) + R"(,"h":)" + std::to_string(h) + R"(,"rgb":)" + rgb +
         "}]}";
}

}  // namespace quv::vnc::testing
