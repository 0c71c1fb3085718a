/*
 * Runs an outside program, captures what it prints and turns its end into a result.
 * run_agent_program first lets resolve_launcher swap a Windows launcher script for the native
 * program behind it, then calls run_with_limit without a limit and makes an error of a failed
 * start or a non-zero exit. A caller that does set a limit must look at timed_out before
 * exit_code, because a run that was cut off reports exit code 0.
 */
#include "driver/agent_setup/runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace quv::agent_setup {

namespace {

// Fifty attempts have 49 pauses of 20 ms between them, so a file that stays busy costs about a
// second before the error is returned.
constexpr int kBusyAttempts = 50;
constexpr auto kBusyPause = std::chrono::milliseconds(20);

bool busy(const velmoran::Error& e) {
  static const std::string text = std::generic_category().message(ETXTBSY);
  return !e.causes.empty() && e.causes.back() == text;
}

}  // namespace

velmoran::Result<Ran> run_with_limit(const std::vector<std::string>& argv, const std::optional<EnvMap>& env,
                                     std::chrono::milliseconds limit, bool stdout_only) {
  velmoran::proc::SpawnOptions options;
  options.pipe_error = !stdout_only;
  // Declared outside the block so that the descriptor stays open through every attempt; options
  // holds only its number.
  velmoran::proc::Fd null;
  if (stdout_only) {
    null.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    options.error_fd = null.get();
  }
  if (env) {
    std::vector<std::string> entries;
    for (const auto& [k, v] : *env) entries.push_back(k + "=" + v);
    options.env = std::move(entries);
  }
  for (int attempt = 1;; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    auto captured = velmoran::proc::run_capture(argv, limit, options);
    if (captured) return Ran{captured->exit_code, std::move(captured->output), std::move(captured->error), false};
    // A timeout comes back as an error and is told apart by the time spent: with a limit of 5000
    // ms, an error after 3 ms is a failed start. The clock restarts with each attempt, so the
    // pauses do not count.
    if (limit != velmoran::proc::kNoLimit && std::chrono::steady_clock::now() - started >= limit) {
      return Ran{0, {}, {}, true};
    }
    if (!busy(captured.error()) || attempt >= kBusyAttempts) return std::unexpected(captured.error());
    velmoran::time::pause(kBusyPause);
  }
}

stdfs::path resolve_launcher(const stdfs::path& program) {
  const std::string name = program.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return program;
  const std::string ext = velmoran::text::ascii_lower(std::string_view(name).substr(dot + 1));
  if (ext != "cmd" && ext != "bat") return program;
  auto text = velmoran::fs::read_file(program);
  if (!text || !*text || !velmoran::text::is_valid_utf8(**text)) return program;
  const stdfs::path folder = program.parent_path();
  std::string_view rest = **text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = velmoran::text::trim(line);
    std::string_view body;
    for (std::string_view prefix : {"\"%dp0%\\", "\"%~dp0\\", "\"%~dp0"}) {
      if (line.starts_with(prefix)) {
        body = line.substr(prefix.size());
        break;
      }
    }
    if (body.empty()) continue;
    const auto quote = body.find('"');
    if (quote == std::string_view::npos || quote == 0) continue;
    const std::string_view target = body.substr(0, quote);
    // A launcher that adds arguments of its own, such as `--flag %*`, must be run itself, since
    // starting the program directly would lose them.
    if (velmoran::text::trim(body.substr(quote + 1)) != "%*") continue;
    if (!velmoran::text::ascii_lower(target).ends_with(".exe")) continue;
    stdfs::path candidate = folder;
    std::string_view pieces = target;
    while (!pieces.empty()) {
      const auto bs = pieces.find('\\');
      const auto piece = pieces.substr(0, bs);
      // Empty pieces from doubled backslashes are skipped, because appending an empty path would
      // add a trailing separator.
      if (!piece.empty()) candidate /= std::string(piece);
      if (bs == std::string_view::npos) break;
      pieces.remove_prefix(bs + 1);
    }
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  return program;
}

SetupResult<void> run_agent_program(const stdfs::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{resolve_launcher(program).string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // No limit: killing an agent's program mid-edit could leave its settings half written.
  auto ran = run_with_limit(argv, std::nullopt, velmoran::proc::kNoLimit);
  // The path named is the one the caller gave, even when a resolved program was started.
  if (!ran) return refuse(SetupError::io(program, ran.error().innermost()));
  if (ran->exit_code == 0) return {};
  const std::string first = arguments.empty() ? "" : arguments.front();
  // The bytes are made valid text first, so that the cut at 300 counts characters. trimmed is a
  // view into this string, which must stay alive until the message is built.
  const std::string err = velmoran::text::lossy_utf8(ran->error);
  const std::string_view trimmed = velmoran::text::trim(err);
  return refuse(SetupError::internal("`" + program.string() + " " + first +
                                     "` failed: " + std::string(velmoran::text::first_chars(trimmed, 300))));
}

}  // namespace quv::agent_setup
