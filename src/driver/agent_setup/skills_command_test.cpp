/*
 * Drives run_skills end to end: a Node file server stands in for the release and main-branch
 * hosts, and a temp folder stands in for the user's home. Tests place an archive, loose files or
 * redirect files under the served folder, run a subcommand, then check its status, its output and
 * what is on disk. Digests come from the archive as just written, so a test can pass a matching
 * one, a wrong one or none. The served folder, the home and the pack path are shared by the
 * helpers of the fixture, which must write the files before the command that fetches them runs.
 */
#include "driver/agent_setup/skills_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/digest.hpp"
#include "driver/agent_setup/agent_setup_test_support.hpp"

namespace quv::agent_setup {
namespace {

using testing::read_text;
using testing::write_text;
using velmoran::test_support::TempDir;

// Archives made by python's tarfile, some of them hostile.
void make_archive(const stdfs::path& out, const std::string& kind) {
  // The script goes to python3 through standard input, with the output path and the kind as its
  // two arguments. The kind "plain" matches no special case and gives only the seven common
  // entries. "many" adds 10001 to those, just over the 10000 the command accepts, and "bomb"
  // throws the tar away for 70 MiB of zeros, over the 64 MiB limit though tiny once compressed.
  const std::string script = R"PY(
import io, sys, tarfile, gzip
out, kind = sys.argv[1], sys.argv[2]
buf = io.BytesIO()
def add(t, name, data=b"", **kw):
    info = tarfile.TarInfo(name)
    for k, v in kw.items(): setattr(info, k, v)
    info.size = len(data) if info.type in (tarfile.REGTYPE,) else 0
    t.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)
with tarfile.open(fileobj=buf, mode="w") as t:
  if kind == "dot":
    add(t, "./SKILL.md", b"dot")
    add(t, "top/quv-driver-rs/guides/WINDOWS.md", b"w")
  elif kind == "flat":
    add(t, "top/SKILL.md", b"flat")
    add(t, "SKILL.md", b"at the top")
  else:
    add(t, "pack/quv-driver/SKILL.md", b"---\nname: quv-driver\n---\nfetched\n")
    add(t, "pack/quv-driver/guides", type=tarfile.DIRTYPE, mode=0o755)
    add(t, "pack/quv-driver/guides/WINDOWS.md", b"w")
    add(t, "pack/quv-driver/LINUX.md", b"linux")
    add(t, "pack/quv-driver/MACOS.md", b"mac")
    add(t, "pack/quv-driver/tool.sh", b"#!/bin/sh\n", mode=0o4755)
    add(t, "TOP.md", b"at the top")
    if kind == "symlink": add(t, "pack/quv-driver/link", type=tarfile.SYMTYPE, linkname="/etc/passwd")
    if kind == "hardlink": add(t, "pack/quv-driver/hard", type=tarfile.LNKTYPE, linkname="/etc/passwd")
    if kind == "dotdot": add(t, "pack/../../escaped.md", b"x")
    if kind == "device": add(t, "pack/quv-driver/dev", type=tarfile.CHRTYPE, devmajor=1, devminor=3)
    if kind == "many":
        for i in range(10001): add(t, "pack/f%d" % i, b"")
data = buf.getvalue()
if kind == "bomb": data = b"\0" * (70 << 20)
open(out, "wb").write(gzip.compress(data))
)PY";
  int status = 0;
  // The path is put in single quotes for the shell, so it must not hold one itself.
  velmoran::test_support::run_with_input("python3 - '" + out.string() + "' " + kind, script, status);
  // A fatal assertion in a helper leaves only the helper: the calling test runs on and then fails
  // on the archive too.
  ASSERT_EQ(status, 0) << kind;
}

