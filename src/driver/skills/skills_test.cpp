#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "driver/skills/catalogue.hpp"
#include "driver/skills/guide.hpp"

namespace quv::skills {
namespace {

using boost::json::parse;

TEST(SkillDocuments, ElevenInByteOrderAndFoundByExactName) {
  const auto docs = skill_documents();
  ASSERT_EQ(docs.size(), 11u);
  for (std::size_t i = 1; i < docs.size(); ++i) EXPECT_LT(docs[i - 1].name, docs[i].name);
  EXPECT_EQ(find_skill_document("LINUX.md"), &docs[2]);
  EXPECT_EQ(find_skill_document("linux.md"), nullptr);
  EXPECT_EQ(find_skill_document(""), nullptr);
}

TEST(SkillCatalog, ListsEveryDocumentWithItsDigestAndTheSkillsFrontMatter) {
  const auto& catalog = skill_catalog();
  ASSERT_EQ(catalog.resources.size(), 11u);
  const auto& skill = catalog.resources[7].as_object();
  EXPECT_EQ(skill.at("uri"), "skill://quv-driver/SKILL.md");
  EXPECT_EQ(skill.at("name"), "quv-driver");
  EXPECT_TRUE(skill.at("description").is_string());
  EXPECT_FALSE(catalog.resources[0].as_object().contains("description"));
  EXPECT_EQ(catalog.resources[0].as_object().at("name"), "BROWSER.md");
  const auto& files = catalog.skill.at("resources").as_array();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& doc = skill_documents()[i];
    EXPECT_EQ(files[i].at("digest").as_string(), "sha256:" + velmoran::digest::sha256_hex(doc.text));
    EXPECT_EQ(files[i].at("size").to_number<std::uint64_t>(), doc.text.size());
  }
  const auto& front = catalog.skill.at("frontmatter").as_object();
  EXPECT_EQ(front.at("metadata").at("version"), "0.62.1");
  EXPECT_EQ(front.at("metadata").at("openclaw").at("envVars").as_array().size(), 6u);
}

TEST(SkillCatalog, CrlfDocumentsCountEveryByte) {
  const std::array<SkillDocument, 2> docs{{{"A.md", "# a\r\n\r\ntext\r\n"},
                                           {"SKILL.md", "---\r\nname: quv-driver\r\ndescription: d\r\n---\r\n"}}};
  auto built = load_skill_documents(docs);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->resources[0].at("size").to_number<int>(), 13);
  EXPECT_EQ(built->skill.at("frontmatter"), parse(R"({"name":"quv-driver","description":"d"})"));
}

TEST(SkillFrontMatter, RefusesWhatCouldNotShip) {
  struct Case {
    std::string_view text;
    std::string_view error;  // a prefix of it
  } cases[] = {
      {"# no front matter\n", "skill must start with YAML frontmatter"},
      {" ---\nname: quv-driver\n---\n", "skill must start with YAML frontmatter"},
      {"---\nname: quv-driver\ndescription: d\n", "skill frontmatter is not terminated"},
      {"---\nname: other\ndescription: d\n---\n", "skill frontmatter must describe quv-driver"},
      {"---\nname: quv-driver\ndescription: [d]\n---\n", "skill frontmatter must describe quv-driver"},
      {"---\n- quv-driver\n---\n", "skill frontmatter must describe quv-driver"},
      {"---\nname: quv-driver\ndescription: d\n...\n--- !second\nname: x\n---\n", ""},
      {"---\nname: [unclosed\n---\n", ""},
  };
  for (const auto& c : cases) {
    auto read = read_front_matter(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().message.starts_with(c.error)) << read.error().message;
  }
  EXPECT_TRUE(read_front_matter("---\r\nname: quv-driver\r\ndescription: \"d\"\r\n---\r\nbody"));
}

constexpr std::string_view kDocument =
    "# Title\n"
    "intro\n"
    "## Alpha  \n"
    "alpha text\n"
    "```sh\n"
    "# not a heading\n"
    "~~~\n"
    "## still code\n"
    "```\n"
    "### Deeper\n"
    "#### Deepest\n"
    "deep\n"
    "### Next three\n"
    "three\n"
    "  ## indented is text\n"
    "#no space\n"
    "####### seven\n"
    "###\n"
    "## Beta\n"
    "beta\r\n"
    "\r\n";

