#include "base/platform.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/proc.hpp"
#include "base/test_support.hpp"

namespace velmoran::platform {
namespace {

// A listener on 127.0.0.1 and a port the system picks.
struct Listener {
  proc::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      throw std::runtime_error("no listener");
    }
    port = ntohs(a.sin_port);
  }
  [[nodiscard]] proc::Fd connect() const {
    proc::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("no connect");
    return client;
  }
  [[nodiscard]] proc::Fd accept() const { return proc::Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

TcpEnd end_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return {text, ntohs(a.sin_port)};
}

// Both sides of a loopback connection find the other's owner, by the
// kernel's socket table and by the /proc tables alike.
TEST(Platform, EachEndOfALoopbackConnectionFindsTheOthersOwner) {
  Listener listener;
  proc::Fd client = listener.connect();
  proc::Fd served = listener.accept();
  for (const int fd : {client.get(), served.get()}) {
    auto owner = tcp_peer_uid(fd);
    ASSERT_TRUE(owner) << owner.error().full();
    EXPECT_EQ(*owner, ::geteuid());
    auto listed = tcp_peer_uid_from_proc(end_of(fd, false), end_of(fd, true));
    ASSERT_TRUE(listed) << listed.error().full();
    EXPECT_EQ(*listed, ::geteuid());
  }
  // An end that no socket here has.
  auto none = tcp_peer_uid({"127.0.0.1", listener.port}, {"127.0.0.1", 1});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message.rfind("find the owner of the connection from 127.0.0.1:1 to 127.0.0.1:", 0), 0u);
  EXPECT_FALSE(tcp_peer_uid({"localhost", 1}, {"127.0.0.1", 1}));

  auto holder = tcp_port_holder(listener.port);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, ::getpid());
}

// A connection made by a process of another user is that user's.
TEST(Platform, AConnectionOfAnotherUserIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
  Listener listener;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    proc::Fd fd = listener.connect();
    char byte = 0;
    ::_exit(::read(fd.get(), &byte, 1) >= 0 ? 0 : 3);  // holds the connection until the test closes it
  }
  proc::Fd served = listener.accept();
  auto owner = tcp_peer_uid(served.get());
  served.reset();
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(owner) << owner.error().full();
  EXPECT_EQ(*owner, 65534u);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Program, AFullProgramIsKnownByTheLauncherBesideIt) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/opt/q/quv-driver-full", "/opt/q/quv-driver"},
      {"/opt/q/quv-driver-local-full", "/opt/q/quv-driver-local"},
      {"quv-driver-full", "quv-driver"},
      {"/opt/q/quv-driver", "/opt/q/quv-driver"},
      {"/opt/q/-full", "/opt/q/-full"},
      {"/opt/q/quv-driver-fuller", "/opt/q/quv-driver-fuller"},
      {"/opt/full/quv-driver", "/opt/full/quv-driver"},
  };
  for (const auto& [image, program] : cases) EXPECT_EQ(program_of_image(image).string(), program) << image;
  // A test program is no full program: it is itself.
  std::error_code ec;
  EXPECT_EQ(program_path(), std::filesystem::read_symlink("/proc/self/exe", ec));
}

TEST(Program, TheLocalDriverBuildIsKnownByItsExactNameOrBundle) {
  const std::pair<std::string_view, bool> cases[] = {
      {"/opt/q/quv-driver-local", true},
      {"/opt/q/quv-driver-local.exe", true},
      {"/opt/q/QUV-DRIVER-LOCAL", false},
      {"/opt/q/quv-driver-local.EXE", false},
      {"/opt/q/quv-driver", false},
      {"/Apps/QuvDriverLocal.app/Contents/bin/quv-driver", true},
      {"/Apps/quvdriverlocal.app/quv-driver", false},
      {"/Apps/QuvDriverLocal.app.old/quv-driver", false},
      {"", false},
  };
  for (const auto& [program, local] : cases) EXPECT_EQ(is_local_driver_program(program), local) << program;
  EXPECT_FALSE(is_local_driver());
}

TEST(ExpandHome, TheHomeFolderInPlaceOfTildeAndItsSeparators) {
  const char* saved = std::getenv("HOME");
  const std::string kept = saved ? saved : "";
  ::setenv("HOME", "/home/someone", 1);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"~", "/home/someone"},         {"~/", "/home/someone"},       {"~//code/x", "/home/someone/code/x"},
      {"~\\code", "/home/someone/code"}, {"~/a\\b", "/home/someone/a\\b"}, {"~code", "~code"},
      {"a/~/b", "a/~/b"},             {"/srv", "/srv"},              {"", ""},
  };
  for (const auto& [path, expanded] : cases) {
    auto got = expand_home(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->string(), expanded) << path;
  }
  if (saved) {
    ::setenv("HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST(TempDirectory, TmpdirOnlyWhenItIsAnAbsolutePath) {
  const std::pair<std::optional<std::string>, std::string_view> cases[] = {
      {std::nullopt, "/tmp"}, {"", "/tmp"}, {"scratch", "/tmp"}, {"./scratch", "/tmp"}, {"/var/scratch", "/var/scratch"},
  };
  for (const auto& [tmpdir, expected] : cases) {
    test_support::ScopedEnv env;
    if (tmpdir) env.set("TMPDIR", *tmpdir);
    else env.unset("TMPDIR");
    EXPECT_EQ(temp_directory().string(), expected) << tmpdir.value_or("(unset)");
  }
}

TEST(HostName, ComputernameTrimmedElseTheSystemsName) {
  std::string system;
  {
    test_support::ScopedEnv env;
    env.unset("COMPUTERNAME");
    system = host_name();
  }
  EXPECT_FALSE(system.empty());
  const std::pair<std::string, std::string> cases[] = {
      {"  box\t", "box"}, {" \t ", system}, {"", system}, {"\xff\xfe", system},
  };
  for (const auto& [value, expected] : cases) {
    test_support::ScopedEnv env;
    env.set("COMPUTERNAME", value);
    EXPECT_EQ(host_name(), expected) << value;
  }
}

}  // namespace
}  // namespace velmoran::platform
