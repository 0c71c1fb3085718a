/*
 * Describes the extension store's JSON records as plain structs, with a compile-time field table
 * in each that drives both reading and writing. Text comes in through read_record, which fills a
 * record from its table; records go out through write_pretty for files and printing, or through
 * serialize_catalog_payload for the bytes under a signature. Because the tables carry key names,
 * key order and which fields may be empty, a change to a table changes the file format, while a
 * struct member without a table entry is neither read nor written. The records check shape only;
 * the meaning of versions, dates and digests is left to their users.
 */
#pragma once

// The extension store's records: what the store keeps on disk, what a
// signed catalog and an extension's own files carry, and what the
// `extension` command prints. Reading is strict (unknown, repeated and
// missing keys refused; the records that say so name the position); every
// record also reads as the array of its values in table order. Store files
// are written pretty: two spaces a level, ": " after keys, keys in table
// order, absent optionals as null, no final line break.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json_indent.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

namespace quv::extensions {

using velmoran::Error;
using velmoran::Result;
namespace json = velmoran::json;

// Refusing unknown keys means that a key added to a table makes new files unreadable to a build
// whose table lacks it, just as a new required key makes files written without it unreadable here.
inline constexpr json::Rules kStrict{.refuse_unknown = true};
// The trust, catalog, runtime-contract and pointer files also say where a
// field failed.
inline constexpr json::Rules kStrictPlaced{.refuse_unknown = true, .positions = true};

// A publisher's public key with the time window it is meant for, in Unix seconds; the test fixture
// uses 1700000000 to 4100000000. Reading does not compare the two bounds or decode the base64
// text, so a key that parses can still be unusable.
struct PublisherKey {
  std::string key_id;
  std::string public_key_base64;
  std::uint64_t valid_from_unix = 0;
  std::uint64_t valid_until_unix = 0;

  static constexpr std::string_view json_name = "PublisherKey";
  static constexpr auto json_rules = kStrictPlaced;
  // This order also reaches signed bytes, since a catalog can carry a key in next_key: swapping
  // two entries here would change what the signature of such a catalog has to match.
  static constexpr auto json_fields = std::tuple{
      json::required("key_id", &PublisherKey::key_id),
      json::required("public_key_base64", &PublisherKey::public_key_base64),
      json::required("valid_from_unix", &PublisherKey::valid_from_unix),
      json::required("valid_until_unix", &PublisherKey::valid_until_unix)};
  friend bool operator==(const PublisherKey&, const PublisherKey&) = default;
};

// The store's view of its publisher: which key it accepts now, which one is pending, and how far
// the catalogs have advanced. The test fixture fills it by position, {1, "quv", 1, 0, key,
// nullopt}, so the order of the members matters as well as that of the table.
struct PublisherTrust {
  std::uint32_t schema_version = 1;
  std::string publisher_id;
  std::uint64_t generation = 1;
  // Starts at 0 and records the highest catalog number reached. The crash tests expect 2 here once
  // the version from catalog 2 is active, even when the first attempt was killed on the way.
  std::uint64_t highest_catalog_version = 0;
  PublisherKey current_key;
  // Empty when no key is pending; the file still shows the key name with null, so a reader can
  // tell that the field was considered.
  std::optional<PublisherKey> pending_key;

  static constexpr std::string_view json_name = "PublisherTrust";
  static constexpr auto json_rules = kStrictPlaced;
  static constexpr auto json_fields = std::tuple{
      json::required("schema_version", &PublisherTrust::schema_version),
      json::required("publisher_id", &PublisherTrust::publisher_id),
      json::required("generation", &PublisherTrust::generation),
      json::required("highest_catalog_version", &PublisherTrust::highest_catalog_version),
      json::required("current_key", &PublisherTrust::current_key),
      json::optional("pending_key", &PublisherTrust::pending_key)};
  friend bool operator==(const PublisherTrust&, const PublisherTrust&) = default;
};

// The signed part of a catalog. It offers one version of one extension for one target, and ties
// that offer to exact bytes through the archive's size and SHA-256 and the manifest's SHA-256. The
// zeros below are only starting values: these fields are required, so a successful read replaces
// them.
struct CatalogPayload {
  std::uint32_t schema_version = 0;
  std::uint64_t catalog_version = 0;
  std::uint64_t expires_unix = 0;
  std::string publisher_id;
  std::string publisher_name;
  std::string key_id;
  std::string extension_id;
  std::string version;
  std::string target;
  std::string archive;
  std::uint64_t archive_size = 0;
  std::string archive_sha256;
  // Digest of the manifest file's bytes, not of its parsed content, so reformatting extension.json
  // changes it even if no value does.
  std::string manifest_sha256;
  std::string license;
  std::string source;
  std::string corresponding_source_uri;
  std::string corresponding_source_revision;
  std::string provenance;
  // Sits inside the payload, so the signature covers an announced key just as it covers the
  // archive's digest.
  std::optional<PublisherKey> next_key;

