/*
 * Runs catalog verification, archive path resolution and the choice of install mode through tables
 * of cases, comparing full error texts so that a reworded message fails here. A verification case
 * starts from one acceptable payload and trust state, changes it, signs the result with a test
 * key, may alter the signed catalog, and then checks the refusal or the trust that comes back. The
 * path and mode tables need neither keys nor a store. The last test writes a catalog to disk to
 * pin which of two failures is reported.
 */
#include "driver/extensions/catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>

#include "base/test_support.hpp"
#include "driver/extensions/signing_test_support.hpp"
#include "driver/extensions/store.hpp"

namespace quv::extensions {
namespace {

using testing::TestKey;

// Lies inside the windows of both key_a and key_b, so neither key fails on time unless a case
// moves a bound.
constexpr std::uint64_t kNow = 1'800'000'000;

// Key A plays the trusted current key, B the pending or next one, and C a key that the trust state
// does not hold. They are made once for the suite and shared, so a test must not change them.
class Catalogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because the keys are made with its path, and signing uses that
    // path again later.
    dir_ = new velmoran::test_support::TempDir();
    a_ = new TestKey(TestKey::make(dir_->path(), "a"));
    b_ = new TestKey(TestKey::make(dir_->path(), "b"));
    c_ = new TestKey(TestKey::make(dir_->path(), "c"));
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete c_;
    // Goes last, after the keys that were made with its path.
    delete dir_;
  }

  static PublisherKey key_a() { return a_->publisher_key("quv-a", 1'700'000'000, 1'900'000'000); }
  // B starts and ends later than A, which makes it a legal successor. The cases with an invalid
  // window move its start back to A's 1'700'000'000.
  static PublisherKey key_b() { return b_->publisher_key("quv-b", 1'750'000'000, 2'000'000'000); }

  static velmoran::test_support::TempDir* dir_;
  static TestKey* a_;
  static TestKey* b_;
  static TestKey* c_;
};
// Null until SetUpTestSuite runs, so no static initializer may use these pointers.
velmoran::test_support::TempDir* Catalogs::dir_ = nullptr;
TestKey* Catalogs::a_ = nullptr;
TestKey* Catalogs::b_ = nullptr;
TestKey* Catalogs::c_ = nullptr;

// What one verification is given.
struct Given {
  CatalogPayload payload;
  PublisherTrust trust;
  // None stands for a store without a record of accepted catalogs, which decides the outcome when
  // the catalog and trusted versions are equal.
  std::optional<CatalogLedger> ledger;
  std::uint64_t now = kNow;
  // Borrowed from the fixture, which deletes it.
  const TestKey* signer = nullptr;
  std::function<void(SignedCatalog&)> after_signing;  // tampering
};

// One row of the table: change turns the accepted base into the case under test, and then inspects
// the trust returned on success. It is not called for a refusal.
struct Verdict {
  const char* name;
  std::function<void(Given&)> change;
  std::string error;  // empty: accepted
  std::function<void(const PublisherTrust&)> then = nullptr;
};

