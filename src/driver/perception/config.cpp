/*
 * Checks launch settings in one pass without side effects: first the identity, then the numeric
 * limits, and the first rule broken decides the error returned.
 */
#include "driver/perception/config.hpp"

#include "base/text.hpp"

namespace quv::perception {

ParseResult<void> validate_worker_configuration(const PerceptionWorkerLaunch& launch) {
  // The trim makes an id or version of blanks alone count as empty. This holds for a launch that
  // is not installed too.
  if (launch.identity && (velmoran::text::trim(launch.identity->extension_id).empty() ||
                          velmoran::text::trim(launch.identity->extension_version).empty())) {
    return std::unexpected(parse_error(Code::artifact_invalid, "the verified perception extension identity must be non-empty"));
  }
  if (launch.installed && !launch.identity) {
    return std::unexpected(
        parse_error(Code::artifact_invalid, "an installed perception extension must be bound to its verified identity"));
  }
  bool zero = launch.request_deadline.count() <= 0 || launch.frame_limit == 0 || launch.frame_limit > 0xFFFFFFFFull;
  // Absent phase limits are not checked; when present, one value of zero or less refuses the
  // launch.
  if (const auto& p = launch.phase_limits) {
    for (auto limit : {p->startup_limit, p->inference_limit, p->shutdown_grace, p->idle_lifetime}) {
      zero = zero || limit.count() <= 0;
    }
  }
  if (zero) {
    return std::unexpected(
        parse_error(Code::resource_limit_exceeded, "perception worker limits must be non-zero and fit the framed protocol"));
  }
  return {};
}

}  // namespace quv::perception
