/*
 * Starts a version control program with a time limit and turns the outcome into its output text or
 * an Error. jj_command builds on run_vcs and recognises a stale working copy by searching the
 * error message that run_vcs composes.
 */
#include "service/vcs/runner.hpp"

#include <chrono>

#include "base/proc.hpp"
#include "base/text.hpp"

namespace velmoran::service::vcs {

namespace {

// Long enough for a worktree checkout of a large repository; a hung program
// is stopped rather than holding a pool thread for ever.
constexpr std::chrono::minutes kCommandLimit{10};

}  // namespace

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

Result<std::string> run_vcs(std::string_view program, const std::filesystem::path& folder,
                            const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  proc::SpawnOptions options;
  options.cwd = folder;
  options.pipe_error = true;
  auto run = proc::run_capture(argv, kCommandLimit, options);
  if (!run) {
    Error error("run " + std::string(program));
    // The inner error's message becomes the cause only when it has no causes of its own, so the
    // reason is never lost.
    error.causes = run.error().causes.empty() ? std::vector{run.error().message} : run.error().causes;
    return std::unexpected(std::move(error));
  }
  if (run->exit_code != 0) {
    std::string line(program);
    for (const auto& arg : args) line += " " + arg;
    // Standard error must be part of the message, because jj_command looks there for the stale
    // notice.
    return fail(line + ": " + std::string(text::trim(text::lossy_utf8(run->error))));
  }
  return text::lossy_utf8(run->output);
}

Result<std::string> jj_command(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  auto first = run_vcs("jj", folder, args);
  // Success and every other failure return at once, so the command is repeated only after this one
  // failure.
  if (first || first.error().message.find("working copy is stale") == std::string::npos) return first;
  if (auto repaired = run_vcs("jj", folder, {"workspace", "update-stale"}); !repaired) {
    return std::unexpected(std::move(repaired.error()));
  }
  // The second result is returned whatever it is, so a copy that stays stale can't cause a loop.
  return run_vcs("jj", folder, args);
}

}  // namespace velmoran::service::vcs
