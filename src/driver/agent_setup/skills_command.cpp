/*
 * Runs the `skills` subcommands: it fetches the guide pack, unpacks it under the driver's home,
 * links it into the agents' skills folders, and reports or removes all that. run_skills picks the
 * subcommand and turns a returned error into text and an exit status, while the workers append
 * their progress to the out and err strings they are given. An install first clears legacy
 * leftovers, then downloads and checks everything in memory, and only then replaces the old pack
 * and links the agents. Removal goes through remove_tree, and archive files are written relative
 * to open folder descriptors, so links in the way are not followed.
 */
#include "driver/agent_setup/skills_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/archive/archive.hpp"
#include "base/digest.hpp"
#include "base/fs.hpp"
#include "base/net/http.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

#ifndef QUV_SKILL_PACK_RELEASE_BASE
// The surrounding #ifndef lets the build supply its own value as a compile definition; the same
// holds for the two below.
#define QUV_SKILL_PACK_RELEASE_BASE ""
#endif
#ifndef QUV_SKILL_PACK_MAIN_BASE
#define QUV_SKILL_PACK_MAIN_BASE ""
#endif
#ifndef QUV_SKILL_PACK_SHA256
#define QUV_SKILL_PACK_SHA256 ""
#endif

namespace quv::agent_setup {

namespace {

using velmoran::Error;
using velmoran::Result;

// Limit for one download, 16 MiB; each file of the main branch is a download of its own.
constexpr std::size_t kMaxDownload = std::size_t{16} << 20;
// Counts redirects, not requests: five redirects followed make six requests, and a sixth redirect
// is an error.
constexpr int kMaxRedirects = 5;
// A small archive can expand enormously, so the unpacked size has its own limit of 64 MiB, and the
// number of entries is limited too.
constexpr std::size_t kMaxUnpacked = std::size_t{64} << 20;
constexpr std::size_t kMaxEntries = 10000;
// An install from main has no listing to go by and fetches exactly these names, so a guide added
// to the branch must be added here to be installed.
constexpr std::string_view kMainFiles[] = {"README.md",  "SKILL.md",   "WORKFLOW.md", "RUNTIME.md",
                                           "WINDOWS.md", "MACOS.md",   "LINUX.md",    "BROWSER.md",
                                           "VISUAL.md",  "RECORDING.md", "EMBEDDING.md"};

// Callers pass errno straight after the failed call, before anything else can overwrite it.
std::string system_text(int err) { return std::generic_category().message(err); }

// Looks at the name itself without following it, so a dangling link counts as existing. Any lstat
// failure reads as absent, and st is filled only on success.
bool lexists(const stdfs::path& p, struct stat* st = nullptr) {
  struct stat s {};
  const bool ok = ::lstat(p.c_str(), &s) == 0;
  if (ok && st) *st = s;
  return ok;
}
bool is_link(const stdfs::path& p) {
  struct stat s {};
  return lexists(p, &s) && S_ISLNK(s.st_mode);
}
// Unlike the two helpers above this follows links, so a skills folder that is itself a link to a
// folder counts.
bool is_dir(const stdfs::path& p) {
  struct stat s {};
  return ::stat(p.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}
bool has(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}
// Accepts both `--from=main` and `--from main`; with any other value the release archive stays the
// source.
bool from_main(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--from=main" || (words[i] == "--from" && i + 1 < words.size() && words[i + 1] == "main")) return true;
  }
  return false;
}

// A folder removed with what it holds, never following a link inside it;
// a link in its place is removed as a link.
Result<void> remove_tree(const stdfs::path& p) {
  // This has to come first: a pack folder that someone replaced with a link loses only the link,
  // and the folder it points to keeps its files.
  if (is_link(p)) {
    if (::unlink(p.c_str()) != 0) return std::unexpected(Error(system_text(errno)));
    return {};
  }
  velmoran::proc::Fd parent(::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(Error(system_text(errno)));
  return velmoran::fs::remove_tree_at(parent.get(), p.filename().string());
}

// Only the statuses that send the client to another address; others in the 3xx range, such as 304,
// end up as errors in fetch.
bool redirect_status(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// HTTP header names ignore case, so they are lowered before comparing; the first match wins.
std::optional<std::string> location_of(const velmoran::http::Fetched& got) {
  for (const auto& [name, value] : got.headers) {
    if (velmoran::text::ascii_lower(name) == "location") return value;
  }
  return std::nullopt;
}

// Every hop of a redirect chain must itself be an https (or loopback)
// address, so a redirect never downgrades the download.
Result<void> check_fetch_address(const std::string& url) {
  if (!velmoran::text::ascii_lower(url).starts_with("https://") && !velmoran::http::secure_or_loopback(url)) {
    return velmoran::fail("refusing to fetch " + url + ": only https addresses are allowed");
  }
  return {};
}

// Returns the body of a 200 answer and treats every other final status as an error. Redirects are
// followed here by hand so that each new address goes through check_fetch_address before it is
// requested.
Result<std::string> fetch(const std::string& url, const SkillPackSettings& settings) {
  // Catches addresses built from a base that names no host. With an empty base the main branch
  // would give "/SKILL.md" and the release a relative path without "://".
  if (url.starts_with("/") || url.find("://") == std::string::npos) {
    return velmoran::fail("this build names no address for the skill pack; install it with `quv-driver connect` or "
                          "`quv-driver mcp-config --client <agent>`");
  }
  velmoran::http::ClientSettings client;
  client.user_agent = "quv-driver/" + settings.version;
  client.extra_ca_pem = settings.extra_ca_pem;
  std::string at = url;
  for (int redirects = 0;; ++redirects) {
    // Inside the loop on purpose: it covers the first address and every redirect target alike.
    if (auto ok = check_fetch_address(at); !ok) return std::unexpected(ok.error());
    velmoran::http::Request request;
    request.url = at;
    auto got = velmoran::http::fetch_blocking(client, request, std::chrono::seconds(60), kMaxDownload);
    if (!got) return std::unexpected(Error(got.error().error.full()).context("HTTP error fetching " + at));
    if (got->status == 200) return std::move(got->body);
    // A redirect without a Location header, or with one that can't be resolved, leaves next empty
    // and is reported as a plain HTTP status error.
    const auto location = redirect_status(got->status) ? location_of(*got) : std::nullopt;
    // Location may be relative, so it is resolved against the address just fetched, not against
    // the first one.
    const auto next = location ? velmoran::http::resolve_reference(at, *location) : std::nullopt;
    if (!next) return velmoran::fail("HTTP " + std::to_string(got->status) + " fetching " + at);
    if (redirects == kMaxRedirects) return velmoran::fail("too many redirects fetching " + url);
    at = *next;
  }
}

// The path inside the pack: the top folder dropped, and a `quv-driver` or
// `quv-driver-rs` folder right below it; none for what must not be written.
std::optional<std::vector<std::string>> pack_path(std::string_view entry) {
  std::vector<std::string> parts;
  while (!entry.empty()) {
    const auto slash = entry.find('/');
    const auto part = entry.substr(0, slash);
    // Empty parts are dropped, so a leading or doubled slash can't produce an absolute path.
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    entry.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  parts.erase(parts.begin());
  if (!parts.empty() && (parts.front() == "quv-driver" || parts.front() == "quv-driver-rs")) parts.erase(parts.begin());
  if (parts.empty()) return std::nullopt;
  // One such part rejects the whole entry; it would otherwise lead out of the pack folder.
  for (const auto& p : parts) {
    if (p == ".." || p == ".") return std::nullopt;
  }
  return parts;
}

// Regular files and folders only, each made under an open folder without
// following any link, never over an existing name.
Result<void> extract(const std::vector<velmoran::archive::TarEntry>& entries, const stdfs::path& pack, bool all_platforms) {
  // The pack folder has just been created by the caller. O_NOFOLLOW makes the open fail if a link
  // stands in its place by now.
  velmoran::proc::Fd root(::open(pack.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(Error(system_text(errno)).context("open " + pack.string()));
  using Kind = velmoran::archive::TarEntry::Kind;
  for (const auto& e : entries) {
    // Symbolic links, hard links and devices in the archive are skipped without an error.
    if (e.kind != Kind::file && e.kind != Kind::directory) continue;
    auto parts = pack_path(e.path);
    if (!parts) continue;
    // The last component decides, so a guide for another system is left out at any depth.
    if (e.kind == Kind::file && !all_platforms && other_platform_document(parts->back())) continue;
    // Walk (and make) the folders on the way.
    velmoran::proc::Fd dir(::dup(root.get()));
    // For a file the last part is its name: docs/A.md needs one folder, while a directory entry
    // needs all its parts.
    const std::size_t folders = e.kind == Kind::directory ? parts->size() : parts->size() - 1;
    for (std::size_t i = 0; i < folders; ++i) {
      // A folder that exists already is fine, since several entries share parents and a folder's
      // own entry may come later. The open that follows still insists on a real directory.
      if (::mkdirat(dir.get(), (*parts)[i].c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(Error(system_text(errno)).context("create " + (pack / (*parts)[i]).string()));
      }
      auto next = velmoran::fs::open_beneath(dir.get(), (*parts)[i], O_RDONLY | O_DIRECTORY);
      if (!next) return std::unexpected(Error(system_text(next.error())).context("open " + e.path));
      dir = std::move(*next);
    }
    if (e.kind == Kind::directory) continue;
    // Of the archive's mode only the question "is it executable" survives: 0755 or 0644.
    // Set-user-id bits and group or world write permission are never taken over.
    const mode_t mode = (e.mode & 0111) ? 0755 : 0644;
    // O_EXCL means that an archive listing the same file twice ends in an error instead of the
    // second copy replacing the first.
    const int fd = ::openat(dir.get(), parts->back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(Error(system_text(errno)).context("write " + (pack / e.path).string()));
    // The umask has trimmed the mode given to openat, so fchmod sets the exact one on the open
    // file.
    velmoran::proc::Fd out(fd);
    ::fchmod(out.get(), mode);
    if (auto w = velmoran::fs::write_all(out.get(), e.data); !w) return std::unexpected(w.error());
  }
  return {};
}

// Serves both install and update. An error is returned only when the pack can't be located,
// fetched or written; trouble with legacy leftovers or with a single agent's link becomes a
// warning on err.
Result<void> install_skill_pack(const std::vector<std::string>& words, bool update, const SkillEnv& env,
                                const SkillPackSettings& settings, std::string& out, std::string& err) {
  const bool main = from_main(words);
  const bool all_platforms = has(words, "--all-platforms");
  // update always fetches again; install does so only with --force or when no SKILL.md is there.
  const bool force = update || has(words, "--force");
  // Legacy clean-up; nothing here stops the command.
  if (auto home = driver_home(env)) {
    const stdfs::path legacy = *home / "skills" / "quv-driver-rs";
    if (lexists(legacy)) {
      if (auto r = remove_tree(legacy)) {
        out += "  cleaned up legacy local pack at " + legacy.string() + "\n";
      } else {
        err += "  warning: could not remove legacy local pack at " + legacy.string() + ": " + r.error().full() + "\n";
      }
    }
  }
  // The rmdir calls after the loop succeed only on empty folders, so a legacy home that holds
  // anything else stays, and their failure is ignored.
  if (auto legacy_home = legacy_skill_home(env)) {
    for (std::string_view name : {"quv-driver", "quv-driver-rs"}) {
      const stdfs::path p = *legacy_home / "skills" / std::string(name);
      if (!lexists(p)) continue;
      if (auto r = remove_tree(p)) {
        out += "  cleaned up legacy local pack at " + p.string() + "\n";
      } else {
        err += "  warning: could not remove legacy pack at " + p.string() + ": " + r.error().full() + "\n";
      }
    }
    ::rmdir((*legacy_home / "skills").c_str());
    ::rmdir(legacy_home->c_str());
  }
  for (const auto& row : skill_targets()) {
    auto skills = agent_skills_dir(row, env);
    if (!skills || !is_dir(*skills)) continue;
    const stdfs::path link = *skills / "quv-driver-rs";
    // Only a link is removed; a real folder under the legacy name may hold the user's own files.
    if (!is_link(link)) continue;
    if (::unlink(link.c_str()) == 0) {
      out += "  cleaned up legacy " + std::string(row.display_name) + " link at " + link.string() + "\n";
    } else {
      err += "  warning: could not remove legacy " + std::string(row.display_name) + " link at " + link.string() + ": " +
             system_text(errno) + "\n";
    }
  }
  auto pack = skill_pack_dir(env);
  if (!pack) return std::unexpected(pack.error());
  // SKILL.md stands for an installed pack. Even when it is found, the linking below still runs, so
  // a second install links agents that were added since the first.
  if (!force && lexists(*pack / "SKILL.md")) {
    out += "\u2705 Skill pack already at " + pack->string() + " (use `quv-driver skills update` to refresh)\n";
  } else {
    // Gives every failure of the fetch and write steps the same leading context with the pack
    // folder.
    const auto wrapped = [&](Error e) { return std::unexpected(std::move(e).context("failed to fetch skill pack to " + pack->string())); };
    // Applies to update and --force too. A linked pack folder points at a folder kept elsewhere,
    // and replacing it would cut that tie.
    if (is_link(*pack)) return wrapped(Error("skill pack folder is a link; not replaced"));
    // Everything is fetched (and checked) before the old pack goes.
    std::vector<std::pair<std::string, std::string>> files;
    // Declared outside the branch so that the unpacked bytes live until extract has finished with
    // the entries read from them.
    std::string archive;
    std::vector<velmoran::archive::TarEntry> entries;
    if (main) {
      err += "  warning: files from the main branch are not verified against this build\n";
      for (auto file : kMainFiles) {
        if (!all_platforms && other_platform_document(file)) continue;
        const std::string url = settings.main_base + "/" + std::string(file);
        auto body = fetch(url, settings);
        if (!body) return wrapped(std::move(body.error()).context("GET " + url));
        files.emplace_back(std::string(file), std::move(*body));
      }
    } else {
      // For version 1.2.3 this is the base, then
      // quv-driver-rs-v1.2.3/quv-driver-rs-v1.2.3-skills.tar.gz. No slash is put after the base,
      // unlike for the main branch, so the release base must bring its own.
      const std::string url = settings.release_base + release_tag_prefix(settings.version) + settings.version +
                              "/quv-driver-rs-v" + settings.version + "-skills.tar.gz";
      // Checked before any request, as a download that can't be verified would be thrown away
      // anyway.
      if (settings.archive_sha256.empty()) {
        return wrapped(Error("this build carries no checksum for its skill archive; nothing was written. Use "
                             "`quv-driver skills install --from=main` to fetch unverified files"));
      }
      auto body = fetch(url, settings);
      if (!body) return wrapped(std::move(body.error()).context("GET " + url));
      // The digest covers the compressed bytes as received, so gunzip and the tar reader only ever
      // see data that matched. The expected value is lowered first because the comparison is by
      // characters.
      if (velmoran::digest::sha256_hex(*body) != velmoran::text::ascii_lower(settings.archive_sha256)) {
        return wrapped(Error("the skill archive from " + url + " does not match this build's checksum; nothing was written"));
      }
      auto unpacked = velmoran::archive::gunzip(*body, kMaxUnpacked);
      if (!unpacked) return wrapped(unpacked.error());
      archive = std::move(*unpacked);
      auto read = velmoran::archive::read_tar(archive, kMaxEntries);
      if (!read) return wrapped(read.error());
      entries = std::move(*read);
    }
    if (auto made = velmoran::fs::create_directories(pack->parent_path(), 0755); !made) return wrapped(made.error());
    // The mkdir below fails on an existing name, so the old pack has to go first; this also means
    // that no file of an earlier version stays behind.
    if (lexists(*pack)) {
      if (auto removed = remove_tree(*pack); !removed) return wrapped(removed.error());
    }
    if (::mkdir(pack->c_str(), 0755) != 0) return wrapped(Error(system_text(errno)).context("create " + pack->string()));
    if (main) {
      for (const auto& [name, body] : files) {
        if (auto w = velmoran::fs::write_file_atomically(*pack / name, body); !w) return wrapped(w.error());
      }
    } else if (auto done = extract(entries, *pack, all_platforms); !done) {
      return wrapped(done.error());
    }
    out += "\u2705 Skill pack at " + pack->string() + "\n";
  }
  // Becomes true when at least one agent is linked, whether just now or from before.
  bool any = false;
  for (const auto& row : skill_targets()) {
    const std::string name(row.display_name);
    auto skills = agent_skills_dir(row, env);
    // An error from either lookup ends up in marker, so the single check below reports both, and
    // *skills is read only when it holds a value.
    auto marker = skills ? agent_marker_dir(row, env) : Result<std::optional<stdfs::path>>(std::unexpected(skills.error()));
    if (!marker) {
      err += "  warning: failed to link " + name + ": " + marker.error().full() + "\n";
      continue;
    }
    auto linked = link_agent_skill(name, *skills, *marker, *pack, &out, &err);
    if (!linked) {
      err += "  warning: failed to link " + name + ": " + linked.error().full() + "\n";
      continue;
    }
    // A failed link has already gone on to the next row, so one broken agent doesn't keep the
    // others from being linked.
    any = any || *linked != SkillLinkStatus::absent;
  }
  if (!any) out += "(No supported agent installation or skills directory detected. Install an agent, then re-run.)\n";
  return {};
}

// Only reads. A missing pack or link is a line of the report, not an error; the one failure is a
// home that can't be determined.
Result<void> status(const SkillEnv& env, std::string& out) {
  auto pack = skill_pack_dir(env);
  if (!pack) return std::unexpected(pack.error());
  out += lexists(*pack / "SKILL.md") ? "Local skill pack: " + pack->string() + " \u2705\n"
                                     : "Local skill pack: not installed (`quv-driver skills install` to fetch)\n";
  out += "\nAgent links:\n";
  for (const auto& row : skill_targets()) {
    const std::string name(row.display_name);
    auto skills = agent_skills_dir(row, env);
    if (!skills) continue;
    if (!is_dir(*skills)) {
      out += "  " + name + " \u2014 agent dir not present (" + skills->string() + ")\n";
      continue;
    }
    const stdfs::path link = *skills / "quv-driver";
    // Tests the entry itself, so a link whose pack is gone is still listed as linked, along with
    // the target it names.
    if (!lexists(link)) {
      out += "  " + name + " \u2014 not linked (" + link.string() + ")\n";
    } else if (!is_link(link)) {
      out += "  " + name + " \u2014 non-symlink path at " + link.string() + " (left alone)\n";
    } else {
      std::error_code ec;
      // If the target can't be read, the line is printed without the arrow.
      const auto target = stdfs::read_symlink(link, ec);
      out += "  " + name + " \u2014 \u2705 linked: " + link.string() + (ec ? "" : " \u2192 " + target.string()) + "\n";
    }
  }
  return {};
}

// Removes the agents' links under the current and the legacy name; the pack itself goes only with
// --all. Links come first, so a failure there leaves the pack they point to in place.
Result<void> uninstall(const std::vector<std::string>& words, const SkillEnv& env, std::string& out) {
  bool removed = false;
  for (std::string_view name : {"quv-driver", "quv-driver-rs"}) {
    for (const auto& row : skill_targets()) {
      auto skills = agent_skills_dir(row, env);
      if (!skills) continue;
      const stdfs::path link = *skills / std::string(name);
      // Where two rows resolve to the same skills folder, the first one removes the link and the
      // second finds nothing here.
      if (!lexists(link)) continue;
      if (is_link(link)) {
        // Unlike the clean-up during install, a failed removal ends the command with an error.
        if (::unlink(link.c_str()) != 0) return std::unexpected(Error(system_text(errno)).context("remove " + link.string()));
        out += "  \u2705 removed " + std::string(row.display_name) + " link at " + link.string() + "\n";
        removed = true;
      } else {
        out += "  " + std::string(row.display_name) + " link at " + link.string() +
               " is not a symlink/junction; leaving alone\n";
      }
    }
  }
  if (has(words, "--all")) {
    // Shared by the current and the legacy home: removes both pack names below base/skills and
    // stops at the first failure.
    const auto drop = [&](const stdfs::path& base, std::string_view said) -> Result<void> {
      for (std::string_view name : {"quv-driver", "quv-driver-rs"}) {
        const stdfs::path p = base / "skills" / std::string(name);
        if (!lexists(p)) continue;
        if (auto r = remove_tree(p); !r) return std::unexpected(std::move(r.error()).context("remove " + p.string()));
        out += "  \u2705 removed " + std::string(said) + " at " + p.string() + "\n";
      }
      return {};
    };
    // Without a home there is no pack to remove, so this is skipped and not reported.
    if (auto home = driver_home(env)) {
      if (auto r = drop(*home, "local skill pack"); !r) return r;
    }
    if (auto legacy = legacy_skill_home(env)) {
      if (auto r = drop(*legacy, "legacy local skill pack"); !r) return r;
      ::rmdir((*legacy / "skills").c_str());
      ::rmdir(legacy->c_str());
    }
  }
  // Only links count here: with --all this line can follow a line saying that the pack was
  // removed.
  if (!removed) out += "(no agent skill links found)\n";
  return {};
}

}  // namespace

// The values are positional and must stay in the order of the fields in SkillPackSettings.
SkillPackSettings skill_pack_settings() {
  return {QUV_SKILL_PACK_RELEASE_BASE, QUV_SKILL_PACK_MAIN_BASE, QUV_SKILL_PACK_SHA256,
          std::string(velmoran::kDriverVersion), ""};
}

// Nightly builds have tags of their own. 1.2.3-nightly.12345678.7 gets the nightly prefix, while
// 1.2.3, 1.2.3-nightly.12345678.07 and text that doesn't parse as a version get the plain one.
std::string release_tag_prefix(std::string_view version) {
  auto v = velmoran::semver::parse_version(version);
  // Exactly three pre-release parts are needed: the word nightly, eight digits and a number that
  // doesn't start with 0. The size checks come first, so the indexing after them stays in range.
  if (v && v->pre.size() == 3 && v->pre[0] == "nightly" && v->pre[1].size() == 8 &&
      std::all_of(v->pre[1].begin(), v->pre[1].end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      !v->pre[2].empty() && v->pre[2][0] != '0' &&
      std::all_of(v->pre[2].begin(), v->pre[2].end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "nightly-quv-driver-rs-v";
  }
  return "quv-driver-rs-v";
}

// The exit status is 0 on success, 1 when a subcommand fails and 64 for an unknown one.
CommandText run_skills(const std::string& subcommand, const std::vector<std::string>& words, const SkillEnv& env,
                       const SkillPackSettings& settings) {
  CommandText result;
  // Starts out as success, so a branch sets it only when it has an error or a result to pass on.
  Result<void> done;
  if (subcommand == "path") {
    // Prints where the pack belongs, whether or not it is installed.
    auto pack = skill_pack_dir(env);
    if (pack) {
      result.out = pack->string() + "\n";
    } else {
      done = std::unexpected(pack.error());
    }
  } else if (subcommand == "status") {
    done = status(env, result.out);
  } else if (subcommand == "install" || subcommand == "update") {
    done = install_skill_pack(words, subcommand == "update", env, settings, result.out, result.err);
  } else if (subcommand == "uninstall") {
    done = uninstall(words, env, result.out);
  } else {
    return {"",
            "Unknown skills subcommand: " + subcommand + "\nUsage: quv-driver skills {install|update|uninstall|status|path}\n",
            64};
  }
  // The error is added after whatever the subcommand wrote, so progress lines and warnings from
  // before the failure are still shown.
  if (!done) {
    result.err += "quv-driver skills " + subcommand + ": " + done.error().full() + "\n";
    result.status = 1;
  }
  return result;
}

}  // namespace quv::agent_setup
