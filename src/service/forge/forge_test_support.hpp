#pragma once

// The stand-in forge (tests/peers/forge.mjs), one per test process, with
// this process's forge settings pointed at it before their first use.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/net/http.hpp"
#include "base/test_support.hpp"
#include "service/forge/settings.hpp"

namespace velmoran::service::forge::testing {

inline constexpr const char* kClientId = "velmoran-test-client";

class TestForge {
 public:
  static TestForge& shared() {
    static TestForge forge;
    return forge;
  }

  [[nodiscard]] const std::string& base() const { return base_; }

  std::string control(const std::string& route, const std::string& body = {}) {
    http::Request req{body.empty() && route == "requests" ? "GET" : "POST", base_ + "/_control/" + route, {}, body};
    auto got = http::fetch_blocking({}, std::move(req), std::chrono::seconds(5), std::size_t{1} << 24);
    if (!got) throw std::runtime_error(got.error().error.full());
    return got->body;
  }
  void set(const std::string& json) { control("set", json); }
  // How many requests of this method and path the forge has had.
  int count(std::string_view method_and_path) {
    const std::string all = control("requests");
    const auto [method, path] = [&] {
      auto sp = method_and_path.find(' ');
      return std::pair{std::string(method_and_path.substr(0, sp)), std::string(method_and_path.substr(sp + 1))};
    }();
    const std::string needle = R"("method":")" + method + R"(","path":")" + path + R"(")";
    int n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  TestForge() : node_("forge.mjs") {
    const std::string line = node_.read_line();
    if (!line.starts_with("LISTEN ")) throw std::runtime_error("the test forge did not start: " + line);
    base_ = "http://127.0.0.1:" + line.substr(7);
    // Blanks and slashes around it are dropped by the settings.
    ::setenv("VELMORAN_FORGE_URL", ("  " + base_ + "//  ").c_str(), 1);
    ::setenv("VELMORAN_FORGE_CLIENT_ID", kClientId, 1);
    // The settings are read once a process: read earlier, they name another forge.
    if (forge_settings().address != base_) {
      throw std::runtime_error("the forge settings were read before the stand-in forge started: start it "
                               "(TestForge::shared()) before the code under test reads them");
    }
  }
  test_support::NodePeer node_;
  std::string base_;
};

}  // namespace velmoran::service::forge::testing
