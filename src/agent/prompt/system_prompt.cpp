/*
 * Puts together the system prompt from a fixed opening and a series of tagged sections.
 * build_system_prompt fixes their order, has a helper write each longer body and lets section wrap
 * it in its tag. Sections for MCP servers, project instructions and skills appear only when there
 * is something to put in them and, for skills, a tool to load them with. The text depends on the
 * arguments and constants alone, so equal input gives an equal prompt.
 */
#include "agent/prompt/system_prompt.hpp"

#include <algorithm>
#include <ranges>

#include "base/xml.hpp"

namespace velmoran::agent::prompt {

namespace {

// Ends without a newline, because the blank line before the text on visuals is added where the two
// are joined.
constexpr std::string_view kImagesText =
    "## Showing images\n"
    "Your replies are rendered as markdown in a desktop app. To show the user an image file on this machine (a "
    "screenshot you took, a chart you rendered), put it in your reply as a markdown image with its path: "
    "`![what it shows](/absolute/path.png)`. It appears inline in the reply. png, jpg, gif, webp and bmp work; a "
    "relative path is taken from the working directory.\n"
    "\n"
    "Images the user attaches to a message are also saved as files on this machine: the `[image-N]: /path` lines "
    "at the end of the message give the file of each `[image-N]`, for when you need the image itself (to upload, "
    "edit or attach it).";

// Used both in the sentence that names the info string and in the example block, so the two can't
// drift apart.
constexpr std::string_view kVisualInfo = "visual";
// Kept as text because it is only pasted into the prompt; the model lays out its visuals for this
// width.
constexpr std::string_view kVisualWidth = "720";

std::string visuals_text() {
  std::string s;
  s += "## Showing visuals\n";
  s += "When a picture says it better than text and markdown can (a chart, a diagram, a layout, a timeline), write "
       "it as HTML and CSS in a fenced code block with the info string `";
  s += kVisualInfo;
  s += "`:\n\n```";
  s += kVisualInfo;
  // Also closes the fence opened just before, so the example is a complete block the model can
  // copy.
  s += "\n<div style=\"display: flex; gap: 8px\">\u2026</div>\n```\n\n";
  s += "It is drawn inline in the reply, as a picture ";
  s += kVisualWidth;
  s += " CSS px wide and as tall as its content: the page has no height of its own, so `100vh` is zero.\n\n";
  s += "- HTML and CSS only (flexbox, grid, tables, inline SVG): no JavaScript, no animation or interaction, and "
       "nothing loaded from elsewhere (images, fonts, stylesheets).\n";
  s += "- The background is transparent over the app's theme, dark or light, and text has the theme's colour and "
       "font. Take colours from the theme's variables: `--fg`, `--muted`, `--border`, `--surface`, `--accent`, "
       "`--info`, `--success`, `--warning`, `--danger`.\n";
  s += "- In an SVG, style elements with their attributes (`fill=\"var(--accent)\"`, `stroke=\"currentColor\"`) "
       "rather than CSS: the page's rules don't reach an SVG, and the theme's variables only work in its "
       "attributes. Set no `font-family` there: text in a font the machine lacks is not drawn.";
  return s;
}

// Each section brings its own blank line in front, so the text before it should not end in a
// newline.
void section(std::string& out, std::string_view tag, std::string_view body) {
  out += "\n\n";
  out += text::tag_block(tag, body);
}

bool declares(const std::vector<tools::ToolDefinition>& tools, std::string_view name) {
  return std::ranges::any_of(tools, [&](const auto& t) { return t.name == name; });
}

std::string tools_body(const std::vector<tools::ToolDefinition>& tools) {
  std::string list;
  for (const auto& tool : tools) {
    // A tool without a summary is left out of the list but can still add rules; the closing
    // sentence tells the model that the list may not be complete.
    if (!tool.summary) continue;
    if (!list.empty()) list += '\n';
    list += "- " + tool.name + ": " + *tool.summary;
  }
  // Reached with no tools at all and also when none of them has a summary.
  if (list.empty()) list = "(none)";
  return list + "\n\nAdditional tools may be available.";
}

std::string rules_body(const std::vector<tools::ToolDefinition>& tools) {
  // These are views into the tools' guidelines and into literals, so they are valid only while
  // tools is.
  std::vector<std::string_view> rules;
  const auto add = [&](std::string_view rule) {
    // A rule two tools share is written once, at the place where it first came up. The search is
    // linear, which suits a short list.
    if (std::ranges::find(rules, rule) == rules.end()) rules.push_back(rule);
  };
  if (declares(tools, "bash")) add("Use bash for file operations like ls, rg, find");
  // for_each copies the lambda, but it refers to the same list, so the rules still arrive there.
  for (const auto& tool : tools) std::ranges::for_each(tool.guidelines, add);
  // The general rules come last; a tool that already gave one of them keeps it at its earlier
  // place.
  add("Be concise in your responses");
  add("Show file paths clearly when working with files");
  std::string body;
  for (const auto rule : rules) {
    if (!body.empty()) body += '\n';
    body += "- ";
    body += rule;
  }
  return body;
}

std::string mcp_body(const std::vector<CodemodeServer>& servers) {
  std::string body =
      "These MCP servers' tools are not declared to you: call them from codemode scripts. In a script, "
      "`describeNamespace(\"<server>\")` says how to use a server and names its tools, `searchTools(query)` finds "
      "tools, and `describeTool(name)` has a tool's arguments.\n";
  for (const auto& server : servers) {
    // The introduction ends in a newline and each entry starts with one, which leaves a blank line
    // before the list.
    body += "\n- " + server.name;
    if (!server.description) continue;
    std::string_view first = *server.description;
    // Only the first line is used, so a long description can't break up the list; without a
    // newline the whole text is the first line.
    first = first.substr(0, first.find('\n'));
    // The carriage return goes only when a newline followed it: "Search\r\nMore" gives "Search",
    // while one at the very end of a single-line description stays.
    if (first.ends_with('\r') && first.size() < server.description->size()) first.remove_suffix(1);
    body += ": ";
    body += first;
  }
  return body;
}

std::string project_body(const ProjectContext& project) {
  std::string body = "Project-specific instructions and guidelines:";
  // Keeps the loader's order: the global file, then the nearest folder, then those further out.
  for (const auto& file : project.instructions) {
    body += "\n\n<project_instructions path=\"" + file.path.string() + "\">\n";
    body += file.text;
    body += "\n</project_instructions>";
  }
  return body;
}

// load_phrase is the start of a sentence completed here: "Use bash to load" runs on into " a
// skill's file when the task matches its description."
std::string skills_body(const ProjectContext& project, std::string_view load_phrase) {
  std::string body = "The following skills provide specialized instructions for specific tasks.\n";
  body += load_phrase;
  body += " a skill's file when the task matches its description.\n"
          "Resolve relative paths against the skill's directory (parent of SKILL.md). Use absolute paths in tool "
          "calls.\n\n<available_skills>";
  for (const auto& skill : project.skills) {
    // Names, descriptions and paths are free text, so they are escaped to keep a "<" or "&" from
    // being read as markup. The skill's body isn't included; the model has to open the file at the
    // location given.
    body += "\n  <skill>\n    <name>" + text::xml_escape(skill.name) + "</name>\n    <description>" +
            text::xml_escape(skill.description) + "</description>\n    <location>" +
            text::xml_escape(skill.path.string()) + "</location>\n  </skill>";
  }
  body += "\n</available_skills>";
  return body;
}

}  // namespace

std::string build_system_prompt(const ProjectContext& project, const std::vector<tools::ToolDefinition>& tools,
                                const std::vector<CodemodeServer>& codemode_servers) {
  std::string out(kOpening);
  section(out, "tools", tools_body(tools));
  section(out, "rules", rules_body(tools));
  if (!codemode_servers.empty()) section(out, "mcp_servers", mcp_body(codemode_servers));
  section(out, "addendum", std::string(kImagesText) + "\n\n" + visuals_text());
  if (!project.instructions.empty()) section(out, "project_context", project_body(project));
  if (!tools.empty() && !project.skills.empty()) {
    // The read tool is preferred to bash. With neither declared the model couldn't open a skill's
    // file, so the section is left out.
    if (declares(tools, "read")) {
      section(out, "skills", skills_body(project, "Use the read tool to load"));
    } else if (declares(tools, "bash")) {
      section(out, "skills", skills_body(project, "Use bash to load"));
    }
  }
  std::string cwd = project.cwd.string();
  // Gives the path one form of separator: "C:\work" becomes "C:/work".
  std::ranges::replace(cwd, '\\', '/');
  section(out, "cwd", cwd + "\n\nEvery tool call starts in this directory: bash commands run in it, and relative "
                            "paths are taken from it. So no command needs a `cd` to it first; `cd` is for running "
                            "something in another directory.");
  return out;
}

}  // namespace velmoran::agent::prompt