class SkillsCommand : public ::testing::Test {
 protected:
  // The served folder must exist before the server is started on it. The server's first output
  // line tells where it listens: the first seven characters are dropped and the rest is used as
  // the port, so no port is fixed in advance.
  void SetUp() override {
    std::filesystem::create_directories(files_);
    server_.emplace("static_files.mjs", std::vector<std::string>{files_.string()});
    const std::string listen = server_->read_line();
    base_ = "http://127.0.0.1:" + listen.substr(7);
    // These two folders make Codex count as an installed agent; its link is then expected under
    // .agents/skills, not under .codex.
    std::filesystem::create_directories(home_ / ".codex");
    std::filesystem::create_directories(home_ / ".agents");
  }
  SkillPackSettings settings(const std::string& digest) {
    return {base_ + "/releases/", base_ + "/main", digest, "0.62.1", ""};
  }
  // Writes the archive where settings() makes the command look, replacing an earlier one, and
  // returns the digest of the bytes on disk. Use the digest of the latest call: gzip can record
  // the time in its header, so two archives of one kind may differ.
  std::string archive(const std::string& kind) {
    const stdfs::path p = files_ / "releases/quv-driver-rs-v0.62.1/quv-driver-rs-v0.62.1-skills.tar.gz";
    std::filesystem::create_directories(p.parent_path());
    make_archive(p, kind);
    return velmoran::digest::sha256_hex(read_text(p));
  }
  CommandText run(const std::string& sub, std::vector<std::string> words, const SkillPackSettings& s) {
    // The environment handed over holds HOME alone, so paths resolve inside the temp folder.
    return run_skills(sub, words, {{{"HOME", home_.string()}}, false}, s);
  }

  // Declared first because the paths below are built from it in declaration order, and so
  // destroyed last, after the server that serves from it.
  TempDir dir_;
  stdfs::path files_ = dir_.path() / "files";
  stdfs::path home_ = dir_.path() / "home";
  stdfs::path pack_ = home_ / ".quv-driver/skills/quv-driver";
  // Optional because it can start only in SetUp, once the served folder is there.
  std::optional<velmoran::test_support::NodePeer> server_;
  std::string base_;
};

