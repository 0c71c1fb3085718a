/*
 * Runs real update cycles against a test feed and checks the messages sent, the files left in the
 * folder and the log. The fixture points VELMORAN_UPDATE_URL at the feed before making the
 * updater; offer queues the answers for one release, and cycle runs one pass and empties the
 * channel. SteppingClock makes progress reports depend on how often the clock is read, not on real
 * time. The last two tests do without the feed and check the store's settings and the start of a
 * real installer process.
 */
#include "desktop/services/update.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/json/serialize.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/test_support.hpp"
#include "service/update/update_test_support.hpp"

namespace velmoran::desktop::services {
namespace {

namespace update = service::update;
namespace ut = update::testing;

// Each reading moves it a step on (700 ms unless told), so a download of a
// few pieces has reports one second apart without any waiting.
class SteppingClock final : public time::Clock {
 public:
  // The step is added before the value is returned, so the first reading is already one step on.
  // An extra reading in the code under test would shift the reports.
  [[nodiscard]] Instant now() const override { return at_ += step; }
  // No timer is kept: the tests call each cycle themselves.
  std::shared_ptr<void> call_after(Duration, std::function<void()>) override { return nullptr; }
  Duration step = std::chrono::milliseconds(700);

 private:
  mutable Instant at_{};
};

class DesktopUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELMORAN_UPDATE_URL", (feed_.peer.base() + "/feed/").c_str(), 1);
    // The setting has to be in place before this call, which takes the feed's address from it.
    auto store = desktop_update_store(data());
    ASSERT_TRUE(store);
    updater_ = *store;
    installer_ = dir_.path() / "setup-0.0.13.sh";
    // The padding makes the file a little over 200'000 bytes, so the cuts at 50'000, 100'000 and
    // 150'000 all fall inside it.
    ut::write(installer_, "#!/bin/sh\necho \"$@\" > \"$0.ran\"\n" + std::string(200'000, '#') + "\n");
  }
  // The environment belongs to the whole process, so a setting left behind would reach later
  // tests.
  void TearDown() override { ::unsetenv("VELMORAN_UPDATE_URL"); }
  [[nodiscard]] std::filesystem::path data() const { return dir_.path() / "data"; }
  [[nodiscard]] std::filesystem::path folder() const { return data() / "updates"; }
  // The last part of this address is the name the installer gets in the folder. It stays the same
  // whatever version is offered.
  std::string url() { return feed_.peer.base() + "/files/setup-0.0.13.sh"; }
  // The feed offers `version`, signed as `signed_as`, its body cut in four.
  std::string release(const std::string& version) {
    return R"({"json":{"version":")" + version + R"(","url":")" + url() + R"("}})";
  }
  // `signed_as` is the release named in the signature, so a test can sign the right bytes for the
  // wrong version. `feed_count` selects the address of an updater's first check, which carries
  // "?count=week"; the later checks in these tests go without it.
  void offer(const std::string& version, const std::string& signed_as, bool length = true, bool feed_count = false) {
    feed_.answer(feed_count ? "GET /feed/linux-x86_64?count=week" : "GET /feed/linux-x86_64", release(version));
    feed_.answer("GET /files/setup-0.0.13.sh.minisig",
                 boost::json::serialize(boost::json::object{{"body", ut::sign(installer_, signed_as)}}));
    const std::string bytes = ut::read(installer_);
    boost::json::object body{{"body_base64", text::base64_encode(bytes)},
                             {"split", boost::json::array{50'000, 100'000, 150'000}}};
    // Left out when the download is to have no known total.
    if (length) body["headers"] = boost::json::array{boost::json::array{"content-length", std::to_string(bytes.size())}};
    feed_.answer("GET /files/setup-0.0.13.sh", boost::json::serialize(body));
  }
  // The cycle blocks until it is over, so the channel then holds all of its messages and can be
  // emptied without waiting.
  std::vector<UpdateStatus> cycle() {
    (void)run_update_cycle(cycle_, updater_, keys_, channel_, clock_);
    std::vector<UpdateStatus> sent;
    while (auto next = channel_.try_receive()) sent.push_back(std::move(*next));
    return sent;
  }
  static std::vector<std::string> names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    // With an error code, a folder that does not exist gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::ranges::sort(out);
    return out;
  }

  test_support::TempDir dir_;
  ut::Feed feed_;
  update::Updater updater_;
  std::filesystem::path installer_;
  std::vector<std::string> keys_{ut::test_release_key()};
  // Kept across the calls of cycle within a test, so a second call knows what the first announced
  // or logged.
  UpdateCycle cycle_;
  UpdateChannel channel_;
  SteppingClock clock_;
};

TEST_F(DesktopUpdate, DownloadsWithProgressOnceAndAgainOnlyWhenTheInstallerWent) {
  offer("0.0.13", "velmoran 0.0.13 linux-x86_64", true, true);
  log::Capture capture;
  auto sent = cycle();
  // The start, at least one timed report, the closing report and the ready message. With four
  // pieces and 700 ms steps, the download starts at 0.7 s and the pieces come at 1.4, 2.1, 2.8 and
  // 3.5 s; the second and the fourth are each 1.4 s after the last mark and are reported. The
  // pieces may arrive cut differently, hence a lower bound.
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent.front(), (UpdateStatus{std::nullopt, UpdateProgress{"0.0.13"}}));
  const auto size = std::filesystem::file_size(installer_);
  std::uint64_t last = 0;
  // Leaves out the first message, which has no numbers yet, and the last, which is the ready one.
  for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
    ASSERT_TRUE(sent[i].progress);
    EXPECT_EQ(sent[i].progress->total, UpdateProgress::Total::known);
    EXPECT_EQ(sent[i].progress->length, size);
    EXPECT_GT(sent[i].progress->rate, 0);
    EXPECT_GE(sent[i].progress->received, last);
    last = sent[i].progress->received;
  }
  // The closing report carries the full size even if the last piece came too soon for a timed one.
  EXPECT_EQ(last, size);
  const auto installed = folder() / "setup-0.0.13.sh";
  EXPECT_EQ(sent.back(), (UpdateStatus{UpdateReady{"0.0.13", installed}, std::nullopt}));
  EXPECT_EQ(ut::read(installed), ut::read(installer_));
  // Neither a partial file nor the signature stays beside the installer.
  EXPECT_EQ(names(folder()), std::vector<std::string>{"setup-0.0.13.sh"});
  const auto logged = capture.messages();
  EXPECT_NE(std::ranges::find(logged, "downloading update"), logged.end());
  auto requests = feed_.peer.requests();
  for (const auto& r : requests) {
    for (const auto& h : r.at("headers").as_array()) {
      // Header names are compared without regard to case, as HTTP treats them.
      if (text::ascii_lower(std::string(h.as_array()[0].as_string())) == "user-agent") {
        EXPECT_EQ(h.as_array()[1].as_string(), "Velmoran/0.0.12 (linux-x86_64)");
      }
    }
  }

  // Announced and still there: nothing fetched, nothing sent.
  offer("0.0.13", "velmoran 0.0.13 linux-x86_64");
  EXPECT_TRUE(cycle().empty());
  // Only the feed was asked, so the signature and the file just offered remain queued for the next
  // step.
  EXPECT_EQ(feed_.urls().size(), requests.size() + 1);
  // Gone: fetched again (the signature and the file queued above).
  std::filesystem::remove(installed);
  feed_.answer("GET /feed/linux-x86_64", release("0.0.13"));
  sent = cycle();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), (UpdateStatus{UpdateReady{"0.0.13", installed}, std::nullopt}));
}

