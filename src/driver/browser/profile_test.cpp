/*
 * Exercises driver-owned browser profiles on real temporary directories: proving ownership,
 * resolving, launching, changing settings and cleaning up. A marker file is the proof of
 * ownership, and an owner lock on a fresh profile tells a live owner from an abandoned one. Most
 * of these tests point QUV_DRIVER_BROWSER_PROFILE_ROOT at a temporary folder, resolve a profile
 * beneath it and then look at the disk to see what was made, kept or removed. The sudo tests need
 * root, because they hand folders to another user id, and they skip themselves otherwise.
 */
#include "driver/browser/profile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/platform.hpp"
#include "base/test_support.hpp"
#include "driver/browser/browser_test_support.hpp"

namespace quv::browser {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedVariable;
using velmoran::test_support::TempDir;

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next read sees the whole text. Existing contents are replaced. The parent directory must already
// exist, since a failed open goes unreported here.
void write(const stdfs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Returns the bytes unchanged. A missing file gives an empty string instead of an exception, so a
// comparison with expected text fails in the ordinary way.
std::string read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The identity that most marker tests ask for. A marker on disk has to agree with its schema, mode
// and name.
const ProfileMarker kNamed{std::string(kProfileMarkerSchema), ProfileMode::isolated_named, "t1"};

// The second write offers a different marker on purpose. Since it fails and the directory still
// proves kNamed afterwards, the first marker must have survived the attempt.
TEST(ProfileMarker, WrittenCompactAndOnlyOnce) {
  TempDir dir;
  ASSERT_TRUE(write_profile_marker(dir.path(), kNamed));
  // Compares exact bytes, so key order (schema, mode, name) and the absence of whitespace are part
  // of what is checked.
  EXPECT_EQ(read(dir.path() / kProfileMarkerFile),
            R"({"schema":"quv-driver-browser-profile-v1","mode":"isolated_named","name":"t1"})");
  auto again = write_profile_marker(dir.path(), ProfileMarker{});
  ASSERT_FALSE(again);
  // Only the start of the message is fixed; whatever follows the colon is left open.
  EXPECT_TRUE(again.error().message.starts_with("could not create the isolated profile ownership marker: "));
  EXPECT_TRUE(read_profile_marker(dir.path(), kNamed));
  TempDir fresh;
  // A default marker has mode isolated_new and no name, and the name key is then left out of the
  // file instead of being written as null.
  ASSERT_TRUE(write_profile_marker(fresh.path(), ProfileMarker{}));
  EXPECT_EQ(read(fresh.path() / kProfileMarkerFile),
            R"({"schema":"quv-driver-browser-profile-v1","mode":"isolated_new"})");
}

TEST(ProfileMarker, ProvesOnlyTheExactMarker) {
  // Key order and unknown extra keys do not matter, and an array holding the three values by
  // position is accepted too. Everything else must match exactly: another schema, a name differing
  // in case, an absent name, an unknown mode, a repeated key even with the same value, or text
  // after the closing brace each lose the proof.
  struct Case {
    std::string text;
    bool proves;
  } cases[] = {
      {R"({"mode":"isolated_named","name":"t1","schema":"quv-driver-browser-profile-v1","extra":1})", true},
      {R"(["quv-driver-browser-profile-v1","isolated_named","t1"])", true},
      {R"({"schema":"quv-driver-browser-profile-v2","mode":"isolated_named","name":"t1"})", false},
      {R"({"schema":"quv-driver-browser-profile-v1","mode":"isolated_named","name":"T1"})", false},
      {R"({"schema":"quv-driver-browser-profile-v1","mode":"isolated_new"})", false},
      {R"({"schema":"quv-driver-browser-profile-v1","mode":"isolated_named","name":"t1","name":"t1"})", false},
      {R"({"schema":"quv-driver-browser-profile-v1","mode":"isolated_named","name":"t1"} x)", false},
      {R"({"schema":"quv-driver-browser-profile-v1","mode":"other","name":"t1"})", false},
  };
  // A new directory for each case keeps one marker from being read in place of another; the text
  // is printed on failure to identify the row.
  for (const auto& c : cases) {
    TempDir dir;
    write(dir.path() / kProfileMarkerFile, c.text);
    EXPECT_EQ(read_profile_marker(dir.path(), kNamed), c.proves) << c.text;
  }
  // A profile without a name: a null name is none; any other name, or a
  // missing schema, proves nothing.
  const Case unnamed[] = {
      {R"({"schema":"quv-driver-browser-profile-v1","mode":"isolated_new","name":null})", true},
      {R"(["quv-driver-browser-profile-v1","isolated_new",null])", true},
      {R"({"schema":"quv-driver-browser-profile-v1","mode":"isolated_new","name":5})", false},
      {R"({"schema":"quv-driver-browser-profile-v1","mode":"isolated_new","name":""})", false},
      {R"(["quv-driver-browser-profile-v1","isolated_new"])", false},
      {R"({"mode":"isolated_new"})", false},
  };
  // Here the expected marker is the default one, isolated_new without a name. The array form must
  // carry its third element even when that is null, so the two-element row fails.
  for (const auto& c : unnamed) {
    TempDir dir;
    write(dir.path() / kProfileMarkerFile, c.text);
    EXPECT_EQ(read_profile_marker(dir.path(), ProfileMarker{}), c.proves) << c.text;
  }
  // A link to a proven directory proves nothing.
  TempDir dir;
  ASSERT_TRUE(write_profile_marker(dir.path(), kNamed));
  TempDir links;
  // The marker is readable through this link and matches kNamed, so the refusal can come only from
  // the path itself being a link.
  stdfs::create_directory_symlink(dir.path(), links.path() / "t1");
  EXPECT_FALSE(read_profile_marker(links.path() / "t1", kNamed));
}

// Follows one root through its life: first use creates the profile, second use finds it by its
// marker, and a directory without a marker is neither adopted nor altered.
TEST(OwnedProfile, NamedIsCreatedThenReusedAndAnUnprovenOneIsRefusedUntouched) {
  TempDir root;
  // Neither "a" nor "b" exists yet, so resolving has to create both levels as well as the profile.
  ScopedVariable env("QUV_DRIVER_BROWSER_PROFILE_ROOT", (root.path() / "a" / "b").string());
  auto first = resolve_owned_profile_dir({ProfileMode::isolated_named, "t1"});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->created);
  struct stat st {};
  // Looks at the intermediate level, not the root itself, to show that each parent made on the way
  // is owner-only too. The mask drops the file type bits and leaves the permissions.
  ASSERT_EQ(::stat((root.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The marker written by the first call is what lets this one reuse the directory, which is why
  // created is now false.
  auto second = resolve_owned_profile_dir({ProfileMode::isolated_named, "t1"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);

  // Has a valid profile name and sits in the right place, but carries no marker. The file inside
  // shows whether a refusal touched anything.
  const auto stranger = root.path() / "a" / "b" / "mine";
  stdfs::create_directory(stranger);
  write(stranger / "Bookmarks", "keep");
  auto refused = resolve_owned_profile_dir({ProfileMode::isolated_named, "mine"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the requested profile directory exists but is not proven driver-owned");
  EXPECT_EQ(read(stranger / "Bookmarks"), "keep");

  // A fresh profile goes with its release; a named one stays.
  auto fresh = resolve_owned_profile_dir({ProfileMode::isolated_new, std::nullopt});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->directory.filename().string().starts_with("isolated-"));
  // Nested content means that release has to delete a tree, not just an empty directory.
  stdfs::create_directories(fresh->directory / "Default" / "Cache");
  // A link inside the doomed tree leads to the stranger's folder. Deletion must unlink it without
  // descending, or the Bookmarks file checked below would be lost.
  stdfs::create_directory_symlink(stranger, fresh->directory / "Default" / "link");
  release_owned_profile(*fresh);
  EXPECT_FALSE(stdfs::exists(fresh->directory));
  EXPECT_EQ(read(stranger / "Bookmarks"), "keep");
  // The same call on a named profile leaves the directory in place, so what it does depends on the
  // record it is given.
  release_owned_profile(*second);
  EXPECT_TRUE(stdfs::exists(second->directory));
}

// Covers two separate gates: the request's mode and name, checked without touching the disk here,
// and then the state of the root directory.
TEST(OwnedProfile, RefusesBadNamesAndAnOpenRoot) {
  const std::string bad = "profile.name must be 1-64 ASCII letters, digits, '-' or '_'";
  // One character over the limit of 64; the accepted name further down has exactly 64. The string
  // must outlive the table, which keeps only a pointer to its characters.
  const std::string long_name(65, 'a');
  struct Case {
    ProfileMode mode;
    const char* name;  // none when null
    std::string message;
  } cases[] = {
      {ProfileMode::isolated_new, "x", "profile.name is not valid with mode=isolated_new"},
      {ProfileMode::isolated_named, nullptr, "profile.name is required with mode=isolated_named"},
      {ProfileMode::isolated_named, "", bad},
      {ProfileMode::isolated_named, long_name.c_str(), bad},
      {ProfileMode::isolated_named, "a.b", bad},
      {ProfileMode::isolated_named, "a b", bad},
  };
  for (const auto& c : cases) {
    // A null pointer becomes an absent name, while "" stays a present but empty one. The two
    // differ: with isolated_named the first reports a required name, the second a badly formed
    // one.
    PrepareProfile profile{c.mode, c.name ? std::optional<std::string>(c.name) : std::nullopt};
    auto v = validate_profile_request(profile);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, c.message);
    // Each invalid request carries this same kind, so a caller tells the cases apart by message
    // only.
    EXPECT_EQ(v.error().kind, BrowserErrorKind::browser_consent_required);
  }
  EXPECT_TRUE(validate_profile_request({ProfileMode::isolated_named, std::string(64, '_')}));

  TempDir root;
  ::chmod(root.path().c_str(), 0755);
  // The root is a real directory here but has mode 0755, so others can list and enter it. That
  // alone is enough for refusal, under the same message as a link.
  ScopedVariable env("QUV_DRIVER_BROWSER_PROFILE_ROOT", root.path().string());
  auto open = resolve_owned_profile_dir({ProfileMode::isolated_named, "t1"});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "the driver-owned profile root is not a real directory");
  TempDir holder;
  stdfs::create_directory_symlink(root.path(), holder.path() / "root");
  ::chmod(root.path().c_str(), 0700);
  // The target has been put back to 0700 first, so its mode can no longer be the reason: this
  // refusal is about the root being a link.
  ScopedVariable linked("QUV_DRIVER_BROWSER_PROFILE_ROOT", (holder.path() / "root").string());
  auto link = resolve_owned_profile_dir({ProfileMode::isolated_named, "t1"});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "the driver-owned profile root is not a real directory");
}

// Checks the exact command line, then withdraws each condition in turn: the profile lying under
// the given root, and the marker being present.
TEST(OwnedProfile, LaunchArgumentsOnlyOnAProvenProfileUnderTheRoot) {
  TempDir root;
  ScopedVariable env("QUV_DRIVER_BROWSER_PROFILE_ROOT", root.path().string());
  auto owned = resolve_owned_profile_dir({ProfileMode::isolated_named, "t1"});
  ASSERT_TRUE(owned);
  // The last argument tells whether the profile keeps its extensions; false adds the switches that
  // turn them off.
  auto command = isolated_browser_args("/usr/lib/chromium/chromium", root.path(), *owned, false);
  ASSERT_TRUE(command);
  std::vector<std::string> expected{"--remote-debugging-port=0",
                                    "--user-data-dir=" + owned->directory.string(),
                                    "--no-first-run",
                                    "--no-default-browser-check",
                                    "--disable-default-apps",
                                    "--disable-background-networking",
                                    "--disable-component-update",
                                    "--disable-extensions",
                                    "--window-position=40,40",
                                    "--window-size=900,640",
                                    "--password-store=basic"};
  // Chromium will not start as root with its sandbox on, so the expected list depends on who runs
  // the test.
  if (::geteuid() == 0) expected.emplace_back("--no-sandbox");
  expected.emplace_back("about:blank");
  // Compares the order as well as the contents, with the start page last.
  EXPECT_EQ(command->args, expected);
  auto kept = isolated_browser_args("/usr/lib/chromium/chromium", root.path(), *owned, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::count(kept->args.begin(), kept->args.end(), "--disable-extensions"), 0);
  // Keeping extensions drops three switches in total, --disable-extensions among them. For a
  // non-root run that is 12 arguments down to 9.
  EXPECT_EQ(kept->args.size(), expected.size() - 3);

  TempDir elsewhere;
  // The marker is still valid, but the profile does not lie under the root passed in, so the
  // marker alone does not permit a launch.
  auto outside = isolated_browser_args("/usr/lib/chromium/chromium", elsewhere.path(), *owned, false);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message.starts_with("refusing to launch a browser on a profile that is not proven"));
  // The record in memory is unchanged and only the file goes. The refusal shows that the proof is
  // read again at launch and not carried over from resolving.
  stdfs::remove(owned->directory / kProfileMarkerFile);
  EXPECT_FALSE(isolated_browser_args("/usr/lib/chromium/chromium", root.path(), *owned, false));
}

// The setting that saves no download, over what a profile's settings held:
// Chromium's other settings kept, a file it could not read started afresh,
// a link never written through.
TEST(OwnedProfile, ItsOwnSettingRefusesDownloadsAndKeepsTheOthers) {
  // With no earlier contents even the Default folder is absent, so the call must create both
  // folder and file. In the second row the value 0 is replaced in place while the neighbouring
  // keys keep their values and order. "[1,2]" parses as JSON but is not an object, so it is
  // replaced like unreadable text.
  struct Case {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {std::nullopt, R"({"download_restrictions":3})"},
      {R"({"homepage":"about:blank","download":{"prompt_for_download":true},"download_restrictions":0})",
       R"({"homepage":"about:blank","download":{"prompt_for_download":true},"download_restrictions":3})"},
      {"not json", R"({"download_restrictions":3})"},
      {"[1,2]", R"({"download_restrictions":3})"},
  };
  for (const auto& c : cases) {
    TempDir profile;
    if (c.before) {
      stdfs::create_directory(profile.path() / "Default");
      write(profile.path() / "Default" / "Preferences", *c.before);
    }
    ASSERT_TRUE(refuse_unapproved_downloads(profile.path())) << c.before.value_or("(none)");
    EXPECT_EQ(read(profile.path() / "Default" / "Preferences"), c.after) << c.before.value_or("(none)");
  }
  // Two ways for a link to lead outside: here the Preferences file itself is the link, and in the
  // second profile the whole Default folder is.
  TempDir profile;
  TempDir outside;
  write(outside.path() / "Preferences", "{}");
  stdfs::create_directory(profile.path() / "Default");
  stdfs::create_symlink(outside.path() / "Preferences", profile.path() / "Default" / "Preferences");
  TempDir linked;
  stdfs::create_directory_symlink(outside.path(), linked.path() / "Default");
  // Both profiles reach the same outside file, so the single check after the loop covers them
  // both.
  for (const auto& through : {profile.path(), linked.path()}) {
    auto refused = refuse_unapproved_downloads(through);
    ASSERT_FALSE(refused) << through;
    EXPECT_EQ(refused.error().message, "the isolated profile's settings are not plain files; remove the profile");
  }
  EXPECT_EQ(read(outside.path() / "Preferences"), "{}");
}

// Builds one profile that qualifies for removal and several that each miss one condition, then
// runs the sweep once. Removal needs a real directory, a marker for a fresh profile, and a lock
// file that exists and is not held.
TEST(OwnedProfile, AStartRemovesOnlyTheFreshProfilesNobodyHolds) {
  TempDir root;
  ScopedVariable env("QUV_DRIVER_BROWSER_PROFILE_ROOT", root.path().string());
  TempDir outside;
  write(outside.path() / "keep.txt", "mine");
  // The local result is destroyed on return, so the caller has the only copy of the lock and
  // resetting it really lets go. A failed resolve is reported first, and value() then throws to
  // end the test.
  auto fresh = [] {
    auto owned = resolve_owned_profile_dir({ProfileMode::isolated_new, std::nullopt});
    EXPECT_TRUE(owned && owned->owner_lock) << (owned ? "" : owned.error().message);
    return owned.value();
  };
  // Keeps its lock to the end of the test, standing for a profile still in use.
  const auto held = fresh();
  auto abandoned = fresh();
  abandoned.owner_lock.reset();
  // Links to a folder and to a file, because recursive deletion could go wrong on either; keep.txt
  // must survive both.
  stdfs::create_directory_symlink(outside.path(), abandoned.directory / "link-dir");
  stdfs::create_symlink(outside.path() / "keep.txt", abandoned.directory / "link-file");
  auto unlocked = fresh();  // left by a driver that took no lock: not provably abandoned
  unlocked.owner_lock.reset();
  stdfs::remove(unlocked.directory / kOwnerLockFile);
  auto named = resolve_owned_profile_dir({ProfileMode::isolated_named, "t1"});
  ASSERT_TRUE(named);
  // Named profiles get no owner lock, so a missing lock on one says nothing about its being
  // abandoned.
  EXPECT_FALSE(named->owner_lock);
  // Looks like a fresh profile by its directory prefix and has an unheld lock file, but its marker
  // says isolated_named. The name on disk must not decide.
  const auto named_marker = root.path() / "isolated-named";
  stdfs::create_directory(named_marker);
  ASSERT_TRUE(write_profile_marker(named_marker, kNamed));
  write(named_marker / kOwnerLockFile, "");
  // Has the prefix and the lock file but no marker, so ownership is unproven and it stays.
  const auto unmarked = root.path() / "isolated-unmarked";
  stdfs::create_directory(unmarked);
  write(unmarked / kOwnerLockFile, "");
  // A link to a fresh, unheld profile elsewhere is never followed.
  auto linked = fresh();
  linked.owner_lock.reset();
  const auto moved = outside.path() / "moved";
  // Moves a profile that would otherwise qualify out of the root and leaves a link in its place,
  // so that only the link keeps it from being removed.
  stdfs::rename(linked.directory, moved);
  stdfs::create_directory_symlink(moved, linked.directory);

  // Whatever still runs on a profile is ended while the profile is whole.
  std::vector<stdfs::path> ended;
  // The callback must run before any deletion: the marker is still readable inside it. The
  // equivalence check also fails if the sweep offers any other profile.
  remove_abandoned_profiles([&](const stdfs::path& profile) {
    EXPECT_TRUE(stdfs::equivalent(profile, abandoned.directory)) << profile;
    EXPECT_TRUE(read_profile_marker(profile, abandoned.marker)) << profile;
    ended.push_back(profile);
  });

  EXPECT_EQ(ended.size(), 1u);
  // symlink_status looks at the entry itself, so a dangling link left at this path would still
  // count as present.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(abandoned.directory)));
  for (const auto& kept : {held.directory, unlocked.directory, named->directory, named_marker, unmarked}) {
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(kept))) << kept;
  }
  EXPECT_TRUE(read_profile_marker(held.directory, held.marker));
  EXPECT_TRUE(stdfs::is_symlink(linked.directory));
  // Fresh profiles have equal markers (same schema and mode, no name), so the held profile's
  // marker can be used to check the moved one.
  EXPECT_TRUE(read_profile_marker(moved, held.marker));
  EXPECT_EQ(read(outside.path() / "keep.txt"), "mine");
}

