/*
 * Exercises the file helpers against a real file system, in a temporary directory that the fixture
 * names for the running test and removes afterwards. Tests set a scene with plain system calls,
 * call one helper, then look at bytes, mode bits and the list of names left behind, so a stray
 * temporary shows up as an extra name. A second fixture adds a way to place files with exact modes
 * for the owner-only helpers. Parts that need another user's file run only as root, and the access
 * list test only where setfacl works.
 */
#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <tuple>
#include <variant>
#include <atomic>
#include <thread>
#include <vector>

namespace velmoran::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  // The directory is only named and cleared here, not made: a test must create it, or call a
  // helper that creates missing parents, before it puts files there. The process id and test name
  // keep parallel runs apart, and the removal clears what a crashed run with the same pid left.
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("velmoran-fs-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  // Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
  // type and keeps the permission, set-id and sticky bits.
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Sorted because directory_iterator promises no order; expected lists must therefore be written
  // in byte order.
  static std::vector<std::string> names_in(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  stdfs::path dir_;
};

TEST_F(FsTest, PrivateFilesAndTheirDirectoriesAreOwnerOnly) {
  const auto file = dir_ / "data" / "proxy.json";
  // This folder exists as 0755 before the private write below, which must leave it so; only
  // folders a write creates itself get the 0700 of kPrivate.
  ASSERT_TRUE(create_directories(file.parent_path(), 0755));
  ASSERT_TRUE(write_file_atomically(dir_ / "fresh" / "deeper" / "proxy.json", "{}", kPrivate));
  EXPECT_EQ(mode_of(dir_ / "fresh"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "fresh" / "deeper"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "fresh" / "deeper" / "proxy.json"), 0600u);

  // A temporary that an older version left, with looser bits, is not used.
  { std::FILE* f = std::fopen((file.string() + ".part").c_str(), "w"); std::fclose(f); }
  ::chmod((file.string() + ".part").c_str(), 0666);
  ASSERT_TRUE(write_file_atomically(file, "secret", kPrivate));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(*read_file(file), std::optional<std::string>("secret"));
  // The planted "proxy.json.part" survives and nothing else does: a write's own temporary carries
  // 16 hex digits before ".part", so it never meets this name.
  EXPECT_EQ(names_in(file.parent_path()), (std::vector<std::string>{"proxy.json", "proxy.json.part"}));
}

// Each write has a temporary of its own: writers of one file never mix
// their bytes, and a reader sees one whole text or the other.
TEST_F(FsTest, ConcurrentWritersOfOneFileEachReplaceItWhole) {
  ASSERT_TRUE(create_directories(dir_, 0700));
  const auto file = dir_ / "models.json";
  // The two texts differ in both letter and length, so a mixed, cut or half-written file equals
  // neither of them.
  const std::string a(100'000, 'a');
  const std::string b(50'000, 'b');
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 50; ++i) {
      // Counted rather than asserted, since an ASSERT inside the lambda would only leave the
      // lambda; the counter is atomic because both threads raise it.
      if (!write_file_atomically(file, text)) ++failures;
    }
  };
  std::thread first(writer, std::cref(a));
  std::thread second(writer, std::cref(b));
  for (int i = 0; i < 200; ++i) {
    auto seen = read_file(file);
    ASSERT_TRUE(seen);
    // None is a valid answer here: the reader may run before the first rename has put any file in
    // place.
    if (*seen) {
      EXPECT_TRUE(**seen == a || **seen == b);
    }
  }
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"models.json"});
}