  static constexpr std::string_view json_name = "CatalogPayload";
  static constexpr auto json_rules = kStrictPlaced;
  // This table fixes the signed form. Adding, renaming or moving an entry changes the output of
  // serialize_catalog_payload for catalogs already signed, and their signatures would no longer
  // match. The order of the struct members above has no such effect.
  static constexpr auto json_fields = std::tuple{
      json::required("schema_version", &CatalogPayload::schema_version),
      json::required("catalog_version", &CatalogPayload::catalog_version),
      json::required("expires_unix", &CatalogPayload::expires_unix),
      json::required("publisher_id", &CatalogPayload::publisher_id),
      json::required("publisher_name", &CatalogPayload::publisher_name),
      json::required("key_id", &CatalogPayload::key_id),
      json::required("extension_id", &CatalogPayload::extension_id),
      json::required("version", &CatalogPayload::version),
      json::required("target", &CatalogPayload::target),
      json::required("archive", &CatalogPayload::archive),
      json::required("archive_size", &CatalogPayload::archive_size),
      json::required("archive_sha256", &CatalogPayload::archive_sha256),
      json::required("manifest_sha256", &CatalogPayload::manifest_sha256),
      json::required("license", &CatalogPayload::license),
      json::required("source", &CatalogPayload::source),
      json::required("corresponding_source_uri", &CatalogPayload::corresponding_source_uri),
      json::required("corresponding_source_revision", &CatalogPayload::corresponding_source_revision),
      json::required("provenance", &CatalogPayload::provenance),
      json::optional("next_key", &CatalogPayload::next_key)};
  friend bool operator==(const CatalogPayload&, const CatalogPayload&) = default;
};

// A payload with its signature kept beside it, outside the signed bytes. A verifier writes the
// parsed payload out again with serialize_catalog_payload instead of using the file's text, so a
// value must survive reading and writing unchanged.
struct SignedCatalog {
  CatalogPayload payload;
  // Plain text rather than an enum, so reading accepts any string here; a successful parse says
  // nothing about whether the algorithm is supported or the signature matches.
  std::string signature_algorithm;
  std::string signature;

  static constexpr std::string_view json_name = "SignedCatalog";
  static constexpr auto json_rules = kStrict;
  static constexpr auto json_fields = std::tuple{
      json::required("payload", &SignedCatalog::payload),
      json::required("signature_algorithm", &SignedCatalog::signature_algorithm),
      json::required("signature", &SignedCatalog::signature)};
};

// One accepted payload, identified by the extension and target it was for. The digest tells a
// repeat of the same catalog from a different payload that reuses the same catalog number.
struct AcceptedCatalog {
  std::string extension_id;
  std::string target;
  std::string payload_sha256;

  static constexpr std::string_view json_name = "AcceptedCatalog";
  static constexpr auto json_rules = kStrict;
  static constexpr auto json_fields = std::tuple{
      json::required("extension_id", &AcceptedCatalog::extension_id),
      json::required("target", &AcceptedCatalog::target),
      json::required("payload_sha256", &AcceptedCatalog::payload_sha256)};
  friend bool operator==(const AcceptedCatalog&, const AcceptedCatalog&) = default;
};

// Remembers which payloads were accepted under one catalog number. The list allows several
// extensions or targets to share that number. The crash tests show that the entry comes late in an
// update: a run killed after activation leaves none, and repeating that update with the same
// catalog is then refused.
struct CatalogLedger {
  std::uint32_t schema_version = 1;
  // One number for the whole list: entries carry none of their own, so accepted payloads from two
  // catalog numbers cannot be told apart within one ledger.
  std::uint64_t catalog_version = 0;
  std::vector<AcceptedCatalog> accepted;

