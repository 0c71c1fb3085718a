/*
 * Checks the ssh command line and the reason text as plain functions, then runs real tunnels
 * against an sshd on loopback. The Tunnels fixture puts its own ssh first on PATH, so the
 * processes tunnel_for spawns use the test's key and configuration. settle and rows_of run the
 * coroutines to their end, so the tests read as plain sequential code. The tunnel table and the
 * environment outlive a single test, which is why TearDown stops the tunnels and puts the
 * environment back.
 */
#include "service/hosts/tunnel.hpp"

#include <gtest/gtest.h>
#include <signal.h>


#include <cstdlib>
#include <thread>

#include "base/async_test_support.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "service/forge/access.hpp"
#include "service/hosts/host_list.hpp"
#include "service/hosts/sshd_test_support.hpp"

namespace velmoran::service::hosts {
namespace {

namespace asio = boost::asio;

// Blocks until the tunnel is up or down, or until 20 s have passed, in which case the status is
// still TunnelStarting.
Tunnel::Settled settle(const Tunnel& tunnel) {
  Tunnel::Settled out{TunnelStarting{}, false};
  test_support::run([&](asio::io_context&) -> asio::awaitable<void> {
    out = co_await tunnel.settled(std::chrono::seconds(20));
  });
  return out;
}

// `wait` is handed to host_rows as its limit for a tunnel, so a test can give up sooner than
// kTunnelWait.
std::vector<protocol::HostInfo> rows_of(const HostTable& table,
                                        std::chrono::steady_clock::duration wait = kTunnelWait) {
  std::vector<protocol::HostInfo> out;
  test_support::run([&](asio::io_context& io) -> asio::awaitable<void> {
    HostListOptions options{io.get_executor(), wait};
    out = co_await host_rows(table, std::move(options));
  });
  return out;
}

TEST(SshCommand, ForwardsALoopbackPortAndEndsOptionsBeforeTheDestination) {
  std::vector<std::string> options = {"-o", "ExitOnForwardFailure=yes", "-o", "BatchMode=yes",
                                      "-o", "ServerAliveInterval=15",   "-o", "ServerAliveCountMax=3",
                                      "-o", "ConnectTimeout=15"};
  auto full = std::vector<std::string>{"ssh", "-N", "-L", "127.0.0.1:5000:127.0.0.1:8000"};
  full.insert(full.end(), options.begin(), options.end());
  full.insert(full.end(), {"-p", "2222", "--", "me@box"});
  // The target's fields are host, user, ssh port and service port: 2222 goes to -p, and 8000 to
  // the far end of the forward.
  EXPECT_EQ(ssh_arguments({"box", "me", 2222, 8000}, 5000), full);
  // Without a user and an ssh port there is no "-p" and no "user@", and an IPv6 host is passed
  // without brackets.
  auto bare = ssh_arguments({"::1", std::nullopt, std::nullopt, 7777}, 5000);
  EXPECT_EQ(bare[3], "127.0.0.1:5000:127.0.0.1:7777");
  EXPECT_EQ(std::vector<std::string>(bare.end() - 2, bare.end()), (std::vector<std::string>{"--", "::1"}));
}

TEST(SshReason, IsTheFirstLineSshWrote) {
  // The cases cover a trailing carriage return that is trimmed, blank lines skipped before a line
  // that gets the "ssh: " prefix, and empty output that falls back to the exit code.
  const std::tuple<std::string_view, int, std::string_view> cases[] = {
      {"ssh: Could not resolve hostname box: Name or service not known\r\n", 255,
       "ssh: Could not resolve hostname box: Name or service not known"},
      {"\n   \nme@box: Permission denied (publickey).\nmore\n", 255, "ssh: me@box: Permission denied (publickey)."},
      {"", 255, "ssh exited (exit code: 255)"},
  };
  for (auto [output, code, reason] : cases) EXPECT_EQ(ssh_reason(output, code), reason);
}

// sshd runs from the fixture's construction to its destruction, which comes after TearDown, so the
// tunnels are stopped while their server is still there.
class Tunnels : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("PATH", sshd.path_env().c_str(), 1); }
  void TearDown() override {
    stop_all_tunnels();
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("VELMORAN_TEST_SSH_HANG");
  }
  // Nothing has to listen on the service port: a tunnel counts as up as soon as the local ssh
  // accepts a connection.
  std::string address(int ssh_port, int service_port = 8000) {
    return "ssh://127.0.0.1:" + std::to_string(ssh_port) + "/" + std::to_string(service_port);
  }
  // Signal 0 only asks whether the process exists. An ended child still exists until it is reaped,
  // so this also waits for the tunnel's thread to reap it.
  static bool ended(pid_t pid) {
    return time::poll_until([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30));
  }