TEST_F(FsTest, ReplacesThroughLinksAndNamesBoth) {
  ASSERT_TRUE(create_directories(dir_, 0700));
  ASSERT_TRUE(write_file_atomically(dir_ / "real.json", "old"));
  stdfs::create_symlink("real.json", dir_ / "link.json");
  ASSERT_TRUE(write_file_atomically(dir_ / "link.json", "new"));
  // The rename must land on what the link names. Renaming over the link itself would turn it into
  // a regular file and leave real.json with the old text.
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(*read_file(dir_ / "real.json"), std::optional<std::string>("new"));

  // A write that cannot finish leaves the old file whole and names the link:
  // a target whose name is at the limit leaves no room for the temporary's.
  const std::string longest(250, 'r');
  {
    std::FILE* f = std::fopen((dir_ / longest).c_str(), "w");
    std::fputs("old", f);
    std::fclose(f);
  }
  stdfs::create_symlink(longest, dir_ / "long.json");
  auto failed = write_file_atomically(dir_ / "long.json", "lost");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "write " + (dir_ / "long.json").string() + " (a link to " + (dir_ / longest).string() + ")");
  EXPECT_EQ(*read_file(dir_ / longest), std::optional<std::string>("old"));

  // Removal follows the link too, so real.json goes. The next call then resolves to a name that no
  // longer exists, which counts as success.
  ASSERT_TRUE(remove_file(dir_ / "link.json"));
  EXPECT_FALSE(stdfs::exists(dir_ / "real.json"));
  EXPECT_TRUE(remove_file(dir_ / "link.json"));  // already gone is fine
}

TEST_F(FsTest, OnlyFortyLinksAreFollowed) {
  ASSERT_TRUE(create_directories(dir_, 0700));
  // Makes 41 links, l0 to l40, with l41 never created. Forty steps from l0 end at l40, which is
  // itself still a link, so the result shows where following stopped.
  for (int i = 0; i < 41; ++i) {
    stdfs::create_symlink("l" + std::to_string(i + 1), dir_ / ("l" + std::to_string(i)));
  }
  EXPECT_EQ(resolve_links(dir_ / "l0"), dir_ / "l40");
}

TEST_F(FsTest, ALinkIsNamedOnlyWhenItLeadsToAnotherPath) {
  // The comparison is on the spelling, and these paths need not exist. Doubled slashes and "."
  // count as the same path, but ".." does not: "/x/../cfg" may lead elsewhere if /x is a link.
  // Letter case matters as well.
  for (const auto& [path, target, shown] :
       {std::tuple{"/cfg/agent.toml", "/cfg/agent.toml", "/cfg/agent.toml"},
        std::tuple{"/cfg//agent.toml", "/cfg/./agent.toml", "/cfg//agent.toml"},
        std::tuple{"/cfg/agent.toml", "/cfg/Agent.toml", "/cfg/agent.toml (a link to /cfg/Agent.toml)"},
        std::tuple{"/cfg/agent.toml", "/x/../cfg/agent.toml", "/cfg/agent.toml (a link to /x/../cfg/agent.toml)"}}) {
    EXPECT_EQ(describe_path(path, target), shown) << path << " -> " << target;
  }
  // A link back to its own spelling fails to read as the path alone.
  ASSERT_TRUE(create_directories(dir_, 0700));
  // Every step through this link only adds another "./" to the same path, so following ends at the
  // step limit and the read fails. The message must not call the file a link to itself.
  stdfs::create_symlink("./self.toml", dir_ / "self.toml");
  auto read = read_file(dir_ / "self.toml");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "read " + (dir_ / "self.toml").string());
}

class PrivateFileTest : public FsTest {
 protected:
  // A missing file reads as "<missing>", so it cannot pass for an empty one in a comparison.
  static std::string read_all(const stdfs::path& p) { return read_file(p).value().value_or("<missing>"); }
  // The mode is set by chmod after writing because fopen's creation mode is cut by the umask, and
  // a file that already exists would keep its old mode.
  void put(const stdfs::path& p, const std::string& text, mode_t mode) {
    ASSERT_TRUE(create_directories(p.parent_path(), 0755));
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ::chmod(p.c_str(), mode);
  }
};