// Rows change as little of the base as they can, so a refusal points at the rule the row is named
// after. A new rule needs a new row rather than an edit of the base, which the other rows build
// on.
TEST_F(Catalogs, AreAcceptedOrRefusedAsTheStoreTrusts) {
  const std::string digest(64, 'a');
  // Builds a new acceptable case on each call, so no row sees the changes of another.
  const auto base = [&] {
    Given s;
    // Catalog version 6 is one above the trusted 5 set below, and the expiry lies 100 seconds
    // after kNow. The publisher name and target are asked of the program, so they match on
    // whichever system the test runs.
    s.payload = CatalogPayload{.schema_version = 1,
                               .catalog_version = 6,
                               .expires_unix = kNow + 100,
                               .publisher_id = "quv",
                               .publisher_name = std::string(trusted_publisher_name()),
                               .key_id = "quv-a",
                               .extension_id = "quv-perception",
                               .version = "1.0.0",
                               .target = std::string(current_target()),
                               .archive = "quv-perception.tar.gz",
                               .archive_size = 10,
                               .archive_sha256 = digest,
                               .manifest_sha256 = digest,
                               .license = "MIT",
                               .source = "built from source",
                               .corresponding_source_uri = "https://example.org/src",
                               .corresponding_source_revision = "abc",
                               .provenance = "ci",
                               .next_key = std::nullopt};
    // Generation 1, highest accepted catalog version 5, key A current and no key pending.
    s.trust = PublisherTrust{1, "quv", 1, 5, key_a(), std::nullopt};
    s.signer = a_;
    return s;
  };
  // A ledger with one entry, for the base extension on this target, holding the digest of the
  // payload accepted at that version.
  const auto ledger_at = [](std::uint64_t version, std::string payload_digest) {
    return CatalogLedger{1, version, {{"quv-perception", std::string(current_target()), std::move(payload_digest)}}};
  };
  const std::string rollback =
      "catalog anti-rollback version 4 is older than the trusted version 5; refusing to roll back to an older "
      "signed catalog (use the catalog for version 5 or newer)";
  // The time rows pin both edges: an expiry equal to now is refused, so with kNow the first good
  // one is 1'800'000'001. A key works from valid_from_unix itself but no longer at
  // valid_until_unix. The size limit is inclusive: 536870912 is 512 << 20 and passes, one byte
  // more fails. Digests must be lower-case hex, and a single upper-case F is enough for refusal.
  const Verdict verdicts[] = {
      {"accepted", [](Given&) {}, "",
       [](const PublisherTrust& t) {
         // The accepted 6 replaces the trusted 5, so a later catalog at version 5 would count as a
         // rollback.
         EXPECT_EQ(t.highest_catalog_version, 6u);
         EXPECT_EQ(t.generation, 1u);
       }},
      {"expires now", [](Given& s) { s.payload.expires_unix = kNow; }, "signed extension catalog has expired"},
      {"expires a second later", [](Given& s) { s.payload.expires_unix = kNow + 1; }, ""},
      {"key ends now", [](Given& s) { s.trust.current_key.valid_until_unix = kNow; }, "catalog signing key has expired"},
      {"key starts now", [](Given& s) { s.trust.current_key.valid_from_unix = kNow; }, ""},
      {"key starts later", [](Given& s) { s.trust.current_key.valid_from_unix = kNow + 1; },
       "catalog signing key is not valid yet"},
      {"largest archive", [](Given& s) { s.payload.archive_size = 536870912; }, ""},
      {"archive too large", [](Given& s) { s.payload.archive_size = 536870913; },
       "catalog archive size exceeds the supported limit"},
      {"upper-case archive digest", [](Given& s) { s.payload.archive_sha256 = std::string(64, 'A'); },
       "invalid canonical SHA-256 for archive"},
      {"upper-case manifest digest", [](Given& s) { s.payload.manifest_sha256 = std::string(63, 'a') + "F"; },
       "invalid canonical SHA-256 for manifest"},
      {"rolled back", [](Given& s) { s.payload.catalog_version = 4; }, rollback},
      {"same version, no ledger", [](Given& s) { s.payload.catalog_version = 5; },
       "catalog anti-rollback version 5 equals the trusted version 5, but this extension store has no record of "
       "which signed catalog was accepted at that version (the trust state predates same-version reinstall "
       "support, or its last update was interrupted), so reinstalling from it cannot be proven safe; install from "
       "a catalog newer than version 5 once one is published"},
      {"same version, accepted before",
       [&](Given& s) {
         s.payload.catalog_version = 5;
         // The digest covers the serialized payload, so the version has to be set first; hashing
         // earlier would record the contents for version 6 and turn this row into a conflict.
         s.ledger = ledger_at(5, sha256_hex(serialize_catalog_payload(s.payload)));
       },
       "", [](const PublisherTrust& t) { EXPECT_EQ(t.highest_catalog_version, 5u); }},
      {"same version, ledger without the pair",
       [&](Given& s) {
         s.payload.catalog_version = 5;
         // The ledger is at version 5, but its entry names another extension and target. No digest
         // stands against this payload, so it is accepted at the version already trusted.
         s.ledger = CatalogLedger{1, 5, {{"other", "t", std::string(64, 'b')}}};
       },
       ""},
      {"same version, conflicting digest",
       [&](Given& s) {
         s.payload.catalog_version = 5;
         // Same extension, target and version as the payload but another digest: two different
         // catalogs under one number.
         s.ledger = ledger_at(5, std::string(64, 'c'));
         s.signer = nullptr;  // refused before the signature is looked at
       },
       "catalog anti-rollback version 5 equals the trusted version, but its signed contents differ from the "
       "catalog already accepted for quv-perception on " +
           std::string(current_target()) +
           " at that version; refusing a conflicting catalog (use the originally accepted catalog or a newer one)"},
      {"signed by the pending key",
       [](Given& s) {
         s.trust.pending_key = key_b();
         s.payload.key_id = "quv-b";
         s.signer = b_;
       },
       "",
       [](const PublisherTrust& t) {
         // A catalog signed by the pending key completes the rotation: B becomes current, the
         // pending slot empties and the generation goes from 1 to 2.
         EXPECT_EQ(t.current_key, key_b());
         EXPECT_FALSE(t.pending_key);
         EXPECT_EQ(t.generation, 2u);
       }},
      {"next key announced",
       [](Given& s) { s.payload.next_key = key_b(); }, "",
       [](const PublisherTrust& t) {
         // An announcement only parks B as pending; A stays current until a catalog signed by B is
         // accepted.
         EXPECT_EQ(t.pending_key, key_b());
         EXPECT_EQ(t.current_key, key_a());
       }},
      {"next key equal to the pending one",
       [](Given& s) {
         s.trust.pending_key = key_b();
         // Repeating the pending key changes nothing, so successive catalogs can carry the same
         // announcement.
         s.payload.next_key = key_b();
       },
       "", [](const PublisherTrust& t) { EXPECT_EQ(t.pending_key, key_b()); }},
      {"next key different from the pending one",
       [](Given& s) {
         s.trust.pending_key = key_b();
         s.payload.next_key = key_b();
         // The key id is unchanged, yet one second in the window already counts as a replacement.
         s.payload.next_key->valid_until_unix += 1;
       },
       "catalog attempts to replace a pending publisher key"},
      {"next key is the current one", [](Given& s) { s.payload.next_key = key_a(); },
       "next publisher key must differ from the current key"},
      {"next key starts with the current one",
       [](Given& s) {
         s.payload.next_key = key_b();
         // Equal to A's start; a successor has to start strictly later.
         s.payload.next_key->valid_from_unix = 1'700'000'000;
       },
       "next publisher key has an invalid rotation window"},
      {"generation overflow",
       [](Given& s) {
         // Rotation adds one to the generation, which would wrap from the maximum to 0. B has to
         // be pending and sign, because a catalog signed by A leaves the generation as it is.
         s.trust.generation = std::numeric_limits<std::uint64_t>::max();
         s.trust.pending_key = key_b();
         s.payload.key_id = "quv-b";
         s.signer = b_;
       },
       "publisher key generation overflow"},
      {"unknown key",
       [](Given& s) {
         // Names neither the current nor the pending key, so the refusal comes although C did sign
         // the payload.
         s.payload.key_id = "quv-c";
         s.signer = c_;
       },
       "catalog signing key is unknown or has been retired"},
      {"signed by another key", [](Given& s) { s.signer = c_; }, "catalog signature verification failed"},
      {"one byte changed after signing",
       [](Given& s) { s.after_signing = [](SignedCatalog& c) { c.payload.provenance[0] ^= 1; }; },
       "catalog signature verification failed"},
      {"signature not base64",
       [](Given& s) { s.after_signing = [](SignedCatalog& c) { c.signature.pop_back(); }; },
       "catalog signature is not valid base64: invalid length"},
      {"signature with a character outside the alphabet",
       [](Given& s) { s.after_signing = [](SignedCatalog& c) { c.signature[3] = '!'; }; },
       "catalog signature is not valid base64: invalid character at 3"},
      {"another algorithm", [](Given& s) { s.after_signing = [](SignedCatalog& c) { c.signature_algorithm = "rsa"; }; },
       "unsupported catalog signature algorithm"},
      {"a catalog for another system",
       [](Given& s) { s.payload.target = "x86_64-pc-windows-msvc"; }, "catalog target does not match the current target"},
      {"another publisher", [](Given& s) { s.payload.publisher_id = "Quv"; }, "catalog publisher identity is not trusted"},
      {"blank provenance", [](Given& s) { s.payload.provenance = " \t"; }, "catalog provenance must not be empty"},
      {"version not semantic", [](Given& s) { s.payload.version = "v1.0.0"; },
       "catalog version is not semantic versioning: \"v1.0.0\" is not a semantic version (major.minor.patch)"},
      {"trust of a pending key inside no window",
       [](Given& s) {
         s.trust.pending_key = key_b();
         // The window rule of the announced key, applied to trust that is already stored: the
         // catalog itself is the accepted base, and the state alone causes the refusal.
         s.trust.pending_key->valid_from_unix = 1'700'000'000;
       },
       "publisher trust rotation state is invalid"},
  };
  for (const auto& v : verdicts) {
    SCOPED_TRACE(v.name);
    Given s = base();
    v.change(s);
    SignedCatalog catalog{s.payload, "ed25519", ""};
    // Signing follows change, so altered payload fields still carry a matching signature and the
    // row fails on its own rule. A null signer falls back to key A.
    catalog.signature = (s.signer ? s.signer : a_)->sign(dir_->path(), serialize_catalog_payload(s.payload));
    // These edits are not covered by the signature. Flipping the low bit of provenance turns "ci"
    // into "bi", which is still not blank, so the signature check refuses it. An Ed25519 signature
    // takes 88 base64 characters with padding; dropping one leaves 87, not a multiple of four.
    if (s.after_signing) s.after_signing(catalog);
    auto verdict = verify_signed_catalog(catalog, s.trust, s.ledger, s.now);
    if (v.error.empty()) {
      // ASSERT leaves the test at the first wrong verdict, because reading a value or error that
      // is absent would be invalid; later rows then do not run.
      ASSERT_TRUE(verdict) << verdict.error().full();
      if (v.then) v.then(*verdict);
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().full(), v.error);
    }
  }
}