TEST(ExtractSection, EndsAtTheNextHeadingOfTheSameOrHigherLevelOutsideFences) {
  struct Case {
    std::string_view heading;
    std::optional<std::string_view> section;
  } cases[] = {
      {"Alpha", "## Alpha  \nalpha text\n```sh\n# not a heading\n~~~\n## still code\n```\n### Deeper\n"
                "#### Deepest\ndeep\n### Next three\nthree\n  ## indented is text\n#no space\n####### seven\n###"},
      {"Deeper", "### Deeper\n#### Deepest\ndeep"},
      {"Next three", "### Next three\nthree\n  ## indented is text\n#no space\n####### seven\n###"},
      {"Beta", "## Beta\nbeta"},
      {"Title", std::string_view(kDocument).substr(0, kDocument.size() - 4)},
      {"not a heading", std::nullopt},
      {"still code", std::nullopt},
      {"alpha", std::nullopt},
      {"no space", std::nullopt},
      {"indented is text", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_section(kDocument, c.heading), c.section) << c.heading;
}

TEST(Guide, ListsTheTopicsForNoOrABlankTopic) {
  for (std::optional<std::string_view> topic : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                std::optional<std::string_view>("  \t")}) {
    auto answer = guide_answer(topic, linux_skill_platform());
    EXPECT_FALSE(answer.error);
    EXPECT_EQ(answer.text,
              "Quv Driver guide topics. Call get_guide({topic}) with one:\n"
              "- overview: the whole SKILL.md: loop, rules, failure map\n"
              "- drag: drag and drop: background limits, fallbacks, browser drags\n"
              "- browser: page-aware browser tools: bind, snapshot, act, recover\n"
              "- permissions: OS permissions and how to get them granted\n"
              "- batching: run_steps and run_script: several actions in one call\n"
              "- menus: native menu bars with invoke_menu\n");
    EXPECT_EQ(answer.structured.at("topics").as_array()[5], parse(R"({"name":"menus","summary":"native menu bars with invoke_menu"})"));
  }
}

TEST(Guide, DragTakesThePlatformsSectionsAndTheBrowsers) {
  auto linux = guide_answer(" Drag ", linux_skill_platform());
  ASSERT_FALSE(linux.error) << linux.text;
  EXPECT_TRUE(linux.text.starts_with("Quv Driver guide: drag (Linux)\n\n=== LINUX.md ===\n\n## Delivery\n"));
  EXPECT_NE(linux.text.find("\n\n=== BROWSER.md ===\n\n### Extended pointer actions\n"), std::string::npos);
  EXPECT_TRUE(linux.text.ends_with(
      "\nFull files: skill://quv-driver/LINUX.md, skill://quv-driver/BROWSER.md. Other topics: overview, browser, "
      "permissions, batching, menus.\n"));
  EXPECT_EQ(linux.structured.at("platform"), "Linux");
  EXPECT_EQ(linux.structured.at("sources"),
            parse(R"([{"file":"LINUX.md","heading":"Delivery"},{"file":"BROWSER.md","heading":"Extended pointer actions"}])"));

  auto windows = guide_answer("DRAG", windows_skill_platform());
  ASSERT_FALSE(windows.error) << windows.text;
  EXPECT_TRUE(windows.text.starts_with("Quv Driver guide: drag (Windows)\n"));
  std::vector<std::string> files;
  for (const auto& s : windows.structured.at("sources").as_array()) files.emplace_back(s.at("file").as_string());
  EXPECT_EQ(files, (std::vector<std::string>{"WINDOWS.md", "WINDOWS.md", "BROWSER.md"}));
  EXPECT_NE(windows.text.find("Full files: skill://quv-driver/WINDOWS.md, skill://quv-driver/BROWSER.md. "),
            std::string::npos);
}

TEST(Guide, EveryTopicAnswersOnEveryPlatform) {
  for (const auto* platform : {&linux_skill_platform(), &windows_skill_platform()}) {
    for (const auto& topic : guide_topics()) {
      auto answer = guide_answer(topic.name, *platform);
      EXPECT_FALSE(answer.error) << answer.text;
    }
  }
  // The overview is SKILL.md from its title to the end, front matter left out.
  auto overview = guide_answer("overview", linux_skill_platform());
  EXPECT_NE(overview.text.find("\n\n=== SKILL.md ===\n\n# quv-driver\n"), std::string::npos);
  EXPECT_EQ(overview.text.find("name: quv-driver"), std::string::npos);
}

