/*
 * Prints an update check for one command, and for the other decides whether a release is due and
 * installs it. An apply runs as one chain: channel, lookup, download of script and signature,
 * verification in a scratch folder, then the shell, where a failed step ends the run with its own
 * exit code. The version cache is touched twice on that path, after a successful lookup and after
 * a successful install, and the dismissed versions are carried over both times. Telemetry events
 * are sent beside these steps and do not steer them.
 */
#include "driver/update/commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/net/http.hpp"
#include "base/json_indent.hpp"
#include "base/log.hpp"
#include "base/minisign/minisign.hpp"
#include "base/platform.hpp"
#include "base/proc.hpp"
#include "base/version.hpp"
#include "driver/telemetry/delivery.hpp"
#include "driver/update/cache.hpp"

#ifndef QUV_DRIVER_RELEASE_KEY
#define QUV_DRIVER_RELEASE_KEY ""
#endif

namespace quv::update {

namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "quv_driver::version_check";
// 10 shifted left by 20 is 10,485,760 bytes; the limit goes to the fetch of the script and of its
// signature alike.
constexpr std::size_t kMaxScript = std::size_t{10} << 20;

void print_json(std::ostream& out, const UpdateCheckState& state) {
  out << velmoran::json::write_indented(update_check_json(state)) << "\n";
}

// Shared by both commands, so a check is reported in the same shape from either. The target is
// empty when no version was found.
void emit_checked(std::string_view outcome, const std::optional<std::string>& target, bool cache_hit) {
  telemetry::spawn_update_telemetry_worker({.event = "quv_driver_update_checked",
                                            .source = "cli",
                                            .outcome = std::string(outcome),
                                            .target_version = target,
                                            .cache_hit = cache_hit});
}

// A private folder of our own for the downloaded script.
struct ScratchDir {
  stdfs::path path;
  // The path stays empty until the folder exists, so an early return removes nothing. The
  // error_code overload keeps a failed removal from throwing out of a destructor. Pass this struct
  // by reference: a copy would delete the folder when it goes out of scope, while the original
  // still needs it.
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) stdfs::remove_all(path, ec);
  }
};

velmoran::Result<std::string> download(const std::string& url) {
  if (!velmoran::http::secure_or_loopback(url)) return velmoran::fail("refusing " + url + ": it is not https");
  velmoran::http::ClientSettings settings{.user_agent = "quv-driver-rs/" + std::string(velmoran::kDriverVersion)};
  auto fetched = velmoran::http::fetch_blocking(settings, {"GET", url, {}, {}}, std::chrono::seconds(60), kMaxScript);
  if (!fetched) return velmoran::fail("download " + url + ": " + fetched.error().error.full());
  // A finished exchange counts as success whatever its status, so without this test the body of a
  // 404 page would be taken for the script or the signature.
  if (fetched->status < 200 || fetched->status > 299) {
    return velmoran::fail("download " + url + ": HTTP " + std::to_string(fetched->status));
  }
  return std::move(fetched->body);
}