  // Read at construction, before SetUp changes PATH, so that TearDown can restore it.
  const std::string path = std::getenv("PATH");
  testing::Sshd sshd;
};

TEST_F(Tunnels, ComesUpIsSharedAndStopsWhenPruned) {
  const auto url = address(sshd.port());
  auto tunnel = tunnel_for(url);
  ASSERT_TRUE(tunnel) << tunnel.error().full();
  auto settled = settle(*tunnel);
  ASSERT_TRUE(std::holds_alternative<TunnelUp>(settled.status));
  auto pid = tunnel->ssh_pid();
  ASSERT_TRUE(pid);
  // A second request for a live tunnel's address gets the same one.
  EXPECT_EQ(*tunnel_for(url), *tunnel);

  prune_tunnels({url});
  EXPECT_TRUE(tunnel->is_alive());
  // Starts after the tunnel is up, so that message is not among those compared below.
  log::Capture capture;
  prune_tunnels({"ssh://elsewhere"});
  EXPECT_TRUE(ended(*pid));
  // The process is reaped a little before the thread publishes its last status, so the end of the
  // pid alone is not enough to check the status.
  time::poll_until([&] { return tunnel->finished(); }, std::chrono::seconds(30));
  EXPECT_EQ(tunnel->status(), TunnelStatus(TunnelDown{"stopped"}));
  EXPECT_FALSE(tunnel->is_alive());
  // The message is logged before the last publish, so it is there once finished() is true.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"ssh tunnel stopped"});
  // Stopping a tunnel that has already ended must do no harm.
  tunnel->stop();
  // The pruned address is no longer in the table and gets a new tunnel.
  EXPECT_FALSE(*tunnel_for(url) == *tunnel);
}

TEST_F(Tunnels, GivesSshsReasonWhenItEnds) {
  // free_port has closed its socket, so nothing listens there and ssh's connection is refused.
  auto refused = tunnel_for(address(testing::Sshd::free_port()));
  ASSERT_TRUE(refused);
  auto down = settle(*refused);
  auto* reason = std::get_if<TunnelDown>(&down.status);
  ASSERT_TRUE(reason);
  // Only the start and end are compared, as the port in the middle differs from run to run.
  EXPECT_TRUE(reason->reason.starts_with("ssh: connect to host 127.0.0.1 port ")) << reason->reason;
  EXPECT_TRUE(reason->reason.ends_with("Connection refused")) << reason->reason;

  // Killed from outside once up: a warning, and the exit code.
  log::Capture capture;
  auto up = tunnel_for(address(sshd.port()));
  ASSERT_TRUE(std::holds_alternative<TunnelUp>(settle(*up).status));
  ::kill(*up->ssh_pid(), SIGKILL);
  time::poll_until([&] { return up->finished(); }, std::chrono::seconds(30));
  // 137 is 128 plus 9, the number of SIGKILL. ssh wrote nothing before it died, so the reason is
  // the exit code.
  EXPECT_EQ(up->status(), TunnelStatus(TunnelDown{"ssh exited (exit code: 137)"}));
  auto messages = capture.messages();
  // Searched for rather than compared whole, since this tunnel logs its coming up as well.
  EXPECT_NE(std::ranges::find(messages, "ssh tunnel ended: ssh exited (exit code: 137)"), messages.end());
}

