#include "service/startup/embedded.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/test_support.hpp"
#include "service/commands/dirs.hpp"

namespace velmoran::service::startup {
namespace {

using namespace std::chrono_literals;

// A loopback socket on a port of its own; listening, it holds the port.
struct Socket {
  Socket() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() { ::close(fd); }
  bool bind_to(std::uint16_t port) {
    auto addr = loopback(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  std::uint16_t port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  bool connect_to(std::uint16_t port) {
    auto addr = loopback(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }
  int fd;
};

std::uint16_t free_port() { return static_cast<std::uint16_t>(test_support::free_port()); }

// This program's name as the system keeps it (cut to 15 characters).
std::string process_name() {
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  return name;
}

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class Embedded : public ::testing::Test {
 protected:
  void SetUp() override { commands::record_dir_overrides({dir_.path() / "data", dir_.path() / "config"}); }
  test_support::TempDir dir_;
};

TEST_F(Embedded, ServesUntilStoppedAndFreesItsPort) {
  const std::uint16_t port = free_port();
  auto service = EmbeddedService::start(port);
  EXPECT_TRUE(within(20s, [&] { return Socket().connect_to(port); }));
  EXPECT_FALSE(service->finished());
  EXPECT_FALSE(service->outcome());
  service->stop();
  EXPECT_TRUE(service->finished());
  ASSERT_TRUE(service->outcome());
  EXPECT_TRUE(*service->outcome()) << service->outcome()->error().full();
  EXPECT_TRUE(Socket().bind_to(port)) << "the port is free again";
}

TEST_F(Embedded, APortHeldElsewhereEndsItWithTheReason) {
  Socket held;
  ASSERT_TRUE(held.bind_to(0));
  ASSERT_EQ(::listen(held.fd, 1), 0);
  auto service = EmbeddedService::start(held.port());
  ASSERT_TRUE(within(20s, [&] { return service->finished(); }));
  ASSERT_TRUE(service->outcome());
  ASSERT_FALSE(*service->outcome());
  EXPECT_EQ(service->outcome()->error().full(),
            "bind 127.0.0.1:" + std::to_string(held.port()) + ": Address already in use (by " +
                process_name() + ", pid " + std::to_string(::getpid()) +
                "): stop it, or choose another port with VELMORAN_PORT");
}

// The data folder is served by one service at a time, embedded or not.
TEST_F(Embedded, ADataFolderAnotherServesEndsItWithTheReason) {
  auto data = commands::default_data_dir();
  ASSERT_TRUE(data);
  ASSERT_TRUE(fs::create_directories(*data, 0700));
  auto held = fs::FileLock::try_lock(*data / "service.lock");
  ASSERT_TRUE(held && *held);
  auto service = EmbeddedService::start(free_port());
  ASSERT_TRUE(within(20s, [&] { return service->finished(); }));
  ASSERT_TRUE(service->outcome() && !*service->outcome());
  EXPECT_EQ(service->outcome()->error().full(), "another service (pid " + std::to_string(::getpid()) +
                                                    ") is using the data folder " + data->string());
}

}  // namespace
}  // namespace velmoran::service::startup