// The script downloaded and checked: nothing of it runs unless the
// release key signed it for this very version.
velmoran::Result<stdfs::path> fetch_verified_installer(const ReleaseSettings& settings, std::string_view version,
                                                       ScratchDir& scratch) {
  // Looked at before any request, so a build that cannot verify does not download either.
  const std::string key(release_key());
  if (key.empty()) return velmoran::fail("this build has no release key, so it cannot check an installer");
  auto script = download(settings.installer);
  if (!script) return std::unexpected(script.error());
  auto signature_text = download(settings.installer + ".minisig");
  if (!signature_text) return std::unexpected(signature_text.error());
  auto signature = velmoran::minisign::read_signature(*signature_text);
  if (!signature) return std::unexpected(signature.error());
  // For version 1.4.2 the signature's trusted comment must read exactly "quv-driver 1.4.2". This
  // ties the signature to the release that was looked up: one made for 1.4.1 is refused here, even
  // if it matches the script that came with it.
  const auto expected = "quv-driver " + std::string(version);
  if (signature->trusted_comment != expected) {
    return velmoran::fail("the installer's signature is for \"" + signature->trusted_comment + "\", not \"" +
                          expected + "\"");
  }
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and the same
  // string then holds the real folder name. The folder is created for the current user alone.
  std::string pattern = (velmoran::platform::temp_directory() / "quv-driver-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return velmoran::fail("create a folder for the installer: " + std::string(std::strerror(errno)));
  // Set as soon as the folder exists, so that a failed write or verification below still gets it
  // removed by the caller's ScratchDir.
  scratch.path = pattern;
  const auto file = scratch.path / "install.sh";
  if (auto written = velmoran::fs::write_private_file(file, *script); !written) return std::unexpected(written.error());
  const std::vector<std::string> keys{key};
  // Verification reads the file on disk rather than the string in memory, so what is checked is
  // the very file whose path goes to the shell. A file that fails is left for ScratchDir to
  // remove.
  if (auto verified = velmoran::minisign::verify_file(file, *signature, keys); !verified) {
    return std::unexpected(verified.error());
  }
  return file;
}

// Copies our environment without the three variables set below, then appends them. Dropping
// inherited values first matters because a list with the same name twice leaves it to the reader
// which one counts.
std::vector<std::string> installer_environment(std::string_view version) {
  std::vector<std::string> env;
  for (auto& entry : velmoran::proc::current_environment()) {
    // The name is a view into the entry, so it must not be used after the entry is moved below. An
    // entry without an equals sign is compared whole.
    const auto name = std::string_view(entry).substr(0, entry.find('='));
    if (name == "QUV_DRIVER_RS_VERSION" || name == "QUV_DRIVER_INSTALL_CHANNEL" || name == "QUV_DRIVER_RELEASE_VERSION") {
      continue;
    }
    env.push_back(std::move(entry));
  }
  env.push_back("QUV_DRIVER_RS_VERSION=" + std::string(version));
  env.push_back("QUV_DRIVER_INSTALL_CHANNEL=update_apply");
  env.push_back("QUV_DRIVER_RELEASE_VERSION=" + std::string(version));
  return env;
}

// /bin/sh runs the checked script with our standard streams; its exit code.
velmoran::Result<int> run_installer(const stdfs::path& script, std::string_view version) {
  // F_DUPFD_CLOEXEC with 3 picks the lowest free descriptor from 3 up, so the copies cannot land
  // on 0 to 2 even if one of those is closed, and the flag closes the extra copies on exec.
  velmoran::proc::Fd in(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  velmoran::proc::Fd out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  velmoran::proc::Fd err(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  velmoran::proc::ForkExecOptions options{.env = installer_environment(version),
                                          .input_fd = in.get(),
                                          .output_fd = out.get(),
                                          .error_fd = err.get(),
                                          .parent_death_signal = SIGTERM};
  // The script is an argument to sh, so the file needs no execute permission and its first line
  // does not choose the interpreter.
  auto child = velmoran::proc::Child::fork_exec({"/bin/sh", script.string()}, options);
  if (!child) return std::unexpected(child.error());
  // Blocks until the installer ends. The caller's scratch folder must outlive this call, since a
  // shell may still be reading its script while it runs.
  return child->wait();
}

}  // namespace

std::string_view release_key() { return QUV_DRIVER_RELEASE_KEY; }

int print_update_check(bool json, bool bypass_cache, std::ostream& out, std::ostream& err,
                       const CheckContext& context) {
  (void)err;
  const auto state = check_update_state(bypass_cache, context);
  emit_checked(update_outcome(state), state.latest_version, state.cache_hit);
  if (json) {
    print_json(out, state);
  } else {
    out << "Current: " << state.current_version << "\n";
    if (state.latest_version) {
      out << "Latest:  " << *state.latest_version << "\n\n";
      if (state.update_available) {
        out << "Update available. Run `quv-driver update --apply` to install.\n";
        if (state.release_notes_url) out << "Release notes: " << *state.release_notes_url << "\n";
      } else {
        out << "You're on the latest release.\n";
      }
    } else {
      out << "Latest:  <unavailable>\n";
      if (state.error) out << "\nUpdate check unavailable: " << *state.error << "\n";
    }
  }
  // An error alone does not fail the command: when a latest version is known as well, the result
  // is 0. It is 1 when there is an error and no version to show.
  return state.error && !state.latest_version ? 1 : 0;
}

// Returns 2 for a refused local build, 1 when the channel, the lookup or the launch fails, the
// installer's own code when that is not 0, and 0 otherwise.
int run_check_update(const UpdateRun& run, std::ostream& out, std::ostream& err, const CheckContext& context) {
  bool daemon = false;
  if (run.apply) {
    if (velmoran::platform::is_local_driver()) {
      err << "quv-driver-local is managed by scripts/install-local.sh (or install-local.ps1); refusing to run the "
             "release installer from the local product.\n";
      return 2;
    }
    // Asked before the install, because the answer is needed afterwards for the restart hint and
    // goes into the apply events. An unset function counts as no daemon.
    daemon = run.daemon_running && run.daemon_running();
  }
  const auto started = Steady::now();
  const auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started); };
  // Does nothing without apply, so the paths shared by both modes can call it freely. The duration
  // is taken at the moment of the call.
  const auto completed = [&](std::string_view outcome, const std::optional<std::string>& target,
                             std::string_view failure) {
    if (!run.apply) return;
    telemetry::spawn_update_telemetry_worker({.event = "quv_driver_update_apply_completed",
                                              .outcome = std::string(outcome),
                                              .target_version = target,
                                              .failure_class = std::string(failure),
                                              .daemon_running = daemon,
                                              .duration = elapsed()});
  };
  // With json the state is printed first. Without apply that is the whole run, and it returns 0
  // even if the check found no version, unlike print_update_check. With apply the run goes on to
  // its own lookup, which sends the checked event, so none is sent here.
  if (run.json) {
    const auto state = check_update_state(false, context);
    print_json(out, state);
    if (!run.apply) {
      emit_checked(update_outcome(state), state.latest_version, state.cache_hit);
      return 0;
    }
  }
  auto selected = read_release_channel();
  if (!selected) {
    err << "Cannot read release channel: " << selected.error().full() << "\n"
        << "Repair it with `quv-driver channel set stable` or `quv-driver channel set nightly`.\n";
    return 1;
  }
  const auto current = channel_of_version(context.current_version);
  if (!run.json) out << "Current version: " << context.current_version << "\nChecking for updates…\n" << std::flush;
  const auto settings = ReleaseSettings::from_environment();
  std::expected<std::string, ReleaseSourceError> found = std::unexpected(ReleaseSourceError{});
  // The channel is read again right before the lookup, so a switch made since the first read is
  // honoured, and the lookup, the cache record and the due test all use the same value. A failed
  // read becomes a lookup error and leaves through the branch below.
  if (auto again = read_release_channel(); again) {
    selected = *again;
    found = context.lookup(*selected);
  } else {
    found = std::unexpected(ReleaseSourceError{.kind = ReleaseSourceError::Kind::other, .message = again.error().full()});
  }
  if (!found) {
    emit_checked("unavailable", std::nullopt, false);
    completed("failed", std::nullopt, "check_failed");
    const auto text = error_text(found.error(), settings, context.now);
    velmoran::log::write(velmoran::log::Level::debug, kTarget, "fetch failed: " + text);
    if (!run.json) out << "Could not check for updates: " << text << "\n";
    return 1;
  }
  const std::string latest = *found;
  // Read before record_check_success so that the dismissed versions can be handed back to it; with
  // no cache the list starts empty.
  const auto cache = read_version_cache();
  record_check_success(cache ? cache->dismissed_versions : std::vector<std::string>{}, context.now,
                       context.current_version, *selected, latest);
  // A changed channel makes an update due even if the version is lower: a nightly of 1.5.0 with
  // stable selected moves to 1.4.2. When the running version maps to no channel, the comparison of
  // versions alone decides.
  const bool due = (current && *current != *selected) || is_newer_version(latest, context.current_version);
  if (!due) {
    emit_checked("up_to_date", latest, false);
    completed("already_current", latest, "none");
    if (!run.json) out << "Already up to date.\n";
    return 0;
  }
  emit_checked("available", latest, false);
  // No json test is needed here, because json without apply has already returned.
  if (!run.apply) {
    out << "New version available: " << latest << "\n\nRun with --apply to download and install it:\n"
        << "  quv-driver update --apply\n\nOr reinstall directly:\n  " << install_command(settings) << "\n";
    return 0;
  }
  if (!run.json) out << "New version available: " << latest << "\nDownloading and installing quv-driver " << latest << "…\n" << std::flush;
  telemetry::spawn_update_telemetry_worker(
      {.event = "quv_driver_update_apply_started", .target_version = latest, .daemon_running = daemon});
  // Declared here rather than inside the helper so that the folder lasts until this function
  // returns, after the installer has finished.
  ScratchDir scratch;
  auto script = fetch_verified_installer(settings, latest, scratch);
  // A failed download or verification is folded into the same result as a failed launch, so both
  // are reported as installer_launch.
  auto code = script ? run_installer(*script, latest) : velmoran::Result<int>(std::unexpected(script.error()));
  if (!code) {
    completed("failed", latest, "installer_launch");
    err << "Failed to launch installer: " << code.error().full() << "\n  (is sh on PATH?)\n";
    return 1;
  }
  if (*code != 0) {
    completed("failed", latest, "installer_exit");
    err << "Installation failed (exit " << *code << "). Re-run install manually:\n  " << install_command(settings)
        << "\n";
    return *code;
  }
  completed("installed", latest, "none");
  // Writing a cache that holds nothing but the dismissed versions discards the recorded check,
  // which was made for the version just replaced. A failed write is only logged, since the install
  // itself has succeeded.
  if (auto kept = read_version_cache()) {
    VersionCache emptied;
    emptied.dismissed_versions = kept->dismissed_versions;
    if (auto written = write_version_cache(emptied); !written) {
      velmoran::log::write(velmoran::log::Level::debug, kTarget, "failed to invalidate cache: " + written.error().full());
    }
  }
  if (!run.json) out << "Installed quv-driver " << latest << ".\n";
  // A process that is already running keeps the program it was started with, so replacing the
  // binary does not update the daemon.
  if (daemon) {
    out << "\nA daemon was running before the install. Restart it to pick up the new binary:\n"
        << "  quv-driver stop && quv-driver serve\n";
  }
  return 0;
}

}  // namespace quv::update
