/*
 * Builds the JSON catalogue of the skill documents from their texts. The front matter of SKILL.md
 * is cut out and checked first, because its name and description go into that document's entry and
 * the whole object into the skill record. One pass over the documents then fills both resource
 * lists in the order given, and skill_catalog keeps the result for the embedded set.
 */
#include "driver/skills/catalogue.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/digest.hpp"
#include "driver/policy/yaml_reader.hpp"

namespace quv::skills {

using boost::json::array;
using boost::json::object;
using boost::json::value;

velmoran::Result<object> read_front_matter(std::string_view text) {
  // Lines end at a line feed; a carriage return before it is not part of the line.
  const auto next_line = [&text](std::size_t& at) {
    const std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // One past the size marks the end. A text ending in a line feed still yields a final empty
    // line at `at == size()`, after which the loop below stops.
    at = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  std::size_t at = 0;
  if (text.empty() || next_line(at) != "---") return velmoran::fail("skill must start with YAML frontmatter");
  std::string block;
  bool closed = false;
  while (at <= text.size()) {
    const std::string_view line = next_line(at);
    if (line == "---") {
      closed = true;
      break;
    }
    // Lines are joined again with plain line feeds, so the YAML parser sees the same block for
    // either line ending.
    block.append(line);
    block += '\n';
  }
  if (!closed) return velmoran::fail("skill frontmatter is not terminated");
  auto document = policy::yaml::parse_document(block);
  if (!document) return std::unexpected(std::move(document.error()));
  auto json = policy::yaml::read_json(document->root());
  if (!json) return std::unexpected(std::move(json.error()));
  const object* o = json->if_object();
  const value* name = o ? o->if_contains("name") : nullptr;
  const value* description = o ? o->if_contains("description") : nullptr;
  // Both members stay null when the document is not an object, so passing this test also proves
  // that `o` may be dereferenced below.
  if (!name || !name->is_string() || name->get_string() != "quv-driver" || !description ||
      !description->is_string()) {
    return velmoran::fail("skill frontmatter must describe quv-driver");
  }
  return *o;
}

velmoran::Result<SkillCatalog> load_skill_documents(std::span<const SkillDocument> documents) {
  const SkillDocument* skill = nullptr;
  for (const auto& d : documents) {
    if (d.name == "SKILL.md") skill = &d;
  }
  // Without a SKILL.md the empty text fails as front matter that does not start, so no catalogue
  // is built.
  auto front = read_front_matter(skill ? skill->text : std::string_view());
  if (!front) return std::unexpected(std::move(front.error()));
  SkillCatalog catalog;
  array files;
  for (const auto& d : documents) {
    const std::string uri = std::string(kSkillUriPrefix) + std::string(d.name);
    files.push_back(object{{"digest", "sha256:" + velmoran::digest::sha256_hex(d.text)},
                           {"size", static_cast<std::uint64_t>(d.text.size())},
                           {"uri", uri}});
    object entry{{"mimeType", "text/markdown"},
                 {"name", d.name},
                 {"size", static_cast<std::uint64_t>(d.text.size())},
                 {"uri", uri}};
    // Compares addresses, so only the document whose front matter was read takes over its name and
    // description.
    if (&d == skill) {
      entry["description"] = front->at("description");
      entry["name"] = front->at("name");
    }
    catalog.resources.push_back(std::move(entry));
  }
  // The front matter is moved only here, after the loop has copied from it.
  catalog.skill = object{{"frontmatter", std::move(*front)}, {"resources", std::move(files)}, {"uri", kSkillUri}};
  return catalog;
}

const SkillCatalog& skill_catalog() {
  // A function-local static is initialized once even when threads race to the first call, and
  // later callers share the reference.
  static const SkillCatalog catalog = [] {
    auto built = load_skill_documents(skill_documents());
    if (!built) {
      std::fprintf(stderr, "embedded canonical skill must have valid JSON-compatible frontmatter: %s\n",
                   built.error().message.c_str());
      std::abort();
    }
    return std::move(*built);
  }();
  return catalog;
}

}  // namespace quv::skills
