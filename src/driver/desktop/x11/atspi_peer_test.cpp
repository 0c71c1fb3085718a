#include "driver/desktop/x11/atspi_peer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/test_support.hpp"

namespace quv::desktop::x11 {
namespace {

using namespace std::chrono_literals;

// An application's address is its own word: a socket some other process
// listens on must not stand in for it, while its own is greeted.
TEST(AtspiPeer, OnlyASocketOfTheNamedProcessIsTaken) {
  velmoran::test_support::TempDir dir;
  const std::string path = (dir.path() / "peer").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  struct Case {
    std::uint32_t pid;
    const char* error;
  };
  const auto own = static_cast<std::uint32_t>(::getpid());
  for (const Case& c : {Case{own + 1, "belongs to another process"}, Case{own, "did not answer our greeting"}}) {
    auto peer = PeerSocket::open("unix:path=" + path, c.pid, 200ms);
    ASSERT_FALSE(peer) << c.pid;
    EXPECT_NE(peer.error().message.find(c.error), std::string::npos) << peer.error().message;
  }
  ::close(listener);
}

}  // namespace
}  // namespace quv::desktop::x11