// A root driver started through sudo (as root only): the browser user's
// folders are made with that user's access, and only a root that user alone
// may write is used.
constexpr uid_t kUser = testing::kSudoUser;
// Owner for the third-user case. chown takes a bare number, so no such account has to exist.
constexpr uid_t kStranger = 65533;

// A folder the user may enter, for what the test makes for that user.
struct ReachableDir {
  // Mode 0711 lets other users pass through to a known path but not list or write, so the user
  // reaches what lies inside without being able to add to this level.
  TempDir dir;
  ReachableDir() { ::chmod(dir.path().c_str(), 0711); }
  [[nodiscard]] const stdfs::path& path() const { return dir.path(); }
};

// Uses lstat, so a link reports its own owner and not its target's. A failed lookup gives the
// largest uid, which matches no owner expected here.
uid_t owner_of(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Runs as root on behalf of another user. The table checks which roots are accepted; the part
// after it checks the creation of missing levels.
TEST(OwnedProfile, ASudoUsersProfilesAreThatUsersUnderARootOnlyItMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  // The temporary directory lives to the end of the full expression, so it still exists while the
  // check runs.
  if (!testing::sudo_user_enters(ReachableDir().path())) GTEST_SKIP() << "the temporary folder is root's alone";
  const testing::AsSudoUser sudo;
  const std::string refused = "the driver-owned profile root is not a real directory";
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool link;
    std::string message;  // empty: accepted
  } cases[] = {
      {"the user's own", kUser, 0700, false, ""},
      {"root's", 0, 0700, false, refused},
      {"a third user's", kStranger, 0700, false, refused},
      {"group-writable", kUser, 0770, false, refused},
      {"world-writable", kUser, 0707, false, refused},
      {"a link to the user's own", kUser, 0700, true, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReachableDir place;
    const auto real = place.path() / "real";
    stdfs::create_directory(real);
    // Owner and mode are set explicitly because the mode from create_directory depends on the
    // umask.
    ASSERT_EQ(::chown(real.c_str(), c.owner, kUser), 0);
    ::chmod(real.c_str(), c.mode);
    auto root = real;
    if (c.link) {
      root = place.path() / "root";
      stdfs::create_directory_symlink(real, root);
      // Changes the owner of the link, not of its target. With both belonging to the user, only
      // the link itself is left as a reason to refuse.
      ASSERT_EQ(::lchown(root.c_str(), kUser, kUser), 0);
    }
    ScopedVariable env("QUV_DRIVER_BROWSER_PROFILE_ROOT", root.string());
    auto owned = resolve_owned_profile_dir({ProfileMode::isolated_new, std::nullopt});
    if (!c.message.empty()) {
      ASSERT_FALSE(owned);
      EXPECT_EQ(owned.error().message, c.message);
      // A refusal must come before anything is created in the root.
      EXPECT_TRUE(stdfs::is_empty(real));
      continue;
    }
    ASSERT_TRUE(owned) << owned.error().message;
    // The test process is root, so these entries would belong to root if they were created without
    // taking on the user's identity.
    for (const auto& made : {owned->directory, owned->directory / kProfileMarkerFile, owned->directory / kOwnerLockFile})
      EXPECT_EQ(owner_of(made), kUser) << made;
    EXPECT_TRUE(isolated_browser_args("/usr/lib/chromium/chromium", root, *owned, false));
    // A start after this driver removes what it left, and nothing a link
    // the user planted points at.
    const auto kept = place.path() / "root-file";
    // Written by root and reachable from the profile through a link, it shows whether cleanup run
    // as root deletes or changes the target.
    write(kept, "root's");
    stdfs::create_symlink(kept, owned->directory / "planted");
    // Dropping the lock makes the profile count as abandoned, which the sweep on the next line
    // requires.
    owned->owner_lock.reset();
    remove_abandoned_profiles([](const stdfs::path&) {});
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(owned->directory)));
    EXPECT_EQ(read(kept), "root's");
  }

  // Missing levels are made as the user, owner-only, and only where the
  // user may make them.
  ReachableDir place;
  ScopedVariable env("QUV_DRIVER_BROWSER_PROFILE_ROOT", (place.path() / "mine").string());
  // Gives the user write access to the parent, without which "mine" could not be made as that
  // user.
  ASSERT_EQ(::chown(place.path().c_str(), kUser, kUser), 0);
  auto named = resolve_owned_profile_dir({ProfileMode::isolated_named, "t1"});
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(owner_of(place.path() / "mine"), kUser);
  EXPECT_EQ(owner_of(named->directory), kUser);
  // The parent is root's again, still at mode 0711, so the user may enter it but not create in it.
  // Root itself could, so the denial shows that the attempt is made with the user's rights.
  ASSERT_EQ(::chown(place.path().c_str(), 0, 0), 0);
  ScopedVariable closed("QUV_DRIVER_BROWSER_PROFILE_ROOT", (place.path() / "other").string());
  auto denied = resolve_owned_profile_dir({ProfileMode::isolated_named, "t1"});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "could not create the driver-owned profile root: Permission denied");
  EXPECT_FALSE(stdfs::exists(place.path() / "other"));
}

