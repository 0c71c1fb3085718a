// The key in a real Secret Service (gnome-keyring on a private session
// bus), read back independently by secret-tool, and the chunk files read
// by an outside reader (cbor2 and node:crypto) with that key.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <boost/json/parse.hpp>

#include "base/loops.hpp"
#include "base/test_support.hpp"
#include "driver/history/chunk.hpp"
#include "driver/history/control.hpp"
#include "driver/history/key_store.hpp"
#include "driver/history/store.hpp"

namespace quv::history {
namespace {

using boost::json::object;
using velmoran::test_support::TempDir;

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& command, int& status) { return velmoran::test_support::run_with_input(command, "", status); }

// Runs inside the private session the outer test starts.
TEST(HistoryKeyring, Inner) {
  if (!std::getenv("QUV_HISTORY_KEYRING_INNER")) GTEST_SKIP() << "runs inside HistoryKeyring.SecretServiceAndOracle";
  TempDir dir("quv-history-keyring-XXXXXX");
  HistoryStoreOptions options;
  options.root = dir.path() / "computer-history";
  options.secrets = secret_service_backend();
  velmoran::async::WorkerPool timers(1);
  options.clock = velmoran::time::steady_clock(timers.executor());
  auto store = HistoryStore::open(std::move(options));
  ASSERT_TRUE(store->history_enable());
  for (int i = 0; i < 2; ++i) {
    auto started = store->record_action_started("click", object{{"session", "a"}}, std::nullopt);
    ASSERT_TRUE(started);
    store->record_action_completed(*started, std::nullopt, true);
  }
  ASSERT_TRUE(store->history_flush());

  int status = 0;
  const std::string service = history_key_service("quv-driver");
  std::string key = run("secret-tool lookup service " + service + " user " + std::string(kKeyUserName), status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(key.size(), 44u) << "32 bytes as base64";
  const std::string oracle = ::velmoran::test_support::source_dir() + "/tests/peers/history_oracle.mjs";
  std::string read = run("node " + oracle + " " + store->root().string() + " " + key, status);
  ASSERT_EQ(status, 0);
  auto parsed = boost::json::parse(read);
  ASSERT_TRUE(parsed.as_object().contains("events")) << read;
  const auto& events = parsed.at("events").as_array();
  ASSERT_EQ(events.size(), 6u) << read;
  EXPECT_EQ(events[0].at("data").at("payload").at("kind"), "control");
  EXPECT_EQ(events[1].at("data").at("action_id"), events[2].at("data").at("action_id"));
  EXPECT_EQ(events[2].at("data").at("payload").at("effect"), "failed");

  // A flipped byte: the outside reader refuses it too.
  auto files = list_chunk_files(store->root());
  ASSERT_TRUE(files && files->size() == 1);
  std::string bytes = *read_chunk_file(files->front(), kDefaultQuota);
  std::string copy = bytes;
  copy[copy.size() - 5] ^= 1;
  std::ofstream(files->front(), std::ios::binary | std::ios::trunc) << copy;
  read = run("node " + oracle + " " + store->root().string() + " " + key, status);
  EXPECT_NE(read.find("storage_corrupt"), std::string::npos) << read;
  std::ofstream(files->front(), std::ios::binary | std::ios::trunc) << bytes;

  auto erased = history_control(object{{"operation", "delete"}}, true, true, store);
  ASSERT_EQ(erased.exit_code, 0) << erased.error;
  run("secret-tool lookup service " + service + " user " + std::string(kKeyUserName), status);
  EXPECT_NE(status, 0) << "the key is gone";

  // The offline purge, by the installed program only.
  ASSERT_TRUE(store->history_enable());
  ASSERT_TRUE(store->history_flush());
  store.reset();
  const stdfs::path built = ::velmoran::test_support::binary_dir() + "/src/quv-driver";
  const std::string env = "QUV_DRIVER_RS_HOME=" + dir.path().string() + " ";
  std::string refused = run(env + built.string() + " history purge-offline --yes 2>&1", status);
  EXPECT_EQ(status, 1 << 8);
  EXPECT_EQ(refused, "history_purge_incomplete: purge requires the exact verified installed Quv Driver helper\n");
  // An installed version sits under packages/v1, reached through `current`;
  // the same bytes anywhere else are refused.
  // A package holds the command and the full program it hands the purge to.
  stdfs::create_directories(dir.path() / "packages/v1");
  for (const auto& folder : {dir.path() / "packages/v1", dir.path()}) {
    stdfs::copy_file(built, folder / "quv-driver");
    stdfs::copy_file(built.string() + "-full", folder / "quv-driver-full");
  }
  stdfs::create_directory_symlink("v1", dir.path() / "packages/current");
  const stdfs::path installed = dir.path() / "packages/current/quv-driver";
  run(env + (dir.path() / "quv-driver").string() + " history purge-offline --yes 2>&1", status);
  EXPECT_EQ(status, 1 << 8);
  std::string purged = run(env + installed.string() + " history purge-offline --yes 2>&1", status);
  EXPECT_EQ(status, 0) << purged;
  EXPECT_EQ(purged, "history purge complete: destroyed 1 key(s), removed 2 file(s)\n");
  run("secret-tool lookup service " + service + " user " + std::string(kKeyUserName), status);
  EXPECT_NE(status, 0) << "the key is gone";
}

TEST(HistoryKeyring, SecretServiceAndOracle) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon") || !have("secret-tool")) {
    GTEST_SKIP() << "gnome-keyring, dbus and secret-tool are installed by scripts/deps";
  }
  // A home and runtime folder of its own: the daemon keeps its keyrings
  // under HOME and its control socket under XDG_RUNTIME_DIR, so runs side by
  // side would share (and the user's own login keyring would be touched).
  TempDir home("quv-history-keyring-home-XXXXXX");
  stdfs::create_directory(home.path() / "run");
  stdfs::permissions(home.path() / "run", stdfs::perms::owner_all);
  int status = 0;
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  const std::string out = run(
      "HOME=" + home.path().string() + " XDG_RUNTIME_DIR=" + (home.path() / "run").string() +
          " XDG_DATA_HOME= XDG_CONFIG_HOME= QUV_HISTORY_KEYRING_INNER=1 dbus-run-session -- sh -c 'printf pw | "
          "gnome-keyring-daemon --unlock "
      "--components=secrets >/dev/null 2>&1; exec \"$0\" --gtest_filter=HistoryKeyring.Inner' " +
          std::string(stdfs::read_symlink(self)) + " 2>&1",
      status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace quv::history