// Walks one pack through its whole life: install, install again, update, status, path and
// uninstall, each step relying on the state the one before it left.
TEST_F(SkillsCommand, InstallsAVerifiedArchiveAndLinksTheAgents) {
  const std::string digest = archive("plain");
  auto out = run("install", {}, settings(digest));
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(read_text(pack_ / "SKILL.md"), "---\nname: quv-driver\n---\nfetched\n");
  EXPECT_TRUE(std::filesystem::exists(pack_ / "LINUX.md"));
  // These expectations hold on a Linux host: guides named for other systems are left out, in
  // subfolders too, unless --all-platforms is given.
  EXPECT_FALSE(std::filesystem::exists(pack_ / "MACOS.md"));
  EXPECT_FALSE(std::filesystem::exists(pack_ / "guides/WINDOWS.md"));
  // TOP.md lies outside the archive folder that holds SKILL.md, and only that folder's content
  // becomes the pack.
  EXPECT_FALSE(std::filesystem::exists(pack_ / "TOP.md"));
  struct stat st {};
  ASSERT_EQ(::stat((pack_ / "tool.sh").c_str(), &st), 0);
  // The archive stores mode 04755. Masking with 07777 rather than 0777 keeps the set-id bits in
  // the comparison, so one that survived would fail it.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "never set-id";
  EXPECT_EQ(std::filesystem::read_symlink(home_ / ".agents/skills/quv-driver"), pack_);
  EXPECT_NE(out.out.find("\u2705 Skill pack at " + pack_.string() + "\n"), std::string::npos) << out.out;
  // Installed: only linked again; update fetches anew.
  auto again = run("install", {}, settings(digest));
  EXPECT_NE(again.out.find("\u2705 Skill pack already at " + pack_.string()), std::string::npos);
  // A file no archive holds shows whether update replaces the folder or merely writes over it.
  write_text(pack_ / "stale.md", "old");
  ASSERT_EQ(run("update", {"--all-platforms"}, settings(digest)).status, 0);
  EXPECT_FALSE(std::filesystem::exists(pack_ / "stale.md"));
  EXPECT_TRUE(std::filesystem::exists(pack_ / "MACOS.md"));
  auto status = run("status", {}, settings(digest));
  EXPECT_TRUE(status.out.starts_with("Local skill pack: " + pack_.string() + " \u2705\n\nAgent links:\n")) << status.out;
  EXPECT_NE(status.out.find("  Codex \u2014 \u2705 linked: " + (home_ / ".agents/skills/quv-driver").string() + " \u2192 " +
                            pack_.string() + "\n"),
            std::string::npos);
  EXPECT_EQ(run("path", {}, settings(digest)).out, pack_.string() + "\n");
  // Uninstall: links, then with --all the pack.
  std::filesystem::create_directories(home_ / ".claude/skills/quv-driver");
  // The Claude Code entry is a real folder, which uninstall must report and leave, still with
  // status 0.
  auto removed = run("uninstall", {"--all"}, settings(digest));
  EXPECT_EQ(removed.status, 0);
  EXPECT_NE(removed.out.find("  \u2705 removed Codex link at "), std::string::npos);
  EXPECT_NE(removed.out.find("  Claude Code link at " + (home_ / ".claude/skills/quv-driver").string() +
                             " is not a symlink/junction; leaving alone\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(pack_));
  // With the pack gone, a link left behind would dangle and exists() would call it absent, hence
  // is_symlink.
  EXPECT_FALSE(std::filesystem::is_symlink(home_ / ".agents/skills/quv-driver"));
  // The folder that was left alone is reported again, yet does not count as a link found.
  EXPECT_EQ(run("uninstall", {}, settings(digest)).out,
            "  Claude Code link at " + (home_ / ".claude/skills/quv-driver").string() +
                " is not a symlink/junction; leaving alone\n(no agent skill links found)\n");
}

TEST_F(SkillsCommand, HostileArchivesWriteNothingOutside) {
  struct Case {
    std::string kind;
    std::string error;  // empty: installs, without the hostile entry
  };
  // The first four kinds hold one bad entry among good ones: that entry is skipped and the rest
  // installs. The last two break a limit for the whole archive, which fails the install.
  const Case cases[] = {{"symlink", ""},
                        {"hardlink", ""},
                        {"dotdot", ""},
                        {"device", ""},
                        {"many", "the archive holds more than 10000 entries"},
                        {"bomb", "the archive unpacks to more than 64 MiB"}};
  for (const auto& c : cases) {
    // Starts each case without a pack, so no result can come from the case before.
    std::filesystem::remove_all(pack_);
    const std::string digest = archive(c.kind);
    auto out = run("install", {"--force"}, settings(digest));
    if (c.error.empty()) {
      EXPECT_EQ(out.status, 0) << c.kind << out.err;
      for (const char* name : {"link", "hard", "dev"}) {
        // symlink_status does not follow links, so even a planted link with a missing target would
        // be seen.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(pack_ / name))) << c.kind;
      }
      // "pack/../../escaped.md" climbs one level above the folder it is unpacked into, so the
      // folders above the pack's own tree are checked.
      EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escaped.md")) << c.kind;
      EXPECT_FALSE(std::filesystem::exists(home_ / "escaped.md")) << c.kind;
    } else {
      EXPECT_EQ(out.status, 1) << c.kind;
      EXPECT_EQ(out.err, "quv-driver skills install: failed to fetch skill pack to " + pack_.string() + ": " + c.error + "\n");
    }
  }
  // A digest that does not match, or none at all: refused before the pack is touched.
  archive("plain");
  ASSERT_EQ(run("install", {"--force"}, settings(archive("plain"))).status, 0);
  // A good pack is in place by now, so the refused updates below can be shown to leave it as it
  // was.
  const std::string before = read_text(pack_ / "SKILL.md");
  // Has the length of a SHA-256 in hex, so it is refused for not matching and not for its form.
  auto wrong = run("update", {}, settings(std::string(64, 'a')));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("does not match this build's checksum; nothing was written"), std::string::npos) << wrong.err;
  EXPECT_EQ(read_text(pack_ / "SKILL.md"), before);
  // An empty digest refuses the release archive; it does not switch the check off.
  auto unset = run("update", {}, settings(""));
  EXPECT_NE(unset.err.find("this build carries no checksum for its skill archive"), std::string::npos);
}

// With --from main the files are fetched one by one and no digest is needed, only a notice on the
// error output. Both spellings, "--from main" and "--from=main", are used.
TEST_F(SkillsCommand, MainBranchFilesAndFailures) {
  for (const char* f : {"README.md", "SKILL.md", "WORKFLOW.md", "RUNTIME.md", "WINDOWS.md", "MACOS.md", "LINUX.md",
                        "BROWSER.md", "VISUAL.md", "RECORDING.md", "EMBEDDING.md"}) {
    write_text(files_ / "main" / f, std::string("main ") + f);
  }
  auto out = run("install", {"--from", "main"}, settings(""));
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.err.find("not verified"), std::string::npos);
  EXPECT_EQ(read_text(pack_ / "SKILL.md"), "main SKILL.md");
  EXPECT_FALSE(std::filesystem::exists(pack_ / "MACOS.md"));
  // One missing file fails the whole update.
  std::filesystem::remove(files_ / "main/VISUAL.md");
  auto missing = run("update", {"--from=main"}, settings(""));
  // Other text may come ahead of the failure line, so the comparison starts at the command's name.
  EXPECT_EQ(missing.err.substr(missing.err.find("quv-driver skills update")),
            "quv-driver skills update: failed to fetch skill pack to " + pack_.string() + ": GET " + base_ +
                "/main/VISUAL.md: HTTP 404 fetching " + base_ + "/main/VISUAL.md\n");
  auto bad = run("frobnicate", {}, settings(""));
  // A usage error has its own status, apart from the 1 of a failed fetch.
  EXPECT_EQ(bad.status, 64);
  EXPECT_EQ(bad.err, "Unknown skills subcommand: frobnicate\nUsage: quv-driver skills {install|update|uninstall|status|path}\n");
  // A linked pack folder is never replaced.
  std::filesystem::remove_all(pack_);
  std::filesystem::create_directories(dir_.path() / "work");
  std::filesystem::create_symlink(dir_.path() / "work", pack_);
  auto linked = run("update", {"--from=main"}, settings(""));
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("skill pack folder is a link; not replaced"), std::string::npos);
  // The link's target staying empty shows that nothing was written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "work"));
}