TEST_F(PrivateFileTest, NewFilesAndTheirFoldersAreOwnerOnlyWhateverTheUmask) {
  // With no umask, nothing but the helper's own requested modes can keep group and others out. The
  // old value is put back before the first assertion, since a failing ASSERT leaves the test at
  // once and later tests would inherit the open umask.
  const mode_t old_umask = ::umask(0);
  auto fd = open_private_file(dir_ / "a" / "b" / "log", PrivateAccess::append);
  ::umask(old_umask);
  ASSERT_TRUE(fd) << fd.error().full();
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b" / "log"), 0600u);
  ASSERT_TRUE(write_private_file(dir_ / "shot.png", "png"));
  EXPECT_EQ(mode_of(dir_ / "shot.png"), 0600u);
}

// An existing file is made private at every opening; what each access keeps.
TEST_F(PrivateFileTest, ExistingFilesAreMadePrivateAndKeptOrEmptiedAsAsked) {
  struct Case {
    PrivateAccess access;
    std::string written, after;
  };
  // Each case starts from "old". Append gives "old+new"; replace empties the file first and gives
  // "new"; read_write starts at offset 0 without emptying, so "ne" covers "ol" and the "d"
  // remains, giving "ned".
  for (const auto& [access, written, after] :
       {Case{PrivateAccess::append, "+new", "old+new"}, Case{PrivateAccess::replace, "new", "new"},
        Case{PrivateAccess::read_write, "ne", "ned"}}) {
    const auto file = dir_ / "f";
    put(file, "old", 0664);
    auto fd = open_private_file(file, access);
    ASSERT_TRUE(fd) << fd.error().full();
    ASSERT_TRUE(write_all(fd->get(), written));
    fd->reset();
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(read_all(file), after);
  }
}

TEST_F(PrivateFileTest, LinksAndOtherKindsOfFileAreRefusedUntouched) {
  put(dir_ / "target", "keep", 0644);
  stdfs::create_symlink("target", dir_ / "link");
  // Asks for replace because it is the access that empties a file: had the link been followed, the
  // target would lose "keep" and its 0644.
  auto linked = open_private_file(dir_ / "link", PrivateAccess::replace);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Too many levels of symbolic links");
  EXPECT_EQ(read_all(dir_ / "target"), "keep");
  EXPECT_EQ(mode_of(dir_ / "target"), 0644u);

  // A FIFO would hold a writer's open until someone reads it: a writer
  // alone is turned away at once, one that also reads by the check.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The message is that of ENXIO, which a non-blocking open for writing alone gives on a FIFO
  // without a reader. Opening for both reading and writing succeeds on Linux, so there the check
  // on the descriptor has to refuse it.
  auto writer = open_private_file(dir_ / "fifo", PrivateAccess::append);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().message, "No such device or address");
  auto both = open_private_file(dir_ / "fifo", PrivateAccess::read_write);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "not a regular file");
}

TEST_F(PrivateFileTest, AnotherUsersFileIsRefusedBeforeAnythingChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  put(dir_ / "theirs", "their data", 0644);
  ASSERT_EQ(::chown((dir_ / "theirs").c_str(), 54321, 54321), 0);
  // Root could open and empty this file, so the system's permissions do not stop the call; only
  // the ownership check does, and it must come before the emptying.
  auto fd = open_private_file(dir_ / "theirs", PrivateAccess::replace);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message, "owned by another user");
  EXPECT_EQ(read_all(dir_ / "theirs"), "their data");
}