// Each topic's whole answer on Windows, rebuilt from the sections it names
// there: the header, one block per section in order, the files once each in
// order of first use, and the five other topics.
TEST(Guide, WindowsAnswersAreTheirSectionsInOrder) {
  using Sources = std::vector<std::pair<std::string_view, std::string_view>>;
  const std::pair<std::string_view, Sources> topics[] = {
      {"overview", {{"SKILL.md", "quv-driver"}}},
      {"drag",
       {{"WINDOWS.md", "How the contract is enforced per call: the `delivery_mode` field"},
        {"WINDOWS.md", "Intent \u2192 tool mapping"},
        {"BROWSER.md", "Extended pointer actions"}}},
      {"browser",
       {{"BROWSER.md", "Choose the page-aware route first"},
        {"BROWSER.md", "4. Mutate with typed tools"},
        {"BROWSER.md", "Browser chrome and native fallbacks"},
        {"BROWSER.md", "Recovery rules"}}},
      {"permissions", {{"WINDOWS.md", "Prerequisites: check before starting"}}},
      {"batching", {{"WORKFLOW.md", "Batch known actions"}, {"WORKFLOW.md", "Script a flow"}}},
      {"menus", {{"WINDOWS.md", "Snapshot-bound element mode (preferred)"}}},
  };
  const auto document = [](std::string_view name) {
    for (const auto& d : skill_documents()) {
      if (d.name == name) return d.text;
    }
    ADD_FAILURE() << "no " << name;
    return std::string_view();
  };
  for (const auto& [topic, sources] : topics) {
    std::string text = "Quv Driver guide: " + std::string(topic) + " (Windows)\n";
    std::vector<std::string> files;
    boost::json::array listed;
    for (const auto& [file, heading] : sources) {
      const auto section = extract_section(document(file), heading);
      ASSERT_TRUE(section) << file << " " << heading;
      text += "\n=== " + std::string(file) + " ===\n\n" + std::string(*section) + "\n";
      listed.push_back(boost::json::object{{"file", file}, {"heading", heading}});
      if (std::ranges::find(files, file) == files.end()) files.emplace_back(file);
    }
    std::string full, others;
    for (const auto& f : files) full += (full.empty() ? "" : ", ") + std::string("skill://quv-driver/") + f;
    for (const auto& [other, unused] : topics) {
      if (other != topic) others += (others.empty() ? "" : ", ") + std::string(other);
    }
    text += "\nFull files: " + full + ". Other topics: " + others + ".\n";
    const auto answer = guide_answer(topic, windows_skill_platform());
    EXPECT_FALSE(answer.error) << topic;
    EXPECT_EQ(answer.text, text) << topic;
    EXPECT_EQ(answer.structured,
              (boost::json::object{{"topic", topic},
                                   {"platform", "Windows"},
                                   {"sources", listed},
                                   {"topics", parse(R"(["overview","drag","browser","permissions","batching","menus"])")}}))
        << topic;
  }
}

TEST(Guide, RefusesUnknownTopicsAndMissingSections) {
  auto unknown = guide_answer(" Menüs\t", linux_skill_platform());
  EXPECT_TRUE(unknown.error);
  EXPECT_EQ(unknown.text, "get_guide: unknown topic \"Menüs\". Topics: overview, drag, browser, permissions, batching, menus.");
  EXPECT_EQ(unknown.structured.at("code"), "unknown_guide_topic");
  EXPECT_EQ(unknown.structured.at("topic"), "Menüs");
  EXPECT_TRUE(guide_answer("x\"y\\\n", linux_skill_platform()).text.starts_with(R"(get_guide: unknown topic "x\"y\\". )"));

  const std::array<SkillDocument, 1> docs{{{"LINUX.md", "# quv-driver: Linux\n## Delivery \n## Native menus\n"}}};
  // A file missing altogether is named the same way.
  EXPECT_EQ(guide_answer("drag", linux_skill_platform(), docs).structured.at("file"), "BROWSER.md");
  auto missing = guide_answer("menus", linux_skill_platform(), docs);
  EXPECT_TRUE(missing.error);
  EXPECT_EQ(missing.text, "get_guide: this build's LINUX.md has no section \"Native application menus\". Read "
                          "skill://quv-driver/LINUX.md instead.");
  EXPECT_EQ(missing.structured, parse(R"({"code":"guide_section_missing","file":"LINUX.md","heading":"Native application menus"})").as_object());
  EXPECT_EQ(guide_answer("overview", linux_skill_platform(), docs).structured.at("file"), "SKILL.md");
}

}  // namespace
}  // namespace quv::skills
