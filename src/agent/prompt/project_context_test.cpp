/*
 * Builds small trees of files in temporary folders and checks what the loader makes of them: which
 * instructions file wins, how front matter is read and which skills a walk finds. The table tests
 * give each row a new folder, so no row sees the files of another. Several cases use names that
 * differ only in case or symbolic links, so they need a file system that supports both.
 */
#include "agent/prompt/project_context.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "agent/tools/tools_test_support.hpp"

namespace velmoran::agent::prompt {
namespace {

namespace fs = std::filesystem;
using tools::testing::TempDir;

// Creates the missing parent folders first. Binary mode keeps carriage returns, marks and invalid
// bytes exactly as given.
void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::vector<std::string> names(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

TEST(InstructionsFile, FirstReadableNameWinsAndMarksGo) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> name;
    std::string text;
  };
  // That is 262145 bytes, one more than 256 KiB.
  const std::string big((256 << 10) + 1, 'x');  // a large file still counts whole
  // The order in which a row lists its files has no effect; the priority of the names decides.
  // Marks go only from the start of a text, a file with the byte 0xFF gives way to the next name,
  // and an empty file is still found.
  const std::vector<Case> cases = {
      {{{"AGENTS.md", "plain"}, {"AGENTS.override.md", "over"}}, "AGENTS.override.md", "over"},
      {{{"AGENTS.md", "\xEF\xBB\xBF\xEF\xBB\xBFwith marks\xEF\xBB\xBF"}}, "AGENTS.md", "with marks\xEF\xBB\xBF"},
      {{{"AGENTS.md", "bad \xFF utf-8"}, {"CLAUDE.md", "next"}}, "CLAUDE.md", "next"},
      {{{"AGENTS.md", big}, {"agents.md", "small"}}, "AGENTS.md", big},
      {{{"CLAUDE.MD", ""}}, "CLAUDE.MD", ""},
      {{{"README.md", "not one"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, text] : c.files) write(dir.path() / name, text);
    const auto found = find_instructions_file(dir.path());
    ASSERT_EQ(found.has_value(), c.name.has_value()) << c.files.front().first;
    // Past the assertion above, a missing result is the expected one.
    if (!found) continue;
    EXPECT_EQ(found->path, dir.path() / *c.name);
    EXPECT_EQ(found->text, c.text);
  }
}

TEST(InstructionsFile, AFolderOfAnInstructionsNameIsPassedOver) {
  TempDir dir;
  fs::create_directories(dir.path() / "AGENTS.override.md");
  // The folder SKILL.md fails as a file, so the lower-case skill.md beside it must be tried next.
  fs::create_directories(dir.path() / "skills" / "folder" / "SKILL.md");
  write(dir.path() / "AGENTS.md", "plain");
  write(dir.path() / "skills" / "folder" / "skill.md", "---\ndescription: the lower-case one\n");
  const auto found = find_instructions_file(dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, dir.path() / "AGENTS.md");
  // The skill gives no name of its own, so it takes that of its folder.
  EXPECT_EQ(names(load_project_context(dir.path(), dir.path()).skills), (std::vector<std::string>{"folder"}));
}

TEST(ProjectContext, GlobalFirstThenNearestUpToTheRootOnce) {
  TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path home = dir.path() / "home";
  const fs::path cwd = home / "repo" / "src" / "app";
  write(config / "AGENTS.md", "global");
  write(home / "AGENTS.md", "home");
  write(home / "repo" / "CLAUDE.md", "repo");
  write(cwd / "AGENTS.md", "cwd");
  // This folder has no instructions file, so the walk has to continue past an empty level.
  fs::create_directories(home / "repo" / "src");

  // With the trailing separator kept, the walk would visit the same folder twice and "cwd" would
  // appear twice.
  for (const fs::path& given : {cwd, fs::path(cwd.string() + "/")}) {
    const auto context = load_project_context(config, given);
    std::vector<std::string> texts;
    for (const auto& i : context.instructions) {
      // The walk goes on to the root of the host's file system, where unrelated instructions files
      // may lie; only those of this test are compared.
      if (i.path.string().starts_with(dir.path().string())) texts.push_back(i.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"global", "cwd", "repo", "home"}));
    // Only the walk uses the tidied path; the context keeps the directory as it was given,
    // separator included.
    EXPECT_EQ(context.cwd, given);
  }

