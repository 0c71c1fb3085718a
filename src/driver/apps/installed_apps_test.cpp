#include "driver/apps/installed_apps.hpp"
#include "driver/apps/list_apps.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/proc.hpp"
#include "base/test_support.hpp"

namespace quv::apps {
namespace {

namespace fs = std::filesystem;
using velmoran::test_support::TempDir;

// Writes an entry, checked by the reference validator unless it is meant
// to break a rule the validator also enforces.
void entry(const fs::path& folder, const std::string& file, const std::string& keys, bool validate = true) {
  fs::create_directories((folder / file).parent_path());
  std::ofstream(folder / file) << "[Desktop Entry]\nType=Application\n" << keys;
  if (!validate) return;
  auto checked = velmoran::proc::run_capture({"desktop-file-validate", (folder / file).string()}, std::chrono::seconds(20));
  ASSERT_TRUE(checked) << checked.error().full();
  EXPECT_EQ(checked->exit_code, 0) << file << ": " << checked->output;
}

void touch(const fs::path& file, const std::string& when) {
  auto done = velmoran::proc::run_capture({"touch", "-d", when, file.string()}, std::chrono::seconds(20));
  ASSERT_TRUE(done && done->exit_code == 0);
}

std::vector<std::string> names(const std::vector<InstalledApp>& apps) {
  std::vector<std::string> out;
  for (const auto& a : apps) out.push_back(a.name);
  return out;
}

TEST(InstalledApps, EntriesAreReadShadowedFilteredAndOrdered) {
  TempDir home, system;
  const fs::path first = home.path() / "applications", second = system.path() / "applications";
  entry(first, "term.desktop", "Name=Terminal\nExec=xterm -T \"my term\" %U\n");
  entry(second, "term.desktop", "Name=Shadowed\nExec=/usr/bin/zenity --info\n");
  entry(first, "kits/zen.desktop", "Name=zen dialogs\nExec=/usr/bin/zenity\n");
  entry(second, "again.desktop", "Name=Terminal again\nExec=/usr/bin/xterm -T \"my term\"\n");
  entry(second, "plain.desktop", "Name=Plain Term\nExec=/usr/bin/xterm\n");
  entry(second, "Beta.desktop", "Name=beta\nExec=/usr/bin/python3 -c pass\n");
  entry(first, "hidden.desktop", "Name=Hidden\nExec=/usr/bin/true\nNoDisplay=true\n");
  entry(first, "gone.desktop", "Name=Gone\nExec=/usr/bin/true\nHidden=true\n");
  entry(first, "tried.desktop", "Name=Tried\nExec=/usr/bin/true\nTryExec=/nonexistent/program\n");
  entry(first, "missing.desktop", "Name=Missing\nExec=no-such-program-here\n");
  entry(first, "link.desktop", "Name=Link\nURL=https://example.com/\n", false);
  std::ofstream(first / "notes.txt") << "not an entry";
  touch(first / "kits/zen.desktop", "2024-03-01 10:00:00 UTC");
  touch(first / "term.desktop", "2025-01-02 03:04:05 UTC");
  for (auto f : {"again.desktop", "plain.desktop", "Beta.desktop"}) touch(second / f, "1969-06-01 00:00:00 UTC");

  const auto apps = list_installed_apps({first, second});
  // Dated entries newest first, then undated by lower-cased name; the
  // second "my term" xterm entry is kept once (its command line is the
  // first one's), the plain xterm is an app of its own, the shadowed id
  // never shows.
  EXPECT_EQ(names(apps), (std::vector<std::string>{"Terminal", "zen dialogs", "beta", "Plain Term"}));
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[0].desktop_id, "term.desktop");
  EXPECT_EQ(apps[0].bundle_id, "/usr/bin/xterm");
  EXPECT_EQ(apps[0].launch_path, "/usr/bin/xterm -T \"my term\"");
  EXPECT_EQ(apps[0].argv, (std::vector<std::string>{"/usr/bin/xterm", "-T", "my term"}));
  EXPECT_EQ(apps[0].last_used, "2025-01-02T03:04:05Z");
  EXPECT_EQ(apps[1].desktop_id, "kits-zen.desktop");
  EXPECT_EQ(apps[1].launch_path, "/usr/bin/zenity");
  EXPECT_EQ(apps[2].last_used, std::nullopt);
  EXPECT_EQ(apps[2].kind, "desktop");
}

TEST(InstalledApps, NamesPickExactThenShortestPrefix) {
  std::vector<InstalledApp> apps(4);
  apps[0].name = "Quv Fixture Tools";
  apps[1].name = "Quv Fixture Max";
  apps[2].name = "Quv Fixture";
  apps[3].name = "Editor";
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  };
  const Case cases[] = {{"quv fixture", "Quv Fixture"},  {"  QUV FIXTURE MAX ", "Quv Fixture Max"},
                        {"quv fix", "Quv Fixture"},      {"editor.exe", "Editor"},
                        {"edit", "Editor"},              {"zzz", std::nullopt},
                        {"", std::nullopt},              {".exe", std::nullopt}};
  for (const auto& c : cases) {
    auto got = find_app_by_name(apps, c.name);
    EXPECT_EQ(got ? std::optional(got->name) : std::nullopt, c.want) << c.name;
  }
}

