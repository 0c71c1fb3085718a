#pragma once

// The product's containment: the worker runs under bubblewrap in fresh
// namespaces of every kind (no network, no X11 socket, no session bus),
// sees only the system's /usr, its private folder and its read roots,
// under a seccomp filter that lets it start no process, with limits on its
// memory, processor time and core files.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/perception/containment.hpp"

namespace quv::perception {

inline constexpr std::string_view kBubblewrap = "/usr/bin/bwrap";

// One object of the mount plan: opened as itself (O_PATH, no link
// followed), known by its identity, bound into the sandbox by descriptor.
struct MountGrant {
  std::filesystem::path path;
  velmoran::proc::Fd fd;
  dev_t device = 0;
  ino_t inode = 0;
  bool writable = false;
};

class MountPlan final : public Grants {
 public:
  // Revoking closes the descriptors: nothing on disk was changed.
  ParseResult<void> revoke() override;
  [[nodiscard]] bool empty() const override { return roots.empty(); }
  std::vector<MountGrant> roots;
  std::size_t objects = 0;  // every object seen below the roots, once each
};

// Opens every root, checks it is what the policy named and walks it,
// refusing links, sockets, FIFOs and devices; the private tree is made
// 0700/0600 on the way.
ParseResult<std::unique_ptr<MountPlan>> build_mount_plan(const std::filesystem::path& private_dir,
                                                         const SandboxPolicy& policy);

// The seccomp program, in a fresh memfd positioned at its start.
ParseResult<velmoran::proc::Fd> build_worker_seccomp();

// bubblewrap's arguments for one worker, the descriptors named in them
// given by number.
std::vector<std::string> bubblewrap_arguments(const WorkerStart& start, const MountPlan& plan, int seccomp_fd,
                                              uid_t uid, gid_t gid);
// The eight variables of the worker's environment.
std::vector<std::pair<std::string, std::string>> worker_environment(const std::filesystem::path& private_dir);

class BwrapContainment final : public Containment {
 public:
  BwrapContainment();
  ParseResult<std::unique_ptr<Grants>> grant(const std::filesystem::path& private_dir,
                                             const SandboxPolicy& policy) override;
  ParseResult<velmoran::proc::Child> start(const WorkerStart& start) override;
  [[nodiscard]] bool is_resource_ceiling(std::uint32_t code) const override;
  [[nodiscard]] std::string_view log_target() const override { return "quv_driver_core::perception_client::containment::linux"; }
  velmoran::time::Clock& clock() override { return *clock_; }

 private:
  std::shared_ptr<velmoran::time::Clock> clock_;
};

// Whether bubblewrap is installed as the system's (root-owned, written by
// no one else) and user namespaces can be made; checked once.
ParseResult<void> probe_bubblewrap();

}  // namespace quv::perception
