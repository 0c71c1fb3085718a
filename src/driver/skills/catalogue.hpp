#pragma once

// The skill pack's catalogue: SKILL.md's front matter read and checked, one
// resource entry per document and the skill record with each document's
// digest. Built once per process on first use; a broken front matter can
// only come from a bad build and stops the program.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <span>
#include <string_view>

#include "base/result.hpp"
#include "driver/skills/documents.hpp"

namespace quv::skills {

// SKILL.md's front matter as a JSON object: the lines between a first line
// of exactly "---" and the next such line, read as exactly one YAML
// document whose `name` is "quv-driver" and whose `description` is a text.
velmoran::Result<boost::json::object> read_front_matter(std::string_view skill_text);

struct SkillCatalog {
  // {uri, name, mimeType, size}; SKILL.md's entry takes the front matter's
  // name and adds its description.
  boost::json::array resources;
  // {uri, frontmatter, resources: [{uri, digest: "sha256:<hex>", size}]}.
  boost::json::object skill;
};

// Checks the front matter, then builds the catalogue of these documents.
velmoran::Result<SkillCatalog> load_skill_documents(std::span<const SkillDocument> documents);

// The catalogue of the embedded documents.
const SkillCatalog& skill_catalog();

}  // namespace quv::skills
