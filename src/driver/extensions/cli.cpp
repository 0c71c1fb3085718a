/*
 * Turns the arguments of the extension command into one action on the extension store and an exit
 * code. The arguments are parsed and checked in full before the store is located, so a malformed
 * command line touches nothing. Dispatch then lists, reports, removes, or takes the shared route
 * of inspect, install and update, which differ in whether they stop after the plan. Results go to
 * one stream and errors to the other, and failures travel up as Result values to the entry point,
 * which prints them.
 */
#include "driver/extensions/cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "driver/extensions/activation.hpp"
#include "driver/extensions/install.hpp"
#include "driver/extensions/lock.hpp"
#include "driver/extensions/plan.hpp"
#include "driver/extensions/status.hpp"
#include "driver/extensions/tree.hpp"

namespace quv::extensions {
using velmoran::fail;

namespace {

struct Parsed {
  std::string sub = "list";
  std::optional<std::string> name;
  bool json = false;
  bool self_test = false;
  bool allow_unsigned = false;
  std::optional<std::string> archive;
  std::optional<std::string> catalog;
};

// Works in two passes: the loop collects options in whatever order they come, and the checks after
// it judge the combination. Later code relies on those checks, for instance when it dereferences
// the name for install without testing it.
Result<Parsed> parse(const std::vector<std::string>& args) {
  Parsed p;
  if (!args.empty()) p.sub = args[0];
  static const std::vector<std::string> kSubs = {"list", "inspect", "status", "install", "update", "remove", "info", "path"};
  if (std::find(kSubs.begin(), kSubs.end(), p.sub) == kSubs.end()) {
    return fail("unknown subcommand " + p.sub + "; expected list, inspect, status, install, update, or remove");
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Sets a switch once; a repeat is an error rather than a silent no-op.
    const auto flag = [&](bool& set) -> Result<void> {
      if (set) return fail("duplicate flag " + a);
      set = true;
      return {};
    };
    // Starts as success, so branches that cannot fail this way leave it alone; a duplicate switch
    // is reported after the chain.
    Result<void> step;
    if (a == "--json") {
      step = flag(p.json);
    } else if (a == "--self-test") {
      step = flag(p.self_test);
    } else if (a == "--allow-unsigned-local") {
      step = flag(p.allow_unsigned);
    } else if (a == "--archive" || a == "--catalog" || a.starts_with("--archive=") || a.starts_with("--catalog=")) {
      // Both option names are 9 characters long, so the first 9 give the name in either form. In
      // "--archive=x.tar" the value starts at index 10, after the equals sign, and a total length
      // of exactly 10 means that nothing follows it. A third option of another length would break
      // this arithmetic.
      const std::string option = a.substr(0, 9);
      auto& slot = option == "--archive" ? p.archive : p.catalog;
      if (slot) return fail("duplicate option " + option);
      if (a.size() > 9) {
        if (a.size() == 10) return fail(option + " requires a value");
        slot = a.substr(10);
      } else {
        // A following word that starts with a dash is taken for the next option, not a value. Such
        // a path can still be given as --archive=-x.
        if (i + 1 >= args.size() || args[i + 1].starts_with("-")) return fail(option + " requires a value");
        slot = args[++i];
      }
    } else if (a.starts_with("-")) {
      return fail("unknown extension option " + a);
    } else {
      if (p.name) return fail("unexpected extra positional argument " + a);
      p.name = a;
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
  const auto& s = p.sub;
  const bool source = p.archive || p.catalog || p.allow_unsigned;
  if (s == "list" && p.name) return fail("list does not accept an extension name");
  // List and status work without a name; the other subcommands need one, which their code then
  // dereferences.
  if (s != "list" && s != "status" && !p.name) return fail(s + " requires an extension name");
  if (source && (s == "list" || s == "info" || s == "path" || s == "status" || s == "remove")) {
    return fail("source options are only valid with inspect, install, or update");
  }
  if (p.json && (s == "install" || s == "update" || s == "remove" || s == "path")) return fail("--json is not valid with " + s);
  if (p.self_test && s != "status") return fail("--self-test is only valid with status");
  if (p.self_test && !p.name) return fail("status --self-test requires an extension name");
  if (p.allow_unsigned && p.catalog) return fail("--allow-unsigned-local cannot be combined with --catalog");
  return p;
}

// Checks the whole extension directory first and deletes last, so a refusal by one of the checks
// leaves the installed versions in place. The typed name serves for the final message alone; the
// directory is chosen by the fixed id, after dispatch has looked the name up.
Result<void> remove_extension(const std::filesystem::path& root, const std::string& typed, std::ostream& out) {
  const std::string id(kPerception.id);
  // Held until the function returns, and it owns the store descriptor used below, so it must
  // outlive each step here.
  auto lease = acquire_extension_acl_lease(root, id);
  if (!lease) return std::unexpected(std::move(lease.error()));
  const int store = lease->root.get();
  // Comes before the inspection, so the checks see the state after an interrupted activation has
  // been dealt with.
  if (auto recovered = recover_activation(store, id); !recovered) return recovered;
  if (auto trusted = check_active_publisher_trust(store, id); !trusted) return trusted;
  auto ext = open_extension_dir(store, id);
  if (!ext) return std::unexpected(std::move(ext.error()));
  if (!*ext) return fail(id + " is not installed");
  const int dir = (*ext)->get();
  auto entries = list_directory(dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Removal takes the whole directory, so an entry other than the versions folder and the active
  // pointer stops it rather than being deleted along.
  for (const auto& name : *entries) {
    if (name != kVersionsFolder && name != kActivePointer) {
      return fail("refusing removal because the extension directory contains unowned state");
    }
  }
  auto pointer = read_active_pointer_in(dir, id);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  if (*pointer) {
    if (auto target = check_pointer_target(id, dir, kActivePointer); !target) return target;
  }
  auto versions = open_child_directory(dir, kVersionsFolder);
  // A missing versions folder is acceptable and skips the checks below. It is recognised by the
  // bare system text for ENOENT, so details belong in the error's context, not in its message.
  if (!versions && versions.error().message != std::generic_category().message(ENOENT)) {
    return std::unexpected(std::move(versions.error()).context("open owned versions directory for removal"));
  }
  if (versions) {
    auto versions_entries = list_directory(versions->get());
    if (!versions_entries) return std::unexpected(std::move(versions_entries.error()));
    for (const auto& name : *versions_entries) {
      struct stat st {};
      // Without following links, a symbolic link to a directory counts as a link and is refused.
      if (::fstatat(versions->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return fail("refusing removal because versions contains non-directory state");
      }
      if (!velmoran::text::is_valid_utf8(name)) return fail("installed version name is not UTF-8");
      if (auto checked = check_active_version(name); !checked) return checked;
      auto folder = open_child_directory(versions->get(), name);
      if (!folder) return std::unexpected(std::move(folder.error()));
      // One version without a valid ownership record stops the removal of them all.
      if (auto verified = verify_ownership_record(folder->get(), kPerception); !verified) {
        return std::unexpected(std::move(verified.error()));
      }
    }
    versions->reset();
  }
  // Gives up the directory handle before the tree is deleted; dir is stale from here on, while
  // store stays valid through the lease.
  ext->reset();
  if (auto removed = remove_owned_directory(store, id); !removed) return removed;
  out << "Removed " << typed << "\n";
  return {};
}

// Shared by inspect, install and update. The catalog decision is made once and feeds the archive
// inspection, the plan and the install, so the plan shown describes the same decision that is
// installed.
Result<void> install_or_inspect(const Parsed& p, const std::filesystem::path& root, std::ostream& out) {
  InstallOptions options;
  if (p.archive) options.archive = *p.archive;
  if (p.catalog) options.catalog = *p.catalog;
  options.allow_unsigned_local = p.allow_unsigned;
  auto decision = load_signed_catalog(options, root);
  if (!decision) return std::unexpected(std::move(decision.error()));
  auto inspection = inspect_extension_archive(*decision);
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  const PlanSource source = p.sub == "inspect"   ? PlanSource::cli_inspect
                            : p.sub == "install" ? PlanSource::cli_install
                                                 : PlanSource::cli_update;
  const auto plan = build_install_plan(root, inspection->manifest, *decision, *inspection, source);
  if (p.sub == "inspect") {
    out << (p.json ? write_extension_plan_json(plan) + "\n" : write_plan_text(plan));
    return {};
  }
  // Flushed so that the plan is visible before the install starts, even if that then fails.
  out << write_plan_text(plan) << std::flush;
  // The last argument is true for update and false for install.
  auto installed = install_extension(root, *decision, p.sub == "update");
  if (!installed) return std::unexpected(std::move(installed.error()));
  out << (p.sub == "update" ? "Updated " : "Installed ") << *p.name << " " << installed->version << " at "
      << installed->path.string() << " ("
      << (decision->verified ? "publisher-verified" : "developer-unsigned-local") << ")\n";
  return {};
}

Result<void> dispatch(const Parsed& p, std::ostream& out) {
  auto root = extensions_root();
  if (!root) return std::unexpected(std::move(root.error()));
  // Refuses an unknown name before the store is read or changed. The branches below may then use
  // the fixed id in place of the typed name.
  if (p.name) {
    if (auto known = find_known_extension(*p.name); !known) return std::unexpected(std::move(known.error()));
  }
  // Status without a name gives the same output as list.
  if (p.sub == "list" || (p.sub == "status" && !p.name)) {
    print_extension_list(*root, p.json, out);
    return {};
  }
  if (p.sub == "status" || p.sub == "info") {
    print_extension_status(*root, p.self_test, p.json, out);
    return {};
  }
  if (p.sub == "path") {
    auto path = active_version_path(*root, kPerception.id);
    if (!path) return std::unexpected(std::move(path.error()));
    if (!*path) return fail(*p.name + " is not installed");
    out << (*path)->string() << "\n";
    return {};
  }
  if (p.sub == "remove") return remove_extension(*root, *p.name, out);
  // Parsing admits no other subcommands, so inspect, install and update are what is left.
  return install_or_inspect(p, *root, out);
}

}  // namespace

// Returns 64 when the command line is refused, 1 when the action fails and 0 on success, so
// callers can tell misuse from a failed run.
int run_extension_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse(args);
  if (!parsed) {
    err << "quv-driver extension: " << parsed.error().full() << "\n";
    return 64;
  }
  auto done = dispatch(*parsed, out);
  // Flushed before the error is written, so that output such as the install plan comes ahead of
  // it.
  out.flush();
  if (!done) {
    err << "quv-driver extension: " << done.error().full() << "\n";
    // Matches the start of the message that load_signed_catalog gives when no source is named;
    // rewording it there would silently drop this hint.
    if (done.error().message.starts_with("verified installs require --catalog")) {
      err << "Next: pass the signed catalog that lists the extension with --catalog <signed-catalog.json>, or "
             "install an archive you built yourself with --archive <archive> --allow-unsigned-local.\n";
    }
    return 1;
  }
  return 0;
}

}  // namespace quv::extensions
