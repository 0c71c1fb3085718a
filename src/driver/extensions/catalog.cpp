/*
 * Decides whether an install may go ahead, and from which archive. `load_signed_catalog` is the
 * way in: developer mode returns an unverified decision at once, while the verified path reads the
 * catalog, then the store's trust state and ledger, and hands both to `verify_signed_catalog`.
 * That function changes nothing it is given and returns the trust state that would follow from
 * accepting the catalog. Nothing here writes that state to the store; it travels inside the
 * decision.
 */
#include "driver/extensions/catalog.hpp"

#include <openssl/evp.h>

#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <memory>

#include "base/semver.hpp"
#include "base/text.hpp"
#include "driver/extensions/owned.hpp"
#include "driver/extensions/store.hpp"
#include "driver/extensions/trust.hpp"

namespace quv::extensions {
using velmoran::fail;

namespace {

// False stands for every failure, be it a malformed key, an OpenSSL error or a wrong signature, so
// the caller cannot tell them apart.
bool ed25519_verifies(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                  public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so OpenSSL wants no digest named here and takes the whole
  // message in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL reports failure as 0 or as a negative number, so only an exact 1 counts; a plain truth
  // test would accept errors.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool blank(std::string_view text) { return velmoran::text::is_blank(text); }

// The trust state and ledger of an existing store; the built-in state and
// no ledger while there is none.
Result<std::pair<PublisherTrust, std::optional<CatalogLedger>>> store_trust(const std::filesystem::path& root) {
  struct stat st {};
  // lstat does not follow links, so a root that is a link, even a dangling one, counts as existing
  // and goes on to the stricter open below.
  if (::lstat(root.c_str(), &st) != 0) return std::pair{initial_publisher_trust(), std::optional<CatalogLedger>()};
  auto dir = open_directory_no_reparse(root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // Ownership is proved before the records are read, since the trust state decides which keys are
  // accepted.
  if (auto checked = check_owned_directory_handle(dir->get()); !checked) return std::unexpected(std::move(checked.error()));
  auto trust = read_publisher_trust(dir->get());
  if (!trust) return std::unexpected(std::move(trust.error()));
  // A missing ledger is no error at this point. It matters only when a catalog repeats the highest
  // trusted version.
  return std::pair{std::move(*trust), read_catalog_ledger(dir->get())};
}

}  // namespace

// Checks the form only; signature, expiry and publisher are left to `verify_signed_catalog`.
Result<SignedCatalog> read_signed_catalog(const std::filesystem::path& path) {
  auto bytes = read_bounded_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto catalog = read_record<SignedCatalog>(*bytes);
  if (!catalog) return std::unexpected(std::move(catalog.error()).context("parse signed extension catalog"));
  return catalog;
}

Result<std::filesystem::path> catalog_archive_path(const std::filesystem::path& catalog, const CatalogPayload& payload) {
  auto parts = portable_relative_path(payload.archive);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (parts->empty()) return fail("catalog archive path must be canonical and relative");
  // The archive is found relative to the catalog file, not the working directory: "/a/c.json"
  // naming "x/y.tar.gz" gives "/a/x/y.tar.gz". A bare "c.json" has no parent, and "." stands in
  // for it.
  std::filesystem::path out = catalog.has_parent_path() ? catalog.parent_path() : std::filesystem::path(".");
  for (const auto& part : *parts) out /= part;
  return out;
}

// The signature is checked after the plain statements, so earlier errors may quote values not yet
// proved to be the publisher's. No trust state is returned before the signature holds.
Result<PublisherTrust> verify_signed_catalog(const SignedCatalog& catalog, const PublisherTrust& trust,
                                             const std::optional<CatalogLedger>& ledger, std::uint64_t now) {
  const auto& p = catalog.payload;
  if (auto valid = validate_publisher_trust(trust); !valid) return std::unexpected(std::move(valid.error()));
  if (catalog.signature_algorithm != "ed25519") return fail("unsupported catalog signature algorithm");
  if (p.schema_version != 1) return fail("unsupported catalog schema " + std::to_string(p.schema_version));
  if (p.catalog_version == 0) return fail("catalog version must be greater than zero");
  if (p.expires_unix <= now) return fail("signed extension catalog has expired");
  // Both sides must carry the built-in publisher: the catalog's own claim and the identity in the
  // stored trust state.
  if (p.publisher_id != trusted_publisher_id() || p.publisher_name != trusted_publisher_name() ||
      trust.publisher_id != trusted_publisher_id()) {
    return fail("catalog publisher identity is not trusted");
  }
  const auto c = std::to_string(p.catalog_version);
  const auto h = std::to_string(trust.highest_catalog_version);
  // With 5 as the trusted version, 4 is refused here, 5 needs a ledger written at 5, and 6 goes on
  // without consulting the ledger.
  if (p.catalog_version < trust.highest_catalog_version) {
    return fail("catalog anti-rollback version " + c + " is older than the trusted version " + h +
                "; refusing to roll back to an older signed catalog (use the catalog for version " + h + " or newer)");
  }
  if (p.catalog_version == trust.highest_catalog_version) {
    if (!ledger || ledger->catalog_version != p.catalog_version) {
      return fail("catalog anti-rollback version " + c + " equals the trusted version " + h +
                  ", but this extension store has no record of which signed catalog was accepted at that version "
                  "(the trust state predates same-version reinstall support, or its last update was interrupted), "
                  "so reinstalling from it cannot be proven safe; install from a catalog newer than version " +
                  c + " once one is published");
    }
    const auto digest = sha256_hex(serialize_catalog_payload(p));
    for (const auto& entry : ledger->accepted) {
      // Only a different payload for the same extension and target is a conflict. The identical
      // catalog may be installed again, and one for another target at this version passes.
      if (entry.extension_id == p.extension_id && entry.target == p.target && entry.payload_sha256 != digest) {
        return fail("catalog anti-rollback version " + c +
                    " equals the trusted version, but its signed contents differ from the catalog already accepted "
                    "for " + p.extension_id + " on " + p.target +
                    " at that version; refusing a conflicting catalog (use the originally accepted catalog or a "
                    "newer one)");
      }
    }
  }
  if (p.extension_id != kPerception.id) return fail("catalog extension id does not match requested extension");
  if (p.target != current_target()) return fail("catalog target does not match the current target");
  if (!is_canonical_sha256(p.archive_sha256)) return fail("invalid canonical SHA-256 for archive");
  if (!is_canonical_sha256(p.manifest_sha256)) return fail("invalid canonical SHA-256 for manifest");
  if (p.archive_size > kLargestArchive) return fail("catalog archive size exceeds the supported limit");
  if (auto version = velmoran::semver::parse_version(p.version); !version) {
    return std::unexpected(std::move(version.error()).context("catalog version is not semantic versioning"));
  }
  // The names are paired with the values only so that the error can say which statement is empty.
  const std::pair<std::string_view, const std::string*> statements[] = {
      {"license", &p.license},
      {"source", &p.source},
      {"corresponding_source_uri", &p.corresponding_source_uri},
      {"corresponding_source_revision", &p.corresponding_source_revision},
      {"provenance", &p.provenance}};
  for (auto [key, value] : statements) {
    if (blank(*value)) return fail("catalog " + std::string(key) + " must not be empty");
  }
  const PublisherKey* key = nullptr;
  // A key id other than the current one is acceptable only if it is the pending key's; the catalog
  // then completes the change of keys.
  const bool rotation = p.key_id != trust.current_key.key_id;
  if (!rotation) {
    key = &trust.current_key;
  } else if (trust.pending_key && trust.pending_key->key_id == p.key_id) {
    key = &*trust.pending_key;
  } else {
    return fail("catalog signing key is unknown or has been retired");
  }
  if (auto valid = validate_publisher_key(*key); !valid) return std::unexpected(std::move(valid.error()));
  // The start is included and the end is not: a key valid from 100 until 200 works at 100 and at
  // 199, but no longer at 200.
  if (now < key->valid_from_unix) return fail("catalog signing key is not valid yet");
  if (now >= key->valid_until_unix) return fail("catalog signing key has expired");
  auto public_key = decode_public_key(*key);
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  // The signature covers the payload as serialized again from the parsed fields, not the bytes of
  // the catalog file. Any change to `serialize_catalog_payload` that alters its output makes
  // existing signatures fail, and the ledger's digests with them.
  const std::string signed_bytes = serialize_catalog_payload(p);
  auto signature = velmoran::text::base64_decode_checked(catalog.signature);
  if (!signature) return std::unexpected(Error(std::move(signature.error())).context("catalog signature is not valid base64"));
  if (!ed25519_verifies(*public_key, signed_bytes, *signature)) return fail("catalog signature verification failed");

  PublisherTrust next = trust;
  // First use of the pending key makes it the current one. The old key is not kept, so later
  // catalogs signed with it are refused as unknown or retired.
  if (rotation) {
    if (next.generation == std::numeric_limits<std::uint64_t>::max()) return fail("publisher key generation overflow");
    // Copied before the reset below, which would otherwise destroy the key.
    next.current_key = *next.pending_key;
    next.pending_key.reset();
    ++next.generation;
  }
  if (const auto& announced = p.next_key) {
    if (auto valid = validate_publisher_key(*announced); !valid) return std::unexpected(std::move(valid.error()));
    // Taken from `next`, so after a rotation the announced key is compared with the key that has
    // just become current.
    const auto& current = next.current_key;
    if (announced->key_id == current.key_id) return fail("next publisher key must differ from the current key");
    // The windows must overlap. For a current key valid from 100 to 200, a next key from 150 to
    // 300 is fine; one starting at 100 is not later, and one starting at 200 would begin only when
    // the current key is already out.
    if (!(current.valid_from_unix < announced->valid_from_unix && announced->valid_from_unix < announced->valid_until_unix &&
          announced->valid_from_unix < current.valid_until_unix)) {
      return fail("next publisher key has an invalid rotation window");
    }
    // Announcing the same pending key again is allowed, so successive catalogs can repeat it. A
    // catalog that announces none leaves the pending key as it is.
    if (next.pending_key && *next.pending_key != *announced) {
      return fail("catalog attempts to replace a pending publisher key");
    }
    next.pending_key = *announced;
  }
  next.highest_catalog_version = p.catalog_version;
  return next;
}

Result<std::uint64_t> now_unix_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge unsigned number and make every catalog look expired.
  if (since_epoch.count() < 0) return fail("system clock precedes the Unix epoch");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Result<InstallDecision> load_signed_catalog(const InstallOptions& options, const std::filesystem::path& root) {
  // The flag is looked at first, so in developer mode a given catalog is neither read nor
  // verified.
  if (options.allow_unsigned_local) {
    if (!options.archive) return fail("developer mode requires --archive <path> with --allow-unsigned-local");
    // The empty last field is what tells `check_catalog_match` that there is nothing to compare.
    return InstallDecision{*options.archive, true, std::nullopt};
  }
  // Refused even when a catalog is given too: on the verified path the archive's location comes
  // from the signed payload alone.
  if (options.archive) return fail("unsigned archives require the explicit developer-only --allow-unsigned-local flag");
  if (!options.catalog) return fail("verified installs require --catalog <signed-catalog.json>");
  auto catalog = read_signed_catalog(*options.catalog);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  auto state = store_trust(root);
  if (!state) return std::unexpected(std::move(state.error()));
  auto now = now_unix_seconds();
  if (!now) return std::unexpected(std::move(now.error()));
  auto decision = verify_signed_catalog(*catalog, state->first, state->second, *now);
  if (!decision) return std::unexpected(std::move(decision.error()));
  // Runs only after the signature has been verified, and before the catalog is moved into the
  // decision below.
  auto archive = catalog_archive_path(*options.catalog, catalog->payload);
  if (!archive) return std::unexpected(std::move(archive.error()));
  return InstallDecision{std::move(*archive), false, VerifiedCatalog{std::move(*catalog), std::move(*decision)}};
}

}  // namespace quv::extensions
