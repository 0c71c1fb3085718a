#pragma once

// `check-update [--json] [--no-cache]` and `update [--apply] [--json]`:
// the check printed, and with --apply the release's install script
// downloaded, checked against its signature by the build's release key
// and run by /bin/sh.

#include <functional>
#include <ostream>

#include "driver/update/check.hpp"

namespace quv::update {

int print_update_check(bool json, bool bypass_cache, std::ostream& out, std::ostream& err,
                       const CheckContext& context = CheckContext::here());

struct UpdateRun {
  bool apply = false;
  bool json = false;
  std::function<bool()> daemon_running;  // asked only with --apply
};
int run_check_update(const UpdateRun& run, std::ostream& out, std::ostream& err,
                     const CheckContext& context = CheckContext::here());

// The minisign public key installers must be signed with; empty in a build
// without one, which refuses every install.
std::string_view release_key();

}  // namespace quv::update
