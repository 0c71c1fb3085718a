// Loading the policy slots from real files: kinds by extension, the folder
// rule, failure texts, and digests against sha256sum over bytes a shell
// script lays out.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/test_support.hpp"
#include "base/text.hpp"
#include "driver/policy/loading.hpp"

namespace quv::policy {
namespace {

namespace stdfs = std::filesystem;
using velmoran::test_support::TempDir;

// Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
// statement, so the file is complete before the next call reads it.
void write(const stdfs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// "loaded <kind>", "not configured" or the failure text.
std::string outcome(const PolicySlot& slot) {
  if (std::holds_alternative<PolicyNotConfigured>(slot)) return "not configured";
  if (const auto* fault = std::get_if<PolicyLoadFailed>(&slot)) return fault->text;
  const auto& loaded = std::get<LoadedPolicy>(slot);
  // SHA-256 is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(loaded.sha256.size(), 64u);
  return std::holds_alternative<std::shared_ptr<const YamlPolicy>>(loaded.compiled) ? "loaded yaml" : "loaded rego";
}

// The digest as a shell script computes it: the tag, then for each file
// its name's and its content's lengths as 64-bit big-endian numbers, each
// followed by the bytes.
std::string shell_digest(const std::vector<std::pair<std::string, stdfs::path>>& files) {
  // The doubled backslash reaches the shell as \0, which printf writes as the zero byte that ends
  // the tag.
  std::string script = "{ printf 'quv-driver-policy-v1\\0'";
  for (const auto& [name, file] : files) {
    // Names and paths are put between single quotes, so neither may contain one.
    script += "; perl -e 'print pack \"Q>\", length($ARGV[0]); print $ARGV[0]' '" + name + "'";
    script += "; perl -e 'print pack \"Q>\", -s $ARGV[0]' '" + file.string() + "'; cat '" + file.string() + "'";
  }
  // sha256sum prints a file label after the digest; cut drops it, and substr below drops the
  // newline.
  script += "; } | sha256sum | cut -c1-64";
  int status = 0;
  std::string out = velmoran::test_support::run_with_input("bash -s", script, status);
  EXPECT_EQ(status, 0) << script;
  return out.substr(0, 64);
}

TEST(PolicyLoading, ChoosesTheKindByExtensionAndNamesEachFault) {
  TempDir dir;
  const auto& d = dir.path();
  // The upper-case extension shows that the kind is chosen without regard to letter case.
  write(d / "policy.YML", "allow: [click]\n");
  write(d / "policy.json", "{}");
  write(d / "policy", "allow: [click]\n");
  write(d / ".rego", "package quv.policy\n");
  // A name ending in a dot has an empty extension, so it reaches the "unsupported policy format"
  // failure, whereas "policy" and ".rego" have no extension at all.
  write(d / "p.", "allow: [click]\n");
  write(d / "broken.yaml", "allow: {tools: [a], x: 1}\n");
  // A lone E9 byte is an accented letter in Latin-1 but an unfinished sequence in UTF-8.
  write(d / "latin1.yaml", "allow: [caf\xE9]\n");
  // The literal is split so that the hex escape does not take in the "a", and the length is given
  // because the text holds zero bytes: two for the byte order mark and twelve for six UTF-16
  // units.
  write(d / "utf16.yaml", std::string("\xFF\xFE" "a\0:\0 \0[\0]\0\n\0", 14));
  stdfs::create_directories(d / "empty");
  // The folder is not empty, but a YAML file inside one does not count as policy.
  write(d / "empty" / "notes.yaml", "allow: [click]\n");
  const std::string p = d.string();
  struct Case {
    stdfs::path path;
    std::string outcome;
  };
  const Case cases[] = {
      {d / "policy.YML", "loaded yaml"},
      {d / "policy.yml/", "configured permission policy path does not exist: " + p + "/policy.yml/"},
      {d / "absent.yaml", "configured permission policy path does not exist: " + p + "/absent.yaml"},
      {"", "configured permission policy path does not exist: "},
      {d / "policy.json", "unsupported policy format for " + p + "/policy.json; expected .yaml, .yml, .rego, or a directory"},
      {d / "p.", "unsupported policy format for " + p + "/p.; expected .yaml, .yml, .rego, or a directory"},
      {d / "policy", "policy file has no supported extension: " + p + "/policy"},
      {d / ".rego", "policy file has no supported extension: " + p + "/.rego"},
      {d / "empty", "Rego policy directory " + p + "/empty contains no .rego files"},
      {d / "broken.yaml", "failed to parse YAML policy " + p +
                              "/broken.yaml: data did not match any variant of untagged enum RawAllow at line 1 column 8"},
      {d / "latin1.yaml", "failed to read YAML policy " + p + "/latin1.yaml: stream did not contain valid UTF-8"},
      {d / "utf16.yaml", "failed to read YAML policy " + p + "/utf16.yaml: stream did not contain valid UTF-8"},
  };
  // Each path goes through the full load, so an expected text covers the context prefixes as well
  // as the cause.
  for (const auto& c : cases) EXPECT_EQ(outcome(load_policy_path(c.path)), c.outcome) << c.path;

  // The variable is read as it stands: absent is no policy, empty a path.
  ::unsetenv("QUV_TEST_POLICY_FILE");
  EXPECT_EQ(outcome(load_permission_policy("QUV_TEST_POLICY_FILE")), "not configured");
  ::setenv("QUV_TEST_POLICY_FILE", "", 1);
  EXPECT_EQ(outcome(load_permission_policy("QUV_TEST_POLICY_FILE")), "configured permission policy path does not exist: ");
  ::setenv("QUV_TEST_POLICY_FILE", (" " + p + "/policy.YML").c_str(), 1);
  // The leading space is kept, which makes the value a relative path that does not exist; the
  // expected text therefore has two spaces after the colon.
  EXPECT_EQ(outcome(load_permission_policy("QUV_TEST_POLICY_FILE")),
            "configured permission policy path does not exist:  " + p + "/policy.YML");
  ::unsetenv("QUV_TEST_POLICY_FILE");
}

TEST(PolicyLoading, FileExtensionIsTheTextAfterTheLastDot) {
  struct Case {
    std::string path;
    std::string extension;  // empty with `refused`
    bool refused = false;
  } cases[] = {
      {"/etc/quv/policy.rego", "rego"}, {"a.b.YAML", "YAML"}, {"dir/p.", ""},   {"p.rego/", "rego"},
      {"p.yml/.", "yml"},               {"policy", "", true}, {".rego", "", true}, {"dir/..", "", true},
      {"/", "", true},                  {"", "", true},       {"p.\xff", "", true},
  };
  // The accepted cases include trailing "/" and "/." components, which are skipped, and "p.",
  // whose extension is empty yet valid. "p.\xff" is refused because the text after its dot is not
  // UTF-8.
  for (const auto& c : cases) {
    auto ext = policy_file_extension(c.path);
    if (c.refused) {
      ASSERT_FALSE(ext) << c.path;
      // The message shows the path repaired, so the expected text has to be repaired in the same
      // way.
      EXPECT_EQ(ext.error().message, "policy file has no supported extension: " + velmoran::text::lossy_utf8(c.path));
    } else {
      ASSERT_TRUE(ext) << c.path;
      EXPECT_EQ(*ext, c.extension);
    }
  }
}

TEST(PolicyLoading, DigestsCoverTheNamesAndContentsThatWereCompiled) {
  TempDir dir;
  const auto& d = dir.path();
  write(d / "policy.yaml", "allow: [click]\n");
  auto digest = compute_policy_digest(d / "policy.yaml");
  ASSERT_TRUE(digest) << digest.error().full();
  // The shell script works from the described byte layout and shares no code with the loader, so a
  // change to the layout shows up here.
  EXPECT_EQ(*digest, shell_digest({{"policy.yaml", d / "policy.yaml"}}));
  auto slot = load_policy_path(d / "policy.yaml");
  EXPECT_EQ(policy_digest(slot).text, *digest);
  EXPECT_EQ(std::get<LoadedPolicy>(load_policy_path(d / "policy.yaml")).sha256, *digest);

  // The same bytes under another name are another policy.
  write(d / "other.yaml", "allow: [click]\n");
  // The file name is part of the hashed bytes, so renaming a policy changes its digest.
  EXPECT_NE(*compute_policy_digest(d / "other.yaml"), *digest);

  // A name that is not valid Unicode is hashed as "policy" and shown repaired.
  const stdfs::path odd = d / "p\xFF.yaml";
  write(odd, "deny: [click]\n");
  EXPECT_EQ(*compute_policy_digest(odd), shell_digest({{"policy", odd}}));
  // The bad byte stands before the dot, so the extension is still a valid "yaml" and the file
  // loads.
  EXPECT_EQ(outcome(load_policy_path(odd)), "loaded yaml");
  // The three bytes EF BF BD are the replacement character, U+FFFD, in UTF-8.
  EXPECT_EQ(outcome(load_policy_path(d / "q\xFF")), "configured permission policy path does not exist: " +
                                                         d.string() + "/q\xEF\xBF\xBD");

  // A folder: its regular .rego files by name as bytes, nothing else.
  const stdfs::path rego = d / "rego";
  // This folder carries a .rego name to show that entries are chosen by being regular files as
  // well as by extension.
  stdfs::create_directories(rego / "d.rego");
  write(rego / "b.rego", "package quv.policy\n");
  write(rego / "A.rego", "package quv.policy\n");
  write(rego / "c.REGO", "package quv.policy\n");
  write(rego / "notes.yaml", "allow: [x]\n");
  // Byte order puts "A" (0x41) before "b" (0x62) and "c" (0x63); the upper-case extension of
  // c.REGO is accepted, while notes.yaml and the folder d.rego are left out.
  EXPECT_EQ(*compute_policy_digest(rego),
            shell_digest({{"A.rego", rego / "A.rego"}, {"b.rego", rego / "b.rego"}, {"c.REGO", rego / "c.REGO"}}));
  // With no files to add, the digest is that of the tag and its zero byte.
  EXPECT_EQ(*compute_policy_digest(d / "rego" / "d.rego"), shell_digest({}));

  // A rewrite while the policy loads drops what was compiled.
  LoadHooks rewrite{[&] { write(d / "policy.yaml", "allow: [click, drag]\n"); }};
  // The hook runs after the compilation and before the second digest. The new content is meant to
  // be a valid policy too, so the failure comes from comparing the digests.
  EXPECT_EQ(outcome(load_policy_path(d / "policy.yaml", rewrite)),
            "configured permission policy changed while it was being loaded: " + d.string() + "/policy.yaml");
  // The hook's rewrite stays on disk, so from here on the file differs from the one hashed at the
  // start.
  EXPECT_NE(*compute_policy_digest(d / "policy.yaml"), *digest);

  EXPECT_EQ(policy_digest(PolicyNotConfigured{}).kind, PolicyDigest::Kind::not_configured);
  EXPECT_EQ(policy_digest(PolicyLoadFailed{"no"}).kind, PolicyDigest::Kind::failed);
}

}  // namespace
}  // namespace quv::policy
