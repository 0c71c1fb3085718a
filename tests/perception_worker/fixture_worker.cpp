// A stand-in perception worker: reads framed requests on standard input and
// answers each on standard output, deterministically. Its first argument
// picks a behaviour: "serve" (answers health and parse), "probe" (answers
// health with what it can see of its sandbox; the second argument names a
// read-only folder to try writing in), "spin" (burns processor time),
// "exit" N, "hang" (never answers), "stall" (answers once, then
// nothing, whatever its input does), "flood" (writes 1 MiB, then exits),
// "regions" [END [SHA256]] (answers a parse with twelve regions of the
// deterministic backend, the image identity when given its digest; at the
// end of its input exits with END, default 0, or stays when END is
// "linger"), "slow" (as "regions", two seconds late), "fail-parse"
// (answers a parse with an inference error), "unready" (answers health
// with ready false).

#include <arpa/inet.h>
#include <fcntl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool read_exact(char* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(0, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void write_all(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t put = ::write(1, bytes.data() + at, bytes.size() - at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) std::_Exit(3);
    at += static_cast<size_t>(put);
  }
}

void send_frame(const std::string& body) {
  uint32_t n = htonl(static_cast<uint32_t>(body.size()));
  write_all(std::string(reinterpret_cast<const char*>(&n), 4) + body);
}

// The string value after `"key":"` in the envelope's tail (the request's
// last members), without parsing the image in front of it.
std::string member(const std::string& body, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  size_t at = body.rfind(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return body.substr(at, body.find('"', at) - at);
}

// The unsigned number after `"key":` in the envelope's tail.
unsigned long number(const std::string& body, const std::string& key) {
  size_t at = body.rfind("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::strtoul(body.c_str() + at + key.size() + 3, nullptr, 10);
}

// Twelve regions on a 4 x 3 grid of the image: text in the top two rows,
// icons below, each icon parented by the text above it.
std::string fixture_regions(const std::string& body, const char* sha256) {
  const unsigned long w = number(body, "width") / 4, h = number(body, "height") / 3;
  std::string out = R"({"capture_id":")" + member(body, "capture_id") + "\"";
  if (sha256 != nullptr) {
    out += R"(,"coordinate_space":"image_pixels","image":{"height":)" + std::to_string(number(body, "height")) +
           R"(,"sha256":")" + sha256 + R"(","width":)" + std::to_string(number(body, "width")) + "}";
  }
  out += R"(,"identity":{"backend":"deterministic_fixture","extension":{"id":"quv-perception","version":"1.0.0"},)"
         R"("fixture_sha256":"00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF"},)"
         R"("runtime":"fixture_only","regions":[)";
  for (int i = 0; i < 12; ++i) {
    const int col = i % 4, row = i / 4;
    out += i ? "," : "";
    out += R"({"bounds":{"height":)" + std::to_string(h) + R"(,"width":)" + std::to_string(w) + R"(,"x":)" +
           std::to_string(col * w) + R"(,"y":)" + std::to_string(row * h) + R"(},"confidence":0.)" +
           std::to_string(50 + i) + R"(,"id":"r)" + std::to_string(i) + "\"";
    if (row < 2) {
      out += R"(,"kind":"text","reading_order":)" + std::to_string(i) + R"(,"text":"word )" + std::to_string(i) + "\"";
    } else {
      out += R"(,"interactive":true,"kind":{"icon":null},"label":"icon )" + std::to_string(i) +
             R"(","parent_id":"r)" + std::to_string(i - 4) + "\"";
    }
    out += "}";
  }
  return out + "]}";
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

std::string status_line(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) {
      size_t v = line.find_first_not_of(" \t", std::strlen(key));
      return v == std::string::npos ? "" : line.substr(v);
    }
  }
  return "";
}

