/*
 * Decides whether a manifest fits this driver and matches the files found with it, stopping at the
 * first failure. verify_manifest first checks the scalar fields, then indexes the declared files
 * by path. Models, license and notice files, the corresponding source and the entrypoint are
 * looked up in that index, so it has to be complete before they are checked. The comparison with
 * the found files comes last and relies on the declared paths being canonical and unique by then.
 */
#include "driver/extensions/manifest_check.hpp"

#include <map>
#include <set>

#include "base/json.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"
#include "driver/extensions/owned.hpp"

namespace quv::extensions {
using velmoran::fail;
namespace semver = velmoran::semver;

namespace {

bool blank(std::string_view text) { return velmoran::text::is_blank(text); }

// Hex digests match whatever their letter case. The length test keeps a shorter text from matching
// as a prefix.
bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && velmoran::text::ascii_iequals(a, b);
}

using Declared = std::map<std::string, const ManifestFile*, std::less<>>;

// Binds a path and digest named elsewhere in the manifest to an entry in files. The content itself
// is not compared here: the declared digest is later held against the found file, which covers
// this binding too.
Result<void> check_declared_artifact(std::string_view label, const ArtifactBinding& artifact, const Declared& declared) {
  if (auto canonical = check_canonical_path(artifact.path); !canonical) return canonical;
  if (auto digest = check_canonical_sha256(label, artifact.sha256); !digest) return digest;
  auto found = declared.find(artifact.path);
  if (found == declared.end()) return fail(std::string(label) + " file " + artifact.path + " is not declared in files");
  if (!same_digest(found->second->sha256, artifact.sha256)) {
    return fail(std::string(label) + " digest does not match declared file " + artifact.path);
  }
  return {};
}

// Tries the running version as it stands, then without its pre-release and build parts. A driver
// 0.62.1-rc.1 thus satisfies ">=0.62.0, <0.63.0" at the latest as 0.62.1. A running version that
// does not parse satisfies no requirement.
bool satisfies(const semver::Requirement& requirement, std::string_view running) {
  auto version = semver::parse_version(running);
  if (!version) return false;
  if (semver::matches(requirement, *version)) return true;
  version->pre.clear();
  version->build.clear();
  return semver::matches(requirement, *version);
}

}  // namespace

Result<void> check_canonical_sha256(std::string_view label, std::string_view text) {
  if (!is_canonical_sha256(text)) return fail("invalid canonical SHA-256 for " + std::string(label));
  return {};
}

