/*
 * Runs extension hooks against versions installed in the fixture's store under root_, some through
 * the command line and some by calling run_extension_hook directly. The direct tests first get a
 * HeldVersion, which bundles what the hook runner expects its caller to hold. Two substitute
 * containments stand in for the real one: one answers its start from a callback, the other
 * launches a trivial process and counts how its grants are returned. The substitute is
 * process-wide state, so each test that sets one clears it again before its assertions can end the
 * test early or before the test finishes.
 */
#include "driver/extensions/hooks.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "driver/extensions/activation.hpp"
#include "driver/extensions/extension_test_support.hpp"
#include "driver/extensions/install.hpp"
#include "driver/extensions/lock.hpp"
#include "driver/extensions/tree.hpp"
#include "driver/perception/bwrap.hpp"
#include "base/test_paths.hpp"

namespace quv::extensions {
namespace {

namespace stdfs = std::filesystem;
using testing::run_cli;

// Begins with a space because it is appended to other options: "--health" + kWorker gives
// "--health --worker-binary <path>".
const std::string kWorker = " --worker-binary " + ::velmoran::test_support::binary_dir() + "/tests/quv_perception_fixture_worker";

// An installed 1.0.0 under its lease, with its folder open and its record read.
struct HeldVersion {
  // Names the same folder as the descriptor below: run_extension_hook takes both the path and the
  // open folder.
  stdfs::path version;
  // Declared before folder, so on destruction the folder is closed first and the lease is released
  // after it.
  ExtensionLease lease;
  Fd folder;
  ExtensionManifest manifest;
};

class Hooks : public testing::ExtensionStore {
 protected:
  // Follows the same steps a caller of run_extension_hook needs: install, take the lease, open the
  // folder through the store's descriptors, and read the manifest out of the verified record. Any
  // failure gives nullopt, which the tests stop on with ASSERT_TRUE(held).
  std::optional<HeldVersion> install_and_hold() {
    const std::string catalog = make("1.0.0", 1, "--health" + kWorker).string();
    if (run_cli({"install", "perception", "--catalog", catalog}).status != 0) return std::nullopt;
    // Taken only after the install has returned, because install_extension takes this same lease
    // for itself.
    auto lease = acquire_extension_acl_lease(root_, kPerception.id);
    if (!lease) return std::nullopt;
    auto ext = open_extension_dir(lease->root.get(), kPerception.id);
    // Two separate outcomes end here: the lookup failed, or it worked and there is no extension
    // folder.
    if (!ext || !*ext) return std::nullopt;
    auto folder = open_version_dir((*ext)->get(), "1.0.0");
    if (!folder) return std::nullopt;
    auto manifest = verify_ownership_record(folder->get(), kPerception);
    if (!manifest) return std::nullopt;
    return HeldVersion{versions_dir_path(root_, kPerception.id) / "1.0.0", std::move(*lease), std::move(*folder),
                       std::move(*manifest)};
  }
};

// Ignores the exit status, so it serves healthy and unhealthy reports alike. Output that is not
// JSON, or has no "detail", throws and fails the test.
std::string detail(const std::vector<std::string>& args) {
  return std::string(boost::json::parse(run_cli(args).out).at("detail").as_string());
}

TEST_F(Hooks, RunContainedAndEndWithTheTreeConverged) {
  // Checked first because this test uses the real containment; without bubblewrap the later
  // messages would only show a refused start.
  ASSERT_TRUE(perception::probe_bubblewrap()) << "bubblewrap is needed: run scripts/deps";
  const auto catalog = make("1.0.0", 1, "--self-test --health" + kWorker);
  auto installed = run_cli({"install", "perception", "--catalog", catalog.string()});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(detail({"status", "perception", "--json"}), "healthy; integrity and publisher verification checks passed");
  EXPECT_EQ(detail({"status", "perception", "--self-test", "--json"}),
            "healthy; integrity and publisher verification checks passed");

  // A hook that fails its self-test leaves neither a staging folder nor
  // the new version.
  const auto failing = make("1.1.0", 2, "--self-test --worker-exit 3" + kWorker);
  // The self-test runs while 1.1.0 is still in staging, so the error returns before the rename and
  // install_extension deletes the staging folder. The worker's exit code 3 is reported as eight
  // hex digits.
  auto refused = run_cli({"update", "perception", "--catalog", failing.string()});
  EXPECT_EQ(refused.err, "quv-driver extension: extension self-test hook failed with exit code 0x00000003\n");
  // The .staging folder itself stays in place; only its entries are removed.
  EXPECT_TRUE(stdfs::is_empty(root_ / ".staging"));
  EXPECT_FALSE(stdfs::exists(root_ / "quv-perception/versions/1.1.0"));
}

// A containment that grants as the real one does but starts no worker: its
// start answers what the test gives (the probe's refusal when bubblewrap is
// missing, or a fault thrown deep in the supervision).
class StartsNoWorker final : public perception::Containment {
 public:
  using Start = std::function<perception::ParseResult<velmoran::proc::Child>()>;
  // The callback runs at each start, so it can return a refusal or throw from inside the
  // supervision.
  explicit StartsNoWorker(Start start) : start_(std::move(start)) {}
  perception::ParseResult<std::unique_ptr<perception::Grants>> grant(const stdfs::path& dir,
                                                                     const perception::SandboxPolicy& policy) override {
    return real_.grant(dir, policy);
  }
  perception::ParseResult<velmoran::proc::Child> start(const perception::WorkerStart&) override { return start_(); }
  [[nodiscard]] bool is_resource_ceiling(std::uint32_t code) const override { return real_.is_resource_ceiling(code); }
  [[nodiscard]] std::string_view log_target() const override { return real_.log_target(); }
  velmoran::time::Clock& clock() override { return real_.clock(); }

