#pragma once

// Test support: the release feed (the scripted HTTP stand-in of
// tests/peers), and minisign with the build tree's test release key.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/proxy/proxy_peer_test_support.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/test_support.hpp"
#include "service/update/release.hpp"

namespace velmoran::service::update::testing {

inline const std::filesystem::path kKeyDir = std::filesystem::path(::velmoran::test_support::binary_dir()) / "test-release-key";

// The file's bytes; empty when it is missing.
inline std::string read(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  return text && *text ? **text : std::string();
}

inline void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The base64 line of a minisign public key file.
inline std::string public_key(const std::filesystem::path& file) {
  std::istringstream lines(read(file));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  return line;
}

inline std::string test_release_key() { return public_key(kKeyDir / "minisign.pub"); }

// minisign's signature of the file with that trusted comment, prehashed
// unless `legacy`.
inline std::string sign(const std::filesystem::path& file, const std::string& comment, bool legacy = false,
                        const std::filesystem::path& secret = kKeyDir / "minisign.key") {
  auto out = file.string() + ".test.minisig";
  std::vector<std::string> argv{"minisign", "-S", "-s", secret.string(), "-m", file.string(), "-x", out, "-t", comment};
  if (legacy) argv.push_back("-l");
  auto ran = proc::run_capture(argv, std::chrono::seconds(10));
  EXPECT_TRUE(ran && ran->exit_code == 0) << (ran ? ran->output : ran.error().full());
  auto text = read(out);
  std::filesystem::remove(out);
  return text;
}

// The release feed; a test queues its answers.
struct Feed {
  agent::proxy::testing::ModelProxyPeer peer;
  void answer(const std::string& route, const std::string& reply_json) {
    peer.queue(route, boost::json::parse(reply_json));
  }
  // The url of every request so far, in order.
  std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) out.emplace_back(r.at("url").as_string());
    return out;
  }
  Updater updater(const std::filesystem::path& data_dir) {
    return Updater{peer.base(), data_dir / kUpdatesFolder, data_dir / "updates-service.counted"};
  }
};

}  // namespace velmoran::service::update::testing
