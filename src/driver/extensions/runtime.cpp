/*
 * Finds the active perception extension in the store, verifies it and builds a client that can
 * start its worker. Loading takes a lease, recovers the activation state, reads the active
 * pointer, verifies that version's files and runtime contract, and reconciles publisher trust.
 * After the lease scope it resolves paths, checks the contract again and fills in the launch.
 * Failures travel upwards as results until the client builder logs them and turns them into an
 * empty client, or into no value when the store is busy. The provider at the end repeats this load
 * whenever a client is requested.
 */
#include "driver/extensions/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "driver/extensions/activation.hpp"
#include "driver/extensions/lock.hpp"
#include "driver/extensions/manifest_check.hpp"
#include "driver/extensions/store.hpp"
#include "driver/extensions/tree.hpp"
#include "driver/perception/bwrap.hpp"

namespace quv::extensions {
namespace fs = velmoran::fs;
using velmoran::fail;

namespace {

constexpr std::string_view kLogTarget = "quv_driver::extension_manager";
constexpr std::string_view kContract = "metadata/runtime-contract.json";
constexpr std::string_view kModelManifest = "model-manifest.json";

// "bin/worker" gives "worker", a path without a slash is returned whole, and "bin/" gives an empty
// string, which the contract check refuses.
std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Matches the exact path and returns a pointer into `manifest.files`, valid only while that vector
// is neither changed nor destroyed. Null means the manifest does not list the path.
const ManifestFile* declared(const ExtensionManifest& manifest, std::string_view path) {
  for (const auto& file : manifest.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// Ties one contract entry to the manifest: the path must be canonical and declared there, with the
// same digest. A role may be absent, but a present one must not be empty. The file on disk is not
// read here; that comparison belongs to the version check.
Result<void> check_runtime_binding(const ExtensionManifest& manifest, const std::string& path, const RuntimeBinding& binding) {
  if (auto ok = check_canonical_path(path); !ok) return ok;
  if (auto ok = check_canonical_sha256("perception runtime binding", binding.sha256); !ok) return ok;
  if (binding.role && binding.role->empty()) return fail("perception runtime binding has an empty role");
  const auto* file = declared(manifest, path);
  if (!file) return fail("perception runtime binding is not extension-owned: " + path);
  // An exact text comparison, so digests that differ in letter case alone count as different.
  if (file->sha256 != binding.sha256) return fail("perception runtime binding hash differs from the extension manifest");
  return {};
}

// Looks at the last path component in any folder and insists on exactly one match. With
// "models/model-manifest.json" and "extra/model-manifest.json" both declared it fails instead of
// picking one.
Result<std::string> find_model_manifest(const ExtensionManifest& manifest) {
  std::optional<std::string> found;
  for (const auto& file : manifest.files) {
    if (file_name(file.path) != kModelManifest) continue;
    if (found) return fail("installed perception extension has ambiguous model manifests");
    found = file.path;
  }
  if (!found) return fail("installed perception extension has no model manifest");
  return *found;
}

struct InstalledPerception {
  ExtensionManifest manifest;
  InstallRecord record;
  PerceptionRuntimeContract contract;
};

Result<PerceptionRuntimeContract> parse_contract(std::string_view bytes) {
  auto contract = read_record<PerceptionRuntimeContract>(bytes);
  if (!contract) return std::unexpected(std::move(contract.error()).context("parse perception runtime contract"));
  return contract;
}

Result<PerceptionRuntimeContract> read_contract(int dir) {
  auto bytes = read_owned_regular_file(dir, kContract);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return parse_contract(*bytes);
}

// Checks one version folder from the inside out: manifest and install record first, then file
// ownership, then the contract's digest and content, and last the inventory of declared files.
// Each step relies on the manifest read at the start, and the first failure ends the check.
Result<InstalledPerception> verify_installed_perception_version(int dir, const KnownExtension& known) {
  auto installed = read_installed_manifest(dir);
  if (!installed) return std::unexpected(std::move(installed.error()));
  const std::string& bytes = installed->bytes;
  // Points into `installed`, as `bytes` does, so `installed` must stay alive and unmoved until the
  // return statement moves the manifest out.
  auto manifest = &installed->manifest;
  auto record = read_install_record(dir, known.id, manifest->version);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto owned = check_installed_files_owned(dir, manifest->files); !owned) return std::unexpected(std::move(owned.error()));
  const auto* contract_file = declared(*manifest, kContract);
  if (!contract_file) return fail("perception runtime contract is not extension-owned");
  auto contract_digest = sha256_owned_file(dir, kContract);
  if (!contract_digest) return std::unexpected(std::move(contract_digest.error()));
  // Both sides are lowered, so letter case does not matter for this digest. The comparison comes
  // before the contract is parsed, so a file with the wrong digest is reported as a mismatch and
  // not as a parse error.
  if (velmoran::text::ascii_lower(*contract_digest) != velmoran::text::ascii_lower(contract_file->sha256)) {
    return fail("SHA-256 mismatch for " + std::string(kContract));
  }
  auto contract = read_contract(dir);
  if (!contract) return std::unexpected(std::move(contract.error()));
  if (auto checked = check_perception_runtime_contract(*manifest, *contract); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Only what the worker is started with is hashed again; the rest are
  // compared by size.
  std::set<std::string> hash{manifest->entrypoint, std::string(kContract), "runtime/" + contract->runtime.name,
                             "models/" + contract->dictionary.name};
  // Adds executables and everything under the three worker folders. The set absorbs repeats: an
  // executable entrypoint "bin/worker" is already present and is still hashed once.
  for (const auto& file : manifest->files) {
    if (file.executable || file.path.starts_with("bin/") || file.path.starts_with("runtime/") ||
        file.path.starts_with("models/")) {
      hash.insert(file.path);
    }
  }
  // A missing or ambiguous model manifest is not reported here because the contract check above
  // has already failed on either.
  if (auto model_manifest = find_model_manifest(*manifest)) hash.insert(*model_manifest);
  for (const auto& model : manifest->models) hash.insert(model.path);
  for (const auto& model : contract->models) hash.insert("models/" + model.name);
  auto inventory = inventory_declared_files(dir, manifest->files, hash);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  // The inventory is built from the declared files, so the manifest's own entry is added by hand,
  // with digest and size taken from the bytes that were parsed.
  inventory->push_back({std::string(kManifestFile), sha256_hex(bytes), bytes.size()});
  if (auto verified = verify_manifest(*manifest, known, *inventory); !verified) return std::unexpected(std::move(verified.error()));
  return InstalledPerception{std::move(*manifest), std::move(*record), std::move(*contract)};
}

// Runs the whole version check as the callback of a convergence loop, because a permission change
// found midway can be worth another attempt. The callback may therefore run more than once and
// must leave nothing behind from a failed run.
Result<InstalledPerception> load_contract_repairing_acls(int dir, const KnownExtension& known) {
  std::optional<InstalledPerception> out;
  auto converged = converge_tree(
      dir,
      [&]() -> Result<void> {
        auto verified = verify_installed_perception_version(dir, known);
        if (!verified) return std::unexpected(std::move(verified.error()));
        // Assigned only after a full success. The dereference at the end depends on this: a
        // converged result must mean that the callback succeeded.
        out = std::move(*verified);
        return {};
      },
      true);
  if (!converged) return std::unexpected(std::move(converged.error()));
  return std::move(*out);
}

// Judges whether a pointer file leads to a usable version, for the activation recovery, which
// passes the file name to try. The version gets the same full check as a normal load, and the
// loaded data is then dropped, since only success or failure matters here.
Result<void> check_perception_pointer_target(int extension_dir, std::string_view file) {
  auto bytes = read_owned_regular_file(extension_dir, file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto pointer = check_active_pointer(*bytes, file, kPerception.id);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  auto folder = open_version_dir(extension_dir, pointer->version);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (auto loaded = load_contract_repairing_acls(folder->get(), kPerception); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  return {};
}

// The canonical path of a declared file, inside the version folder.
Result<std::filesystem::path> resolve_installed_perception_file(const std::filesystem::path& folder,
                                                                 const ExtensionManifest& manifest,
                                                                 const std::string& relative) {
  // Refused before any disk access, so an undeclared path cannot even reveal whether a file exists
  // there.
  if (!check_canonical_path(relative) || !declared(manifest, relative)) {
    return fail("perception runtime path is not extension-owned: " + relative);
  }
  struct stat st {};
  const auto joined = folder / relative;
  // `lstat` reports a final link as a link instead of following it, so the regular-file test below
  // turns it away. Links in the folders on the way are left to the descriptor walk further down.
  if (::lstat(joined.c_str(), &st) != 0) {
    return std::unexpected(velmoran::system_error("inspect installed perception file " + relative, errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("installed perception path is not a regular non-symlink file: " + relative);
  auto dir = open_directory_no_reparse(folder);
  if (!dir) return std::unexpected(std::move(dir.error()).context("resolve active perception directory"));
  // Taken from the open folder, as the file's path is below, so that both sides of the containment
  // test are resolved in the same way.
  auto canonical_folder = fs::descriptor_path(dir->get());
  if (!canonical_folder) return std::unexpected(std::move(canonical_folder.error()).context("resolve active perception directory"));
  auto parent = open_owned_parent(dir->get(), relative);
  if (!parent) return std::unexpected(std::move(parent.error()).context("resolve installed perception file " + relative));
  // Opening a FIFO for reading would wait for a writer; `O_NONBLOCK` prevents that should the name
  // no longer be the regular file seen by `lstat`.
  auto file = fs::open_beneath(parent->dir.get(), parent->name, O_RDONLY | O_NONBLOCK);
  if (!file) return std::unexpected(velmoran::system_error("resolve installed perception file " + relative, file.error()));
  auto canonical = fs::descriptor_path(file->get());
  if (!canonical) return std::unexpected(std::move(canonical.error()).context("resolve installed perception file " + relative));
  // For folder "/s/p/versions/1", the file "/s/p/versions/1/bin/w" gives "bin/w" and passes, while
  // "/s/q" gives "../../../q" and is refused. An empty result means that no relative path could be
  // formed, and it is refused too.
  const auto inside = canonical->lexically_relative(*canonical_folder);
  if (inside.empty() || inside.begin()->string() == "..") {
    return fail("installed perception path escapes the active extension: " + relative);
  }
  return *canonical;
}

// Recognises a busy lock by its text, comparing the top message and each cause with the system's
// wording for `EWOULDBLOCK`. The whole string must be equal: context merged into the same string
// would hide the condition, whereas a separate cause is still found.
bool would_block(const Error& error) {
  const std::string busy = std::generic_category().message(EWOULDBLOCK);
  if (error.message == busy) return true;
  for (const auto& cause : error.causes) {
    if (cause == busy) return true;
  }
  return false;
}

}  // namespace

// Compares contract and manifest in memory, without touching the disk, so it can serve both the
// version check and the second reading before launch. The versions and target must agree,
// `reject_mismatch` must be true, and each named file must be bound to a declared one.
Result<void> check_perception_runtime_contract(const ExtensionManifest& manifest, const PerceptionRuntimeContract& contract) {
  if (contract.schema_version != 1 || contract.target != manifest.target ||
      contract.protocol_version != manifest.protocol_version || !contract.reject_mismatch) {
    return fail("perception runtime contract does not match the active extension");
  }
  const std::string worker = file_name(manifest.entrypoint);
  if (worker.empty() || !velmoran::text::is_valid_utf8(worker)) return fail("perception entrypoint has no portable file name");
  // The contract holds a bare file name: entrypoint "bin/worker" requires the worker name
  // "worker".
  if (contract.worker.name != worker) return fail("perception runtime contract names a different worker");
  const std::string& runtime = contract.runtime.name;
  // The name is appended to "runtime/" and must stay a single component, so separators and the dot
  // names are refused before the path is built.
  if (runtime.empty() || runtime == "." || runtime == ".." || runtime.find('/') != std::string::npos ||
      runtime.find('\\') != std::string::npos || !velmoran::text::is_valid_utf8(runtime)) {
    return fail("perception runtime contract contains an unsafe runtime name");
  }
  if (auto ok = check_runtime_binding(manifest, manifest.entrypoint, contract.worker); !ok) return ok;
  if (auto ok = check_runtime_binding(manifest, "runtime/" + contract.runtime.name, contract.runtime); !ok) return ok;
  auto model_manifest = find_model_manifest(manifest);
  if (!model_manifest) return std::unexpected(std::move(model_manifest.error()));
  const std::string model_name = file_name(*model_manifest);
  if (model_name.empty() || !velmoran::text::is_valid_utf8(model_name)) {
    return fail("perception model manifest has no portable file name");
  }
  if (contract.model_manifest.name != model_name) return fail("perception runtime contract names a different model manifest");
  if (auto ok = check_runtime_binding(manifest, *model_manifest, contract.model_manifest); !ok) return ok;
  // Model names are not limited to one component: "a/b" is accepted if "models/a/b" is declared
  // with the same digest. An empty model list passes, but the dictionary below is required.
  for (const auto& model : contract.models) {
    if (auto ok = check_runtime_binding(manifest, "models/" + model.name, model); !ok) return ok;
  }
  if (auto ok = check_runtime_binding(manifest, "models/" + contract.dictionary.name, contract.dictionary); !ok) return ok;
  // The worker binding has already shown that the entrypoint is declared; it is looked up again
  // for its executable flag.
  const auto* entry = declared(manifest, manifest.entrypoint);
  if (!entry) return fail("perception entrypoint is not extension-owned");
  if (!entry->executable) return fail("perception entrypoint is not marked executable");
  return {};
}

perception::PerceptionWorkerLaunch new_installed_worker_launch(std::filesystem::path program, std::string id,
                                                               std::string version) {
  perception::PerceptionWorkerLaunch launch;
  launch.executable = std::move(program);
  // The list copies both strings, so it must be filled before the next line moves them away.
  launch.arguments = {"--extension-id", id, "--extension-version", version};
  launch.identity = perception::ExpectedIdentity{std::move(id), std::move(version)};
  launch.installed = true;
  return launch;
}

// An empty optional means nothing is installed or active: no root, no extension folder or no
// active pointer. Anything found but not usable is an error instead, so callers can tell the two
// apart.
Result<std::optional<perception::PerceptionWorkerLaunch>> load_active_perception(const std::filesystem::path& root) {
  using None = std::optional<perception::PerceptionWorkerLaunch>;
  struct stat st {};
  // Any `stat` failure counts as not installed, and the function returns before a lease is
  // requested.
  if (::stat(root.c_str(), &st) != 0) return None();
  const std::string id(kPerception.id);
  // Declared outside the block because the lease object ends with it, while the manifest and
  // version are needed afterwards. The descriptors inside are borrowed from objects of that block
  // and must not be carried out.
  InstalledPerception installed;
  std::string version;
  {
    auto lease = acquire_extension_acl_lease(root, id);
    if (!lease) return std::unexpected(std::move(lease.error()));
    const int store = lease->root.get();
    auto ext = open_extension_dir(store, id);
    if (!ext) return std::unexpected(std::move(ext.error()));
    if (!*ext) return None();
    const int dir = (*ext)->get();
    // Recovery comes before the pointer is read, so the version chosen below is the one recovery
    // leaves in place. Each pointer file it asks about goes through the full version check.
    if (auto recovered = recover_activation_in(
            dir, id, [dir](std::string_view file) { return check_perception_pointer_target(dir, file); }, true);
        !recovered) {
      return std::unexpected(std::move(recovered.error()));
    }
    auto pointer = read_active_pointer_in(dir, id);
    if (!pointer) return std::unexpected(std::move(pointer.error()));
    if (!*pointer) return None();
    version = (*pointer)->version;
    auto folder = open_version_dir(dir, version);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto loaded = load_contract_repairing_acls(folder->get(), kPerception);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // Trust is reconciled after the contents have been verified, and a failure here stops the load
    // before the result is kept.
    if (auto trusted = reconcile_publisher_trust(store, folder->get(), id, version); !trusted) {
      return std::unexpected(std::move(trusted.error()));
    }
    installed = std::move(*loaded);
  }
  const auto folder = root / id / kVersionsFolder / version;
  const auto& manifest = installed.manifest;
  auto contract_path = resolve_installed_perception_file(folder, manifest, std::string(kContract));
  if (!contract_path) return std::unexpected(std::move(contract_path.error()));
  // The contract is read a second time, now through its resolved path, and checked against the
  // manifest kept from the leased section. The runtime library below is chosen from this second
  // copy.
  auto contract_bytes = read_bounded_file(*contract_path);
  if (!contract_bytes) return std::unexpected(std::move(contract_bytes.error()));
  auto contract = parse_contract(*contract_bytes);
  if (!contract) return std::unexpected(std::move(contract.error()));
  if (auto checked = check_perception_runtime_contract(manifest, *contract); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto program = resolve_installed_perception_file(folder, manifest, manifest.entrypoint);
  if (!program) return std::unexpected(std::move(program.error()));
  auto model_manifest_path = find_model_manifest(manifest);
  if (!model_manifest_path) return std::unexpected(std::move(model_manifest_path.error()));
  auto model_manifest = resolve_installed_perception_file(folder, manifest, *model_manifest_path);
  if (!model_manifest) return std::unexpected(std::move(model_manifest.error()));
  auto library = resolve_installed_perception_file(folder, manifest, "runtime/" + contract->runtime.name);
  if (!library) return std::unexpected(std::move(library.error()));
  if (!velmoran::text::is_valid_utf8(model_manifest->string())) return fail("perception model manifest path is not valid UTF-8");
  if (!velmoran::text::is_valid_utf8(library->string())) return fail("perception runtime library path is not valid UTF-8");
  auto launch = new_installed_worker_launch(*program, id, version);
  launch.lease_path = extension_acl_lease_path(root, id);
  // Replaces the argument list set by the helper, so the extension identifier and version have to
  // be repeated here. The program, expected identity and installed flag from the helper stay in
  // force.
  launch.arguments = {"--manifest",     model_manifest->string(), "--onnx-runtime-library", library->string(),
                      "--extension-id", id,                       "--extension-version",   version};
  return None(std::move(launch));
}

// Validates first, so a refused launch never reaches a client. The client receives its own
// constant copy, and later changes to the caller's launch do not affect it.
perception::ParseResult<perception::PerceptionClient> new_perception_runtime(const perception::PerceptionWorkerLaunch& launch) {
  if (auto valid = perception::validate_worker_configuration(launch); !valid) return std::unexpected(valid.error());
  perception::PerceptionClient client;
  client.config = std::make_shared<const perception::PerceptionWorkerLaunch>(launch);
  client.containment = std::make_shared<perception::BwrapContainment>();
  return client;
}

// Gives three outcomes: a configured client, a default client when the extension is absent or
// unusable, and no value when the store is busy. Without a root, the default store location is
// resolved on each call.
std::optional<perception::PerceptionClient> installed_perception_runtime(const std::optional<std::filesystem::path>& root) {
  std::filesystem::path store;
  if (root) {
    store = *root;
  } else {
    auto resolved = extensions_root();
    if (!resolved) {
      velmoran::log::warn(kLogTarget, "installed quv-perception extension is unavailable: " + resolved.error().full());
      return perception::PerceptionClient{};
    }
    store = *resolved;
  }
  auto loaded = load_active_perception(store);
  if (!loaded) {
    // Tested before the general failure, since a held lock would otherwise be reported as an
    // unavailable extension and yield a default client.
    if (would_block(loaded.error())) {
      velmoran::log::warn(kLogTarget, "installed quv-perception extension is busy: " + loaded.error().full());
      return std::nullopt;
    }
    velmoran::log::warn(kLogTarget, "installed quv-perception extension is unavailable: " + loaded.error().full());
    return perception::PerceptionClient{};
  }
  // Nothing installed is an ordinary state, so no warning is logged.
  if (!*loaded) return perception::PerceptionClient{};
  auto runtime = new_perception_runtime(**loaded);
  if (!runtime) {
    velmoran::log::warn(kLogTarget,
                        "installed quv-perception configuration is unusable: " + perception::error_text(runtime.error()));
    return perception::PerceptionClient{};
  }
  return std::move(*runtime);
}

namespace {

// Keeps the root and no client, so each build reads the store again and can pick up a newly
// activated version. The fingerprint and the client are derived from the same root and so describe
// the same store.
class InstalledProvider final : public perception::PerceptionClientResolver {
 public:
  explicit InstalledProvider(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}
  std::string installation_key() override { return store_fingerprint(root_); }
  std::optional<perception::PerceptionClient> build_client() override { return installed_perception_runtime(root_); }

 private:
  // Empty means the default store, resolved when a client is built and not when the provider is
  // created.
  std::optional<std::filesystem::path> root_;
};

}  // namespace

std::shared_ptr<perception::PerceptionClientResolver> installed_perception_provider(std::optional<std::filesystem::path> root) {
  return std::make_shared<InstalledProvider>(std::move(root));
}

}  // namespace quv::extensions
