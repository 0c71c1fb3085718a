/*
 * Answers a guide request by cutting named sections out of the skill documents. A static table
 * maps a topic to pairs of file and heading, some limited to one platform; the answer walks that
 * list in order, extracts each section that applies and joins them with their sources. A blank
 * topic gives the list of topics, while an unknown topic or a heading that is not found gives an
 * error result with a code.
 */
#include "driver/skills/guide.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/json/array.hpp>

#include "base/text.hpp"

namespace quv::skills {

namespace {

using boost::json::array;
using boost::json::object;
using P = GuidePlatform;

// In these tables a heading is the title without its "#" marks and must equal the document's title
// exactly, since a renamed heading turns the topic into an error. Table order is output order.
constexpr GuideSection kOverview[] = {{"SKILL.md", "quv-driver", P::all}};
// Rows are filtered by platform: on Windows this gives the two WINDOWS.md sections and then the
// BROWSER.md one, on Linux one LINUX.md section and the BROWSER.md one.
constexpr GuideSection kDrag[] = {
    {"MACOS.md", "`delivery_mode` on the pointer family (macOS)", P::macos},
    {"WINDOWS.md", "How the contract is enforced per call: the `delivery_mode` field", P::windows},
    {"WINDOWS.md", "Intent → tool mapping", P::windows},
    {"LINUX.md", "Delivery", P::linux},
    {"BROWSER.md", "Extended pointer actions", P::all}};
constexpr GuideSection kBrowser[] = {{"BROWSER.md", "Choose the page-aware route first", P::all},
                                     {"BROWSER.md", "4. Mutate with typed tools", P::all},
                                     {"BROWSER.md", "Browser chrome and native fallbacks", P::all},
                                     {"BROWSER.md", "Recovery rules", P::all}};
constexpr GuideSection kPermissions[] = {{"MACOS.md", "Prerequisites: macOS", P::macos},
                                         {"MACOS.md", "Install and approve permissions", P::macos},
                                         {"WINDOWS.md", "Prerequisites: check before starting", P::windows},
                                         {"LINUX.md", "Capture recovery", P::linux}};
constexpr GuideSection kBatching[] = {{"WORKFLOW.md", "Batch known actions", P::all},
                                      {"WORKFLOW.md", "Script a flow", P::all}};
constexpr GuideSection kMenus[] = {
    {"MACOS.md", "Navigating native menu bars (AXMenuBar)", P::macos},
    {"MACOS.md", "Menus opened in the background keep the user's keyboard", P::macos},
    {"WINDOWS.md", "Snapshot-bound element mode (preferred)", P::windows},
    {"LINUX.md", "Native application menus", P::linux}};

// Names must be lower case, because the caller's topic is lowered before it is compared with them.
constexpr std::array<GuideTopic, 6> kTopics{{
    {"overview", "the whole SKILL.md: loop, rules, failure map", kOverview},
    {"drag", "drag and drop: background limits, fallbacks, browser drags", kDrag},
    {"browser", "page-aware browser tools: bind, snapshot, act, recover", kBrowser},
    {"permissions", "OS permissions and how to get them granted", kPermissions},
    {"batching", "run_steps and run_script: several actions in one call", kBatching},
    {"menus", "native menu bars with invoke_menu", kMenus},
}};

array topic_names_json() {
  array names;
  for (const auto& t : kTopics) names.emplace_back(t.name);
  return names;
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string_view trim_start(std::string_view s) {
  while (const std::size_t n = velmoran::text::leading_white_space(s)) s.remove_prefix(n);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (const std::size_t n = velmoran::text::trailing_white_space(s)) s.remove_suffix(n);
  return s;
}

// A heading's level and title: one to six "#" at the very start of the line
// followed by a space.
std::optional<std::pair<int, std::string_view>> heading_of(std::string_view line) {
  std::size_t level = 0;
  while (level < line.size() && line[level] == '#') ++level;
  // The size test guards the index after it, so a line of bare "##" is no heading. "## Delivery"
  // gives level 2 and "Delivery".
  if (level == 0 || level > 6 || level >= line.size() || line[level] != ' ') return std::nullopt;
  return std::pair{static_cast<int>(level), velmoran::text::trim(line.substr(level + 1))};
}

}  // namespace

std::span<const GuideTopic> guide_topics() { return kTopics; }

std::string guide_topic_names() {
  std::string out;
  for (const auto& t : kTopics) out += (out.empty() ? "" : ", ") + std::string(t.name);
  return out;
}

// Scans line by line for the first heading with this title and returns the text from that heading
// up to the next one of the same or a higher rank. For "## Delivery" a following "### Notes" stays
// inside, while "## Other" or "# Top" ends it. The result is a view into `document`, so it lives
// only as long as that text.
std::optional<std::string_view> extract_section(std::string_view document, std::string_view heading) {
  enum class Fence { none, backquote, tilde } fence = Fence::none;
  std::optional<std::size_t> start;
  int level = 0;
  std::size_t at = 0;
  while (at < document.size()) {
    const std::size_t feed = document.find('\n', at);
    const std::size_t next = feed == std::string_view::npos ? document.size() : feed + 1;
    const std::string_view line = strip_line_end(document.substr(at, next - at));
    const std::string_view lead = trim_start(line);
    // Fences are recognized after indentation, but headings below only at the very start of the
    // line.
    const Fence kind = lead.starts_with("```") ? Fence::backquote : lead.starts_with("~~~") ? Fence::tilde : Fence::none;
    if (fence != Fence::none) {
      // Only the same kind of marker closes a fence, so "~~~" inside a backquote block is content.
      // Lines within a fence are not tested as headings, which keeps a shell comment such as "#
      // install" from ending a section.
      if (kind == fence) fence = Fence::none;
    } else if (kind != Fence::none) {
      fence = kind;
    } else if (const auto h = heading_of(line)) {
      // Once a start is found, a later heading with the same title is judged by its level alone
      // and cannot restart the section.
      if (!start && h->second == heading) {
        start = at;
        level = h->first;
      } else if (start && h->first <= level) {
        return trim_end(document.substr(*start, at - *start));
      }
    }
    at = next;
  }
  // The last section has no following heading and runs to the end of the document.
  if (!start) return std::nullopt;
  return trim_end(document.substr(*start));
}

GuideAnswer guide_answer(std::optional<std::string_view> topic, const SkillPlatform& platform,
                         std::span<const SkillDocument> documents) {
  // A missing topic and one of white space alone are treated alike and get the topic list, not an
  // error.
  const std::string_view wanted = topic ? velmoran::text::trim(*topic) : std::string_view();
  if (wanted.empty()) {
    std::string text = "Quv Driver guide topics. Call get_guide({topic}) with one:\n";
    array topics;
    for (const auto& t : kTopics) {
      text += "- " + std::string(t.name) + ": " + std::string(t.summary) + "\n";
      topics.push_back(object{{"name", t.name}, {"summary", t.summary}});
    }
    return {std::move(text), object{{"topics", std::move(topics)}}};
  }
  // Only the lookup uses the lowered form, so " Drag " finds "drag" while an unknown topic is
  // echoed back in the caller's own case.
  const std::string lowered = velmoran::text::ascii_lower(wanted);
  const auto found = std::find_if(kTopics.begin(), kTopics.end(), [&](const GuideTopic& t) { return t.name == lowered; });
  if (found == kTopics.end()) {
    return {"get_guide: unknown topic " + velmoran::text::debug_quoted(wanted) + ". Topics: " + guide_topic_names() + ".",
            object{{"code", "unknown_guide_topic"}, {"topic", wanted}, {"topics", topic_names_json()}}, true};
  }
  std::string text = "Quv Driver guide: " + std::string(found->name) + " (" + std::string(platform.name) + ")\n";
  array sources;
  std::vector<std::string_view> files;
  for (const auto& section : found->sections) {
    if (section.platform != P::all && section.platform != platform.sections) continue;
    const auto doc = std::find_if(documents.begin(), documents.end(),
                                  [&](const SkillDocument& d) { return d.name == section.file; });
    const auto cut = doc == documents.end() ? std::nullopt : extract_section(doc->text, section.heading);
    // One section that cannot be found discards what was gathered so far, so the caller gets an
    // error naming the file to read and not a partial guide.
    if (!cut) {
      return {"get_guide: this build's " + std::string(section.file) + " has no section " + velmoran::text::debug_quoted(section.heading) +
                  ". Read skill://quv-driver/" + std::string(section.file) + " instead.",
              object{{"code", "guide_section_missing"}, {"file", section.file}, {"heading", section.heading}}, true};
    }
    text += "\n=== " + std::string(section.file) + " ===\n\n" + std::string(*cut) + "\n";
    sources.push_back(object{{"file", section.file}, {"heading", section.heading}});
    // Lists a file once, in order of first use, though `sources` has an entry per section: the
    // drag topic on Windows has three sources but two files.
    if (std::find(files.begin(), files.end(), section.file) == files.end()) files.push_back(section.file);
  }
  std::string full;
  for (const auto f : files) full += (full.empty() ? "" : ", ") + std::string(kSkillUriPrefix) + std::string(f);
  std::string others;
  for (const auto& t : kTopics) {
    // Compares element addresses, which works because `found` is an iterator into the same kTopics
    // array.
    if (&t != &*found) others += (others.empty() ? "" : ", ") + std::string(t.name);
  }
  text += "\nFull files: " + full + ". Other topics: " + others + ".\n";
  return {std::move(text),
          object{{"platform", platform.name}, {"sources", std::move(sources)}, {"topic", found->name},
                 {"topics", topic_names_json()}}};
}

}  // namespace quv::skills