// The archive path is joined to the catalog's folder. A doubled slash collapses, while a leading
// "./", a ".." component and an absolute path are refused, even for dist/../a.tar.gz, which would
// stay inside the folder. A bare catalog.json has no parent, so its result starts with "./".
TEST(CatalogFiles, NameTheirArchiveCanonically) {
  struct Case {
    const char* catalog;
    const char* archive;
    const char* result;  // the path, or the error
  } cases[] = {
      {"/c/catalog.json", "quv-perception-1.0.0.tar.gz", "/c/quv-perception-1.0.0.tar.gz"},
      {"/c/catalog.json", "dist/quv-perception.tar.gz", "/c/dist/quv-perception.tar.gz"},
      {"/c/catalog.json", "dist//quv-perception.tar.gz", "/c/dist/quv-perception.tar.gz"},
      {"catalog.json", "a.tar.gz", "./a.tar.gz"},
      {"/c/catalog.json", "./a.tar.gz", "archive contains unsafe path ./a.tar.gz"},
      {"/c/catalog.json", "dist/../a.tar.gz", "archive contains unsafe path dist/../a.tar.gz"},
      {"/c/catalog.json", "/etc/a.tar.gz", "archive contains unsafe path /etc/a.tar.gz"},
      {"/c/catalog.json", "", "catalog archive path must be canonical and relative"},
  };
  for (const auto& c : cases) {
    CatalogPayload payload;
    payload.archive = c.archive;
    auto path = catalog_archive_path(c.catalog, payload);
    EXPECT_EQ(path ? path->string() : path.error().full(), c.result) << c.archive;
  }
}