// A secret's file loses its group and other bits only when it is this
// user's regular file; whatever else stands under its name is refused and
// left as it was, and so is what a link points to.
TEST_F(PrivateFileTest, MakingAFileOwnerOnlyChangesOnlyTheUsersOwnRegularFile) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> make;
    // A bool is the expected value of a successful call, true when bits were taken off; a string
    // means the call must fail with the path followed by this text.
    std::variant<bool, std::string> answer;  // changed, or the error's text after the path
    stdfs::path unchanged;                   // what keeps its mode, if anything
    mode_t mode = 0;
  };
  const auto target = dir_ / "target";
  const std::vector<Case> cases{
      {"missing", [](const stdfs::path&) {}, false, {}},
      {"private", [&](const stdfs::path& p) { put(p, "k", 0600); }, false, {}},
      {"shared", [&](const stdfs::path& p) { put(p, "k", 0644); }, true, {}},
      {"runnable", [&](const stdfs::path& p) { put(p, "k", 0755); }, true, {}},
      {"link",
       [&](const stdfs::path& p) {
         // The target is given group and other bits on purpose: if the link were followed, its
         // 0644 would become owner-only and the mode check at the end would show it.
         put(target, "k", 0644);
         stdfs::create_symlink(target, p);
       },
       " is a symbolic link; replace it with the file itself", target, 0644},
      {"dangling", [&](const stdfs::path& p) { stdfs::create_symlink(dir_ / "nowhere", p); },
       " is a symbolic link; replace it with the file itself", {}},
      {"folder",
       [&](const stdfs::path& p) {
         ASSERT_TRUE(create_directories(p, 0755));
         ::chmod(p.c_str(), 0755);
       },
       " is not a regular file; remove it or put the file there", dir_ / "folder", 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share the name "target" and the directory, so each begins with an empty one.
    stdfs::remove_all(dir_);
    ASSERT_TRUE(create_directories(dir_, 0700));
    const auto path = dir_ / c.name;
    c.make(path);
    auto made = make_owner_only(path);
    if (const auto* error = std::get_if<std::string>(&c.answer)) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message, path.string() + *error);
    } else {
      ASSERT_TRUE(made) << made.error().full();
      EXPECT_EQ(*made, std::get<bool>(c.answer));
      // The "missing" case succeeds with no file to look at. For the others only the group and
      // other bits are checked: 0755 & 077 is 055 before the call and must be 0 after it.
      if (stdfs::exists(path)) {
        EXPECT_EQ(mode_of(path) & 077, 0u);
      }
    }
    if (!c.unchanged.empty()) {
      EXPECT_EQ(mode_of(c.unchanged), c.mode);
    }
  }
  // A plain condition rather than a skip, so the results of the table above still count when the
  // tests do not run as root.
  if (::geteuid() == 0) {
    const auto theirs = dir_ / "theirs";
    put(theirs, "k", 0644);
    ASSERT_EQ(::chown(theirs.c_str(), 54321, 54321), 0);
    auto made = make_owner_only(theirs);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, theirs.string() + " belongs to another user; make it yours (chown) or remove it");
    EXPECT_EQ(mode_of(theirs), 0644u);
  }
}

