#include "driver/engine/process_fingerprint.hpp"

#include <unistd.h>

#include <limits>

#include "base/json_tree.hpp"
#include "base/proc.hpp"
#include "driver/engine/exact_paths.hpp"
#include "driver/engine/tool.hpp"

namespace quv::engine {

boost::json::value serialize_process_fingerprint(const ProcessFingerprint& fingerprint) {
  return velmoran::json::to_value_of(fingerprint);
}

velmoran::Result<ProcessFingerprint> deserialize_process_fingerprint(const boost::json::value& v) {
  return velmoran::json::read_tree<ProcessFingerprint>(v);
}

bool same_process(const ProcessFingerprint& a, const ProcessFingerprint& b) {
  if (a.pid != b.pid || a.start_time != b.start_time) return false;
  return !a.executable || !b.executable || *a.executable == *b.executable;
}

std::optional<ProcessFingerprint> read_process_fingerprint(std::int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  auto started = velmoran::proc::start_time(static_cast<pid_t>(pid));
  if (!started) return std::nullopt;
  ProcessFingerprint fingerprint{pid, started, std::nullopt};
  std::string image(4096, '\0');
  const auto n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), image.data(), image.size());
  if (n > 0) {
    image.resize(static_cast<std::size_t>(n));
    fingerprint.executable = canonical_path(image).value_or(image);
  }
  return fingerprint;
}

boost::asio::awaitable<std::optional<ProcessFingerprint>> check_kill_app_fingerprint(const ToolRegistry& registry,
                                                                                     std::int64_t pid) {
  const DriverTool* kill_app = registry.lookup("kill_app");
  if (!kill_app) co_return std::nullopt;
  const boost::json::value arguments = boost::json::object{{"pid", pid}};
  auto attested = co_await kill_app->attest_resource("process_control", arguments);
  if (!attested || !*attested || !(*attested)->is_object()) co_return std::nullopt;
  const auto* fingerprint = (*attested)->get_object().if_contains("fingerprint");
  if (!fingerprint) co_return std::nullopt;
  auto read = deserialize_process_fingerprint(*fingerprint);
  if (!read) co_return std::nullopt;
  co_return std::move(*read);
}

}  // namespace quv::engine
