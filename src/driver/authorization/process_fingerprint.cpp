/*
 * Reads a process's fingerprint from /proc, compares two of them, and converts them to and from
 * JSON through the field table declared with the type.
 */
#include "driver/authorization/process_fingerprint.hpp"

#include <unistd.h>

#include <filesystem>
#include <limits>

#include "base/json_tree.hpp"
#include "base/proc.hpp"

namespace quv::authorization {

boost::json::value serialize_process_fingerprint(const ProcessFingerprint& fingerprint) {
  return velmoran::json::to_value_of(fingerprint);
}

velmoran::Result<ProcessFingerprint> deserialize_process_fingerprint(const boost::json::value& v) {
  return velmoran::json::read_tree<ProcessFingerprint>(v);
}

bool same_process(const ProcessFingerprint& a, const ProcessFingerprint& b) {
  if (a.pid != b.pid || a.start_time != b.start_time) return false;
  // An absent executable matches any other, so the relation is not transitive: with equal pid and
  // start time, "/bin/x" and "/bin/y" each match a fingerprint without one, but not each other.
  return !a.executable || !b.executable || *a.executable == *b.executable;
}

std::optional<ProcessFingerprint> read_process_fingerprint(std::int64_t pid) {
  // The range check comes before the narrowing cast, which could otherwise turn a large number
  // into another process's id.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  auto started = velmoran::proc::start_time(static_cast<pid_t>(pid));
  if (!started) return std::nullopt;
  ProcessFingerprint fingerprint{pid, started, std::nullopt};
  std::string image(4096, '\0');
  // readlink adds no terminator, so the returned length sets the string's size. On failure the
  // executable stays absent and the fingerprint is still returned.
  const auto n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), image.data(), image.size());
  if (n > 0) {
    image.resize(static_cast<std::size_t>(n));
    std::error_code ec;
    auto canonical = std::filesystem::canonical(image, ec);
    fingerprint.executable = ec ? image : canonical.string();
  }
  return fingerprint;
}

}  // namespace quv::authorization
