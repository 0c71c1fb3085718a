/*
 * Turns approval events into timestamped log lines and builds the messages used when a write
 * fails. Both failure helpers go through append_log_line, which joins a stamp from the log's own
 * clock to the escaped entry. They hand the error text back, so a caller can log a failure and
 * return it in one expression.
 */
#include "driver/vnc/approval_log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/fs.hpp"

namespace quv::vnc {

std::string utc_timestamp(std::chrono::system_clock::time_point at) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  // floor rounds toward the past, so half a second before 1970 counts as -1 and is clamped too.
  if (seconds.time_since_epoch().count() < 0) seconds = {};
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", seconds);
}

std::string escaped_entry(std::string_view entry) {
  std::string out;
  out.reserve(entry.size());
  for (std::size_t i = 0; i < entry.size(); ++i) {
    const auto b = static_cast<unsigned char>(entry[i]);
    // C1 controls are the two bytes C2 80 to C2 9F in UTF-8.
    const bool c1 = b == 0xC2 && i + 1 < entry.size() && static_cast<unsigned char>(entry[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(entry[i + 1]) <= 0x9F;
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{:04X}", b);
    } else if (c1) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(entry[++i]));
    } else {
      out += entry[i];
    }
  }
  return out;
}

velmoran::Result<void> append_log_line(ApprovalLog& log, std::string_view entry) {
  // The newline is added after escaping, which leaves it the only raw one in the line.
  const std::string line = fmt::format("{} {}\n", utc_timestamp(log.now()), escaped_entry(entry));
  if (auto written = velmoran::fs::write_all(log.file.get(), line); !written) {
    return velmoran::fail(
        fmt::format("cannot write the approval log {}: {}", log.path.string(), written.error().full()));
  }
  return {};
}

std::string log_failure(ApprovalLog& log, std::string_view subject, std::string error_text, std::ostream& err) {
  if (auto logged = append_log_line(log, fmt::format("{} failed: {}", subject, error_text)); !logged) {
    err << "warning: " << logged.error().message << "\n";
  }
  return error_text;
}

std::string log_vnc_failure(ApprovalLog& log, std::string_view subject, const VncError& error, std::ostream& err) {
  return log_failure(log, subject, error.text(), err);
}

std::string cannot_write_message(const std::filesystem::path& path, const velmoran::Error& error) {
  return fmt::format("cannot write {}: {}", path.string(), error.full());
}

}  // namespace quv::vnc