Result<void> verify_manifest(const ExtensionManifest& m, const KnownExtension& expected,
                             const std::vector<FoundFile>& found, std::string_view running) {
  if (m.schema_version != 1) {
    return fail("unsupported extension manifest schema " + std::to_string(m.schema_version) + "; expected 1");
  }
  if (m.id != expected.id) {
    return fail("manifest extension id " + quote_text(m.id) + " does not match requested " + quote_text(expected.id));
  }
  if (!semver::parse_version(m.version)) return fail("manifest version is not valid semantic versioning");
  auto requirement = semver::parse_requirement(m.driver_version);
  if (!requirement) return fail("manifest driver_version is not a valid semantic version requirement");
  if (!satisfies(*requirement, running)) {
    return fail("extension " + m.id + " requires Driver " + m.driver_version + "; running Driver is " +
                std::string(running));
  }
  if (m.protocol_version != expected.protocol_version) {
    return fail("extension protocol " + std::to_string(m.protocol_version) + " is incompatible with Driver protocol " +
                std::to_string(expected.protocol_version));
  }
  if (m.target != current_target()) {
    return fail("extension target " + quote_text(m.target) + " does not match current target " + quote_text(current_target()));
  }
  if (auto canonical = check_canonical_path(m.entrypoint); !canonical) return canonical;
  const std::pair<std::string_view, const std::string*> statements[] = {
      {"license", &m.license},
      {"source", &m.source},
      {"corresponding_source_uri", &m.corresponding_source_uri},
      {"corresponding_source_revision", &m.corresponding_source_revision},
      {"provenance", &m.provenance}};
  for (auto [key, value] : statements) {
    if (blank(*value)) return fail("manifest " + std::string(key) + " must not be empty");
  }

  // The index points into m.files, and the sets below hold views of the manifest's strings, so the
  // manifest must stay unchanged until this function returns.
  Declared declared;
  for (const auto& file : m.files) {
    if (auto canonical = check_canonical_path(file.path); !canonical) return canonical;
    // Neither of these two files can be declared. The manifest is also left out of the found set
    // below, so a declaration of it could not be matched.
    if (file.path == kInstallRecordFile || file.path == kManifestFile) {
      return fail("manifest cannot claim reserved path " + quote_text(file.path));
    }
    if (auto digest = check_canonical_sha256(file.path, file.sha256); !digest) return digest;
    // emplace keeps the first entry and reports the second, so a repeated path is refused even
    // when both entries are identical.
    if (!declared.emplace(file.path, &file).second) return fail("manifest declares duplicate file " + file.path);
  }

  std::set<std::string_view> models;
  for (const auto& model : m.models) {
    if (auto canonical = check_canonical_path(model.path); !canonical) return canonical;
    if (blank(model.revision)) return fail("model " + model.path + " has no immutable revision");
    // The original digest is checked for its form only. The conversion digest is the one that must
    // equal the digest of the file shipped at the model's path.
    if (auto digest = check_canonical_sha256("model original", model.original_sha256); !digest) return digest;
    if (auto digest = check_canonical_sha256("model conversion", model.conversion_sha256); !digest) return digest;
    if (!models.insert(model.path).second) return fail("manifest declares duplicate model " + model.path);
    auto file = declared.find(model.path);
    if (file == declared.end()) return fail("model " + model.path + " is not declared in files");
    if (!same_digest(file->second->sha256, model.conversion_sha256)) {
      return fail("model hash does not exactly match file hash for " + model.path);
    }
    if (model.license_file) {
      if (auto bound = check_declared_artifact("model license", *model.license_file, declared); !bound) return bound;
    }
  }

  std::set<std::string_view> components;
  for (const auto& component : m.components) {
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"name", &component.name},           {"version", &component.version},
        {"license", &component.license},     {"notice", &component.notice},
        {"source_uri", &component.source_uri}, {"source_revision", &component.source_revision}};
    // The texts are tested in table order with the name first, so a component with several blank
    // fields is reported for the earliest of them.
    for (auto [key, value] : texts) {
      if (blank(*value)) return fail("component " + component.name + " has an empty " + std::string(key));
    }
    if (!components.insert(component.name).second) {
      return fail("manifest declares duplicate component " + component.name);
    }
    if (component.notice_file) {
      if (auto bound = check_declared_artifact("component notice", *component.notice_file, declared); !bound) {
        return bound;
      }
    }
  }
  if (m.corresponding_source_file) {
    if (auto bound = check_declared_artifact("corresponding source", *m.corresponding_source_file, declared); !bound) {
      return bound;
    }
  }
  // The entrypoint's path was checked for form earlier; whether it is declared and executable is
  // settled only here, so a faulty model or component is reported first.
  auto entry = declared.find(m.entrypoint);
  if (entry == declared.end()) return fail("manifest entrypoint " + m.entrypoint + " is not in files");
  if (!entry->second->executable) return fail("manifest entrypoint " + m.entrypoint + " must be executable");

  std::map<std::string_view, const FoundFile*> actual;
  for (const auto& file : found) {
    // The manifest is skipped because it cannot list itself. A path found twice counts once, since
    // emplace ignores the second.
    if (file.path != kManifestFile) actual.emplace(file.path, &file);
  }
  // Equal counts plus a hit for each declared path prove that both sets are the same. With four
  // files declared and four found, one of them renamed, the counts agree and the lookup below
  // names the missing file.
  if (actual.size() != declared.size()) return fail("archive file set does not exactly match the manifest");
  for (const auto& [path, file] : declared) {
    auto have = actual.find(path);
    if (have == actual.end()) return fail("archive is missing declared file " + path);
    if (!same_digest(have->second->sha256, file->sha256)) {
      return fail("SHA-256 mismatch for " + path + ": expected " + file->sha256 + ", got " + have->second->sha256);
    }
    // The limit is inclusive: a file of exactly 4 GiB, 4294967296 bytes, passes and one byte more
    // is refused.
    if (have->second->size > kLargestFile) return fail("file " + path + " exceeds the supported file limit");
  }
  return {};
}

}  // namespace quv::extensions