// What another user may have put in a folder is read only as that user's
// regular file, never through a link, never blocking on a FIFO.
TEST_F(FsTest, AnOwnedFileIsReadOnlyWhenItIsTheOwnersRegularFile) {
  stdfs::create_directories(dir_ / "sub");
  std::ofstream(dir_ / "file", std::ios::binary) << "bytes";
  // One byte above the limit of 64 used below, the smallest size that must fail.
  std::ofstream(dir_ / "large", std::ios::binary) << std::string(65, 'x');
  stdfs::create_symlink("file", dir_ / "link");
  // Leads from sub back to its parent, so "sub/up/file" names a file that really exists and a
  // refusal cannot be due to a missing one.
  stdfs::create_symlink(dir_, dir_ / "sub" / "up");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    uid_t owner;
    std::expected<std::string, int> read;
  };
  // Both readers, by path and below a folder, must give the same answer for each case. The last
  // one reads a file that is fine in every other way, so only the owner can be what fails it.
  const Case cases[] = {
      {"file", me, "bytes"},
      {"missing", me, std::unexpected(ENOENT)},
      {"link", me, std::unexpected(ELOOP)},
      {"fifo", me, std::unexpected(EINVAL)},
      {"sub", me, std::unexpected(EINVAL)},
      {"large", me, std::unexpected(EFBIG)},
      {"file", me + 1, std::unexpected(EPERM)},
  };
  proc::Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& c : cases) {
    EXPECT_EQ(read_owned_file(dir_ / c.name, c.owner, 64), c.read) << c.name;
    EXPECT_EQ(read_owned_file_beneath(dir.get(), c.name, c.owner, 64), c.read) << c.name;
  }
  // Beneath a folder, one name alone: no way up or through a link.
  EXPECT_EQ(read_owned_file_beneath(dir.get(), "sub/up/file", me, 64), std::unexpected(EINVAL));
  proc::Fd sub(::open((dir_ / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(read_owned_file_beneath(sub.get(), "up", me, 64), std::unexpected(ELOOP));

  // A folder is made once, then opened; its names are listed from the start every time.
  auto made = make_folder_beneath(dir.get(), "made", 0700);
  ASSERT_TRUE(made);
  EXPECT_EQ(mode_of(dir_ / "made"), 0700u);
  EXPECT_TRUE(make_folder_beneath(dir.get(), "made", 0700));
  auto linked = make_folder_beneath(dir.get(), "link", 0700);
  ASSERT_FALSE(linked);
  // Which number comes back depends on how the open is done: openat2 refusing links gives ELOOP,
  // while O_NOFOLLOW together with O_DIRECTORY gives ENOTDIR.
  EXPECT_TRUE(linked.error() == ELOOP || linked.error() == ENOTDIR) << linked.error();
  auto names = names_at(dir.get());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, names_in(dir_));
  // Both calls use one descriptor, whose directory position is shared; a listing that did not
  // start over would come back empty the second time.
  EXPECT_EQ(names_at(dir.get()), names_at(dir.get()));
}

TEST_F(PrivateFileTest, AnExtendedAccessListIsRemovedAtOpeningAndRefusedByTheCheck) {
  put(dir_ / "shared", "x", 0600);
  // Granting a named user rw also widens the list's mask, which stat shows as the group bits, so
  // 0600 reads as 0660. That is why the check below may report either the list or the mode.
  const std::string grant = "setfacl -m u:54321:rw " + (dir_ / "shared").string() + " 2>/dev/null";
  if (std::system(grant.c_str()) != 0) GTEST_SKIP() << "no setfacl, or no access lists on this file system";
  {
    // Opened directly and not through open_private_file, which would remove the list before the
    // check could see it.
    proc::Fd plain(::open((dir_ / "shared").c_str(), O_RDONLY | O_CLOEXEC));
    auto checked = check_private_file(plain.get());
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().message == "has an extended access list" ||
                checked.error().message == "open to other users (mode 0660)")
        << checked.error().message;
  }
  auto fd = open_private_file(dir_ / "shared", PrivateAccess::append);
  ASSERT_TRUE(fd) << fd.error().full();
  EXPECT_TRUE(check_private_file(fd->get()));
}

// A file is put in place only once committed; one dropped before leaves
// nothing behind.
TEST_F(FsTest, AnAtomicFileTakesThePlaceOnlyWhenCommitted) {
  ASSERT_TRUE(create_directories(dir_, 0700));
  const auto target = dir_ / "setup.sh";
  ASSERT_TRUE(write_file_atomically(target, "old"));
  {
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
    // Read back by name while the file is still open: written bytes must already be visible there,
    // or a check before the commit would see less than was written.
    EXPECT_EQ(*read_file(file->temporary()), std::optional<std::string>("half"));
    EXPECT_EQ(*read_file(target), std::optional<std::string>("old"));
  }
  // Leaving the block destroyed the uncommitted file, and its temporary has to go with it.
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"setup.sh"});
  // The mode comes from the options and not from the file being replaced: the old one was written
  // with 0644, and the result must be 0755.
  auto file = AtomicFile::create(target, {0755, 0700});
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new "));
  ASSERT_TRUE(file->write("whole"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(*read_file(target), std::optional<std::string>("new whole"));
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"setup.sh"});
}

