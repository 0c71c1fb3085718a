// The daemon's history control relays the store's answer; a failure of the
// worker that runs it is answered too, and the connection goes on. The peer
// must be the installed driver at every request.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>

#include "base/loops.hpp"
#include "base/platform.hpp"
#include "base/test_support.hpp"
#include "driver/daemon/connection.hpp"
#include "driver/history/history_test_support.hpp"
#include "driver/history/root.hpp"

namespace quv::daemon {
namespace {

namespace asio = boost::asio;
using boost::json::object;

// A key store whose every use throws, as a broken keyring library would.
class ThrowingSecrets final : public history::SecretBackend {
 public:
  history::HistoryResult<std::optional<history::SecretBytes>> read(std::string_view) override { fail(); }
  history::HistoryResult<void> store(std::string_view, const history::SecretBytes&) override { fail(); }
  history::HistoryResult<void> erase(std::string_view) override { fail(); }

 private:
  [[noreturn]] static void fail() { throw std::runtime_error("the keyring library gave up"); }
};

pipe::DaemonResponse ask(DaemonState& state, ConnectionSlots& slots, std::string operation) {
  pipe::DaemonRequest request;
  request.method = "history_control";
  request.args = object{{"operation", std::move(operation)}};
  request.observation_origin = pipe::ObservationOrigin::direct;
  request.client_kind = pipe::ClientKind::cli;
  asio::io_context io;
  auto answer = asio::co_spawn(io, answer_request(std::move(request), state, slots), asio::use_future);
  io.run();
  auto got = answer.get();
  if (!got) throw std::runtime_error("the connection was ended");
  return std::move(*got);
}

TEST(HistoryControl, AFailingWorkerIsAnsweredAndTheConnectionGoesOn) {
  velmoran::test_support::TempDir dir{"quv-daemon-history-XXXXXX"};
  velmoran::async::WorkerPool worker(1);
  DaemonState state;
  state.history = history::HistoryStore::open(history::testing::store_options(
      dir.path() / "computer-history", std::make_shared<ThrowingSecrets>(),
      std::make_shared<velmoran::test_support::ManualClock>()));
  state.blocking = worker.executor();
  // This program stands for the installed driver, and the peer is itself.
  const std::string product(history::history_product());
  velmoran::test_support::ScopedEnv env;
  env.set(product == "quv-driver" ? "QUV_DRIVER_HOME" : "QUV_DRIVER_LOCAL_HOME", (dir.path() / "home").string());
  const std::filesystem::path package = dir.path() / "home/packages/current";
  std::filesystem::create_directories(package);
  std::filesystem::create_symlink(velmoran::platform::program_path(), package / product);
  ConnectionSlots slots;
  slots.peer_image = velmoran::platform::program_path().string();

  const auto failed = ask(state, slots, "enable");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "history_control_worker_failed: the keyring library gave up");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_FALSE(slots.end_connection);
  const auto status = ask(state, slots, "status");
  ASSERT_TRUE(status.ok) << status.error.value_or("");
  EXPECT_EQ(status.result->at("enabled"), false);

  // The package now names another program: the same connection is refused.
  std::filesystem::remove(package / product);
  std::filesystem::create_symlink("/bin/sh", package / product);
  const auto refused = ask(state, slots, "status");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "history_control_requires_local_cli");
}

}  // namespace
}  // namespace quv::daemon
