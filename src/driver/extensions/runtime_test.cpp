/*
 * Exercises the way from a store on disk to a worker launch, then the contract check on its own.
 * The first three tests install version 1.0.0 through run_cli into the fixture's root_ and ask the
 * loader, the installed runtime or the provider what they make of the store as it is updated,
 * locked, damaged or relinked. They tell three runtime outcomes apart: no client, a client without
 * a config, and a client with one. The last test needs no store and runs a table of small changes
 * over an in-memory manifest and contract.
 */
#include "driver/extensions/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/time.hpp"
#include "driver/extensions/extension_test_support.hpp"
#include "driver/extensions/lock.hpp"
#include "driver/extensions/store.hpp"

namespace quv::extensions {
namespace {

namespace stdfs = std::filesystem;
using testing::run_cli;

using PerceptionRuntime = testing::ExtensionStore;

// Matches a prefix because the unavailable message goes on with its cause. It searches everything
// captured so far, so the order of messages is not checked.
bool logged_line(const velmoran::log::Capture& logged, std::string_view start) {
  for (const auto& message : logged.messages()) {
    if (message.starts_with(start)) return true;
  }
  return false;
}

TEST_F(PerceptionRuntime, LaunchesTheActiveVersionsCanonicalFiles) {
  // Nothing active is a success holding an empty optional, not an error, so the result and its
  // content are checked separately.
  auto nothing = load_active_perception(root_);
  ASSERT_TRUE(nothing) << nothing.error().full();
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(*load_active_perception(tmp_.path() / "no-store"));
  // Looking for a launch must not create the store as a side effect.
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "no-store"));

  ASSERT_EQ(run_cli({"install", "perception", "--catalog", make("1.0.0", 1).string()}).status, 0);
  // A candidate an interrupted activation left is removed on the way.
  std::ofstream(root_ / "quv-perception/active.new.json") << "{\"id\": \"quv-perception\", \"version\": \"9.0.0\"}";
  // Sets mode 0600 outright, since the mode ofstream gives a new file depends on the umask.
  stdfs::permissions(root_ / "quv-perception/active.new.json", stdfs::perms::owner_read | stdfs::perms::owner_write);
  auto launch = load_active_perception(root_);
  ASSERT_TRUE(launch) << launch.error().full();
  ASSERT_TRUE(*launch);
  EXPECT_FALSE(stdfs::exists(root_ / "quv-perception/active.new.json"));
  // The launch holds resolved paths, so the expected ones are resolved too; a link anywhere above
  // root_ would otherwise make equal files compare unequal.
  const auto version = stdfs::canonical(root_ / "quv-perception/versions/1.0.0");
  EXPECT_EQ((*launch)->executable, version / "bin/quv-perception-worker");
  // The whole vector is compared, so the order counts as well as each flag's value. The four flag
  // and value pairs make the eight arguments checked on the client below.
  EXPECT_EQ((*launch)->arguments,
            (std::vector<std::string>{"--manifest", (version / "models/model-manifest.json").string(),
                                      "--onnx-runtime-library", (version / "runtime/libonnxruntime.so").string(),
                                      "--extension-id", "quv-perception", "--extension-version", "1.0.0"}));
  EXPECT_EQ((*launch)->lease_path, extension_acl_lease_path(root_, "quv-perception"));
  EXPECT_EQ((*launch)->frame_limit, 89544024u);
  EXPECT_EQ((*launch)->request_deadline, std::chrono::seconds(30));
  ASSERT_TRUE((*launch)->identity);
  EXPECT_EQ((*launch)->identity->extension_version, "1.0.0");
  EXPECT_TRUE((*launch)->installed);

  auto client = installed_perception_runtime(root_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->config);
  EXPECT_EQ(client->config->arguments.size(), 8u);
  // The provider's key moves with the store.
  auto provider = installed_perception_provider(root_);
  // Read twice with the store unchanged: a key that moved by itself would make the inequality
  // after the update prove nothing.
  const auto key = provider->installation_key();
  EXPECT_EQ(provider->installation_key(), key);
  ASSERT_EQ(run_cli({"update", "perception", "--catalog", make("1.1.0", 2).string()}).status, 0);
  EXPECT_NE(provider->installation_key(), key);
}

