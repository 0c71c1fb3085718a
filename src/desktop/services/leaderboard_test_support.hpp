#pragma once

// The leaderboard's web API stand-in (tests/peers/leaderboard_api.mjs) with
// VELMORAN_API_URL pointed at it while it lives, and a forge sign-in for
// the stand-in forge in a data folder.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "base/net/http.hpp"
#include "base/test_support.hpp"
#include "service/forge/forge_test_support.hpp"
#include "service/forge/record.hpp"

namespace velmoran::desktop::services::testing {

// Sets VELMORAN_API_URL, and puts it back as it was.
class ApiUrl {
 public:
  explicit ApiUrl(const std::string& value) {
    if (const char* was = std::getenv("VELMORAN_API_URL")) old_ = was;
    ::setenv("VELMORAN_API_URL", value.c_str(), 1);
  }
  ~ApiUrl() {
    if (old_) {
      ::setenv("VELMORAN_API_URL", old_->c_str(), 1);
    } else {
      ::unsetenv("VELMORAN_API_URL");
    }
  }
  ApiUrl(const ApiUrl&) = delete;
  ApiUrl& operator=(const ApiUrl&) = delete;

 private:
  std::optional<std::string> old_;
};

class LeaderboardApi {
 public:
  LeaderboardApi() {
    const std::string line = node_.read_line();
    if (!line.starts_with("LISTEN ")) throw std::runtime_error("the leaderboard stand-in did not start: " + line);
    base_ = "http://127.0.0.1:" + line.substr(7);
    env_.emplace(base_ + "//");
  }
  [[nodiscard]] const std::string& base() const { return base_; }
  std::string control(const std::string& route, const std::string& body = {}) {
    auto got = http::fetch_blocking({}, {body.empty() ? "GET" : "POST", base_ + "/_control/" + route, {}, body},
                                    std::chrono::seconds(5), std::size_t{1} << 26);
    if (!got) throw std::runtime_error(got.error().error.full());
    return got->body;
  }
  // What "METHOD /path" answers from now on: a reply record of scripted_http.mjs.
  void route(const std::string& route, const std::string& reply) {
    control("route", R"({"route":")" + route + R"(","reply":)" + reply + "}");
  }
  boost::json::array requests() { return boost::json::parse(control("requests")).as_array(); }
  // "METHOD url" of every request so far.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      out.push_back(std::string(r.at("method").as_string()) + " " + std::string(r.at("url").as_string()));
    }
    return out;
  }

 private:
  test_support::NodePeer node_{"leaderboard_api.mjs"};
  std::string base_;
  std::optional<ApiUrl> env_;
};

// forge.json in `data_dir` signed in to the stand-in forge as "u-1" (ada).
inline void sign_in_to_test_forge(const std::filesystem::path& data_dir) {
  auto& forge = service::forge::testing::TestForge::shared();
  auto saved = service::forge::save_forge_file(
      {forge.base(), service::forge::testing::kClientId, "u-1", "ada", "", "rt-1"}, data_dir / "forge.json");
  if (!saved) throw std::runtime_error(saved.error().full());
}

}  // namespace velmoran::desktop::services::testing
