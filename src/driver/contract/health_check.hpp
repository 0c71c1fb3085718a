#pragma once

// One check of the health report, as a platform's probe answers it and the
// report writes it, and the build identity the report and the doctor show.

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quv::contract {

enum class CheckStatus : std::uint8_t { pass, fail, skip };

// Each member is written only when present.
struct CheckData {
  std::optional<std::string> bundle_identifier;
  std::optional<std::string> configured_bundle_identifier;
  std::optional<std::string> executable_path;
  std::optional<std::string> identity_source;
  std::optional<std::string> os_version;
  std::optional<std::string> architecture;
  std::optional<std::string> error_detail;
  std::optional<std::uint32_t> parent_process_id;
  std::optional<std::uint32_t> display_count;
  [[nodiscard]] bool empty() const;
};

struct CheckResult {
  std::string name;
  CheckStatus status = CheckStatus::skip;
  std::string message;  // one line
  std::optional<std::string> hint;
  std::optional<CheckData> data;
};

// The check with `data`, unless every field of it is absent.
CheckResult attach_check_data(CheckResult check, CheckData data);

// The running program's identity.
struct BuildInfo {
  std::string version;
  std::string git_sha;                    // empty when the build recorded none
  std::optional<std::string> exe_sha256;  // none when the executable cannot be read
};
// The executable is hashed once per process, on first use.
BuildInfo build_info();
// {"exe_sha256","git_sha","version"}; an unreadable digest is the empty text.
boost::json::object build_info_json(const BuildInfo& info);

}  // namespace quv::contract