 private:
  Start start_;
  perception::BwrapContainment real_;
};

TEST_F(Hooks, NeverRunUncontained) {
  // Installed before the substitute is set, so that only the status command below meets the
  // refusing containment.
  ASSERT_EQ(run_cli({"install", "perception", "--catalog", make("1.0.0", 1, "--health" + kWorker).string()}).status, 0);
  set_hook_containment(std::make_shared<StartsNoWorker>([]() -> perception::ParseResult<velmoran::proc::Child> {
    return std::unexpected(perception::containment_error("the perception worker sandbox is unavailable",
                                                         "bubblewrap is not installed at /usr/bin/bwrap"));
  }));
  // The text is layered: the status prefix, the step that failed, the containment's message, then
  // its detail in parentheses.
  EXPECT_EQ(detail({"status", "perception", "--json"}),
            "unhealthy: contain the extension hook: the perception worker sandbox is unavailable (bubblewrap is not "
            "installed at /usr/bin/bwrap)");
  set_hook_containment(nullptr);
  // The version was restored and verified after the refused hook.
  EXPECT_EQ(stdfs::status(root_ / "quv-perception/versions/1.0.0/models/detector.onnx").permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// A containment whose worker exits at once and whose grants are given back
// only at the third try: past the supervision's and the teardown's own
// attempts, so the retry shows which thread finishes the clean-up.
class RevokesOnRetry final : public perception::Containment {
 public:
  // Shared by the containment and the grants it hands out, so the test can still read it once the
  // grants are gone.
  struct Record {
    int revokes = 0;
    std::optional<std::thread::id> started_on;
    std::optional<std::thread::id> released_on;
  };
  perception::ParseResult<std::unique_ptr<perception::Grants>> grant(const stdfs::path&,
                                                                     const perception::SandboxPolicy&) override {
    struct Held final : perception::Grants {
      std::shared_ptr<Record> record;
      perception::ParseResult<void> revoke() override {
        // The count includes the current call: calls 1 and 2 are refused, and call 3 gives the
        // grant back and notes its thread.
        if (++record->revokes < 3) return std::unexpected(perception::containment_error("the grant is busy"));
        record->released_on = std::this_thread::get_id();
        return {};
      }
      // Reports the grant as outstanding until a revoke has succeeded, so a refused try still
      // leaves something to give back.
      [[nodiscard]] bool empty() const override { return record->released_on.has_value(); }
    };
    auto held = std::make_unique<Held>();
    // Must be set before the grants are handed out, since both revoke and empty read through it.
    held->record = record;
    return std::unique_ptr<perception::Grants>(std::move(held));
  }
  perception::ParseResult<velmoran::proc::Child> start(const perception::WorkerStart& start) override {
    record->started_on = std::this_thread::get_id();
    velmoran::proc::ForkExecOptions options;
    // The child gets the descriptors the supervisor prepared, but /bin/true exits without reading
    // a request or writing an answer.
    options.input_fd = start.input_fd;
    options.output_fd = start.output_fd;
    auto child = velmoran::proc::Child::fork_exec({"/bin/true"}, options);
    if (!child) return std::unexpected(perception::containment_error("failed to start", child.error().full()));
    return std::move(*child);
  }
  [[nodiscard]] bool is_resource_ceiling(std::uint32_t code) const override { return real_.is_resource_ceiling(code); }
  [[nodiscard]] std::string_view log_target() const override { return real_.log_target(); }
  velmoran::time::Clock& clock() override { return real_.clock(); }

  std::shared_ptr<Record> record = std::make_shared<Record>();

 private:
  perception::BwrapContainment real_;
};

// The hook runs under the caller's lease, so its grants are all given back
// before it returns, by the supervisor that started it, not by a reaper.
TEST_F(Hooks, GiveBackEveryGrantBeforeReturning) {
  auto held = install_and_hold();
  ASSERT_TRUE(held);
  const auto& version = held->version;

  auto containment = std::make_shared<RevokesOnRetry>();
  set_hook_containment(containment);
  (void)run_extension_hook(version, held->folder.get(), held->manifest, kPerception, perception_acl_journal_path(root_),
                           HookKind::health);
  set_hook_containment(nullptr);
  EXPECT_EQ(containment->record->revokes, 3);
  // Needed before the comparisons below: two empty optionals would compare equal and prove
  // nothing.
  ASSERT_TRUE(containment->record->started_on);
  // The supervision runs on a thread of its own, so matching thread ids below mean that this same
  // thread finished the clean-up, not the caller.
  EXPECT_NE(*containment->record->started_on, std::this_thread::get_id());
  EXPECT_EQ(containment->record->released_on, containment->record->started_on);
}

// A hook refused before it runs, or whose supervision fails, still leaves
// the version's modes restored and verified.
TEST_F(Hooks, ARefusedOrFailedRunStillRestoresTheVersion) {
  auto held = install_and_hold();
  ASSERT_TRUE(held);
  const auto& version = held->version;
  const auto model = version / "models/detector.onnx";

  // The first three cases break the argument limits by count (17), by length (4097 bytes) and by
  // an embedded NUL, which the explicit length 3 keeps in the string. The fourth names a directory
  // as entrypoint, and the last gets as far as the start, which throws.
  const struct {
    std::vector<std::string> args;
    std::string entrypoint;
    bool throwing;
    std::string error;
  } cases[] = {
      {std::vector<std::string>(17, "x"), held->manifest.entrypoint, false, "extension hook arguments exceed safe limits"},
      {{std::string(4097, 'x')}, held->manifest.entrypoint, false, "extension hook arguments exceed safe limits"},
      {{std::string("a\0b", 3)}, held->manifest.entrypoint, false, "extension hook arguments exceed safe limits"},
      {{"exit", "0"}, "models", false, "extension hook entrypoint is not a regular file"},
      {{"exit", "0"}, held->manifest.entrypoint, true, "the contained extension hook supervisor panicked"},
  };
  for (const auto& c : cases) {
    // Only this copy in memory is altered. The manifest and record on disk stay as installed, so
    // the verification after the hook can still succeed.
    ExtensionManifest changed = held->manifest;
    changed.health_args = c.args;
    changed.entrypoint = c.entrypoint;
    if (c.throwing) {
      set_hook_containment(std::make_shared<StartsNoWorker>([]() -> perception::ParseResult<velmoran::proc::Child> {
        throw std::runtime_error("a fault in the supervision");
      }));
    }
    // Loosened to 0644 in each round, because the round before has already brought the file back
    // to 0600.
    stdfs::permissions(model, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                                 stdfs::perms::others_read);
    auto hooked = run_extension_hook(version, held->folder.get(), changed, kPerception,
                                     perception_acl_journal_path(root_), HookKind::health);
    // Cleared before the assertion: a failing ASSERT returns from the test and would leave the
    // substitute in place for later ones.
    set_hook_containment(nullptr);
    ASSERT_FALSE(hooked) << c.error;
    // The hook's own error is what comes back, even though the restoring and verifying that follow
    // it succeed.
    EXPECT_EQ(hooked.error().full(), c.error);
    EXPECT_EQ(stdfs::status(model).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write) << c.error;
  }
}

}  // namespace
}  // namespace quv::extensions
