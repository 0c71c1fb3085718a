/*
 * Runs an installed extension's self-test or health hook in a contained process, then restores the
 * version's private ACLs and reads its install record again. run_extension_hook picks the
 * arguments and always converges the ACLs, whether the hook ran, failed or was not needed.
 * run_hook checks arguments and entrypoint, then waits for a thread that enters the containment
 * through run_contained_hook_runtime. The containment is shared by the process behind a mutex and
 * can be replaced before a hook starts.
 */
#include "driver/extensions/hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/threads.hpp"
#include "driver/extensions/installed.hpp"
#include "driver/extensions/tree.hpp"
#include "driver/perception/bwrap.hpp"
#include "driver/perception/worker.hpp"

namespace quv::extensions {
using velmoran::fail;

namespace {

// Guards chosen_containment, which stays null until it is set or first asked for.
std::mutex containment_mutex;
std::shared_ptr<perception::Containment> chosen_containment;

// Both limits are inclusive: 16 arguments of 4096 bytes each pass, a 17th argument or a 4097th
// byte does not.
constexpr std::size_t kMostArguments = 16;
constexpr std::size_t kLongestArgument = 4096;
constexpr std::chrono::seconds kHookDeadline{10};

// The supervisor's work: the contained run on a loop of its own. A fault
// thrown out of it is caught here, so the caller still restores the
// version's modes.
Result<perception::HookOutcome> run_contained_hook_runtime(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           const perception::ContainmentSettings& settings,
                                                           std::chrono::nanoseconds deadline) {
  perception::ParseResult<perception::HookOutcome> outcome;
  // An exception leaving the thread's function would end the whole process through std::terminate.
  try {
    outcome = perception::run_contained_hook(hook_containment(), deadline, program, args, settings);
  } catch (...) {
    return fail("the contained extension hook supervisor panicked");
  }
  if (!outcome) {
    const auto& e = outcome.error();
    return fail("contain the extension hook: " + e.message + (e.detail ? " (" + *e.detail + ")" : ""));
  }
  return std::move(*outcome);
}

Result<void> run_hook(const std::filesystem::path& version_path, int version_dir, const ExtensionManifest& manifest,
                      const std::filesystem::path& journal, HookKind kind, const std::vector<std::string>& args) {
  const std::string_view label = kind == HookKind::self_test ? "self-test" : "health";
  if (args.size() > kMostArguments) return fail("extension hook arguments exceed safe limits");
  for (const auto& arg : args) {
    // A process receives its arguments as NUL-terminated strings, so an embedded NUL would cut one
    // short.
    if (arg.size() > kLongestArgument || arg.find('\0') != std::string::npos) {
      return fail("extension hook arguments exceed safe limits");
    }
  }
  auto parent = open_owned_parent(version_dir, manifest.entrypoint);
  struct stat st {};
  if (!parent) return std::unexpected(std::move(parent.error()).context("inspect extension hook entrypoint"));
  // The lookup starts from the opened parent directory and does not follow a final symlink: a link
  // is seen as a link and refused by the regular file check below.
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(velmoran::system_error("inspect extension hook entrypoint", errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("extension hook entrypoint is not a regular file");
  perception::ContainmentSettings settings;
  settings.readable_dirs = {version_path};
  settings.journal_path = journal;
  // The caller holds the lease only until the hook returns: every grant must
  // be given back by then, on the supervisor, not later by a reaper.
  settings.synchronous_cleanup = true;
  // The hook's loop gets a thread of its own, so it never runs inside a loop
  // of the caller; the caller waits for it without a limit of its own, the
  // deadline and the containment's limits end a runaway hook.
  std::optional<Result<perception::HookOutcome>> outcome;
  // The thread writes outcome and reads the arguments and settings by reference. That holds only
  // because join comes before any return once it has started. If the start fails, outcome stays
  // empty and must not be read.
  auto supervisor = velmoran::threads::start_joinable("quv-ext-hook", [&] {
    outcome = run_contained_hook_runtime(version_path / manifest.entrypoint, args, settings, kHookDeadline);
  });
  if (!supervisor) return std::unexpected(std::move(supervisor.error()).context("start the contained extension hook runtime"));
  supervisor->join();
  if (!*outcome) return std::unexpected(std::move(outcome->error()));
  if (std::holds_alternative<perception::TimedOut>(**outcome)) return fail("extension hook exceeded its execution limit");
  // TimedOut has been handled above, so the variant is expected to hold an exit. A kind other than
  // failure or resource_ceiling counts as success.
  const auto& exited = std::get<perception::WorkerExitOutcome>(**outcome);
  using Kind = perception::WorkerExitOutcome::Kind;
  if (exited.kind == Kind::failure) return fail("extension " + std::string(label) + " hook failed with " + exited.text);
  if (exited.kind == Kind::resource_ceiling) {
    return fail("extension " + std::string(label) + " hook exceeded a containment limit: " + exited.text);
  }
  return {};
}

}  // namespace

std::shared_ptr<perception::Containment> hook_containment() {
  // Creates the default on first use. The caller gets a shared owner, so a later replacement does
  // not destroy a containment still in use.
  std::lock_guard lock(containment_mutex);
  if (!chosen_containment) chosen_containment = std::make_shared<perception::BwrapContainment>();
  return chosen_containment;
}

void set_hook_containment(std::shared_ptr<perception::Containment> containment) {
  std::lock_guard lock(containment_mutex);
  // A null pointer brings back the default at the next request.
  chosen_containment = std::move(containment);
}

Result<InstallRecord> run_extension_hook(const std::filesystem::path& version_path, int version_dir,
                                         const ExtensionManifest& manifest, const KnownExtension& extension,
                                         const std::filesystem::path& journal, HookKind kind) {
  const auto& args = kind == HookKind::self_test ? manifest.self_test_args : manifest.health_args;
  // Starts out as success, so an extension without arguments for this kind passes without running
  // anything.
  Result<void> hooked;
  if (!args.empty()) hooked = run_hook(version_path, version_dir, manifest, journal, kind, args);
  // Comes before any look at the hook's result, since a failed hook may have left changed ACLs
  // too. If both fail, one message carries both errors.
  auto converged = converge_version_acls(version_dir, extension);
  if (!converged && !hooked) {
    return fail(hooked.error().full() +
                "; additionally failed to restore and verify private ACLs after the extension hook: " +
                converged.error().full());
  }
  if (!converged) return std::unexpected(std::move(converged.error()));
  if (!hooked) return std::unexpected(std::move(hooked.error()));
  return read_install_record(version_dir, extension.id, manifest.version);
}

}  // namespace quv::extensions