// A file named "<path>.redirect" makes the server answer that path with a redirect to its content.
// The archive itself is moved to hop5, and the chain in front of it is first one hop too long,
// then exactly at the limit.
TEST_F(SkillsCommand, FollowsFiveRedirectsOnSecureAddressesOnly) {
  const std::string digest = archive("plain");
  const std::string release = "releases/quv-driver-rs-v0.62.1/quv-driver-rs-v0.62.1-skills.tar.gz";
  std::filesystem::rename(files_ / release, files_ / "hop5");
  // hop1 .. hop5 each redirect once more (relative, absolute, then relative
  // again), so the release takes five redirects to reach the archive.
  write_text(files_ / (release + ".redirect"), "/hop1");
  write_text(files_ / "hop1.redirect", base_ + "/hop2");
  write_text(files_ / "hop2.redirect", "hop3");
  // The fragment must not reach the server, which knows the next hop only as /hop4.
  write_text(files_ / "hop3.redirect", "/hop4#part");
  write_text(files_ / "hop4.redirect", "./hop5x");
  // The extra stop makes six redirects: release to hop1, hop2, hop3, hop4, hop5x and hop5.
  write_text(files_ / "hop5x.redirect", "/hop5");
  auto too_many = run("install", {}, settings(digest));
  EXPECT_EQ(too_many.status, 1);
  // The error names the address first asked for, not the hop where the count ran out.
  EXPECT_NE(too_many.err.find("too many redirects fetching " + base_ + "/" + release), std::string::npos) << too_many.err;
  EXPECT_FALSE(std::filesystem::exists(pack_));
  std::filesystem::remove(files_ / "hop4.redirect");
  // Skipping hop5x leaves five redirects, which is still accepted.
  write_text(files_ / "hop4.redirect", "/hop5");
  auto out = run("install", {}, settings(digest));
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(read_text(pack_ / "SKILL.md"), "---\nname: quv-driver\n---\nfetched\n");
  // A hop to plain http elsewhere is refused before it is fetched.
  write_text(files_ / "hop1.redirect", "http://example.invalid/pack.tar.gz");
  // The test server is plain http as well, but on the loopback address, which is accepted. Names
  // under .invalid never resolve, so the exact refusal text tells a refused address from a failed
  // lookup.
  auto downgraded = run("update", {}, settings(digest));
  EXPECT_EQ(downgraded.status, 1);
  EXPECT_NE(downgraded.err.find("refusing to fetch http://example.invalid/pack.tar.gz: only https addresses are allowed"),
            std::string::npos)
      << downgraded.err;
}