TEST_F(PerceptionRuntime, IsBusyWhileAnotherProcessModifiesTheStore) {
  ASSERT_EQ(run_cli({"install", "perception", "--catalog", make("1.0.0", 1).string()}).status, 0);
  const auto lock = root_ / ".locks/quv-perception.lock";
  // With --no-fork, flock turns into the sleep command instead of starting it as a child. The lock
  // holder is then the very process that kill() reaches; a separate sleep would inherit the
  // descriptor and keep the lock after flock died.
  auto holder = velmoran::proc::Child::fork_exec({"/usr/bin/flock", "--no-fork", lock.string(), "sleep", "30"}, {});
  ASSERT_TRUE(holder) << holder.error().full();
  // flock has the lock once our own attempt fails.
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] { return !acquire_extension_acl_lease(root_, "quv-perception", {std::chrono::milliseconds(0)}); },
      std::chrono::seconds(10)));
  // One capture spans both calls below. Their expected prefixes part at "busy" and "unavailable",
  // so neither message can satisfy the other's check.
  velmoran::log::Capture logged;
  const auto started = std::chrono::steady_clock::now();
  // No client at all means busy. The damaged version further down gives a client whose config is
  // empty, and callers have to tell the two apart.
  EXPECT_FALSE(installed_perception_runtime(root_));
  // Well short of the thirty seconds the holder keeps the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(logged_line(logged, "installed quv-perception extension is busy: extension quv-perception is already being "
                                   "modified"));
  // The kill only sends a signal, and the lock goes once the process is gone. The poll below waits
  // for that, or the damaged store could still be reported as busy.
  holder->kill();
  // A damaged version degrades to a runtime without a worker.
  ASSERT_TRUE(velmoran::time::poll_until(
      [&] { return bool(acquire_extension_acl_lease(root_, "quv-perception", {std::chrono::milliseconds(0)})); },
      std::chrono::seconds(10)));
  // One extra byte is enough to change the file's digest while its name and place stay right. The
  // temporary stream closes at the end of the statement, so the byte is on disk before the next
  // load.
  std::ofstream(root_ / "quv-perception/versions/1.0.0/runtime/libonnxruntime.so", std::ios::app) << "x";
  auto degraded = installed_perception_runtime(root_);
  ASSERT_TRUE(degraded);
  EXPECT_FALSE(degraded->config);
  EXPECT_TRUE(logged_line(logged, "installed quv-perception extension is unavailable: "));
}

// A bound file reached through a link, even one to identical bytes, is
// refused and left where it is.
TEST_F(PerceptionRuntime, RefusesABoundFileReachedThroughALink) {
  ASSERT_EQ(run_cli({"install", "perception", "--catalog", make("1.0.0", 1).string()}).status, 0);
  const auto version = root_ / "quv-perception/versions/1.0.0";
  // The first pass links the bound file itself, the second the directory above it. Each pass puts
  // the real entry back at its end, so the second starts from an intact version.
  for (const stdfs::path relative : {"models/detector.onnx", "models"}) {
    // The target lies outside the version folder, under a name taken from the last path component:
    // moved-detector.onnx, then moved-models.
    const auto moved = tmp_.path() / ("moved-" + relative.filename().string());
    stdfs::rename(version / relative, moved);
    if (stdfs::is_directory(moved)) stdfs::create_directory_symlink(moved, version / relative);
    else stdfs::create_symlink(moved, version / relative);
    auto launch = load_active_perception(root_);
    ASSERT_FALSE(launch) << relative;
    // The error names the link itself. In the second pass that is "models", not a file beneath it.
    EXPECT_EQ(launch.error().full(), "installed extension contains a symbolic link: " + relative.string());
    EXPECT_TRUE(stdfs::is_symlink(version / relative)) << relative;
    // Removing a symbolic link leaves its target alone, which frees the name for the moved
    // original to return.
    stdfs::remove(version / relative);
    stdfs::rename(moved, version / relative);
  }
  // Shows that the links alone caused the refusals, and that a refused load leaves nothing behind
  // that blocks a later one.
  auto restored = load_active_perception(root_);
  ASSERT_TRUE(restored) << restored.error().full();
  EXPECT_TRUE(*restored);
}