  static constexpr std::string_view json_name = "CatalogLedger";
  static constexpr auto json_rules = kStrict;
  static constexpr auto json_fields = std::tuple{
      json::required("schema_version", &CatalogLedger::schema_version),
      json::required("catalog_version", &CatalogLedger::catalog_version),
      json::required("accepted", &CatalogLedger::accepted)};
  friend bool operator==(const CatalogLedger&, const CatalogLedger&) = default;
};

// A file of an extension's version, by path and SHA-256.
struct ArtifactBinding {
  std::string path;
  // Held as text; reading does not check its length or letter case, so code that compares digests
  // must use the same spelling on both sides.
  std::string sha256;

  static constexpr std::string_view json_name = "ArtifactBinding";
  static constexpr auto json_rules = kStrict;
  static constexpr auto json_fields =
      std::tuple{json::required("path", &ArtifactBinding::path), json::required("sha256", &ArtifactBinding::sha256)};
  friend bool operator==(const ArtifactBinding&, const ArtifactBinding&) = default;
};

// A path and digest like ArtifactBinding, plus whether the file is to be executable. It is read
// from the manifest and also appears in the plan's files list.
struct ManifestFile {
  std::string path;
  std::string sha256;
  bool executable = false;

  static constexpr std::string_view json_name = "ManifestFile";
  static constexpr auto json_rules = kStrict;
  // The only field here that may be left out is executable: {"path": "a", "sha256": "b"} reads as
  // a file that is not executable, while leaving out either of the other two is an error.
  static constexpr auto json_fields =
      std::tuple{json::required("path", &ManifestFile::path), json::required("sha256", &ManifestFile::sha256),
                 json::defaulted("executable", &ManifestFile::executable)};
  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

// A model shipped with an extension, with separate digests for its original and its conversion.
// The license file is a binding of its own, so the text of a license is pinned by digest too when
// there is one.
struct ManifestModel {
  std::string path;
  std::string revision;
  std::string original_sha256;
  std::string conversion_sha256;
  std::optional<ArtifactBinding> license_file;

  static constexpr std::string_view json_name = "ManifestModel";
  static constexpr auto json_rules = kStrict;
  static constexpr auto json_fields = std::tuple{
      json::required("path", &ManifestModel::path), json::required("revision", &ManifestModel::revision),
      json::required("original_sha256", &ManifestModel::original_sha256),
      json::required("conversion_sha256", &ManifestModel::conversion_sha256),
      json::optional("license_file", &ManifestModel::license_file)};
  friend bool operator==(const ManifestModel&, const ManifestModel&) = default;
};

// License details of one component. The notice string is required even when notice_file also binds
// a file, so a component without a separate file still has to supply it.
struct ComponentLicense {
  std::string name;
  std::string version;
  std::string license;
  std::string notice;
  std::string source_uri;
  std::string source_revision;
  std::optional<ArtifactBinding> notice_file;

  static constexpr std::string_view json_name = "ComponentLicense";
  static constexpr auto json_rules = kStrict;
  static constexpr auto json_fields = std::tuple{
      json::required("name", &ComponentLicense::name), json::required("version", &ComponentLicense::version),
      json::required("license", &ComponentLicense::license), json::required("notice", &ComponentLicense::notice),
      json::required("source_uri", &ComponentLicense::source_uri),
      json::required("source_revision", &ComponentLicense::source_revision),
      json::optional("notice_file", &ComponentLicense::notice_file)};
  friend bool operator==(const ComponentLicense&, const ComponentLicense&) = default;
};

// `extension.json`, at the root of an archive and of an installed version.
// Never written by the driver: catalogs and install records name its bytes.
struct ExtensionManifest {
  // Starts at 0, as in the other records that come from a publisher, while the trust, ledger and
  // install records start at 1. A manifest that was never filled in therefore does not look like
  // version 1.
  std::uint32_t schema_version = 0;
  std::string id;
  std::string version;
  std::string driver_version;
  std::uint32_t protocol_version = 0;
  std::string target;
  std::string entrypoint;
  std::vector<ManifestFile> files;
  std::vector<ManifestModel> models;
  std::vector<ComponentLicense> components;
  // The source can be named by a bundled file, but the URI and revision below stay required even
  // when this binding is present.
  std::optional<ArtifactBinding> corresponding_source_file;
  std::string license;
  std::string source;
  std::string corresponding_source_uri;
  std::string corresponding_source_revision;
  std::string provenance;
  std::vector<std::string> health_args;  // absent: none; null is refused
  std::vector<std::string> self_test_args;