TEST_F(SkillsCommand, InstallCleansUpLegacyPacksAndLinks) {
  const std::string digest = archive("plain");
  const stdfs::path legacy = home_ / ".quv-driver-rs";
  const stdfs::path old_local = home_ / ".quv-driver/skills/quv-driver-rs";
  const stdfs::path old_link = home_ / ".agents/skills/quv-driver-rs";
  // Plants the three leftovers: a pack in the old home, a pack under the old name, and an agent
  // link pointing at the latter. Called twice, as the first install removes them all.
  const auto plant = [&] {
    write_text(legacy / "skills/quv-driver/SKILL.md", "old");
    write_text(old_local / "SKILL.md", "old");
    std::filesystem::create_directories(old_link.parent_path());
    std::filesystem::create_directory_symlink(old_local, old_link);
  };
  plant();
  auto out = run("install", {}, settings(digest));
  ASSERT_EQ(out.status, 0) << out.err;
  for (const auto& line : {"  cleaned up legacy local pack at " + old_local.string() + "\n",
                           "  cleaned up legacy local pack at " + (legacy / "skills/quv-driver").string() + "\n",
                           "  cleaned up legacy Codex link at " + old_link.string() + "\n"}) {
    EXPECT_NE(out.out.find(line), std::string::npos) << line << out.out;
  }
  // Holding nothing else, the legacy home goes whole.
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_FALSE(std::filesystem::exists(old_local));
  // The link's target is gone as well, so only symlink_status can tell a removed link from a
  // dangling one.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(old_link)));
  EXPECT_EQ(read_text(pack_ / "SKILL.md"), "---\nname: quv-driver\n---\nfetched\n");

  // Anything else in it stays, and so does the folder.
  plant();
  write_text(legacy / "notes.txt", "mine");
  // The pack is already installed here, so this also shows that the cleanup runs when nothing is
  // fetched.
  ASSERT_EQ(run("install", {}, settings(digest)).status, 0);
  EXPECT_FALSE(std::filesystem::exists(legacy / "skills"));
  EXPECT_EQ(read_text(legacy / "notes.txt"), "mine");
}

// Uses a second home with no agent folders, where install still succeeds but ends with a hint in
// place of links.
TEST_F(SkillsCommand, ArchiveLayoutsOnAMachineWithoutAgents) {
  const stdfs::path bare = dir_.path() / "bare";
  const stdfs::path pack = bare / ".quv-driver/skills/quv-driver";
  const auto in_bare = [&](const std::string& sub, std::vector<std::string> words, const std::string& digest) {
    return run_skills(sub, words, {{{"HOME", bare.string()}}, false}, settings(digest));
  };
  struct Case {
    std::string kind, skill, extra;  // extra: another file the pack must hold
  } cases[] = {{"dot", "dot", "guides/WINDOWS.md"}, {"flat", "flat", ""}};
  // In "dot" SKILL.md stands at the archive's root, while the guide's leading "top/quv-driver-rs/"
  // is dropped. In "flat" there are two SKILL.md files, and the one in "top" is expected to win.
  // --all-platforms keeps WINDOWS.md from being left out.
  for (const auto& c : cases) {
    auto out = in_bare("install", {"--force", "--all-platforms"}, archive(c.kind));
    ASSERT_EQ(out.status, 0) << c.kind << out.err;
    EXPECT_EQ(read_text(pack / "SKILL.md"), c.skill);
    if (!c.extra.empty()) {
      EXPECT_EQ(read_text(pack / c.extra), "w");
    }
    EXPECT_TRUE(out.out.ends_with("\u2705 Skill pack at " + pack.string() +
                                  "\n(No supported agent installation or skills directory detected. Install an agent, "
                                  "then re-run.)\n"))
        << c.kind << out.out;
  }
  write_text(bare / ".quv-driver/skills/quv-driver-rs/SKILL.md", "old");
  // Uninstall fetches nothing, so it works without a digest; --all also takes the pack under the
  // old name.
  EXPECT_EQ(in_bare("uninstall", {"--all"}, "").out,
            "  \u2705 removed local skill pack at " + pack.string() + "\n  \u2705 removed local skill pack at " +
                (bare / ".quv-driver/skills/quv-driver-rs").string() + "\n(no agent skill links found)\n");
}

// The date needs exactly eight digits, so 2026122 with seven is no nightly, and the trailing
// number may not have a leading zero, so "07" is none either. Text that is no version gets the
// ordinary prefix.
TEST(SkillsRelease, NightlyTags) {
  const std::pair<std::string, std::string> cases[] = {{"0.62.1", "quv-driver-rs-v"},
                                                       {"0.63.0-nightly.20261227.7", "nightly-quv-driver-rs-v"},
                                                       {"0.63.0-nightly.2026122.7", "quv-driver-rs-v"},
                                                       {"0.63.0-nightly.20261227.07", "quv-driver-rs-v"},
                                                       {"junk", "quv-driver-rs-v"}};
  for (const auto& [version, prefix] : cases) EXPECT_EQ(release_tag_prefix(version), prefix) << version;
}

}  // namespace
}  // namespace quv::agent_setup