TEST_F(DesktopUpdate, WithoutALengthTheTotalIsUnknown) {
  offer("0.0.13", "velmoran 0.0.13 linux-x86_64", false, true);
  const auto sent = cycle();
  ASSERT_GE(sent.size(), 3u);
  // The message before the ready one is the closing report.
  ASSERT_TRUE(sent[sent.size() - 2].progress);
  EXPECT_EQ(sent[sent.size() - 2].progress->total, UpdateProgress::Total::unknown);
  // The received count still reaches the full size; only the total is missing.
  EXPECT_EQ(sent[sent.size() - 2].progress->received, std::filesystem::file_size(installer_));
  EXPECT_TRUE(sent.back().ready);
}

// Under a second from start to end: one report besides the first, its rate
// taken over the whole download.
TEST_F(DesktopUpdate, ADownloadOfUnderASecondReportsOnceWithTheWholeRate) {
  // Steps this small never add up to the one-second gap, so no piece is reported and finish works
  // out the rate. With four pieces it reads the clock 5 microseconds after the start: 200'000
  // bytes over that is about 40'000'000'000 a second.
  clock_.step = std::chrono::microseconds(1);
  offer("0.0.13", "velmoran 0.0.13 linux-x86_64", true, true);
  const auto sent = cycle();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (UpdateStatus{std::nullopt, UpdateProgress{"0.0.13"}}));
  ASSERT_TRUE(sent[1].progress);
  const auto size = std::filesystem::file_size(installer_);
  EXPECT_EQ(sent[1].progress->received, size);
  EXPECT_EQ(sent[1].progress->total, UpdateProgress::Total::known);
  // All of it in under a second: the rate is more than the whole size a second.
  EXPECT_GT(sent[1].progress->rate, static_cast<double>(size));
  EXPECT_TRUE(sent[2].ready);
}

