#include "driver/app/agent_setup_commands.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/platform.hpp"
#include "driver/agent_setup/connect.hpp"
#include "driver/agent_setup/mcp_config.hpp"
#include "driver/agent_setup/skills_command.hpp"
#include "driver/app/listing.hpp"

namespace quv::app {

namespace {

int emit(const agent_setup::CommandText& text) {
  std::fwrite(text.out.data(), 1, text.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(text.err.data(), 1, text.err.size(), stderr);
  std::fflush(stderr);
  return text.status;
}

std::optional<std::filesystem::path> executable() {
  auto p = velmoran::platform::program_path();
  if (p.empty()) return std::nullopt;
  return p;
}

// What Factory Droid's ratings are made from: every tool this driver
// lists; without a listing no tool gets a rating.
boost::json::value tool_catalogue() {
  auto document = build_tool_list_document();
  if (document) return std::move(*document);
  return boost::json::object{{"tools", boost::json::array{}}};
}

}  // namespace

int run_connect_command(const std::vector<std::string>& words, const std::string& program) {
  auto request = agent_setup::parse_connect_words(words);
  request.catalogue = tool_catalogue();
  return emit(agent_setup::run_connect(request, agent_setup::process_environment(), program, executable(),
                                       velmoran::platform::is_local_driver()));
}

int run_mcp_config_command(const std::vector<std::string>& words) {
  std::optional<std::string> client;
  bool no_skills = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--client" && i + 1 < words.size()) {
      client = words[++i];
    } else if (words[i].starts_with("--client=")) {
      client = words[i].substr(9);
    } else if (words[i] == "--no-skills") {
      no_skills = true;
    }
  }
  return emit(agent_setup::print_mcp_config(client, no_skills, executable(),
                                            {agent_setup::process_environment(), velmoran::platform::is_local_driver()}));
}

int run_skills_command(const std::string& sub, const std::vector<std::string>& rest) {
  return emit(agent_setup::run_skills(sub, rest, {agent_setup::process_environment(), velmoran::platform::is_local_driver()},
                                      agent_setup::skill_pack_settings()));
}

}  // namespace quv::app
