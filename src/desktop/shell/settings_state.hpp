#pragma once

// What the Settings pages hold and build, apart from the model that owns
// it (settings_pane.hpp): resolved fonts, the host form, the Settings
// host's proxy and MCP pages, the title preview.

#include <array>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "base/time.hpp"
#include "desktop/services/config.hpp"
#include "desktop/services/host_event.hpp"
#include "desktop/widgets/theme.hpp"
#include "protocol/server_message.hpp"
#include "service/hosts/hosts_file.hpp"

namespace velmoran::ui::text {
class FontRegistry;
}

namespace velmoran::desktop::shell {

// The font families the text draws with: the configured ones as installed,
// or their fallbacks.
struct ResolvedFonts {
  std::string ui = "Lilex", prose = "Lilex", code = "Lilex";
  friend bool operator==(const ResolvedFonts&, const ResolvedFonts&) = default;
};

struct FontResolution {
  ResolvedFonts fonts;
  std::vector<std::string> missing;  // configured families not installed, each once
};
// "Lilex" in any case is the built-in family; "sans-serif" and "monospace"
// are fontconfig's defaults; a family not installed falls back to the
// generic one of its role, then to DejaVu.
FontResolution resolve_fonts(const services::FontConfig& fonts, ui::text::FontRegistry& registry);

// What the host form of Settings holds when it is saved.
enum class HostAuthChoice : std::uint8_t { None, Key, Forge };
struct HostForm {
  std::optional<std::string> editing;  // the host's name when the form opened on it
  HostAuthChoice auth = HostAuthChoice::None;
  std::string name, address, key;
  std::optional<std::string> message;  // why the last save was refused
};
// The host the form describes, its texts trimmed, or the text to show under it.
Result<std::pair<std::string, services::HostAddress>> validate_host_form(const HostForm& form);
// Puts one host into the table (in place of `old_name`'s when given), or
// says why not.
std::optional<std::string> put_host_entry(service::hosts::HostTable& hosts, const std::optional<std::string>& old_name,
                                          const std::string& name, services::HostAddress address);

// The Proxy page of Settings, for the Settings host: its record as last
// received and the address its form shows (key values never come back).
struct ProxyPage {
  std::variant<std::monostate, std::string, protocol::Proxy> proxy;  // not loaded, an error, or the record
  std::optional<std::uint64_t> waiting;  // the list_proxy or set_proxy whose reply it expects
  bool saving = false;
  std::string address;
};

// The title preview of Settings › Thread titles.
struct TitlePreview {
  struct Pending {
    std::uint64_t id;
    std::int64_t since_ms;  // wall clock, for the view's wait
  };
  std::optional<Pending> pending;
  std::optional<protocol::ServerMessage::Title> title;
  std::optional<std::string> error;
  bool open = false;  // the test panel shows
};
// The named line under a title: "<model> · <in> in · <out> out · <cost> · <duration>".
std::string title_test_line(const protocol::ServerMessage::Title& title);

// The MCP servers page of Settings, for the Settings host.
struct McpPage {
  struct Listed {
    std::vector<protocol::McpServer> servers;
    std::string path;  // the host's agent.toml
  };
  struct Checking {
    std::uint64_t id;
  };
  using Status = std::variant<Checking, std::string, protocol::McpServerStatus>;
  struct Change {
    std::string server;
    std::string failure;  // the toast's text before the host's message
  };
  struct SignIn {
    std::string host, server;
    std::vector<protocol::LoginStep> steps;
    std::uint64_t id;
    std::optional<std::string> error;
  };
  // The add-or-edit form.
  struct Form {
    std::optional<protocol::McpServer> server;  // the one edited; none for a new server
    std::optional<std::string> error;
    std::optional<std::uint64_t> request;  // the save in flight
    std::optional<std::string> saving;     // its server's name
    bool url = false;                      // the target is an address
  };
  std::optional<std::uint64_t> list_wait;
  std::variant<std::monostate, std::string, Listed> servers;  // not loaded, an error, or the list
  std::map<std::string, Status> statuses;
  std::map<std::uint64_t, Change> changes;
  std::optional<SignIn> sign_in;
  std::optional<Form> form;
  std::optional<std::string> expanded;  // the server whose details show
};

// The first-run setup's steps, in order.
enum class OnboardingStep : std::uint8_t { Welcome, Look, Proxy, Projects };

// The first-run setup while it shows.
struct Onboarding {
  std::vector<std::pair<std::string, widgets::Theme>> themes;  // the look step's, loaded once
  std::optional<time::Clock::Instant> leaving_since;           // when its exit began
  bool went_back = false;                                      // the last step change went back
  bool left_welcome = false;                                   // the welcome step was left once
  OnboardingStep step = OnboardingStep::Welcome;
};

// What covers the window as a modal.
enum class Modal : std::uint8_t { Settings, Changelog, Usage };

// The tabs of Settings in their order; a value past the last shows General.
enum class SettingsTab : std::uint8_t { General, Proxy, ThreadTitles, Agent, McpServers, Hosts, Forge };
inline constexpr std::array<std::string_view, 7> kSettingsTabNames = {
    "General", "Proxy", "Thread titles", "Agent", "MCP servers", "Hosts", "Forge providers"};

// The themes the Theme menu offers: the built-in ones, then the stems of
// theme/*.toml (UTF-8 names only, not the reference copy, not a built-in
// name) in byte order.
std::vector<std::string> theme_names(const std::filesystem::path& config_dir);
// The user theme a file of the theme folder offers: the stem of a UTF-8
// "<stem>.toml" that is neither the reference copy nor a built-in name.
std::optional<std::string> theme_file_name(const std::filesystem::path& entry, const std::vector<std::string>& builtin);

// Whether a sign-in address may go to the browser: an absolute http or https one.
bool is_web_address(std::string_view url);

// The text size in force: the stored one clamped to 10..24, 13 for a NaN.
float effective_text_size(float size);

// Whether an MCP entry is on: off exactly when "enabled" is the boolean false.
bool server_enabled(const boost::json::value& config);

// A text the server form reads as an address.
bool is_server_address(std::string_view target);
// What the server form shows of an entry: the target (the address, or the
// command line with each word quoted as the splitter reads it back), the
// header or environment lines, and the description.
struct McpEntryTexts {
  std::string target, pairs, description;
};
McpEntryTexts mcp_entry_texts(const boost::json::value& entry);
// "<name><separator><text>" for each member whose value is a string, in the
// members' order; other members give no line.
std::vector<std::string> string_member_lines(const boost::json::object& object, std::string_view separator);
// A word as the command line shows it: quoted when empty or holding white
// space or a quote.
std::string quote_word(std::string_view word);

// A command line's words: white space splits them, and a run between two
// double quotes or two apostrophes is taken as it stands.
Result<std::vector<std::string>> split_command_line(std::string_view line);
// "KEY<separator>value" lines (blank ones skipped but counted) as an object
// in first-seen order, the last value of a key winning.
Result<boost::json::object> parse_pair_lines(std::string_view text, char separator, std::string_view label,
                                        std::string_view form);
// An agent.toml server entry from the server form's texts over the entry it
// edits (null for a new server); keys the form does not own pass through.
Result<boost::json::value> build_mcp_entry(const boost::json::value& existing, std::string_view command_or_url,
                                           std::string_view pairs, std::string_view client_name,
                                           std::string_view description);

// A host's refusal as the pages show it: an old service's "unknown
// variant" reads as a hint to update it.
std::string host_error_text(std::string_view message);

// The free-text fields of Settings: fonts and the title prompt.
struct SettingsTexts {
  std::string ui_font, prose_font, code_font, title_prompt;
};

}  // namespace velmoran::desktop::shell