  static constexpr std::string_view json_name = "ExtensionManifest";
  static constexpr auto json_rules = kStrict;
  // Lists marked required must be present even when empty: a manifest without models needs
  // "models": []. Only the two argument lists at the end fall back to an empty list when their key
  // is absent.
  static constexpr auto json_fields = std::tuple{
      json::required("schema_version", &ExtensionManifest::schema_version),
      json::required("id", &ExtensionManifest::id),
      json::required("version", &ExtensionManifest::version),
      json::required("driver_version", &ExtensionManifest::driver_version),
      json::required("protocol_version", &ExtensionManifest::protocol_version),
      json::required("target", &ExtensionManifest::target),
      json::required("entrypoint", &ExtensionManifest::entrypoint),
      json::required("files", &ExtensionManifest::files),
      json::required("models", &ExtensionManifest::models),
      json::required("components", &ExtensionManifest::components),
      json::optional("corresponding_source_file", &ExtensionManifest::corresponding_source_file),
      json::required("license", &ExtensionManifest::license),
      json::required("source", &ExtensionManifest::source),
      json::required("corresponding_source_uri", &ExtensionManifest::corresponding_source_uri),
      json::required("corresponding_source_revision", &ExtensionManifest::corresponding_source_revision),
      json::required("provenance", &ExtensionManifest::provenance),
      json::defaulted("health_args", &ExtensionManifest::health_args),
      json::defaulted("self_test_args", &ExtensionManifest::self_test_args)};
};

// Ties a named part of the perception runtime to its digest. The contract uses this one shape for
// the worker, the runtime, the model manifest, the dictionary and the entries of its model list;
// it has a name and a role where ArtifactBinding has a path.
struct RuntimeBinding {
  std::string name;
  std::optional<std::string> role;  // null means none
  std::string sha256;

  static constexpr std::string_view json_name = "RuntimeBinding";
  static constexpr auto json_rules = kStrictPlaced;
  static constexpr auto json_fields =
      std::tuple{json::required("name", &RuntimeBinding::name), json::optional("role", &RuntimeBinding::role),
                 json::required("sha256", &RuntimeBinding::sha256)};
};

// "metadata/runtime-contract.json" of an installed perception version.
struct PerceptionRuntimeContract {
  // Needs a member and a table entry although its value is not used: unknown keys are refused, so
  // without them a contract that names its schema would fail to read.
  std::optional<std::string> schema;  // "$schema": read and ignored
  std::uint32_t schema_version = 0;
  std::string target;
  std::uint32_t protocol_version = 0;
  RuntimeBinding worker;
  RuntimeBinding runtime;
  RuntimeBinding model_manifest;
  std::vector<RuntimeBinding> models;
  RuntimeBinding dictionary;
  // Required, so a contract must state its choice; the false here is just the value before
  // reading.
  bool reject_mismatch = false;

  static constexpr std::string_view json_name = "PerceptionRuntimeContract";
  static constexpr auto json_rules = kStrictPlaced;
  // The keys of this file are in camel case, unlike the other records, so the strings here and not
  // the member names define the format: schema_version is read from "schemaVersion".
  static constexpr auto json_fields = std::tuple{
      json::optional("$schema", &PerceptionRuntimeContract::schema),
      json::required("schemaVersion", &PerceptionRuntimeContract::schema_version),
      json::required("target", &PerceptionRuntimeContract::target),
      json::required("protocolVersion", &PerceptionRuntimeContract::protocol_version),
      json::required("worker", &PerceptionRuntimeContract::worker),
      json::required("runtime", &PerceptionRuntimeContract::runtime),
      json::required("modelManifest", &PerceptionRuntimeContract::model_manifest),
      json::required("models", &PerceptionRuntimeContract::models),
      json::required("dictionary", &PerceptionRuntimeContract::dictionary),
      json::required("rejectMismatch", &PerceptionRuntimeContract::reject_mismatch)};
};

// "active.json" beside an extension's "versions" folder.
struct ActivePointer {
  // Names the one version in use, so switching versions means replacing this small file and not
  // moving a version's folder. The crash tests watch for active.new.json and active.backup.json
  // beside it, and expect the old version before the new pointer is renamed into place and the new
  // version afterwards.
  std::string id;
  std::string version;

