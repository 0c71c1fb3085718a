#pragma once

// The guide behind `get_guide`: six topics, each a list of sections of the
// skill documents, cut out by heading for the platform that runs.

#include <boost/json/object.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driver/skills/documents.hpp"
#include "driver/skills/platform.hpp"

namespace quv::skills {

struct GuideSection {
  std::string_view file;
  std::string_view heading;
  GuidePlatform platform;
};

struct GuideTopic {
  std::string_view name;
  std::string_view summary;
  std::span<const GuideSection> sections;
};

// overview, drag, browser, permissions, batching, menus: the order of every
// topic list.
std::span<const GuideTopic> guide_topics();
// "overview, drag, browser, permissions, batching, menus".
std::string guide_topic_names();

// The section of `document` that the heading (a title, matched exactly)
// starts: from its heading line up to the next heading of the same or a
// higher level outside code fences, trailing white space removed. None when
// no heading has that title.
std::optional<std::string_view> extract_section(std::string_view document, std::string_view heading);

struct GuideAnswer {
  std::string text;
  boost::json::object structured;
  bool error = false;
};

// The topic list for no topic (or a blank one), else the topic's sections
// for the platform. An unknown topic and a section missing from the
// documents are error answers.
GuideAnswer guide_answer(std::optional<std::string_view> topic, const SkillPlatform& platform,
                         std::span<const SkillDocument> documents = skill_documents());

}  // namespace quv::skills