TEST(InstalledApps, LaunchPathsAndTimes) {
  EXPECT_EQ(desktop_launch_path("/opt/My App/run", ""), "/opt/My App/run");
  EXPECT_EQ(desktop_launch_path("/opt/My App/run", " --x "), "\"/opt/My App/run\" --x");
  EXPECT_EQ(desktop_launch_path("/usr/bin/xterm", "-T x"), "/usr/bin/xterm -T x");
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_utc(1735787045), "2025-01-02T03:04:05Z");
  EXPECT_EQ(rfc3339_utc(-1), std::nullopt);
}

// A running process is named by the entry that runs its program, else by
// its own name; a process that is gone has no app.
TEST(InstalledApps, ARunningProcessIsNamedByTheEntryThatRunsIt) {
  TempDir home;
  const fs::path folder = home.path() / "applications";
  auto child = velmoran::proc::Child::spawn({"/usr/bin/sleep", "30"});
  ASSERT_TRUE(child) << child.error().full();
  const auto pid = static_cast<std::uint32_t>(child->pid());

  auto app = process_app(pid, {folder});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundle_id, std::nullopt);
  EXPECT_EQ(app->display_name, "sleep");

  entry(folder, "nap.desktop", "Name=Nap\nExec=/usr/bin/sleep\n");
  app = process_app(pid, {folder});
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundle_id, "/usr/bin/sleep");
  EXPECT_EQ(app->display_name, "Nap");

  child->kill();
  (void)child->wait();
  EXPECT_FALSE(process_app(pid, {folder}));
}

// A process claims the entry that runs its program bare (the file name,
// any ASCII case); of several, the latest used, the later one on a tie.
TEST(InstalledApps, AProcessClaimsTheLatestEntryThatRunsItsProgramBare) {
  const auto app = [](std::string name, std::string program, std::string launch, std::optional<std::string> used,
                      std::string kind = "desktop") {
    return InstalledApp{std::move(name), program, std::move(kind), std::move(launch), std::move(used), "", {}};
  };
  const std::vector<InstalledApp> installed = {
      app("Editor", "/usr/bin/edit", "/usr/bin/edit", "2024-01-01T00:00:00Z"),
      app("Editor New", "/opt/edit/edit", "/opt/edit/edit", "2025-01-01T00:00:00Z"),
      app("Editor Again", "/usr/local/bin/edit", "/usr/local/bin/edit", "2025-01-01T00:00:00Z"),
      app("Viewer Args", "/usr/bin/view", "/usr/bin/view --new-window", "2026-01-01T00:00:00Z"),
      app("Spaced", "/opt/My App/spaced", "\"/opt/My App/spaced\"", std::nullopt),
      app("Clock", "/usr/bin/clock", "/usr/bin/clock", std::nullopt),
      app("Clock Older", "/usr/sbin/clock", "/usr/sbin/clock", std::nullopt),
      app("Packaged", "pkg", "pkg", std::nullopt, "uwp"),
  };
  struct Case {
    std::string_view process;
    std::string_view claimed;
  };
  const Case cases[] = {
      {"edit", "Editor Again"}, {"EDIT", "Editor Again"}, {"view", "(none)"}, {"spaced", "(none)"},
      {"clock", "Clock Older"}, {"pkg", "(none)"},        {"edi", "(none)"},
  };
  for (const auto& c : cases) {
    const InstalledApp* got = claiming_entry(installed, c.process);
    EXPECT_EQ(got ? got->name : "(none)", c.claimed) << c.process;
  }
}

}  // namespace
}  // namespace quv::apps
