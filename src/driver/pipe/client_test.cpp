#include "driver/pipe/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/test_support.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "driver/pipe/async_client.hpp"
#include "driver/pipe/endpoint.hpp"

namespace quv::pipe {
namespace {

using namespace std::chrono_literals;

// A daemon stand-in on a real Unix socket: listens (after `delay`), takes
// `connections` connections one by one, keeps the last request line it read
// and answers each with `reply`.
class Daemon {
 public:
  Daemon(std::string path, std::string reply, std::chrono::milliseconds delay = 0ms,
         std::function<void(const std::string&)> before_listen = {}, int connections = 1)
      : path_(std::move(path)), reply_(std::move(reply)) {
    auto started = velmoran::threads::start_joinable("test-daemon", [this, delay, before_listen, connections] {
      velmoran::time::pause(delay);
      int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(listener, 4);
      if (before_listen) before_listen(path_);
      timeval tv{2, 0};
      ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      for (int i = 0; i < connections; ++i) {
        int conn = ::accept(listener, nullptr, nullptr);
        if (conn < 0) break;
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string line;
        char c;
        while (::read(conn, &c, 1) == 1) {
          line += c;
          if (c == '\n') break;
        }
        if (!line.empty()) received_ = std::move(line);
        std::string_view rest = reply_;
        while (!rest.empty()) {
          // A client that only tested the socket has gone already.
          ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(conn);
      }
      ::close(listener);
    });
    EXPECT_TRUE(started) << started.error().full();
    if (started) thread_ = std::move(*started);
  }
  ~Daemon() { thread_.join(); }
  // What the client wrote; read once the call returned.
  const std::string& received() {
    thread_.join();
    return received_;
  }

 private:
  std::string path_;
  std::string reply_;
  std::string received_;
  velmoran::threads::Joinable thread_;
};

struct Client : ::testing::Test {
  velmoran::test_support::TempDir dir;
  std::string path = (dir.path() / "d.sock").string();
};

TEST_F(Client, ReadsTheFirstLineOfWhatTheDaemonWrites) {
  struct Case {
    std::string reply;
    bool ok;
    std::string error;  // for a response that does not read; else the response's own `error`
  } cases[] = {
      {"{\"ok\":true,\"result\":{\"a\":1}}\r\n", true, ""},
      {"{\"ok\":false,\"error\":\"no\",\"exit_code\":2,\"extra\":[1]}\n{\"ok\":true}\n", false, "no"},
      {"[true,null,null,null]", true, ""},
      {"{\"ok\":true,\"ok\":false}\n", false, "duplicate field `ok`"},
      {"{\"result\":1}\n", false, "missing field `ok`"},
      {"{\"ok\":true,\"exit_code\":2147483648}\n", false, "2147483648"},
      {"[true,null]\n", false, "struct DaemonResponse with 4 elements"},
      {"{\"ok\":true} \t\r\n", true, ""},
      {"{\"ok\":true} x\n", false, "trailing characters"},
      {"\n", false, "EOF"},
      {"", false, "daemon closed connection without response"},
      {"{\"ok\":true,\"error\":\"\xff\"}\n", false, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    Daemon daemon(path, c.reply);
    auto r = send_daemon_request(path, DaemonRequest{"metadata"});
    EXPECT_EQ(daemon.received(), "{\"method\":\"metadata\"}\n");
    if (!c.ok && (c.error.empty() || c.error != "no")) {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << c.reply << ": " << r.error().message;
    EXPECT_EQ(r->ok, c.ok);
    if (c.error == "no") {
      EXPECT_EQ(r->error, "no");
      EXPECT_EQ(r->exit_code, 2);
    }
  }
}

TEST_F(Client, AsksForTheDaemonsMetadataAndWordsWhatItGetsInstead) {
  const std::string record =
      R"({"driver_version":"9.9.9","contract_version":"0.9.0","tools_list_schema_version":"1",)"
      R"("capability_version":"1","mcp_protocol_version":"2025-06-18","pid":42,"embedded":false})";
  struct Case {
    std::string reply;
    std::string error;  // "" reads the record
  } cases[] = {
      {R"({"ok":true,"result":)" + record + "}\n", ""},
      {"{\"ok\":true}\n", "daemon metadata response omitted result"},
      {"{\"ok\":false}\n", "daemon metadata request failed: unknown error"},
      {"{\"ok\":false,\"error\":\"gate closed\"}\n", "daemon metadata request failed: gate closed"},
      {"{\"ok\":true,\"result\":{\"pid\":42}}\n", "missing field `driver_version`"},
      {"{\"ok\":true,\"result\":\"metadata\"}\n", "expected struct DaemonMetadata"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    Daemon daemon(path, c.reply);
    auto read = request_daemon_metadata(path);
    EXPECT_EQ(daemon.received(), "{\"method\":\"metadata\"}\n");
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->pid, 42u);
      EXPECT_EQ(read->driver_version, "9.9.9");
      EXPECT_FALSE(read->permissions_pending);
      continue;
    }
    ASSERT_FALSE(read) << c.reply;
    if (c.error.starts_with("daemon metadata")) {
      EXPECT_EQ(read.error().message, c.error);
    } else {
      EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    }
  }
}

TEST_F(Client, WritesOneLineAndReadsALongAnswer) {
  std::string big(10 * 1024 * 1024, 'x');
  Daemon daemon(path, "{\"ok\":true,\"result\":\"" + big + "\"}\n");
  DaemonRequest request{"call", "type_text", boost::json::object{{"text", "a\nb"}}, "s1",
                        ObservationOrigin::direct, ClientKind::cli};
  auto r = send_daemon_request(path, request);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->result->as_string().size(), big.size());
  EXPECT_EQ(daemon.received(),
            "{\"method\":\"call\",\"name\":\"type_text\",\"args\":{\"text\":\"a\\nb\"},\"session_id\":\"s1\","
            "\"observation_origin\":\"direct\",\"client_kind\":\"cli\"}\n");
}

TEST_F(Client, WaitsForADaemonThatIsStartingAndGivesUpAfterThreeSeconds) {
  auto start = std::chrono::steady_clock::now();
  {
    Daemon late(path, "{\"ok\":true}\n", 1000ms);
    auto r = send_daemon_request(path, DaemonRequest{"list"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  }
  std::filesystem::remove(path);
  start = std::chrono::steady_clock::now();
  auto none = send_daemon_request(path, DaemonRequest{"list"});
  ASSERT_FALSE(none);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(none.error().message.starts_with("connect to named pipe " + path + ": ")) << none.error().message;
}

// The loop's form of the call, run to its end on a loop of its own.
velmoran::Result<DaemonResponse> send_on_loop(const std::string& path, DaemonRequest request) {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, async_send_daemon_request(path, std::move(request)), boost::asio::use_future);
  io.run();
  return answer.get();
}

TEST_F(Client, OnTheLoopToo_WaitsForADaemonThatIsStartingThenGivesUp) {
  {
    Daemon late(path, "{\"ok\":false,\"error\":\"busy\",\"exit_code\":2}\r\n", 500ms);
    auto r = send_on_loop(path, DaemonRequest{"call", "click", boost::json::object{{"x", 1}}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, "busy");
    EXPECT_EQ(r->exit_code, 2);
    EXPECT_EQ(late.received(), "{\"method\":\"call\",\"name\":\"click\",\"args\":{\"x\":1}}\n");
  }
  std::filesystem::remove(path);
  auto none = send_on_loop(path, DaemonRequest{"list"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("connect to named pipe " + path + ": ")) << none.error().message;
}

TEST_F(Client, RefusesASocketOfAnotherUserBeforeWritingAByte) {
  if (::getuid() != 0) GTEST_SKIP() << "giving the socket to another user needs root";
  Daemon daemon(path, "{\"ok\":true}\n", 0ms, [](const std::string& p) { (void)::chown(p.c_str(), 65534, 65534); });
  // Listening, and handed to the other user.
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && st.st_uid == 65534;
      },
      30s));
  auto r = send_daemon_request(path, DaemonRequest{"list"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("belongs to uid 65534"), std::string::npos) << r.error().message;
  // Let the stand-in's accept time out; it must have read nothing.
  EXPECT_EQ(daemon.received(), "");
}

struct Endpoint : ::testing::Test {
  velmoran::test_support::TempDir dir;
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_RUNTIME_DIR"); }
};

TEST_F(Endpoint, NamesEverythingInsideThePrivateDirectory) {
  const auto home = dir.path() / "quv-driver";
  EXPECT_EQ(default_socket_path(), (home / "quv-driver.sock").string());
  EXPECT_EQ(default_pid_path(default_socket_path()), home / "quv-driver.pid");
  EXPECT_EQ(default_pid_path("/elsewhere/s"), std::nullopt);
  // The socket text is hashed as given: paths differing in case are two sockets.
  EXPECT_EQ(pipe_lock_path("/a/S"), home / "pipe-locks" / (velmoran::digest::sha256_hex("/a/S") + ".lock"));
  EXPECT_NE(pipe_lock_path("/a/S"), pipe_lock_path("/a/s"));
  EXPECT_EQ(daemon_start_hint(default_socket_path()), "Start it with: quv-driver serve");
  EXPECT_EQ(daemon_start_hint("/tmp/my dir/it's.sock"),
            "Start it with: quv-driver serve --socket '/tmp/my dir/it'\\''s.sock'");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(private_directory(), "/tmp/quv-driver-" + std::to_string(::getuid()));
}

TEST_F(Endpoint, MakesThePrivateDirectoryAndRefusesOneOthersCouldUse) {
  const auto home = dir.path() / "quv-driver";
  ASSERT_TRUE(ensure_private_directory());
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ::chmod(home.c_str(), 0755);
  auto open = ensure_private_directory();
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message.find("open to other users (mode 0755)"), std::string::npos) << open.error().message;

  std::filesystem::remove(home);
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", home);
  auto link = ensure_private_directory();
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().message.find("symbolic link"), std::string::npos);

