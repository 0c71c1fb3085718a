#pragma once

// Test support: the scripted HTTP stand-ins of tests/peers (the release
// feed and the capture sink) and a home with every telemetry switch cleared.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/net/http.hpp"
#include "base/test_support.hpp"

namespace quv::telemetry::testing {

inline void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The file's bytes; empty when it is missing.
inline std::string read(const std::filesystem::path& path) {
  auto text = velmoran::fs::read_file(path);
  return text && *text ? **text : std::string();
}

class ScriptedPeer {
 public:
  explicit ScriptedPeer(const std::string& script) : node_(script) {
    const auto line = node_.read_line();
    if (!line.starts_with("LISTEN ")) throw std::runtime_error(script + " did not start: " + line);
    port_ = std::stoi(line.substr(7));
  }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // `reply_json`: {"status", "headers", "body" | "json", "delay_ms"}.
  void route(const std::string& route, const std::string& reply_json) {
    boost::json::object o{{"route", route}, {"reply", boost::json::parse(reply_json)}};
    call("/_control/route", boost::json::serialize(o));
  }
  boost::json::array requests() { return boost::json::parse(call("/_control/requests", "")).as_array(); }
  std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.emplace_back(r.at("url").as_string());
    return out;
  }
  void reset() { call("/_control/reset", ""); }

 private:
  std::string call(const std::string& path, std::string body) {
    auto fetched = velmoran::http::fetch_blocking({.user_agent = "test"}, {"POST", base() + path, {}, std::move(body)},
                                                  std::chrono::seconds(5), 1 << 24);
    if (!fetched) throw std::runtime_error("control call failed: " + fetched.error().error.full());
    return fetched->body;
  }
  velmoran::test_support::NodePeer node_;
  int port_ = 0;
};

// A home of its own with every telemetry switch cleared.
struct TelemetryHome {
  velmoran::test_support::TempDir dir;
  velmoran::test_support::ScopedEnv env;
  TelemetryHome() {
    env.set("HOME", dir.path().string())
        .unset("USERPROFILE")
        .unset("QUV_HOME")
        .unset("QUV_DRIVER_TELEMETRY_HOME")
        .unset("QUV_DRIVER_RS_HOME")
        .unset("DO_NOT_TRACK")
        .unset("QUV_DRIVER_RS_TELEMETRY_ENABLED")
        .unset("QUV_TELEMETRY_ENABLED")
        .unset("QUV_TELEMETRY")
        .unset("QUV_DRIVER_INSTALL_CHANNEL")
        .unset("QUV_DRIVER_RELEASE_VERSION")
        .unset("GH_TOKEN")
        .unset("GITHUB_TOKEN");
  }
  [[nodiscard]] std::filesystem::path driver() const { return dir.path() / ".quv-driver"; }
};

}  // namespace quv::telemetry::testing