  static constexpr std::string_view json_name = "ActivePointer";
  static constexpr auto json_rules = kStrictPlaced;
  static constexpr auto json_fields =
      std::tuple{json::required("id", &ActivePointer::id), json::required("version", &ActivePointer::version)};
  friend bool operator==(const ActivePointer&, const ActivePointer&) = default;
};

// The names in json_enum stand in the same order as these enumerators. A new label needs a name at
// the matching place, a larger count in EnumSpec, and its own wording in evidence_class.
enum class TrustLabel : std::uint8_t { publisher_verified, developer_unsigned_local };
constexpr auto json_enum(TrustLabel) {
  return json::EnumSpec<TrustLabel, 2>{{"publisher-verified", "developer-unsigned-local"}};
}
// The view points at a string literal, so it stays valid for the whole run and can be kept without
// a copy.
std::string_view evidence_class(TrustLabel label);
// The label as the install record holds it: a string naming one of the two
// (or its one-key object form); a number, true, false, null or an array in
// its place is "expected value".
bool read_trust_label(json::View v, TrustLabel& out, std::string& err);

// ".install.json" of an installed version.
struct InstallRecord {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string version;
  std::string manifest_sha256;
  // The default is the stronger label, so code that builds a record for a local install must set
  // this field itself. On reading the default does not matter, because the key is required.
  TrustLabel trust = TrustLabel::publisher_verified;
  // The publisher fields and the catalog number are optional on their own, and the table does not
  // tie them to the trust label. A record that says publisher-verified can parse with null here,
  // so test for a value before using one.
  std::optional<std::string> publisher_id;
  std::optional<std::string> key_id;
  std::string archive_sha256;
  std::optional<std::uint64_t> catalog_version;
  // A copy of the trust record kept with the installed version, separate from the store's own
  // trust file; changing one does not change the other.
  std::optional<PublisherTrust> publisher_trust;

  static constexpr std::string_view json_name = "InstallRecord";
  static constexpr auto json_rules = kStrict;
  // read_with replaces the reader of the trust field alone, so a wrong kind of value there gets
  // the message of read_trust_label. The other fields use the usual codec.
  static constexpr auto json_fields = std::tuple{
      json::required("schema_version", &InstallRecord::schema_version),
      json::required("id", &InstallRecord::id),
      json::required("version", &InstallRecord::version),
      json::required("manifest_sha256", &InstallRecord::manifest_sha256),
      json::required("trust", &InstallRecord::trust).read_with(&read_trust_label),
      json::optional("publisher_id", &InstallRecord::publisher_id),
      json::optional("key_id", &InstallRecord::key_id),
      json::required("archive_sha256", &InstallRecord::archive_sha256),
      json::optional("catalog_version", &InstallRecord::catalog_version),
      json::optional("publisher_trust", &InstallRecord::publisher_trust)};
};

// One row of `extension status` and `extension list`.
struct ExtensionStatusRow {
  std::string id;
  std::string display_name;
  std::string description;
  std::uint32_t protocol_version = 0;
  bool installed = false;
  // Separate from installed, and null when no version is active. After a first install is cut
  // short, the tests expect the detail "not installed (healthy)", so health must not be read as
  // proof that something is installed.
  std::optional<std::string> active_version;
  bool healthy = false;
  std::optional<TrustLabel> trust;
  // Inside this struct the member hides the free function of the same name, so a call made from a
  // member function would have to be written with its namespace.
  std::optional<std::string> evidence_class;
  std::optional<std::string> publisher_id;
  std::optional<std::string> publisher_key_id;
  std::optional<std::uint64_t> catalog_version;
  std::string detail;