TEST(PerceptionContract, BindsTheWorkersFilesToTheManifest) {
  // Two well-formed digests, 64 lower-case hex digits each, that differ from one another. The
  // check compares strings and opens no file, so they need not match any content.
  const std::string a(64, 'a'), b(64, 'b');
  ExtensionManifest manifest;
  manifest.target = "x86_64-unknown-linux-gnu";
  manifest.protocol_version = 1;
  manifest.entrypoint = "bin/worker";
  // The table changes entries by position: index 0 must stay the entrypoint and index 2 the model
  // manifest.
  manifest.files = {{"bin/worker", a, true}, {"runtime/lib.so", a, false}, {"models/model-manifest.json", a, false},
                    {"models/m.onnx", a, false}, {"models/dict.txt", a, false}};
  // Leaves the role absent, which is accepted. A role that is present but empty is refused, as the
  // "empty role" case shows.
  const auto bind = [](std::string name, std::string digest) { return RuntimeBinding{std::move(name), std::nullopt, std::move(digest)}; };
  PerceptionRuntimeContract good;
  good.schema_version = 1;
  good.target = manifest.target;
  good.protocol_version = 1;
  good.worker = bind("worker", a);
  good.runtime = bind("lib.so", a);
  good.model_manifest = bind("model-manifest.json", a);
  // Model and dictionary names are looked up beneath models/, so "m.onnx" binds to models/m.onnx
  // and "n.onnx" fails as models/n.onnx.
  good.models = {bind("m.onnx", a)};
  good.dictionary = bind("dict.txt", a);
  good.reject_mismatch = true;
  // A case changes the contract, the manifest or neither, and an empty error means the check must
  // pass; an empty model list is one such case. The digest's form is checked before it is
  // compared: 64 upper-case digits give the "invalid canonical" error, while the well-formed b
  // digest gives "differs from the extension manifest".
  struct Case {
    const char* name;
    std::function<void(PerceptionRuntimeContract&, ExtensionManifest&)> change;
    std::string error;
  } cases[] = {
      {"passing", [](auto&, auto&) {}, ""},
      {"schema 2", [](auto& c, auto&) { c.schema_version = 2; }, "perception runtime contract does not match the active extension"},
      {"other target", [](auto& c, auto&) { c.target = "aarch64-unknown-linux-gnu"; },
       "perception runtime contract does not match the active extension"},
      {"other protocol", [](auto& c, auto&) { c.protocol_version = 2; },
       "perception runtime contract does not match the active extension"},
      {"mismatch allowed", [](auto& c, auto&) { c.reject_mismatch = false; },
       "perception runtime contract does not match the active extension"},
      {"entrypoint without a file name", [](auto&, auto& m) { m.entrypoint = "bin/"; },
       "perception entrypoint has no portable file name"},
      // The names are compared before any digest.
      {"other worker, wrong digest", [&](auto& c, auto&) { c.worker = bind("other", b); },
       "perception runtime contract names a different worker"},
      {"other worker", [&](auto& c, auto&) { c.worker = bind("other", a); }, "perception runtime contract names a different worker"},
      {"runtime path", [&](auto& c, auto&) { c.runtime = bind("x/lib.so", a); },
       "perception runtime contract contains an unsafe runtime name"},
      {"runtime back-slash", [&](auto& c, auto&) { c.runtime = bind("x\\lib.so", a); },
       "perception runtime contract contains an unsafe runtime name"},
      {"empty runtime", [&](auto& c, auto&) { c.runtime = bind("", a); },
       "perception runtime contract contains an unsafe runtime name"},
      {"runtime dot", [&](auto& c, auto&) { c.runtime = bind(".", a); },
       "perception runtime contract contains an unsafe runtime name"},
      {"runtime dot-dot", [&](auto& c, auto&) { c.runtime = bind("..", a); },
       "perception runtime contract contains an unsafe runtime name"},
      {"upper-case digest", [&](auto& c, auto&) { c.dictionary = bind("dict.txt", std::string(64, 'A')); },
       "invalid canonical SHA-256 for perception runtime binding"},
      {"other digest", [&](auto& c, auto&) { c.models = {bind("m.onnx", b)}; },
       "perception runtime binding hash differs from the extension manifest"},
      {"unowned model", [&](auto& c, auto&) { c.models = {bind("n.onnx", a)}; },
       "perception runtime binding is not extension-owned: models/n.onnx"},
      {"empty role", [&](auto& c, auto&) { c.models = {RuntimeBinding{"m.onnx", "", a}}; },
       "perception runtime binding has an empty role"},
      {"unsafe model path", [&](auto& c, auto&) { c.models = {bind("../m.onnx", a)}; },
       "archive contains unsafe path models/../m.onnx"},
      {"non-canonical dictionary path", [&](auto& c, auto&) { c.dictionary = bind("./dict.txt", a); },
       "manifest contains unsafe or non-canonical path \"models/./dict.txt\""},
      {"63 digits", [&](auto& c, auto&) { c.runtime = bind("lib.so", std::string(63, 'a')); },
       "invalid canonical SHA-256 for perception runtime binding"},
      {"no models", [](auto& c, auto&) { c.models.clear(); }, ""},
      {"unowned dictionary", [&](auto& c, auto&) { c.dictionary = bind("words.txt", a); },
       "perception runtime binding is not extension-owned: models/words.txt"},
      {"other model manifest", [&](auto& c, auto&) { c.model_manifest = bind("models.json", a); },
       "perception runtime contract names a different model manifest"},
      {"no model manifest", [](auto&, auto& m) { m.files[2].path = "models/manifest.json"; },
       "installed perception extension has no model manifest"},
      {"two model manifests", [&](auto&, auto& m) { m.files.push_back({"extra/model-manifest.json", a, false}); },
       "installed perception extension has ambiguous model manifests"},
      {"not executable", [](auto&, auto& m) { m.files[0].executable = false; }, "perception entrypoint is not marked executable"},
  };
  for (const auto& c : cases) {
    // Fresh copies keep one case's change from leaking into the next.
    auto contract = good;
    auto changed = manifest;
    c.change(contract, changed);
    auto checked = check_perception_runtime_contract(changed, contract);
    // The full message is compared, so a change refused for another reason fails too, as does one
    // that is wrongly accepted and yields an empty string.
    EXPECT_EQ(checked ? "" : checked.error().full(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quv::extensions