std::string probe(const char* read_root, const char* abstract, const char* host_home) {
  std::string out = "{";
  out += "\"uid\":" + std::to_string(::getuid()) + ",\"euid\":" + std::to_string(::geteuid());
  out += ",\"cap_eff\":" + quoted(status_line("CapEff:"));
  out += ",\"no_new_privs\":" + quoted(status_line("NoNewPrivs:"));
  out += ",\"fds\":[";
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    bool first = true;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      char target[256] = {};
      ::readlinkat(own, e->d_name, target, sizeof target - 1);
      out += (first ? "" : ",") + quoted(std::string(e->d_name) + " " + target);
      first = false;
    }
    ::closedir(d);
  }
  out += "],\"env\":[";
  for (char** e = environ; *e; ++e) out += (e == environ ? "" : ",") + quoted(*e);
  out += "]";
  pid_t child = ::fork();
  if (child == 0) std::_Exit(0);
  out += ",\"fork_errno\":" + std::to_string(child < 0 ? errno : 0);
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in loop{};
  loop.sin_family = AF_INET;
  loop.sin_port = htons(9);
  loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool tcp_ok = tcp >= 0 && ::connect(tcp, reinterpret_cast<sockaddr*>(&loop), sizeof loop) == 0;
  out += ",\"tcp_errno\":" + std::to_string(tcp_ok ? 0 : errno);
  if (tcp >= 0) ::close(tcp);
  int unix_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = abstract ? abstract : "quv-fixture-absent";
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  bool unix_ok = unix_fd >= 0 && ::connect(unix_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  out += ",\"abstract_errno\":" + std::to_string(unix_ok ? 0 : errno);
  if (unix_fd >= 0) ::close(unix_fd);
  struct stat st {};
  out += ",\"host_home_visible\":" + std::string(host_home && ::stat(("/" + std::string(host_home)).c_str(), &st) == 0 ? "true" : "false");
  int erofs = 0;
  if (read_root != nullptr) {
    std::string target = std::string(read_root) + "/probe-write";
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0600);
    erofs = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
  }
  out += ",\"write_errno\":" + std::to_string(erofs);
  rlimit as{}, cpu{}, core{};
  ::getrlimit(RLIMIT_AS, &as);
  ::getrlimit(RLIMIT_CPU, &cpu);
  ::getrlimit(RLIMIT_CORE, &core);
  out += ",\"rlimit_as\":" + std::to_string(as.rlim_cur) + ",\"rlimit_cpu\":[" + std::to_string(cpu.rlim_cur) + "," +
         std::to_string(cpu.rlim_max) + "],\"rlimit_core\":" + std::to_string(core.rlim_cur);
  return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "serve";
  if (mode == "exit") return argc > 2 ? std::atoi(argv[2]) : 1;
  if (mode == "spin") {
    for (;;) asm volatile("");
  }
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "flood") {
    write_all(std::string(1 << 20, 'x'));
    return 0;
  }
  for (;;) {
    char header[4];
    if (!read_exact(header, 4)) {
      if (mode != "regions" || argc < 3) return 0;
      if (std::string(argv[2]) == "linger") {
        for (;;) ::pause();
      }
      return std::atoi(argv[2]);
    }
    uint32_t n;
    std::memcpy(&n, header, 4);
    n = ntohl(n);
    std::string body(n, '\0');
    if (!read_exact(body.data(), n)) return 2;
    const std::string id = member(body, "request_id");
    const std::string identity = R"({"extension":{"id":"quv-perception","version":"1.0.0"}})";
    std::string result;
    if (id.rfind("parse-", 0) == 0 && (mode == "regions" || mode == "slow")) {
      if (mode == "slow") ::sleep(2);
      send_frame(R"({"protocol":"quv-perception/1","request_id":)" + quoted(id) + R"(,"result":)" +
                 fixture_regions(body, argc > 3 ? argv[3] : nullptr) + R"(,"status":"ok"})");
      continue;
    }
    if (id.rfind("parse-", 0) == 0 && mode == "fail-parse") {
      send_frame(R"({"error":{"code":"model_failed","message":"the fixture failed its inference"},)"
                 R"("protocol":"quv-perception/1","request_id":)" + quoted(id) + R"(,"status":"error"})");
      continue;
    }
    if (id.rfind("health-", 0) == 0) {
      result = R"({"identity":)" + identity + R"(,"protocol":"quv-perception/1","ready":)" +
               (mode == "unready" ? "false" : "true");
      if (mode == "probe") result += ",\"probe\":" + probe(argc > 2 ? argv[2] : nullptr, argc > 3 ? argv[3] : nullptr, argc > 4 ? argv[4] : nullptr);
      result += "}";
    } else {
      result = R"({"identity":)" + identity + R"(,"regions":[],"schema":"quv.visual_regions_v1","bytes":)" +
               std::to_string(n) + "}";
    }
    send_frame(R"({"protocol":"quv-perception/1","request_id":)" + quoted(id) + R"(,"result":)" + result +
               R"(,"status":"ok"})");
    if (mode == "stall") {
      for (;;) ::pause();
    }
  }
}
