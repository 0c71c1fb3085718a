#pragma once

// The approval log: one line for every click or typing before it is sent,
// and one for each that failed, so it can be seen later what was approved
// where and when. Lines are "<UTC time> <entry>\n", each written whole.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/proc.hpp"
#include "base/result.hpp"
#include "driver/vnc/error.hpp"

namespace quv::vnc {

using WallNow = std::function<std::chrono::system_clock::time_point()>;

struct ApprovalLog {
  std::filesystem::path path;
  velmoran::proc::Fd file;  // open for appending, private to this user
  WallNow now = std::chrono::system_clock::now;
};

// YYYY-MM-DDTHH:MM:SSZ in whole seconds; a time before 1970 as 1970's start.
std::string utc_timestamp(std::chrono::system_clock::time_point at);

// The entry with its control characters escaped (\n, \r, \t, \u00XX), so a
// label or server text can never start a line of its own.
std::string escaped_entry(std::string_view entry);

// Fails as "cannot write the approval log <path>: <error>".
velmoran::Result<void> append_log_line(ApprovalLog& log, std::string_view entry);

// Appends "<subject> failed: <error text>"; when even that cannot be
// written, warns on `err` and goes on. Returns the error text.
std::string log_failure(ApprovalLog& log, std::string_view subject, std::string error_text, std::ostream& err);

// log_failure with the client error's text.
std::string log_vnc_failure(ApprovalLog& log, std::string_view subject, const VncError& error, std::ostream& err);

// "cannot write <path>: <error>", for a picture that could not be saved.
std::string cannot_write_message(const std::filesystem::path& path, const velmoran::Error& error);

}  // namespace quv::vnc