  if (::getuid() == 0) {
    std::filesystem::remove(home);
    std::filesystem::create_directory(home);
    ::chmod(home.c_str(), 0700);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    auto foreign = ensure_private_directory();
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message.find("belongs to uid 65534"), std::string::npos);
  }
}

TEST_F(Endpoint, ProbesTellAListenerFromAStaleSocket) {
  const std::string path = (dir.path() / "s").string();
  EXPECT_FALSE(pipe_exists(path));
  EXPECT_FALSE(pipe_endpoint_exists(path));
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  EXPECT_TRUE(pipe_exists(path));
  EXPECT_TRUE(pipe_endpoint_exists(path));
  ::close(listener);  // the file stays behind, refusing connections
  EXPECT_FALSE(pipe_exists(path));
  EXPECT_FALSE(pipe_endpoint_exists(path));
}

TEST_F(Endpoint, ProbeTestsTheStartLockWithoutMakingOrWritingIt) {
  const std::string socket = (dir.path() / "s").string();
  const auto lock = pipe_lock_path(socket);
  EXPECT_TRUE(std::holds_alternative<NotRunning>(probe_daemon(socket)));
  EXPECT_FALSE(std::filesystem::exists(lock));

  std::filesystem::create_directories(lock.parent_path());
  ASSERT_TRUE(velmoran::fs::write_private_file(lock, "kept"));
  EXPECT_TRUE(std::holds_alternative<NotRunning>(probe_daemon(socket)));
  EXPECT_EQ(**velmoran::fs::read_file(lock), "kept");

  // A daemon that holds the lock but does not answer yet is starting.
  auto holder = velmoran::fs::open_private_file(lock, velmoran::fs::PrivateAccess::read_write);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(*velmoran::fs::lock_descriptor(holder->get()));
  const auto probe = probe_daemon(socket);
  ASSERT_TRUE(std::holds_alternative<Starting>(probe));
  EXPECT_EQ(std::get<Starting>(probe).lock_path, lock);
  EXPECT_EQ(**velmoran::fs::read_file(lock), "kept");
}

TEST_F(Endpoint, AProbeTrustsOnlyADaemonThatAnswersItsMetadata) {
  const std::string socket = (dir.path() / "s").string();
  const std::string record =
      R"({"driver_version":"9.9.9","contract_version":"0.9.0","tools_list_schema_version":"1",)"
      R"("capability_version":"1","mcp_protocol_version":"2025-06-18","pid":42,"embedded":false,)"
      R"("permissions_pending":true})";
  {
    // The wait and the probe each test the socket; the metadata request comes third.
    Daemon daemon(socket, R"({"ok":true,"result":)" + record + "}\n", 0ms, {}, 3);
    ASSERT_TRUE(velmoran::time::poll_until([&] { return pipe_exists(socket); }, 10s));
    const auto probe = probe_daemon(socket);
    ASSERT_TRUE(std::holds_alternative<Running>(probe));
    EXPECT_EQ(std::get<Running>(probe).pid, 42u);
    EXPECT_TRUE(std::get<Running>(probe).permissions_pending);
    EXPECT_EQ(daemon.received(), "{\"method\":\"metadata\"}\n");
  }
  const auto lock = pipe_lock_path(socket);
  std::filesystem::create_directories(lock.parent_path());
  ASSERT_TRUE(velmoran::fs::write_private_file(lock, ""));
  auto holder = velmoran::fs::open_private_file(lock, velmoran::fs::PrivateAccess::read_write);
  ASSERT_TRUE(holder);
  // Refused or unreadable metadata counts as no answer: only the lock speaks.
  for (const std::string reply : {"{\"ok\":false,\"error\":\"no\"}\n", "{\"ok\":true}\n",
                                  "{\"ok\":true,\"result\":{\"pid\":\"x\"}}\n"}) {
    for (const bool held : {false, true}) {
      std::filesystem::remove(socket);
      if (held) {
        ASSERT_TRUE(*velmoran::fs::lock_descriptor(holder->get()));
      }
      Daemon daemon(socket, reply, 0ms, {}, 3);
      ASSERT_TRUE(velmoran::time::poll_until([&] { return pipe_exists(socket); }, 10s));
      const auto probe = probe_daemon(socket);
      if (held) {
        EXPECT_TRUE(std::holds_alternative<Starting>(probe)) << reply;
      } else {
        EXPECT_TRUE(std::holds_alternative<NotRunning>(probe)) << reply;
      }
    }
    holder = velmoran::fs::open_private_file(lock, velmoran::fs::PrivateAccess::read_write);
    ASSERT_TRUE(holder);
  }
}

}  // namespace
}  // namespace quv::pipe