// A rewrite checks, just before it takes the file's place, that the file is
// still the one its caller read: a write of another process meanwhile is
// kept, and nothing of the rewrite is.
TEST_F(FsTest, ARewriteLeavesAFileChangedSinceItWasRead) {
  ASSERT_TRUE(create_directories(dir_, 0700));
  const auto file = dir_ / "log.txt";
  ASSERT_TRUE(write_file_atomically(file, "one\n"));
  // The second name sends log.txt down the path that writes in place, while alone.txt is replaced
  // by rename. The identity check has to hold on both.
  ASSERT_EQ(::link(file.c_str(), (dir_ / "log-link.txt").c_str()), 0);
  const auto linked = identity_of(file);
  ASSERT_TRUE(write_file_atomically(dir_ / "alone.txt", "one\n"));
  const auto alone = identity_of(dir_ / "alone.txt");
  ASSERT_TRUE(linked && alone);

  // Appending grows each file from 4 to 8 bytes, so its identity differs by size even if the clock
  // is too coarse to move the modification time.
  for (const char* name : {"log.txt", "alone.txt"}) {
    std::FILE* f = std::fopen((dir_ / name).c_str(), "a");
    std::fputs("two\n", f);
    std::fclose(f);
  }
  const std::string_view edited[] = {"edited\n"};
  // A changed file is an ordinary answer and not an error, so the Result holds a value; a caller
  // that only tests for failure would miss that nothing was written.
  EXPECT_EQ(rewrite_file(file, edited, {0644, linked}), Rewritten::changed);
  EXPECT_EQ(rewrite_file(dir_ / "alone.txt", edited, {0644, alone}), Rewritten::changed);
  EXPECT_EQ(*read_file(file), std::optional<std::string>("one\ntwo\n"));
  EXPECT_EQ(*read_file(dir_ / "alone.txt"), std::optional<std::string>("one\ntwo\n"));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"alone.txt", "log-link.txt", "log.txt"}));

  // The same edit goes through once the identity is taken afresh, after the append.
  EXPECT_EQ(rewrite_file(dir_ / "alone.txt", edited, {0644, identity_of(dir_ / "alone.txt")}), Rewritten::done);
  EXPECT_EQ(*read_file(dir_ / "alone.txt"), std::optional<std::string>("edited\n"));
  // The content is 7 bytes and the limit 3: the read fails instead of returning the first 3.
  EXPECT_FALSE(read_file_identified(dir_ / "alone.txt", 3));
}

// One holder at a time, even within one process; the file names it, and a
// waiter gets the lock once it is let go.
TEST_F(FsTest, AFileLockHasOneHolderThatItNames) {
  ASSERT_TRUE(create_directories(dir_, 0700));
  const auto path = dir_ / "service.lock";
  auto first = FileLock::try_lock(path);
  // Two layers to test: the Result fails on an error, while the optional inside is empty when
  // another holds the lock.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(FileLock::holder(path), ::getpid());
  // Conflicts although the process is the same, because flock belongs to the open file description
  // and each call opens the file anew.
  auto second = FileLock::try_lock(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_FALSE(*FileLock::lock_within(path, std::chrono::milliseconds(50)));
  // Lets go by destroying the lock inside the optional after 100 ms, while the main thread waits
  // with a limit of 10 seconds; the wide gap keeps a slow machine from failing the test.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first->reset();
  });
  auto waited = FileLock::lock_within(path, std::chrono::seconds(10));
  release.join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(*waited);
  EXPECT_EQ(mode_of(path), 0600u);
  // Locking does not create missing parent folders, unlike the private and atomic writes; full()
  // joins the message and its cause with ": ".
  EXPECT_EQ(FileLock::try_lock(dir_ / "missing" / "x.lock").error().full(),
            "lock " + (dir_ / "missing" / "x.lock").string() + ": No such file or directory");
}

}  // namespace
}  // namespace velmoran::fs
