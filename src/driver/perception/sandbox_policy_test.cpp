// Which folders a worker may be given, and the mount plan's walk over them.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "driver/perception/bwrap.hpp"
#include "driver/perception/sandbox_policy.hpp"

namespace quv::perception {
namespace {

namespace stdfs = std::filesystem;

// A folder of the test's own under /tmp, removed with its contents when the object goes, also when
// a failed ASSERT leaves the test early.
struct Tree {
  stdfs::path root;
  Tree() {
    // A writable array rather than a literal, because mkdtemp replaces the six X in place and
    // returns a pointer into it. The path copies the text before the array ends.
    char pattern[] = "/tmp/quv-policy-test-XXXXXX";
    root = ::mkdtemp(pattern);
  }
  ~Tree() { stdfs::remove_all(root); }
  // Makes missing parents too, so "home/project/bundle" works in one call, and a folder already
  // there is no error.
  stdfs::path dir(const std::string& name) const {
    stdfs::create_directories(root / name);
    return root / name;
  }
};

TEST(SandboxPolicy, RefusesFoldersTooBroadToGrant) {
  Tree tree;
  // HOME and XDG_RUNTIME_DIR are pointed into the tree, so the expected refusals do not depend on
  // the account that runs the test.
  const stdfs::path home = tree.dir("home");
  const stdfs::path runtime = tree.dir("runtime");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const std::string too_broad = "a perception worker path resolves to a directory too broad to grant the worker";
  struct Case {
    stdfs::path path;
    bool refused;
  };
  // The home and its direct child are refused, while home/project/bundle, two levels down, is
  // granted. The same step shows at Users/bob and Users/bob/work, with "Users" matched in either
  // case. The profile folder is refused because USERPROFILE names it by the time the loop runs.
  const Case cases[] = {
      {"/", true},
      {"/usr", true},
      {"/usr/bin", true},
      {"/usr/bin/env", true},   // a file: its folder
      {"/etc/ssl", true},
      {"/proc/self", true},
      {"/dev/shm", true},
      {home, true},
      {tree.dir("home/project"), true},
      {tree.dir("home/project/bundle"), false},
      {tree.dir("runtime/sub"), true},
      {tree.dir("bundle"), false},
      {tree.dir("Users/bob"), true},
      {tree.dir("uSeRs/bob"), true},
      {tree.dir("Users/bob/work"), false},
      {tree.dir("profile"), true},
  };
  ::setenv("USERPROFILE", (tree.root / "profile").c_str(), 1);
  for (const auto& c : cases) {
    auto got = resolve_read_directory(c.path);
    if (c.refused) {
      ASSERT_FALSE(got) << c.path;
      // The text is compared as well, so that a refusal for another reason, such as a folder that
      // could not be resolved, does not pass for this one.
      EXPECT_EQ(got.error().message, too_broad) << c.path;
    } else {
      // The streamed part is evaluated when the check fails, so error() is not read from a result
      // that holds a path.
      EXPECT_TRUE(got) << c.path << ": " << error_text(got.error());
    }
  }
  ::unsetenv("USERPROFILE");
}

TEST(SandboxPolicy, RootsAreMinimalAndCanonical) {
  Tree tree;
  const auto bundle = tree.dir("bundle");
  const auto inner = tree.dir("bundle/models");
  std::ofstream(bundle / "worker").put('x');
  stdfs::create_directory_symlink(bundle, tree.root / "link");
  const auto sandbox = tree.dir("sandbox");
  // A link whose target does not exist. As an argument it must neither add a root nor fail the
  // policy.
  stdfs::create_symlink(tree.root / "nothing", tree.root / "dangling");
  // Only the first argument names something that exists, once model.bin is written below. Its
  // folder bundle/models lies inside bundle, which the executable brings in, so it adds no root of
  // its own. The relative, missing and dangling ones add nothing.
  const std::string args[] = {(inner / "model.bin").string(), "relative/path", (tree.root / "missing").string(),
                              (tree.root / "dangling").string()};
  std::ofstream(inner / "model.bin").put('x');
  const stdfs::path writable[] = {tree.dir("sandbox/out")};
  // The executable is given through the link, yet the policy must name bundle/worker: a root
  // spelled tree/link would be a link itself.
  auto policy = build_sandbox_policy(tree.root / "link/worker", args, sandbox, writable, {});
  ASSERT_TRUE(policy) << error_text(policy.error());
  // The sandbox is readable as well as writable, and sandbox/out disappears into it. "bundle"
  // sorts before "sandbox", which fixes the order.
  EXPECT_EQ(policy->read_roots, (std::vector<stdfs::path>{bundle, sandbox}));
  EXPECT_EQ(policy->write_roots, (std::vector<stdfs::path>{sandbox}));
  EXPECT_EQ(policy->executables, (std::vector<stdfs::path>{bundle / "worker"}));
  // A folder given as the executable is an error, unlike an argument that names nothing, which is
  // passed over.
  auto not_file = build_sandbox_policy(bundle, {}, sandbox, {}, {});
  ASSERT_FALSE(not_file);
  EXPECT_EQ(not_file.error().message, "a perception worker executable is not a file");
}

TEST(MountPlan, WalksEachObjectOnceAndRefusesWhatCouldLeadOut) {
  Tree tree;
  const auto bundle = tree.dir("bundle");
  const auto sandbox = tree.dir("sandbox");
  std::ofstream(bundle / "worker").put('x');
  std::ofstream(sandbox / "data").put('x');
  ::chmod((sandbox / "data").c_str(), 0644);
  // A second name for the same inode. The walk must count the object, not its names, or the total
  // below would be 5.
  stdfs::create_hard_link(bundle / "worker", bundle / "again");
  auto policy = build_sandbox_policy(bundle / "worker", {}, sandbox, {}, {});
  ASSERT_TRUE(policy);
  auto plan = build_mount_plan(sandbox, *policy);
  ASSERT_TRUE(plan) << error_text(plan.error());
  EXPECT_EQ((*plan)->roots.size(), 2u);
  EXPECT_EQ((*plan)->objects, 4u);  // two folders, the data file, the worker once
  struct stat st {};
  ::stat((sandbox / "data").c_str(), &st);
  // Building the plan changed the file itself: 0644 became 0600, so group and others lost their
  // read access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE((*plan)->revoke());
  EXPECT_TRUE((*plan)->empty());

  const std::string reparse = "a perception worker ACL target is a reparse point";
  // A fifo is neither a file nor a folder and is refused with the same message as a link.
  ASSERT_EQ(::mkfifo((bundle / "fifo").c_str(), 0600), 0);
  auto fifo = build_mount_plan(sandbox, *policy);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, reparse);
  // Taken away again so that the next refusal can come from the socket alone.
  stdfs::remove(bundle / "fifo");

  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string at = (sandbox / "sock").string();
  // The address was zeroed, so the copied path stays terminated. It is about 40 bytes long and
  // fits sun_path.
  std::memcpy(addr.sun_path, at.data(), at.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto socket = build_mount_plan(sandbox, *policy);
  ::close(sock);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().message, reparse);
  // Closing the descriptor leaves the bound name on disk, so it has to be removed by hand.
  stdfs::remove(sandbox / "sock");

