/*
 * Follows an update from the feed's answer to the started installer, after testing the signature
 * rules and file names on their own. The fixture's installer is a small shell script: a test
 * offers it as a signed release, calls install_update, then looks at the error, the names left in
 * the folder and what the script wrote. The flag that lets one install run at a time belongs to
 * the process, so the tests whose installs fail must run before the one that succeeds.
 */
#include "service/update/install.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include <boost/json/value_from.hpp>

#include "base/text.hpp"
#include "base/time.hpp"
#include "service/update/minisign.hpp"
#include "service/update/service_updates.hpp"
#include "service/update/update_test_support.hpp"

namespace velmoran::service::update {
namespace {

using testing::Feed;
using testing::sign;

constexpr std::string_view kComment = "velmoran 0.0.13 linux-x86_64";

TEST(VerifyInstaller, TakesOnlyAPrehashedSignatureOfThisReleaseByAReleaseKey) {
  test_support::TempDir dir;
  const auto file = dir.path() / "setup";
  testing::write(file, std::string(200000, 'x'));
  const std::vector<std::string> keys{testing::test_release_key()};
  const auto good = sign(file, std::string(kComment));

  auto other_key = proc::run_capture({"minisign", "-G", "-W", "-p", (dir.path() / "o.pub").string(), "-s",
                                      (dir.path() / "o.key").string()},
                                     std::chrono::seconds(10));
  ASSERT_TRUE(other_key && other_key->exit_code == 0);
  const std::string unsigned_text = file.string() + " isn't signed by a release key";
  struct Case {
    std::string what;
    std::string signature;
    std::vector<std::string> keys;
    std::string error;  // empty: verified
  };
  // In the second case the wrong key comes first, so the check has to go on to the next key rather
  // than stop at the first mismatch.
  const Case cases[] = {
      {"the release's own", good, keys, ""},
      {"beside a key of another pair", good, {testing::public_key(dir.path() / "o.pub"), keys[0]}, ""},
      {"over the whole file", sign(file, std::string(kComment), true), keys, unsigned_text},
      {"of another release", sign(file, "velmoran 0.0.14 linux-x86_64"), keys,
       "the signature is for \"velmoran 0.0.14 linux-x86_64\", not 0.0.13 on linux-x86_64"},
      {"by another key", sign(file, std::string(kComment), false, dir.path() / "o.key"), keys, unsigned_text},
      {"with no key at all", good, {}, unsigned_text},
      {"not a signature", "untrusted comment: x\nnot base64\n", keys,
       "the signature is not a minisign signature: it has fewer than four lines"},
      {"with a malformed key", good, {"AAAA"}, "the release key is not a minisign public key"},
  };
  for (const auto& c : cases) {
    auto verified = verify_installer(file, c.signature, "0.0.13", "linux-x86_64", c.keys);
    EXPECT_EQ(verified ? "" : verified.error().full(), c.error) << c.what;
  }
  // A comment forged onto a good signature breaks the global signature.
  auto forged = good;
  forged.replace(forged.find(kComment), kComment.size(), "velmoran 0.0.13 linux-x86_64 ");
  // The target carries the same extra space, so the forged comment would match what is asked for,
  // and the refusal has to come from the signature over the comment.
  EXPECT_FALSE(verify_installer(file, forged, "0.0.13", "linux-x86_64 ", keys));
  // Same length, other bytes: the signature is still well formed and names this release, so only
  // the file's content can fail it.
  testing::write(file, std::string(200000, 'y'));
  EXPECT_EQ(verify_installer(file, good, "0.0.13", "linux-x86_64", keys).error().full(), unsigned_text);
}

TEST(InstallerPath, IsTheUrlsLastPartInTheFolder) {
  Updater updater{"http://feed", "/data/updates-service", "/data/c"};
  EXPECT_EQ(*installer_path(updater, {"0.0.13", "https://x/a/setup-0.0.13.sh?x=1", ""}),
            "/data/updates-service/setup-0.0.13.sh?x=1");
  // In turn: an empty last part, the parent folder, no slash at all, which leaves the whole url
  // with its colon, and a backslash.
  for (const char* url : {"https://x/a/", "https://x/..", "https:setup", "https://x/a\\b"}) {
    EXPECT_EQ(installer_path(updater, {"0.0.13", url, ""}).error().full(), "the release url has no file name") << url;
  }
  EXPECT_EQ(installer_command("/u/setup", 4242).back(), "/WAITPID=4242");
}

class Install : public ::testing::Test {
 protected:
  // The copy that gets signed lies outside the updates folder, so folder_names doesn't list it.
  // The script writes its arguments to `ran`, and that file's existence tells that it was started.
  void SetUp() override {
    std::filesystem::create_directories(updater.folder);
    installer = "#!/bin/sh\necho \"$@\" > " + (dir.path() / "ran").string() + "\n";
    testing::write(dir.path() / "installer", installer);
  }
  // The feed offers 0.0.13 with the installer and a signature of it.
  void offer(const std::string& signature) {
    feed.answer("GET /linux-x86_64?count=week",
                R"({"json":{"version":"0.0.13","url":")" + feed.peer.base() + R"(/files/setup-0.0.13.sh"}})");
    feed.answer("GET /files/setup-0.0.13.sh.minisig", R"({"body":)" + quoted(signature) + "}");
  }
  // Kept apart from offer, so that a test can leave the download unanswered and show that a kept
  // copy was used.
  void serve_installer() {
    feed.answer("GET /files/setup-0.0.13.sh", R"({"body_base64":")" + text::base64_encode(installer) + R"("})");
  }
  static std::string quoted(const std::string& text) {
    std::string out;
    json::append_string(out, text);
    return out;
  }
  std::filesystem::path kept() const { return updater.folder / "setup-0.0.13.sh"; }
  std::filesystem::path partial() const { return updater.folder / "setup-0.0.13.part"; }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(updater.folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  test_support::TempDir dir;
  Feed feed;
  Updater updater = feed.updater(dir.path());
  std::string installer;
  const std::vector<std::string> keys{testing::test_release_key()};
};

TEST_F(Install, RefusesWhatIsNotSignedAndStartsNothing) {
  struct Case {
    std::string what;
    std::string comment;
    bool legacy;
    std::string error;
  };
  const Case cases[] = {
      {"another release's signature", "velmoran 0.0.12 linux-x86_64", false,
       "the signature is for \"velmoran 0.0.12 linux-x86_64\", not 0.0.13 on linux-x86_64"},
      {"a signature over the whole file", std::string(kComment), true, " isn't signed by a release key"},
  };
  for (const auto& c : cases) {
    // The feed is set to answer the address with `?count=week`, so a count file left by one round
    // must not change what the next one asks.
    std::filesystem::remove(updater.count_file);
    offer(sign(dir.path() / "installer", c.comment, c.legacy));
    serve_installer();
    // The second round also needs the first failure to have cleared the installing flag, or it
    // would end with a different error.
    auto installed = install_update(updater, keys);
    ASSERT_FALSE(installed) << c.what;
    // The download is checked as the partial file, which a refusal leaves
    // and the installer's name never sees.
    EXPECT_THAT(installed.error().full(), ::testing::EndsWith(c.error)) << c.what;
    // This error begins with the path that was verified, which shows that the check ran on the
    // partial file.
    if (c.legacy) {
      EXPECT_EQ(installed.error().full(), partial().string() + c.error) << c.what;
    }
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"setup-0.0.13.part"})) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
  EXPECT_EQ(install_service_update().error().full(), "this service doesn't update itself");
}

// A server that drips the installer ends the install at the lowest rate or
// at the whole download's deadline, and the next install may run.
TEST_F(Install, ADownloadThatDripsFailsAndLetsTheNextInstallRun) {
  // Split points 1, 2, 3 and so on send the installer one byte at a time, 100 ms apart, which is
  // about ten bytes a second.
  std::vector<int> every_byte;
  for (int i = 1; i < static_cast<int>(installer.size()); ++i) every_byte.push_back(i);
  const std::string drip = boost::json::serialize(boost::json::value_from(every_byte));
  struct Case {
    DownloadLimits limits;
    std::string error;
  } cases[] = {
      {{std::chrono::seconds(60), 1000, std::chrono::seconds(1)}, "the answer came slower than 1000 bytes in 1 s"},
      {{std::chrono::milliseconds(400), 0, std::chrono::seconds(30)}, "timed out"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(updater.count_file);
    // The first case leaves 60 s for the whole download and fails on the rate, as some ten bytes
    // in its 1 s window are far below 1000. The second asks for a lowest rate of 0, so the 400 ms
    // deadline ends it.
    updater.download = c.limits;
    offer(sign(dir.path() / "installer", std::string(kComment)));
    feed.answer("GET /files/setup-0.0.13.sh", R"({"body_base64":")" + text::base64_encode(installer) +
                                                  R"(","split":)" + drip + R"(,"delay_ms":100})");
    auto installed = install_update(updater, keys);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().full(), "GET " + feed.peer.base() + "/files/setup-0.0.13.sh: " + c.error);
    // The partial file is created before the request is sent, so it is there even though the few
    // bytes received never reached the 64 KiB that trigger a write.
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"setup-0.0.13.part"}));
  }
  // Only the message matters: this install may fail in its own way, but not because an earlier one
  // still holds the flag.
  EXPECT_NE(install_update(updater, keys).error().full(), "an update is being installed already");
}

