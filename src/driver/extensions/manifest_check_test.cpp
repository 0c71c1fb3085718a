/*
 * Checks verify_manifest against a table of manifests that each depart from a passing one,
 * comparing the full error text. passing() builds a matching manifest and file list, a case
 * changes its own fresh copy, and the verifier runs with the default driver version. Exact texts
 * pin the order of the checks as well as their wording. A second part passes pre-release driver
 * versions explicitly.
 */
#include "driver/extensions/manifest_check.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quv::extensions {
namespace {

// Repeats one hex digit 64 times, which has the form of a SHA-256 and makes it easy to see which
// file a digest in an error text belongs to.
std::string digest_of(char c) { return std::string(64, c); }

// A manifest that passes, with the files it declares found as declared.
struct Given {
  ExtensionManifest manifest;
  std::vector<FoundFile> found;
};

// Builds the baseline the cases index into, so the order of files matters: files[0] is the
// entrypoint, files[1] the model and files[3] the source archive. Inserting an entry ahead of
// these would make the cases change the wrong file.
Given passing() {
  Given g;
  auto& m = g.manifest;
  m.schema_version = 1;
  m.id = "quv-perception";
  m.version = "1.0.0";
  m.driver_version = ">=0.62.0, <0.63.0";
  m.protocol_version = 1;
  // Taken from the build, so the baseline passes on whatever platform the test runs.
  m.target = std::string(current_target());
  m.entrypoint = "bin/worker";
  m.files = {{"bin/worker", digest_of('1'), true},
             {"models/m.onnx", digest_of('2'), false},
             {"licenses/m.txt", digest_of('3'), false},
             {"src.tar", digest_of('4'), false}};
  // The original digest of '9' matches no file on purpose, since only the conversion digest of '2'
  // is bound to models/m.onnx.
  m.models = {{"models/m.onnx", "rev1", digest_of('9'), digest_of('2'), ArtifactBinding{"licenses/m.txt", digest_of('3')}}};
  // The component's notice points to the same file as the model's license; two bindings may share
  // one declared file.
  m.components = {{"runtime", "1.0", "MIT", "notice", "https://example.org", "r", ArtifactBinding{"licenses/m.txt", digest_of('3')}}};
  m.corresponding_source_file = ArtifactBinding{"src.tar", digest_of('4')};
  m.license = "MIT";
  m.source = "s";
  m.corresponding_source_uri = "https://example.org/src";
  m.corresponding_source_revision = "abc";
  m.provenance = "ci";
  // Found files are added in manifest order, so found[i] and files[i] describe the same path when
  // a case changes one of them.
  for (const auto& f : m.files) g.found.push_back({f.path, f.sha256, 10});
  // The manifest is found but not declared. The verifier leaves it out, so four found files remain
  // against four declared ones.
  g.found.push_back({"extension.json", digest_of('0'), 10});
  return g;
}

TEST(ManifestVerification, RefusesInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(Given&)> change;
    // The whole expected text; an empty one means the manifest must pass.
    std::string error;
  } cases[] = {
      {"passing", [](Given&) {}, ""},
      {"schema", [](Given& g) { g.manifest.schema_version = 2; }, "unsupported extension manifest schema 2; expected 1"},
      {"id", [](Given& g) { g.manifest.id = "Quv-Perception"; },
       "manifest extension id \"Quv-Perception\" does not match requested \"quv-perception\""},
      {"version", [](Given& g) { g.manifest.version = "1.0"; }, "manifest version is not valid semantic versioning"},
      {"requirement grammar", [](Given& g) { g.manifest.driver_version = "*, >=1.0.0"; },
       "manifest driver_version is not a valid semantic version requirement"},
      {"caret below", [](Given& g) { g.manifest.driver_version = "^0.61"; },
       "extension quv-perception requires Driver ^0.61; running Driver is 0.62.1"},
      {"any driver", [](Given& g) { g.manifest.driver_version = "*"; }, ""},
      {"bare minor", [](Given& g) { g.manifest.driver_version = "0.62"; }, ""},
      {"protocol", [](Given& g) { g.manifest.protocol_version = 2; },
       "extension protocol 2 is incompatible with Driver protocol 1"},
      {"target", [](Given& g) { g.manifest.target = "x86_64-pc-windows-msvc"; },
       "extension target \"x86_64-pc-windows-msvc\" does not match current target \"" + std::string(current_target()) +
           "\""},
      {"entrypoint path", [](Given& g) { g.manifest.entrypoint = "./bin/worker"; },
       "archive contains unsafe path ./bin/worker"},
      {"blank statement", [](Given& g) { g.manifest.corresponding_source_revision = "  "; },
       "manifest corresponding_source_revision must not be empty"},
      {"non-canonical path", [](Given& g) { g.manifest.files[1].path = "models//m.onnx"; },
       "manifest contains unsafe or non-canonical path \"models//m.onnx\""},
      {"reserved manifest", [](Given& g) { g.manifest.files.push_back({"extension.json", digest_of('0'), false}); },
       "manifest cannot claim reserved path \"extension.json\""},
      {"reserved record", [](Given& g) { g.manifest.files.push_back({".install.json", digest_of('0'), false}); },
       "manifest cannot claim reserved path \".install.json\""},
      {"upper-case file digest", [](Given& g) { g.manifest.files[0].sha256 = std::string(64, 'A'); },
       "invalid canonical SHA-256 for bin/worker"},
      {"duplicate file", [](Given& g) { g.manifest.files.push_back(g.manifest.files[1]); },
       "manifest declares duplicate file models/m.onnx"},
      {"model hash before its licence",
       [](Given& g) {
         // Two faults at once show the order: the model's digest is compared before its license is
         // looked up, so the missing license goes unreported.
         g.manifest.models[0].conversion_sha256 = digest_of('8');
         g.manifest.models[0].license_file->path = "missing";
       },
       "model hash does not exactly match file hash for models/m.onnx"},
      {"model licence undeclared", [](Given& g) { g.manifest.models[0].license_file->path = "missing.txt"; },
       "model license file missing.txt is not declared in files"},
      {"blank component notice", [](Given& g) { g.manifest.components[0].notice = "   "; },
       "component runtime has an empty notice"},
      {"corresponding source digest", [](Given& g) { g.manifest.corresponding_source_file->sha256 = digest_of('5'); },
       "corresponding source digest does not match declared file src.tar"},
      {"entrypoint not executable", [](Given& g) { g.manifest.files[0].executable = false; },
       "manifest entrypoint bin/worker must be executable"},
      {"one file more", [](Given& g) { g.found.push_back({"extra", digest_of('7'), 1}); },
       "archive file set does not exactly match the manifest"},
      {"one file other", [](Given& g) { g.found[3].path = "src.tar.gz"; }, "archive is missing declared file src.tar"},
      {"content differs", [](Given& g) { g.found[1].sha256 = digest_of('6'); },
       "SHA-256 mismatch for models/m.onnx: expected " + digest_of('2') + ", got " + digest_of('6')},
      {"too large", [](Given& g) { g.found[0].size = kLargestFile + 1; }, "file bin/worker exceeds the supported file limit"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    Given g = passing();
    c.change(g);
    auto verified = verify_manifest(g.manifest, kPerception, g.found);
    // Success is turned into an empty string, so passing and failing cases share one comparison,
    // and the case name tells which row failed.
    EXPECT_EQ(verified ? std::string() : verified.error().full(), c.error) << c.name;
  }
  // A pre-release driver satisfies a requirement through its release, or
  // one that opts into its pre-release.
  Given g = passing();
  // As a release this is 0.62.1, which lies within the baseline's range of 0.62.0 up to but not
  // including 0.63.0.
  EXPECT_TRUE(verify_manifest(g.manifest, kPerception, g.found, "0.62.1-rc.1"));
  // Here the requirement itself names a pre-release, and rc.2 ranks above rc.1 while staying below
  // 0.63.0.
  g.manifest.driver_version = ">=0.62.1-rc.1, <0.63.0";
  EXPECT_TRUE(verify_manifest(g.manifest, kPerception, g.found, "0.62.1-rc.2"));
  // Dropping the pre-release part does not help here: 0.63.0 is below 0.64.0 just as 0.63.0-rc.1
  // is.
  g.manifest.driver_version = ">=0.64.0";
  EXPECT_FALSE(verify_manifest(g.manifest, kPerception, g.found, "0.63.0-rc.1"));
}

}  // namespace
}  // namespace quv::extensions