  static constexpr std::string_view json_name = "ExtensionStatusRow";
  static constexpr auto json_rules = kStrict;
  static constexpr auto json_fields = std::tuple{
      json::required("id", &ExtensionStatusRow::id),
      json::required("display_name", &ExtensionStatusRow::display_name),
      json::required("description", &ExtensionStatusRow::description),
      json::required("protocol_version", &ExtensionStatusRow::protocol_version),
      json::required("installed", &ExtensionStatusRow::installed),
      json::optional("active_version", &ExtensionStatusRow::active_version),
      json::required("healthy", &ExtensionStatusRow::healthy),
      json::optional("trust", &ExtensionStatusRow::trust),
      json::optional("evidence_class", &ExtensionStatusRow::evidence_class),
      json::optional("publisher_id", &ExtensionStatusRow::publisher_id),
      json::optional("publisher_key_id", &ExtensionStatusRow::publisher_key_id),
      json::optional("catalog_version", &ExtensionStatusRow::catalog_version),
      json::required("detail", &ExtensionStatusRow::detail)};
};

// ---- the install plan ----

struct LicenseNotice {
  std::string component;
  std::string license;
  std::optional<ArtifactBinding> file;
  // The plan's own records set no json_rules, unlike the store's files, so they take the codec's
  // default behavior and not the strict one.
  static constexpr std::string_view json_name = "LicenseNotice";
  static constexpr auto json_fields =
      std::tuple{json::required("component", &LicenseNotice::component),
                 json::required("license", &LicenseNotice::license), json::optional("file", &LicenseNotice::file)};
};

// Pairs a model with its license file. A model without such a file can still be listed, with null,
// so the gap shows in the plan.
struct ModelLicense {
  std::string model;
  std::optional<ArtifactBinding> file;
  static constexpr std::string_view json_name = "ModelLicense";
  static constexpr auto json_fields =
      std::tuple{json::required("model", &ModelLicense::model), json::optional("file", &ModelLicense::file)};
};

// Groups the source file, URI and revision in one object. The plan repeats the URI and revision as
// flat fields, so code that fills a plan has to set both places to the same values.
struct CorrespondingSource {
  std::optional<ArtifactBinding> file;
  std::string uri;
  std::string revision;
  static constexpr std::string_view json_name = "CorrespondingSource";
  static constexpr auto json_fields =
      std::tuple{json::optional("file", &CorrespondingSource::file), json::required("uri", &CorrespondingSource::uri),
                 json::required("revision", &CorrespondingSource::revision)};
};

// Who asked for a change, whether it had to be and was confirmed, and
// whether it was made.
struct MutationAudit {
  std::string request;  // "cli-inspect", "cli-install", "cli-update", "mcp-install"
  bool confirmation_required = false;
  bool confirmation_received = false;
  // Permission and outcome are kept apart: a change can be authorized and still fail, which leaves
  // this true and mutation_performed false.
  bool mutation_authorized = false;
  bool mutation_performed = false;
  static constexpr std::string_view json_name = "MutationAudit";
  static constexpr auto json_fields = std::tuple{
      json::required("request", &MutationAudit::request),
      json::required("confirmation_required", &MutationAudit::confirmation_required),
      json::required("confirmation_received", &MutationAudit::confirmation_received),
      json::required("mutation_authorized", &MutationAudit::mutation_authorized),
      json::required("mutation_performed", &MutationAudit::mutation_performed)};
};

// What an inspection, install or update would do (and, once carried out,
// did): printed by `extension inspect --json`, returned by the install tool.
struct ExtensionPlan {
  std::string extension;
  std::string id;
  std::string name;
  std::string artifact;
  std::string backend;
  std::string acceleration;
  std::string version;
  std::string target;
  // Null in the printed plan when unknown, as are the other optional publisher fields; the key
  // stays, so the layout does not depend on how the artifact was signed.
  std::optional<std::string> publisher;
  std::optional<std::string> publisher_id;
  std::optional<std::string> publisher_name;
  std::optional<std::string> publisher_key_id;
  std::optional<std::string> signing_key_algorithm;
  std::string signing_key_status;
  // False until code sets it, while trust below starts as publisher_verified; a plan for an
  // unsigned artifact must therefore change trust explicitly.
  bool publisher_signature_verified = false;
  std::optional<std::uint64_t> catalog_version;
  std::optional<std::uint64_t> catalog_expires_unix;
  TrustLabel trust = TrustLabel::publisher_verified;
  std::string evidence_class;
  std::string artifact_source;
  std::string destination;
  std::uint64_t download_size = 0;
  std::uint64_t installed_size = 0;
  std::string archive_sha256;
  std::string manifest_sha256;
  std::string license;
  std::vector<LicenseNotice> license_notices;
  std::vector<ModelLicense> model_licenses;
  std::string source;
  CorrespondingSource corresponding_source;
  std::string corresponding_source_uri;
  std::string corresponding_source_revision;
  std::string provenance;
  std::vector<ManifestFile> files;
  std::vector<ManifestModel> models;
  std::vector<ComponentLicense> components;
  MutationAudit authorization;
  // The same fact also appears inside authorization, and nothing links the two, so they must be
  // updated together once the change is made.
  bool mutation_performed = false;
  bool installed = false;
  bool ran = false;
  // The one omittable field: when empty, its key is missing altogether instead of null, and the
  // printed plan then ends with "ran".
  std::optional<std::string> installed_version;  // left out until installed