TEST_F(Install, ReusesAVerifiedInstallerAndNamesOneThatCannotStart) {
  // An installer whose interpreter is missing cannot start, and stays.
  installer = "#!/nonexistent/sh\n";
  testing::write(dir.path() / "installer", installer);
  // This copy matches the signature, so no download follows. The older installer beside it is
  // removed once the kept one is verified, before the start that fails.
  testing::write(kept(), installer);
  testing::write(updater.folder / "setup-0.0.12.sh", "old");
  offer(sign(dir.path() / "installer", std::string(kComment)));
  auto installed = install_update(updater, keys);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().full(), "start " + kept().string() + ": No such file or directory");
  EXPECT_EQ(feed.urls(), (std::vector<std::string>{"/linux-x86_64?count=week", "/files/setup-0.0.13.sh.minisig"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(updater.folder), {}), 1);
}

// Last in the process: after a started installer no other install runs.
TEST_F(Install, ReplacesACorruptCopyStartsTheInstallerAndRunsNoOther) {
  // The installer lists its descriptors before it writes its arguments.
  installer = "#!/bin/sh\nls -l /proc/$$/fd > " + (dir.path() / "fds").string() + "\necho \"$@\" > " +
              (dir.path() / "ran").string() + "\n";
  testing::write(dir.path() / "installer", installer);
  // This copy fails the signature check, so the installer is downloaded as the partial file and
  // renamed over it.
  testing::write(kept(), "corrupt");
  // A socket and a file the service opened without O_CLOEXEC, as Asio's are.
  proc::Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
  // Both descriptors would pass through a plain exec, so the start itself has to keep them from
  // the installer.
  proc::Fd file(::open("/dev/null", O_RDONLY));
  offer(sign(dir.path() / "installer", std::string(kComment)));
  serve_installer();
  auto installed = install_update(updater, keys);
  ASSERT_TRUE(installed) << installed.error().full();
  EXPECT_EQ(testing::read(kept()), installer);
  ::velmoran::time::poll_until([&] { return !testing::read(dir.path() / "ran").empty(); }, std::chrono::seconds(30));
  // The script writes `fds` before `ran`, so once `ran` has text the list read below is complete.
  // The pid is this test's own, as the process the installer is told to wait for.
  EXPECT_EQ(testing::read(dir.path() / "ran"),
            "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SERVICE /WAITPID=" + std::to_string(::getpid()) + "\n");
  // Its standard streams, the script its shell reads and the shell's own
  // copies of them: nothing of ours.
  std::istringstream listed(testing::read(dir.path() / "fds"));
  std::map<std::string, std::string> targets;  // by descriptor
  for (std::string line; std::getline(listed, line);) {
    // A line of `ls -l` ends with, say, "10 -> /dev/null". The descriptor "10" stands between the
    // arrow and the last space before it, and the target starts four characters after the arrow's
    // leading space. The "total" line has no arrow and is skipped.
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto space = line.rfind(' ', arrow - 1);
    targets[line.substr(space + 1, arrow - space - 1)] = line.substr(arrow + 4);
  }
  std::vector<std::string> held;
  for (const auto& [fd, target] : targets) {
    if (target != kept().string() && target != targets["0"] && target != targets["1"] && target != targets["2"]) {
      held.push_back(target);
    }
  }
  EXPECT_THAT(held, ::testing::IsEmpty()) << testing::read(dir.path() / "fds");
  // The flag stays set after a successful start, so this call is turned away before it asks the
  // feed.
  EXPECT_EQ(install_update(updater, keys).error().full(), "an update is being installed already");
}

}  // namespace
}  // namespace velmoran::service::update