TEST_F(Tunnels, HostRowsGoThroughTunnelsInNameOrder) {
  const auto url = address(sshd.port());
  // The entries are not in name order here, but the rows must come back in it.
  HostTable table = {
      {"b", {url, NoAuth{}}},
      {"a", {url, KeyAuth{"k-a"}}},
      {"down", {address(testing::Sshd::free_port()), NoAuth{}}},
      {"forge", {"wss://forge.example/ws", ForgeAuth{}}},
      {"key-loopback", {"ws://127.0.0.1:9/ws", KeyAuth{"k"}}},
      {"key-plain", {"ws://box.example:7777/ws", KeyAuth{"k"}}},
      {"plain", {"ws://box.example:7777/ws", NoAuth{}}},
      {"spoof", {"ws://127.evil.example/ws", KeyAuth{"k"}}},  // a name, not a loopback address
  };
  auto rows = rows_of(table);
  ASSERT_EQ(rows.size(), table.size());
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "down", "forge", "key-loopback", "key-plain", "plain", "spoof"}));
  EXPECT_TRUE(rows[0].url.starts_with("ws://127.0.0.1:")) << rows[0].url;
  // Both entries have the same address and so share one tunnel and its local port, while each
  // keeps its own bearer.
  EXPECT_EQ(rows[0].url, rows[1].url);
  EXPECT_EQ(rows[0].bearer, "k-a");
  EXPECT_EQ(rows[1].bearer, std::nullopt);
  // A host whose tunnel failed keeps its configured address and carries ssh's reason as the error.
  EXPECT_EQ(rows[2].url, table.at("down").url);
  EXPECT_TRUE(rows[2].error && rows[2].error->ends_with("Connection refused")) << rows[2].error.value_or("");
  EXPECT_EQ(rows[3].error, forge::ForgeAuthError{forge::ForgeAuthError::Kind::not_signed_in}.text());
  EXPECT_EQ(rows[4].bearer, "k");
  // The refused row must also come without the bearer, not just with an error.
  EXPECT_EQ(rows[5].error, "not sending a bearer over plain ws:// to box.example: use a wss:// or an ssh:// address");
  EXPECT_EQ(rows[5].bearer, std::nullopt);
  EXPECT_EQ(rows[6], (protocol::HostInfo{"plain", "ws://box.example:7777/ws", std::nullopt, std::nullopt}));
  EXPECT_EQ(rows[7].error,
            "not sending a bearer over plain ws:// to 127.evil.example: use a wss:// or an ssh:// address");
  EXPECT_EQ(rows[7].bearer, std::nullopt);
}

TEST_F(Tunnels, OneThatNeverComesUpIsGivenUp) {
  ::setenv("VELMORAN_TEST_SSH_HANG", "1", 1);
  // The variable has to be set before tunnel_for runs, since the ssh script reads it when it
  // starts.
  const auto url = address(sshd.port());
  HostTable table = {{"slow", {url, NoAuth{}}}};
  // Taken first, so the test holds a handle to the tunnel that host_rows will find in the table
  // and give up.
  auto waited = tunnel_for(url);  // the rows share this one
  ASSERT_TRUE(waited) << waited.error().full();
  // The hanging ssh sleeps for 60 s and never opens the port, so the limit of 1 s is what ends the
  // wait.
  auto rows = rows_of(table, std::chrono::seconds(1));
  EXPECT_EQ(rows.at(0).error, "ssh: no tunnel in 1 s");
  EXPECT_EQ(rows.at(0).url, table.at("slow").url);
  // Given up: stopped and out of the table, so the next rows start afresh.
  EXPECT_TRUE(time::poll_until([&] { return waited->finished(); }, std::chrono::seconds(10)));
  auto next = tunnel_for(url);
  ASSERT_TRUE(next) << next.error().full();
  EXPECT_FALSE(*next == *waited);
}

}  // namespace
}  // namespace velmoran::service::hosts
