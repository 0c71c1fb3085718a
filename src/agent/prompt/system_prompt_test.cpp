/*
 * Checks build_system_prompt mostly by exact text, so a change to its wording, order or blank
 * lines has to be matched here. One test fills in everything and follows the prompt from the
 * opening paragraph to the closing cwd tag. The other runs a table of tool lists over one project
 * and looks at the sections that change with them. Both cut single sections out with a helper that
 * relies on how tags are laid out, so that layout is tested too.
 */
#include "agent/prompt/system_prompt.hpp"

#include <gtest/gtest.h>

namespace velmoran::agent::prompt {
namespace {

// A tool without a summary still counts as present, but the tools section does not list it; the
// cases below depend on that.
tools::ToolDefinition tool(std::string name, std::optional<std::string> summary = {},
                           std::vector<std::string> guidelines = {}) {
  tools::ToolDefinition t;
  t.name = std::move(name);
  t.summary = std::move(summary);
  t.guidelines = std::move(guidelines);
  return t;
}

// The body of the section with this tag, or none.
std::optional<std::string> section(const std::string& prompt, std::string_view tag) {
  // The blank line before the tag is part of the match, so a tag that merely occurs within a line
  // of other text is not taken for a section.
  const std::string open = "\n\n<" + std::string(tag) + ">\n";
  const std::string close = "\n</" + std::string(tag) + ">";
  const auto start = prompt.find(open);
  if (start == std::string::npos) return std::nullopt;
  const auto body = start + open.size();
  return prompt.substr(body, prompt.find(close, body) - body);
}

TEST(SystemPrompt, WholePromptInOrder) {
  ProjectContext project;
  // The first text holds & and < to show that instructions go in unescaped, unlike skill
  // descriptions. The empty second file must still get its own element.
  project.instructions = {{"/p/AGENTS.md", "Use tabs & <b>"}, {"/AGENTS.md", ""}};
  project.skills = {{"lint", "Checks \"style\" & <more>", "/c/skills/lint/SKILL.md"}};
  project.cwd = "/p";
  // Both tools bring the same guideline, which the rules may show only once. The first server's
  // description has two lines, of which only "GitHub" may appear; the second has none and is
  // listed by name alone.
  const std::string prompt = build_system_prompt(
      project, {tool("bash", "run commands", {"Quote paths"}), tool("read", "read files", {"Quote paths"})},
      {{"gh", "GitHub\r\nsecond"}, {"db", std::nullopt}});

  EXPECT_TRUE(prompt.starts_with(std::string(kOpening) + "\n\n<tools>\n"));
  EXPECT_FALSE(prompt.ends_with('\n'));
  // Sorted offsets prove the order of the sections. The ASSERT is needed because npos is the
  // largest offset: a missing last tag would still count as sorted.
  std::vector<std::size_t> places;
  for (const char* tag : {"<tools>", "<rules>", "<mcp_servers>", "<addendum>", "<project_context>", "<skills>", "<cwd>"}) {
    places.push_back(prompt.find(tag));
    ASSERT_NE(places.back(), std::string::npos) << tag;
  }
  EXPECT_TRUE(std::ranges::is_sorted(places));

  EXPECT_EQ(section(prompt, "tools"), "- bash: run commands\n- read: read files\n\nAdditional tools may be available.");
  EXPECT_EQ(section(prompt, "rules"),
            "- Use bash for file operations like ls, rg, find\n- Quote paths\n- Be concise in your responses\n"
            "- Show file paths clearly when working with files");
  EXPECT_TRUE(section(prompt, "mcp_servers")->ends_with("tools, and `describeTool(name)` has a tool's arguments.\n\n"
                                                        "- gh: GitHub\n- db"));
  EXPECT_EQ(section(prompt, "project_context"),
            "Project-specific instructions and guidelines:\n\n<project_instructions path=\"/p/AGENTS.md\">\n"
            "Use tabs & <b>\n</project_instructions>\n\n<project_instructions path=\"/AGENTS.md\">\n\n"
            "</project_instructions>");
  // With both read and bash present, the load line names read. Quotes, & and angle brackets in the
  // description become entities.
  EXPECT_EQ(section(prompt, "skills"),
            "The following skills provide specialized instructions for specific tasks.\n"
            "Use the read tool to load a skill's file when the task matches its description.\n"
            "Resolve relative paths against the skill's directory (parent of SKILL.md). Use absolute paths in tool "
            "calls.\n\n<available_skills>\n  <skill>\n    <name>lint</name>\n"
            "    <description>Checks &quot;style&quot; &amp; &lt;more&gt;</description>\n"
            "    <location>/c/skills/lint/SKILL.md</location>\n  </skill>\n</available_skills>");
  const auto addendum = section(prompt, "addendum");
  EXPECT_TRUE(addendum->starts_with("## Showing images\n"));
  EXPECT_NE(addendum->find("\n\n## Showing visuals\n"), std::string::npos);
  EXPECT_NE(addendum->find("info string `visual`:\n\n```visual\n<div style=\"display: flex; gap: 8px\">\u2026</div>\n```\n\n"
                           "It is drawn inline in the reply, as a picture 720 CSS px wide"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("<cwd>\n/p\n\nEvery tool call starts in this directory: bash commands run in it, and "
                               "relative paths are taken from it. So no command needs a `cd` to it first; `cd` is for "
                               "running something in another directory.\n</cwd>"));
}

TEST(SystemPrompt, SectionsThatDependOnTheTools) {
  ProjectContext project;
  project.skills = {{"s", "d", "C:\\skills\\s\\SKILL.md"}};
  project.instructions = {{"C:\\p\\AGENTS.md", "x"}};
  project.cwd = "C:\\p\\src";
  // An empty load_phrase means that the whole skills section must be absent, as happens when there
  // is neither a read nor a bash tool.
  struct Case {
    std::vector<tools::ToolDefinition> tools;
    std::string tools_body;
    std::string rules;
    std::optional<std::string> load_phrase;
  };
  const std::string fixed = "- Be concise in your responses\n- Show file paths clearly when working with files";
  // The second case has an unlisted bash that still brings its rule and the load line; its
  // guideline that equals a fixed line keeps the earlier place and is not repeated. In the third,
  // "bashful" shows that the name must match as a whole.
  const std::vector<Case> cases = {
      {{}, "(none)\n\nAdditional tools may be available.", fixed, std::nullopt},
      {{tool("bash", std::nullopt, {"Be concise in your responses", "A", "A"})},
       "(none)\n\nAdditional tools may be available.",
       "- Use bash for file operations like ls, rg, find\n- Be concise in your responses\n- A\n"
       "- Show file paths clearly when working with files",
       "Use bash to load"},
      {{tool("grep", "finds"), tool("bashful")}, "- grep: finds\n\nAdditional tools may be available.", fixed,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string prompt = build_system_prompt(project, c.tools, {});
    EXPECT_EQ(section(prompt, "tools"), c.tools_body);
    EXPECT_EQ(section(prompt, "rules"), c.rules);
    EXPECT_FALSE(section(prompt, "mcp_servers"));
    const auto skills = section(prompt, "skills");
    // This must be an ASSERT: the block below dereferences load_phrase whenever the section
    // exists.
    ASSERT_EQ(skills.has_value(), c.load_phrase.has_value()) << c.tools_body;
    if (skills) {
      EXPECT_NE(skills->find("\n" + *c.load_phrase + " a skill's file"), std::string::npos);
      EXPECT_NE(skills->find("<location>C:\\skills\\s\\SKILL.md</location>"), std::string::npos);
    }
    EXPECT_NE(prompt.find("<project_instructions path=\"C:\\p\\AGENTS.md\">"), std::string::npos);
    // Only the working directory is turned to forward slashes; the skill and instruction paths
    // above keep their backslashes.
    EXPECT_TRUE(section(prompt, "cwd")->starts_with("C:/p/src\n\n"));
  }
}

}  // namespace
}  // namespace velmoran::agent::prompt