  // A root swapped for a link after the policy named it.
  stdfs::rename(bundle, tree.root / "moved");
  // The policy holds paths, not open folders, so its bundle entry now leads to a link. The plan
  // must refuse it rather than follow it to the moved folder.
  stdfs::create_directory_symlink(tree.root / "moved", bundle);
  auto swapped = build_mount_plan(sandbox, *policy);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message, reparse);
}

// Every root is bound once, in policy order: the private folder as given,
// a root equal to it or lying inside a write root not again.
TEST(MountPlan, BindsEachRootOnceWithItsAccess) {
  Tree tree;
  const auto sandbox = stdfs::canonical(tree.dir("sandbox"));
  const auto work = stdfs::canonical(tree.dir("work"));
  const auto inside_work = stdfs::canonical(tree.dir("work/models"));
  const auto bundle = stdfs::canonical(tree.dir("bundle"));
  SandboxPolicy policy;
  // Filled by hand, without build_sandbox_policy, so that the plan meets repeated and nested roots
  // that minimizing could have folded away.
  policy.write_roots = {sandbox, work};
  policy.read_roots = {sandbox, inside_work, bundle};
  auto plan = build_mount_plan(sandbox, policy);
  ASSERT_TRUE(plan) << error_text(plan.error());
  std::vector<std::pair<stdfs::path, bool>> bound;
  for (const auto& root : (*plan)->roots) bound.emplace_back(root.path, root.writable);
  // Five entries become three binds: the second sandbox is a repeat and work/models is already
  // reachable, writable, through work.
  EXPECT_EQ(bound, (std::vector<std::pair<stdfs::path, bool>>{{sandbox, true}, {work, true}, {bundle, false}}));

  // A read root holding a write root is bound first, so that the writable
  // bind below it stays in view rather than under the read-only one.
  const auto out = stdfs::canonical(tree.dir("bundle/out"));
  SandboxPolicy nested;
  nested.write_roots = {sandbox, out};
  nested.read_roots = {sandbox, bundle};
  auto nested_plan = build_mount_plan(sandbox, nested);
  ASSERT_TRUE(nested_plan) << error_text(nested_plan.error());
  WorkerStart start;
  start.program = bundle / "worker";
  start.private_dir = sandbox;
  const auto args = bubblewrap_arguments(start, **nested_plan, 9, ::getuid(), ::getgid());
  std::vector<std::pair<std::string, std::string>> binds;
  // A bind is three arguments: option, descriptor, destination. The destination is therefore two
  // places on, and writing the bound as i + 2 < size keeps that read inside the list without
  // subtracting from an unsigned size.
  for (std::size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i] == "--bind-fd" || args[i] == "--ro-bind-fd") binds.emplace_back(args[i], args[i + 2]);
  }
  // The write roots name out before any read root is looked at, yet bundle has to come ahead of it
  // here.
  EXPECT_EQ(binds, (std::vector<std::pair<std::string, std::string>>{{"--bind-fd", sandbox.string()},
                                                                    {"--ro-bind-fd", bundle.string()},
                                                                    {"--bind-fd", out.string()}}));

  // A link anywhere below a root refuses the whole plan.
  stdfs::create_directory_symlink("/usr", sandbox / "profile");
  // The same policy gave a plan at the start of this test, so the refusal is due to the new link.
  auto linked = build_mount_plan(sandbox, policy);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "a perception worker ACL target is a reparse point");
}

}  // namespace
}  // namespace quv::perception