// The flag selects developer mode, and then the catalog path is not an obstacle even if nothing
// exists there. Without the flag an archive alone is refused with its own message, before the
// general demand for a catalog.
TEST(InstallModes, NeedTheirFlags) {
  struct Case {
    InstallOptions options;
    const char* result;
  } cases[] = {
      {{"/a.tar.gz", "/missing.json", true}, "developer"},
      {{std::nullopt, std::nullopt, true}, "developer mode requires --archive <path> with --allow-unsigned-local"},
      {{"/a.tar.gz", std::nullopt, false}, "unsigned archives require the explicit developer-only --allow-unsigned-local flag"},
      {{std::nullopt, std::nullopt, false}, "verified installs require --catalog <signed-catalog.json>"},
  };
  for (const auto& c : cases) {
    auto decision = load_signed_catalog(c.options, "/nonexistent-store");
    EXPECT_EQ(decision ? (decision->developer ? "developer" : "verified") : decision.error().full(), c.result);
  }
}

// A verified install resolves the archive path only after the catalog has
// passed verification: a catalog that fails both reports its verdict.
TEST(InstallModes, VerifyTheCatalogBeforeTheArchivePath) {
  velmoran::test_support::TempDir dir;
  SignedCatalog catalog;
  catalog.payload.schema_version = 1;
  catalog.payload.catalog_version = 1;
  catalog.payload.expires_unix = 1;
  // Would be refused as a path, next to the expiry of 1 that is long past. The publisher id and
  // signature stay empty too, so the expected message also places expiry ahead of those checks.
  catalog.payload.archive = "../a.tar.gz";
  catalog.signature_algorithm = "ed25519";
  const auto path = dir.path() / "catalog.json";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(path) << json::write(catalog);
  // The store folder is never created, so the built-in trust applies.
  auto decision = load_signed_catalog({std::nullopt, path, false}, dir.path() / "store");
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error().full(), "signed extension catalog has expired");
}

}  // namespace
}  // namespace quv::extensions
