/*
 * Collects the instructions and skills for a session from the file system. load_project_context
 * takes one instructions file from the configuration folder, then one from each folder between the
 * working directory and the root, and last walks the skills folder. A file that can't be read or
 * isn't valid UTF-8 counts as absent, so loading never reports an error. The walk order matters,
 * since it decides which of two skills with one name is kept.
 */
#include "agent/prompt/project_context.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace velmoran::agent::prompt {

namespace fs = std::filesystem;

namespace {

// The order is the priority: the first name that can be read wins, and the others in that folder
// are ignored.
constexpr std::array<std::string_view, 6> kInstructionsNames = {
    "AGENTS.override.md", "AGENTS.md", "AGENTS.MD", "agents.md", "CLAUDE.md", "CLAUDE.MD"};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The file's whole text when it reads as UTF-8, byte-order marks at its
// start removed.
std::optional<std::string> read_text(const fs::path& file) {
  auto read = velmoran::fs::read_file(file);
  // The outer level is a failed read, the inner one a read without content to give; both mean
  // there is no text.
  if (!read || !*read) return std::nullopt;
  std::string bytes = std::move(**read);
  // One bad byte rejects the whole file, and the caller goes on to its next candidate.
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  std::size_t start = 0;
  while (std::string_view(bytes).substr(start).starts_with(kBom)) start += kBom.size();
  bytes.erase(0, start);
  return bytes;
}

std::string_view without_cr(std::string_view line) {
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

std::string front_matter_value(std::string_view raw) {
  std::string_view v = text::trim(raw);
  // A block marker yields an empty value, which the indented lines after it then fill.
  if (v == ">" || v == "|" || v == ">-" || v == "|-") return {};
  // The length check keeps a single quote character from counting as both the opening and the
  // closing one. Escapes inside the quotes are left as they are.
  if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The front matter after the opening "---" line, up to the closing one or
// the end of the text.
Pairs read_front_matter(std::string_view rest) {
  Pairs pairs;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (without_cr(line) == "---") break;
    // An indented line continues the last value, joined by one blank, even after "|": "first line"
    // and "second line" become "first line second line". Nested keys therefore never become pairs
    // of their own.
    if (line.starts_with(' ') || line.starts_with('\t')) {
      if (pairs.empty()) continue;
      std::string& value = pairs.back().second;
      if (!value.empty()) value += ' ';
      value += text::trim(line);
      continue;
    }
    // Only the first colon splits, so "description: a: b" has the value "a: b".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    pairs.emplace_back(std::string(text::trim(line.substr(0, colon))), front_matter_value(line.substr(colon + 1)));
  }
  return pairs;
}

// With a repeated key the first one counts. The pointer leads into pairs and is valid only while
// they stay unchanged.
const std::string* first_value(const Pairs& pairs, std::string_view key) {
  const auto it = std::ranges::find(pairs, key, &Pairs::value_type::first);
  return it == pairs.end() ? nullptr : &it->second;
}

// Drops a trailing separator so that walking up visits each folder once.
fs::path folder_form(const fs::path& dir) {
  fs::path p = dir.lexically_normal();
  // "/a/b/" becomes "/a/b"; otherwise its parent would be "/a/b" and that folder would be read
  // twice. The root has no relative part and stays as it is.
  if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  return p;
}

}  // namespace

std::optional<ProjectInstructions> find_instructions_file(const fs::path& dir) {
  for (const std::string_view name : kInstructionsNames) {
    fs::path file = dir / name;
    // An empty file still counts as found, since the test is whether there is a text, not whether
    // it has content.
    if (auto text = read_text(file)) return ProjectInstructions{std::move(file), std::move(*text)};
  }
  return std::nullopt;
}

std::optional<Skill> parse_skill(const fs::path& file) {
  const auto text = read_text(file);
  if (!text) return std::nullopt;
  const std::string_view all = *text;
  const auto first_end = all.find('\n');
  // The first line must be exactly "---", apart from a carriage return; a trailing blank already
  // disqualifies the file.
  if (without_cr(all.substr(0, first_end)) != "---") return std::nullopt;
  const Pairs pairs =
      read_front_matter(first_end == std::string_view::npos ? std::string_view{} : all.substr(first_end + 1));

  // Only the exact word true hides a skill; any other value leaves it listed.
  if (const auto* hidden = first_value(pairs, "disable-model-invocation"); hidden && text::trim(*hidden) == "true") {
    return std::nullopt;
  }
  const auto* description = first_value(pairs, "description");
  if (!description || text::trim(*description).empty()) return std::nullopt;
  std::string name;
  if (const auto* given = first_value(pairs, "name")) name = text::trim(*given);
  // Without a name the folder gives it: skills/lint/SKILL.md is "lint", and a loose skills/x.md is
  // "skills".
  if (name.empty()) name = file.parent_path().filename().string();
  if (name.empty()) return std::nullopt;
  return Skill{std::move(name), std::string(text::trim(*description)), file};
}

void collect_skills(const fs::path& folder, bool top_level, std::vector<Skill>& skills, VisitedFolders& visited) {
  struct stat st{};
  // stat follows links, so a link and its target give the same pair and the second visit ends
  // here.
  if (::stat(folder.c_str(), &st) != 0 || !visited.emplace(st.st_dev, st.st_ino).second) return;

  for (const char* own : {"SKILL.md", "skill.md"}) {
    if (auto skill = parse_skill(folder / own)) {
      skills.push_back(std::move(*skill));
      // A folder that is a skill ends the walk, so nothing below it is listed. With an unusable
      // SKILL.md it is searched like any other folder.
      return;
    }
  }

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // The order of directory entries is unspecified; sorting makes the choice between equal names
  // repeatable.
  std::ranges::sort(entries);

  for (const fs::path& entry : entries) {
    const std::string name = text::lossy_utf8(entry.filename().string());
    if (name.starts_with('.') || name == "node_modules") continue;
    if (fs::is_directory(entry, ec)) {
      // Passing false means loose markdown files count only directly in the starting folder.
      collect_skills(entry, false, skills, visited);
    } else if (top_level && name.size() > 3 && name.ends_with(".md")) {
      if (auto skill = parse_skill(entry)) skills.push_back(std::move(*skill));
    }
  }
}

ProjectContext load_project_context(const fs::path& config_dir, const fs::path& cwd) {
  ProjectContext context;
  context.cwd = cwd;

  std::optional<fs::path> global;
  if (auto file = find_instructions_file(config_dir)) {
    global = file->path;
    context.instructions.push_back(std::move(*file));
  }
  for (fs::path dir = folder_form(cwd);; dir = dir.parent_path()) {
    // When the working directory lies inside the configuration folder, the walk meets the global
    // file again; comparing paths keeps it from being listed twice.
    if (auto file = find_instructions_file(dir); file && file->path != global) {
      context.instructions.push_back(std::move(*file));
    }
    // The root is its own parent, and a relative path runs out of parents: "a/b" visits "a/b" and
    // "a", then stops.
    if (dir.parent_path() == dir || dir.parent_path().empty()) break;
  }

  VisitedFolders visited;
  collect_skills(config_dir / "skills", true, context.skills, visited);
  // The stable sort keeps equal names in walk order, so unique leaves the one found first.
  std::ranges::stable_sort(context.skills, {}, &Skill::name);
  const auto dupes = std::ranges::unique(context.skills, {}, &Skill::name);
  context.skills.erase(dupes.begin(), dupes.end());
  return context;
}

}  // namespace velmoran::agent::prompt