  // A project inside the configuration folder does not list the global file twice.
  const auto inside = load_project_context(config, config / "project");
  // The project folder is never created: the walk only takes path names apart, so it still reaches
  // config and meets the global file there.
  EXPECT_EQ(std::ranges::count(inside.instructions, config / "AGENTS.md", &ProjectInstructions::path), 1);
}

TEST(Skill, FrontMatterReading) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> skill;  // name, description
  };
  // "holder" is the folder each file is written to, and so the name of a skill that gives none or
  // an empty one. Among the rejected rows are an opening line with a trailing blank, a description
  // of blanks only and a text without front matter. The closing line may be missing, but what
  // follows it is never read.
  const std::vector<Case> cases = {
      {"---\nname: lint\ndescription: Runs the linter\n---\nbody", std::pair{"lint", "Runs the linter"}},
      {"\xEF\xBB\xBF---\r\nname: 'quoted'\r\ndescription: \"Two words\"\r\n---\r\n", std::pair{"quoted", "Two words"}},
      {"---\ndescription: |\n  first line\n\tsecond line\n---\n", std::pair{"holder", "first line second line"}},
      {"---\ndescription: >-\n  folded\n", std::pair{"holder", "folded"}},
      {"---\n  stray\nnot a pair\nname:\ndescription: d\n", std::pair{"holder", "d"}},
      {"---\ndescription: d\ndisable-model-invocation: false\n", std::pair{"holder", "d"}},
      {"---\ndescription: d\ndisable-model-invocation:  true \n", std::nullopt},
      {"---\nname: x\ndescription:   \n---\n", std::nullopt},
      {"--- \nname: x\ndescription: d\n", std::nullopt},
      {"name: x\ndescription: d\n", std::nullopt},
      {"---\ndescription: d\n---\ndescription: later\n", std::pair{"holder", "d"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "holder" / "SKILL.md";
    write(file, c.text);
    const auto skill = parse_skill(file);
    ASSERT_EQ(skill.has_value(), c.skill.has_value()) << c.text;
    if (!skill) continue;
    EXPECT_EQ(skill->name, c.skill->first) << c.text;
    EXPECT_EQ(skill->description, c.skill->second) << c.text;
    EXPECT_EQ(skill->path, file);
  }
}

TEST(Skills, WalkOfTheSkillsFolder) {
  TempDir dir;
  const fs::path skills = dir.path() / "skills";
  const auto skill = [](std::string_view name) {
    return "---\nname: " + std::string(name) + "\ndescription: about " + std::string(name) + "\n---\n";
  };
  // A loose file takes the name of the folder it lies in, which is why "skills" is among the names
  // expected below.
  write(skills / "loose.md", "---\ndescription: lies directly in skills\n");
  write(skills / "a" / "SKILL.md", skill("alpha"));
  // Must not appear, because the walk stops at the skill in its parent folder.
  write(skills / "a" / "deeper" / "SKILL.md", skill("hidden-below-a-skill"));
  write(skills / "b" / "SKILL.md", "---\nname: nodesc\n");  // not usable: searched like any folder
  write(skills / "b" / "inner" / "skill.md", skill("beta"));
  // A loose file counts only at the top level, so this one is ignored although its front matter is
  // valid.
  write(skills / "b" / "loose.md", skill("loose-in-subfolder"));
  write(skills / ".git" / "SKILL.md", skill("dotted"));
  write(skills / "node_modules" / "x" / "SKILL.md", skill("module"));
  write(skills / "c" / "SKILL.md", skill("alpha"));  // same name, later folder
  write(skills / ".md", skill("no-stem"));
  // The suffix is compared by case, so ".MD" doesn't count.
  write(skills / "upper.MD", skill("upper"));
  // Leads back to the folder the walk began in. Its device and inode are already in the visited
  // set, so the recursion ends.
  fs::create_directory_symlink(skills, skills / "b" / "inner-loop");
  // The target was already walked as "a", which sorts before "z-link", so the link adds nothing.
  fs::create_directory_symlink(skills / "a", skills / "z-link");

  const auto context = load_project_context(dir.path(), dir.path());
  EXPECT_EQ(names(context.skills), (std::vector<std::string>{"alpha", "beta", "skills"}));
  // Both "a" and "c" hold a skill called alpha; the path shows that the one walked first was kept.
  EXPECT_EQ(context.skills[0].path, skills / "a" / "SKILL.md");
  EXPECT_EQ(context.skills[2].description, "lies directly in skills");
}

TEST(Skills, FolderThatIsItselfASkill) {
  TempDir dir;
  // A skill file directly in the skills folder turns the whole folder into one skill, so "x" is
  // never entered.
  write(dir.path() / "skills" / "SKILL.md", "---\ndescription: whole folder\n");
  write(dir.path() / "skills" / "x" / "SKILL.md", "---\ndescription: never seen\n");
  EXPECT_EQ(names(load_project_context(dir.path(), dir.path()).skills), (std::vector<std::string>{"skills"}));
  // A configuration folder that doesn't exist gives an empty list, not an error.
  EXPECT_TRUE(load_project_context(dir.path() / "missing", dir.path()).skills.empty());
}

}  // namespace
}  // namespace velmoran::agent::prompt
