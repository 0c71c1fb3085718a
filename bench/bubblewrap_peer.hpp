#pragma once

// The perception benches' peer: bubblewrap alone, in the worker's sandbox
// and seccomp filter, starting /usr/bin/true and waited for.

#include <unistd.h>

#include <filesystem>

#include "base/proc.hpp"
#include "bench_support.hpp"
#include "driver/perception/bwrap.hpp"

namespace velmoran::bench {

// The median of `runs` launches, or a negative time when the sandbox
// cannot be planned.
inline double bare_bubblewrap_ms(const std::filesystem::path& worker, const std::filesystem::path& sandbox,
                                 int runs = 11) {
  namespace perception = quv::perception;
  std::filesystem::create_directories(sandbox / "profile");
  auto policy = perception::build_sandbox_policy(worker, {}, sandbox, {}, {});
  if (!policy) return -1;
  auto plan = perception::build_mount_plan(sandbox, *policy);
  if (!plan) return -1;
  perception::ContainmentSettings settings;
  return median_ms(runs, [&] {
    auto filter = perception::build_worker_seccomp();
    perception::WorkerStart start{"/usr/bin/true", {}, sandbox, &settings, &*policy, plan->get(), -1, -1};
    proc::ForkExecOptions options;
    for (const auto& root : (*plan)->roots) options.keep_fds.push_back(root.fd.get());
    options.keep_fds.push_back(filter->get());
    auto child = proc::Child::fork_exec(
        perception::bubblewrap_arguments(start, **plan, filter->get(), ::geteuid(), ::getegid()), options);
    if (child) child->wait();
  });
}

}  // namespace velmoran::bench