// Checks where the root falls when no override is set. Only the computed path is compared; nothing
// is asserted about its existing.
TEST(OwnedProfile, ASudoUsersProfilesLieInTheDataHomeThatUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  ReachableDir place;
  if (!testing::sudo_user_enters(place.path())) GTEST_SKIP() << "the temporary folder is root's alone";
  // Makes a folder under the reachable place with the given owner, and always with the user's
  // group, so ownership is what differs between the first two.
  const auto folder = [&](const std::string& name, uid_t owner) {
    return velmoran::test_support::folder_owned_by(place.path(), name, owner, kUser);
  };
  const auto users = folder("users", kUser);
  const auto roots = folder("roots", 0);
  // The user's own folder, behind one only root may enter.
  const auto closed = folder("closed/users", kUser);
  ::chmod((place.path() / "closed").c_str(), 0700);
  // Looked up from the account by uid, so the expected fallback does not rest on the HOME
  // variable.
  const auto home = velmoran::platform::home_of(kUser);
  ASSERT_TRUE(home);

  // Without a root of its own the user's data home holds the profiles: the
  // environment's only when the user owns it and can reach it.
  const testing::AsSudoUser sudo;
  // The override must be absent, or it would decide the root before the data home is considered.
  ScopedVariable unset("QUV_DRIVER_BROWSER_PROFILE_ROOT", std::nullopt);
  // The first folder is the user's and is used. The second belongs to root, and the third is the
  // user's but sits behind a closed parent, so both fall back to .local/share in the user's home.
  struct Case {
    std::string data_home;
    stdfs::path root;
  } cases[] = {
      {users, stdfs::path(users) / "QuvDriver" / "BrowserProfiles"},
      {roots, *home / ".local" / "share" / "QuvDriver" / "BrowserProfiles"},
      {closed, *home / ".local" / "share" / "QuvDriver" / "BrowserProfiles"},
  };
  for (const auto& c : cases) {
    ScopedVariable data("XDG_DATA_HOME", c.data_home);
    auto root = browser_profile_root();
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, c.root) << c.data_home;
  }
}

}  // namespace
}  // namespace quv::browser
