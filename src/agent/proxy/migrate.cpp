/*
 * Brings the proxy settings to their present place at start-up, logging problems instead of
 * returning them to the caller. migrate_proxy_settings first copies the default folders' proxy
 * settings and agent files, but only while agent.toml is missing here, so that file's presence
 * marks the copying as done. It then moves an older proxy table out of agent.toml into proxy.json.
 * Settings in use are read and written back under one hold of the settings lock, so that a save
 * made meanwhile is not lost.
 */
#include "agent/proxy/migrate.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "agent/settings/agent_toml.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"

namespace velmoran::agent::proxy {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTarget = "velmoran_service::agent";

std::unexpected<Error> io_error(const std::error_code& ec, std::string context) {
  return std::unexpected(Error(ec.message()).context(std::move(context)));
}

// A dangling link counts as there.
bool present(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

// Only what a link leads to counts: a dangling one has nothing to copy.
bool has_content(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

bool same_folder(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  return stdfs::weakly_canonical(a, ec) == stdfs::weakly_canonical(b, ec);
}

// agent.toml may hold secrets of MCP servers: the rewrite keeps the file's mode.
fs::WriteMode mode_of(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<mode_t>(st.st_mode & 07777), 0700};
}

void copy_proxy_settings(const Directories& dirs, const Directories& defaults) {
  // Both in one folder: copying the file onto itself could only drop a key.
  if (same_folder(dirs.data, defaults.data)) return;
  const log::Field from{"from", defaults.data.string()};
  auto theirs = load_proxy_settings(defaults);
  if (!theirs) {
    log::warn(kTarget, "the proxy not copied: " + theirs.error().full(), {from});
    return;
  }
  auto guard = settings::config_write_lock();
  auto ours = load_proxy_settings(dirs);
  // Settings in use win as a whole when they have an address, so the default key is not paired
  // with another address. Otherwise the default address and key are taken without a management
  // key, and one that stood alone in the file in use goes too.
  ProxySettings wanted = ours && !ours->url.empty() ? *ours : ProxySettings{theirs->url, theirs->api_key, ""};
  if (ours ? wanted == *ours : wanted == ProxySettings{}) return;  // an unreadable file is never removed for nothing
  if (auto saved = save_proxy_settings(wanted, dirs); !saved) {
    log::warn(kTarget, "the proxy not copied: " + saved.error().full(), {from});
  }
}

void copy_agent_files(const Directories& dirs, const Directories& defaults) {
  auto failed = [&](const Error& e) {
    log::warn(kTarget, "the agent's files not copied (the next start tries again): " + e.full(),
              {{"from", defaults.config.string()}, {"to", dirs.config.string()}});
  };
  if (auto made = fs::create_directories(dirs.config, 0700); !made) return failed(made.error());
  // agent.toml comes last: a failure before it leaves it missing, which makes the next start copy
  // again.
  for (const char* name : {"AGENTS.md", "skills", "agent.toml"}) {
    const auto to = dirs.config / name;
    const auto from = defaults.config / name;
    if (present(to) || !has_content(from)) continue;
    if (auto copied = copy_tree(from, to); !copied) {
      std::error_code ignored;
      // Nothing was here before the copy, and a half-copied folder left behind would count as
      // present and be skipped at the next start.
      stdfs::remove_all(to, ignored);
      return failed(copied.error());
    }
  }
  log::info(kTarget, "the agent's files copied",
            {{"from", defaults.config.string()}, {"to", dirs.config.string()}});
}

}  // namespace

Result<bool> move_proxy_out_of_agent_toml(const Directories& dirs) {
  const auto path = settings::agent_file_path(dirs);
  auto file = settings::read_agent_toml(dirs);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return false;
  const std::string& text = (*file)->text;
  auto before = settings::proxy_section((*file)->doc, text);
  if (!before) return std::unexpected(settings::toml_file_error(path, before.error(), text));
  if (!before->proxy) return false;

  const settings::Old& old = *before->proxy;
  ProxySettings current = load_proxy_settings(dirs).value_or(ProxySettings{});
  // With an api_key in place proxy.json is not touched and the table is just cut. Otherwise
  // proxy.json is saved before agent.toml is rewritten, so a failure between the two leaves the
  // address in both rather than in neither.
  if (current.api_key.empty()) {
    // A management key goes with its address: it is kept only if the table names the same url.
    ProxySettings moved{old.url, old.key, current.url == old.url ? current.management_key : ""};
    if (auto saved = save_proxy_settings(moved, dirs); !saved) return std::unexpected(std::move(saved.error()));
  }
  auto rest = settings::without_proxy_table(text);
  if (!rest) return std::unexpected(std::move(rest.error()).context(path.string()));
  if (auto written = fs::write_file_atomically(path, *rest, mode_of(fs::resolve_links(path))); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

Result<bool> move_proxy_out_of_agent_toml_locked(const Directories& dirs) {
  auto guard = settings::config_write_lock();
  return move_proxy_out_of_agent_toml(dirs);
}

Result<void> copy_tree(const stdfs::path& from, const stdfs::path& to) {
  std::error_code ec;
  const auto status = stdfs::symlink_status(from, ec);
  if (ec) return io_error(ec, "read " + from.string());
  // A link is followed to see whether it leads to a directory; a dangling one does not, and then
  // fails in copy_file.
  const bool directory = stdfs::is_directory(status) || (stdfs::is_symlink(status) && stdfs::is_directory(from, ec));
  if (!directory) {
    if (!stdfs::copy_file(from, to, stdfs::copy_options::none, ec)) {
      return io_error(ec, "copy " + from.string() + " to " + to.string());
    }
    return {};
  }
  // Unlike create_directory, mkdir fails on a folder that exists, which keeps the copy from being
  // mixed into one.
  if (::mkdir(to.c_str(), 0777) != 0) return io_error({errno, std::system_category()}, "create " + to.string());
  for (stdfs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto copied = copy_tree(it->path(), to / it->path().filename()); !copied) return copied;
  }
  // An error while listing also ends the loop, so it has to be told apart from a normal end here.
  if (ec) return io_error(ec, "read " + from.string());
  return {};
}

void migrate_proxy_settings(const Directories& dirs, const std::optional<Directories>& defaults) {
  if (defaults && !present(settings::agent_file_path(dirs)) && has_content(settings::agent_file_path(*defaults))) {
    // The settings go first, since the arrival of agent.toml closes this branch: a stop between
    // the two calls repeats both.
    copy_proxy_settings(dirs, *defaults);
    copy_agent_files(dirs, *defaults);
  }
  // Runs after the copy because the copied agent.toml may itself hold a proxy table. The lock that
  // copy_proxy_settings took is released by then, so it can be taken again.
  auto moved = move_proxy_out_of_agent_toml_locked(dirs);
  if (!moved) {
    log::warn(kTarget, "agent.toml still has the proxy (the next start, or a save of it, tries again): " +
                           moved.error().full());
  } else if (*moved) {
    log::info(kTarget, "the proxy moved out of agent.toml", {{"to", settings::proxy_file_path(dirs).string()}});
  }
}

}  // namespace velmoran::agent::proxy