  static constexpr std::string_view json_name = "ExtensionPlan";
  // Sets the key order of the printed plan only; extension_plan_to_value sorts its keys, so moving
  // an entry here leaves the tool's result as it was.
  static constexpr auto json_fields = std::tuple{
      json::required("extension", &ExtensionPlan::extension), json::required("id", &ExtensionPlan::id),
      json::required("name", &ExtensionPlan::name), json::required("artifact", &ExtensionPlan::artifact),
      json::required("backend", &ExtensionPlan::backend),
      json::required("acceleration", &ExtensionPlan::acceleration),
      json::required("version", &ExtensionPlan::version), json::required("target", &ExtensionPlan::target),
      json::optional("publisher", &ExtensionPlan::publisher),
      json::optional("publisher_id", &ExtensionPlan::publisher_id),
      json::optional("publisher_name", &ExtensionPlan::publisher_name),
      json::optional("publisher_key_id", &ExtensionPlan::publisher_key_id),
      json::optional("signing_key_algorithm", &ExtensionPlan::signing_key_algorithm),
      json::required("signing_key_status", &ExtensionPlan::signing_key_status),
      json::required("publisher_signature_verified", &ExtensionPlan::publisher_signature_verified),
      json::optional("catalog_version", &ExtensionPlan::catalog_version),
      json::optional("catalog_expires_unix", &ExtensionPlan::catalog_expires_unix),
      json::required("trust", &ExtensionPlan::trust),
      json::required("evidence_class", &ExtensionPlan::evidence_class),
      json::required("artifact_source", &ExtensionPlan::artifact_source),
      json::required("destination", &ExtensionPlan::destination),
      json::required("download_size", &ExtensionPlan::download_size),
      json::required("installed_size", &ExtensionPlan::installed_size),
      json::required("archive_sha256", &ExtensionPlan::archive_sha256),
      json::required("manifest_sha256", &ExtensionPlan::manifest_sha256),
      json::required("license", &ExtensionPlan::license),
      json::required("license_notices", &ExtensionPlan::license_notices),
      json::required("model_licenses", &ExtensionPlan::model_licenses),
      json::required("source", &ExtensionPlan::source),
      json::required("corresponding_source", &ExtensionPlan::corresponding_source),
      json::required("corresponding_source_uri", &ExtensionPlan::corresponding_source_uri),
      json::required("corresponding_source_revision", &ExtensionPlan::corresponding_source_revision),
      json::required("provenance", &ExtensionPlan::provenance), json::required("files", &ExtensionPlan::files),
      json::required("models", &ExtensionPlan::models), json::required("components", &ExtensionPlan::components),
      json::required("authorization", &ExtensionPlan::authorization),
      json::required("mutation_performed", &ExtensionPlan::mutation_performed),
      json::required("installed", &ExtensionPlan::installed), json::required("ran", &ExtensionPlan::ran),
      json::omittable("installed_version", &ExtensionPlan::installed_version)};
};

// ---- reading and writing ----

// One record from a whole text: only JSON white space may follow it
// ("trailing characters"). Failures of the text, and field failures of the
// records that say so, end " at line L column C".
template <class T>
Result<T> read_record(std::string_view text) {
  // T cannot be deduced from the text, so callers name it, as in read_record<ActivePointer>(text).
  // The view is copied into a string first, so it need not end in a null character. A good result
  // means the shape fits, not that a schema version or digest is acceptable.
  return json::read_text<T>(std::string(text));
}

// The pretty form of the store's files (and of printed records).
template <class T>
std::string write_pretty(const T& record) {
  // Goes through a JSON value whose keys were added in table order. The line breaks and
  // indentation make this output unfit for checking a signature; that needs the compact form from
  // serialize_catalog_payload.
  return json::write_indented(json::to_value_of(record));
}

// The bytes a catalog's signature covers and its ledger digest is taken
// over: compact JSON, the nineteen keys in table order, strings escaped
// only for the quote, the backslash and control characters, `next_key` as
// null when there is none. Independent of how the file was laid out.
std::string serialize_catalog_payload(const CatalogPayload& payload);

// The plan as a value whose objects keep their keys in byte order (the
// install tool's structured result), and as pretty text in table order.
boost::json::value extension_plan_to_value(const ExtensionPlan& plan);
std::string write_extension_plan_json(const ExtensionPlan& plan);

}  // namespace quv::extensions