TEST_F(DesktopUpdate, AnotherReleasesSignatureClearsTheProgressAndWarnsOncePerRun) {
  log::Capture capture;
  // The signature matches the file's bytes but names 0.0.14, so the refusal comes from the release
  // it names.
  offer("0.0.13", "velmoran 0.0.14 linux-x86_64", true, true);
  auto sent = cycle();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back(), UpdateStatus{});
  EXPECT_TRUE(std::ranges::none_of(sent, [](const UpdateStatus& s) { return s.ready.has_value(); }));
  offer("0.0.13", "velmoran 0.0.14 linux-x86_64");
  sent = cycle();
  EXPECT_EQ(sent.back(), UpdateStatus{});
  const std::string warning =
      "update check: the signature is for \"velmoran 0.0.14 linux-x86_64\", not 0.0.13 on linux-x86_64";
  // Both cycles failed, but the second found failure_logged still set, so the warning appears
  // once.
  EXPECT_EQ(std::ranges::count(capture.messages(), warning), 1);
  // The refused download stays as the partial file until the next clean-up;
  // nothing has the installer's name.
  const auto left = names(folder());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".part")) << left[0];
}

TEST_F(DesktopUpdate, NoNewerReleaseSendsNothing) {
  std::filesystem::create_directories(folder());
  ut::write(folder() / "old.sh", "x");
  // A 404 counts as no newer release, not as a failure, which would have sent a clearing status.
  // It leaves the folder as it was.
  feed_.answer("GET /feed/linux-x86_64?count=week", R"({"status":404})");
  EXPECT_TRUE(cycle().empty());
  EXPECT_EQ(names(folder()), std::vector<std::string>{"old.sh"});
  // The version the desktop already has, as its user agent shows. This is a proper answer with
  // nothing newer, and here the old installer is removed.
  feed_.answer("GET /feed/linux-x86_64", R"({"json":{"version":"0.0.12","url":"http://127.0.0.1:9/x"}})");
  EXPECT_TRUE(cycle().empty());
  EXPECT_TRUE(names(folder()).empty());
}

TEST(DesktopUpdateStore, FollowsTheFeedSettingAndNamesTheDesktop) {
  test_support::TempDir dir;
  ::setenv("VELMORAN_UPDATE_URL", "", 1);
  // Set but empty turns updates off: there is no updater at all.
  EXPECT_FALSE(desktop_update_store(dir.path()));
  ::setenv("VELMORAN_UPDATE_URL", "http://127.0.0.1:9/feed//", 1);
  const auto store = desktop_update_store(dir.path());
  ::unsetenv("VELMORAN_UPDATE_URL");
  ASSERT_TRUE(store);
  // Both trailing slashes are gone, so paths can be appended with one of their own.
  EXPECT_EQ(store->base, "http://127.0.0.1:9/feed");
  EXPECT_EQ(store->folder, dir.path() / "updates");
  // Beside the folder, not in it, so emptying the folder leaves it alone.
  EXPECT_EQ(store->count_file, dir.path() / "updates.counted");
  EXPECT_EQ(store->agent, "Velmoran/0.0.12 (linux-x86_64)");
}

TEST(RunInstaller, StartsItSilentTellingItToWaitForThisProcess) {
  test_support::TempDir dir;
  const auto installer = dir.path() / "setup.sh";
  // Writes its arguments to a file next to itself, the only trace a detached process leaves for
  // the test.
  ut::write(installer, "#!/bin/sh\necho \"$@\" > \"$0.ran\"\n");
  std::filesystem::permissions(installer, std::filesystem::perms::owner_all);
  ASSERT_TRUE(run_installer(installer));
  const auto ran = dir.path() / "setup.sh.ran";
  // run_installer returns without waiting for the script, so the test polls until the output has
  // content.
  ASSERT_TRUE(time::poll_until([&] { return !ut::read(ran).empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(ut::read(ran), "/SILENT /SUPPRESSMSGBOXES /NORESTART /UPDATE /WAITPID=" + std::to_string(::getpid()) + "\n");

  // Without the right to execute, the start itself fails, and the error has to reach the caller
  // with the installer's path in it.
  std::filesystem::permissions(installer, std::filesystem::perms::owner_read);
  const auto refused = run_installer(installer);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().full().starts_with("start " + installer.string() + ": ")) << refused.error().full();
}

}  // namespace
}  // namespace velmoran::desktop::services
