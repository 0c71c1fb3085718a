// Settings › MCP servers: the entries the server form builds, the changes
// sent to the Settings host, and what its answers do to the page.

#include <boost/json.hpp>

#include <functional>

#include "base/text.hpp"
#include "desktop/app/velmoran.hpp"

namespace velmoran::desktop::app {
namespace {

namespace bj = boost::json;

// A copy of the entry with one key set (or removed when none); any other
// JSON value is copied unchanged.
bj::value with_key(const bj::value& entry, std::string_view key, std::optional<bj::value> value) {
  // The caller's entry often belongs to the listed server, so the change is made on a copy and the
  // list stays as it is until the request has gone out.
  bj::value out = entry;
  if (auto* object = out.if_object()) {
    if (value) (*object)[key] = std::move(*value);
    else object->erase(key);
  }
  return out;
}

}  // namespace

// Splits at blanks, with either kind of quote keeping blanks inside a word. Quoted and bare pieces
// that touch join into one word: `run "a b"c ''` gives `run`, `a bc` and an empty word. A
// backslash is an ordinary character, and a quote of the other kind inside quotes is kept as text.
Result<std::vector<std::string>> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  // None means that no word has begun, while an empty string is a word: that is how `''` becomes
  // an empty argument and a run of blanks adds nothing.
  std::optional<std::string> word;
  std::size_t i = 0;
  while (i < line.size()) {
    // The blank's length is in bytes, so the index moves past the whole of it and not by one
    // character.
    if (const std::size_t blank = text::leading_white_space(line.substr(i)); blank > 0) {
      if (word) words.push_back(std::move(*word));
      word.reset();
      i += blank;
      continue;
    }
    const char c = line[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = line.find(c, i + 1);
      if (close == std::string_view::npos) return fail(std::string("A ") + c + " isn't closed");
      if (!word) word.emplace();
      word->append(line.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    if (!word) word.emplace();
    word->push_back(c);
    ++i;
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

// Reads one pair from each line, split at the first separator, so `A=b=c` gives A the value `b=c`.
// Key and value are trimmed, an empty value is allowed, and a later line with the same key
// replaces the earlier one. The first bad line ends the parse with its number.
Result<bj::object> parse_pairs(std::string_view text, char separator, std::string_view label,
                               std::string_view example) {
  bj::object pairs;
  std::size_t number = 0;
  // `<=` also visits the empty line after a closing newline, which is skipped as blank. The loop
  // still ends, since the last line sets start to size + 1: "A=1" has size 3, so start becomes 4.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    // Blank lines are counted before they are skipped, so the number in the message is the line
    // the user sees in the field.
    ++number;
    if (text::trim(line).empty()) continue;
    const std::size_t at = line.find(separator);
    // A missing separator and a missing key both end up as an empty key, so one check refuses both
    // and `at` is valid below it.
    const std::string_view key = at == std::string_view::npos ? std::string_view() : text::trim(line.substr(0, at));
    if (key.empty()) {
      return fail(std::string(label) + " line " + std::to_string(number) + " isn't " + std::string(example));
    }
    pairs[key] = text::trim(line.substr(at + 1));
  }
  return pairs;
}

// Starts from the existing entry, so keys that the form doesn't edit, such as "enabled" and
// "exposure", survive a save. The keys of the other kind of server are removed, and a field left
// empty removes its key instead of storing an empty value.
Result<bj::value> build_server_entry(const bj::value& existing, std::string_view command_or_url, std::string_view pairs,
                                     std::string_view client_name, std::string_view description) {
  bj::object entry = existing.is_object() ? existing.get_object() : bj::object();
  bj::object oauth;
  // Taken from the old entry so that other sign-in settings in it are kept; the form changes just
  // "clientName".
  if (const auto* found = entry.if_contains("oauth"); found && found->is_object()) oauth = found->get_object();
  if (const auto client = text::trim(client_name); !client.empty()) oauth["clientName"] = client;
  else oauth.erase("clientName");
  const std::string_view target = text::trim(command_or_url);
  if (target.empty()) return fail("Enter the command that runs the server, or its URL");
  if (target.starts_with("https://") || target.starts_with("http://")) {
    for (const auto* key : {"type", "command", "args", "env", "cwd"}) entry.erase(key);
    entry["url"] = target;
    auto headers = parse_pairs(pairs, ':', "Header", "Name: value");
    if (!headers) return std::unexpected(std::move(headers.error()));
    if (!headers->empty()) entry["headers"] = std::move(*headers);
    else entry.erase("headers");
    // Clearing the client name can leave this object empty, in which case the key goes too.
    if (!oauth.empty()) entry["oauth"] = std::move(oauth);
    else entry.erase("oauth");
  } else {
    // "cwd" isn't in this list: a command's working folder has no field in the form, and an
    // existing one is kept.
    for (const auto* key : {"type", "url", "headers", "oauth"}) entry.erase(key);
    auto words = split_command_line(target);
    if (!words) return std::unexpected(std::move(words.error()));
    // The first word is the program and the rest its arguments: `npx -y tool` stores "npx" and the
    // array "-y", "tool". With one word, an old "args" is removed.
    entry["command"] = words->front();
    if (words->size() > 1) {
      bj::array args;
      for (auto it = words->begin() + 1; it != words->end(); ++it) args.emplace_back(*it);
      entry["args"] = std::move(args);
    } else {
      entry.erase("args");
    }
    auto env = parse_pairs(pairs, '=', "Environment", "KEY=value");
    if (!env) return std::unexpected(std::move(env.error()));
    if (!env->empty()) entry["env"] = std::move(*env);
    else entry.erase("env");
  }
  if (const auto text = text::trim(description); !text.empty()) entry["description"] = text;
  else entry.erase("description");
  return bj::value(std::move(entry));
}

// Null when no list has arrived, when the list failed, or when the name isn't in it. The pointer
// leads into mcp_.servers and must not be used after that list is replaced.
protocol::McpServer* Velmoran::listed_server(std::string_view name) {
  auto* listed = std::get_if<McpPage::Listed>(&mcp_.servers);
  if (!listed) return nullptr;
  auto found = std::ranges::find(listed->servers, name, &protocol::McpServer::name);
  return found == listed->servers.end() ? nullptr : &*found;
}

void Velmoran::request_mcp_servers(ui::Context<Velmoran>& cx) {
  const HostEntry* host = find_host(settings_host_);
  if (!host || !host->connected()) return;
  const std::uint64_t id = next_request_id();
  send_to_host(host->name, protocol::request::ListMcpServers{id});
  // Remembers the newest request; on_mcp_servers ignores a list that answers an earlier one.
  mcp_.list_wait = id;
  cx.notify();
}

void Velmoran::check_mcp_servers() {
  const auto* listed = std::get_if<McpPage::Listed>(&mcp_.servers);
  if (!listed) return;
  for (const auto& server : listed->servers) {
    // A status of whatever kind counts, be it a check under way, a result or an error, so repeated
    // calls don't ask twice. To have a server checked again, its status must be erased first.
    if (mcp_.statuses.contains(server.name)) continue;
    const std::uint64_t id = next_request_id();
    send_to_host(settings_host_, protocol::request::CheckMcpServer{id, server.name});
    mcp_.statuses[server.name] = McpPage::Checking{id};
  }
}

// Returns the text for the form to show, or none once the entry was well formed. None doesn't mean
// that the host accepted it: a refusal comes later through mcp_page_reply and is shown as a toast.
std::optional<std::string> Velmoran::save_server_form(std::string name, std::string_view command_or_url,
                                                      std::string_view pairs, std::string_view client_name,
                                                      std::string_view description, ui::Context<Velmoran>& cx) {
  name = std::string(text::trim(name));
  const protocol::McpServer* server = listed_server(name);
  // A name that is already listed is edited on top of its present entry; a new name starts from a
  // null value, which the builder treats as an empty object.
  auto entry = build_server_entry(server ? server->config : bj::value(), command_or_url, pairs, client_name, description);
  if (!entry) return std::move(entry.error().message);
  save_server_config(name, std::move(*entry), "Couldn't save " + name, cx);
  return std::nullopt;
}

void Velmoran::toggle_server_enabled(const std::string& name, ui::Context<Velmoran>& cx) {
  const protocol::McpServer* server = listed_server(name);
  if (!server) return;
  const auto* object = server->config.if_object();
  const auto* enabled = object ? object->if_contains("enabled") : nullptr;
  // Just an explicit `false` means off; a missing key or a value that isn't a boolean counts as
  // on. Turning a server on therefore removes the key, and turning it off writes `false`.
  const bool off = enabled && enabled->is_bool() && !enabled->get_bool();
  auto entry = with_key(server->config, "enabled", off ? std::nullopt : std::optional<bj::value>(false));
  save_server_config(name, std::move(entry), "Couldn't turn " + name + (off ? " on" : " off"), cx);
}

void Velmoran::set_server_exposure(const std::string& name, std::string_view word, ui::Context<Velmoran>& cx) {
  // Closed before the early returns, so the menu goes away even when the choice changes nothing.
  close_menu(cx);
  const protocol::McpServer* server = listed_server(name);
  if (!server) return;
  const auto* object = server->config.if_object();
  const auto* exposure = object ? object->if_contains("exposure") : nullptr;
  // A missing or non-text value reads as "codemode", and choosing that word removes the key
  // instead of writing it, so the default isn't spelled out in the entry.
  const std::string_view current = exposure && exposure->is_string() ? std::string_view(exposure->get_string()) : "codemode";
  if (word == current) return cx.notify();
  auto entry = with_key(server->config, "exposure", word == "codemode" ? std::nullopt : std::optional<bj::value>(word));
  save_server_config(name, std::move(entry), "Couldn't change how " + name + "'s tools are reached", cx);
}

void Velmoran::save_server_config(const std::string& name, bj::value entry, std::string failure,
                                  ui::Context<Velmoran>& cx) {
  // The request gets a copy of `entry`, because the original is moved into the listed server
  // further down.
  auto id = send_to_settings_host([&](std::uint64_t id) { return protocol::request::SaveMcpServer{id, name, entry}; },
                                  cx);
  if (!id) return;
  // The switch shows its new state before the host answers.
  if (protocol::McpServer* server = listed_server(name)) server->config = std::move(entry);
  // The failure text waits under the request's number until the host's answer picks it up in
  // mcp_page_reply.
  mcp_.changes[*id] = {name, std::move(failure)};
  cx.notify();
}

void Velmoran::remove_server(const std::string& name, ui::Context<Velmoran>& cx) {
  auto id = send_to_settings_host([&](std::uint64_t id) { return protocol::request::RemoveMcpServer{id, name}; }, cx);
  if (!id) return;
  // The server stays in the list for now; the answer makes mcp_page_reply ask for a new list,
  // which then comes without it.
  mcp_.changes[*id] = {name, "Couldn't remove " + name};
  cx.notify();
}

void Velmoran::sign_out_server(const std::string& name, ui::Context<Velmoran>& cx) {
  auto id = send_to_settings_host([&](std::uint64_t id) { return protocol::request::McpLogout{id, name}; }, cx);
  if (!id) return;
  mcp_.changes[*id] = {name, "Couldn't sign out of " + name};
  cx.notify();
}

void Velmoran::sign_in_server(const std::string& name, ui::Context<Velmoran>& cx) {
  auto id = send_to_settings_host([&](std::uint64_t id) { return protocol::request::McpLogin{id, name}; }, cx);
  if (!id) return;
  close_menu(cx);
  // Holds one sign-in at a time, tied to its host and request number. A second one replaces the
  // first, whose later steps and answer then match nothing here.
  mcp_.sign_in = McpPage::SignIn{settings_host_, name, {}, *id, std::nullopt};
  cx.notify();
}

void Velmoran::recheck_server(const std::string& name, ui::Context<Velmoran>& cx) {
  // check_mcp_servers passes over servers that have a status, so without this erase no new check
  // would be sent.
  mcp_.statuses.erase(name);
  check_mcp_servers();
  cx.notify();
}

void Velmoran::on_mcp_servers(const std::string& host, protocol::ServerMessage::McpServers list,
                              ui::Context<Velmoran>& cx) {
  // Drops a list from a host the page no longer shows, or one that doesn't answer the latest
  // request. With no request waiting, list_wait is empty and equals no number.
  if (host != settings_host_ || mcp_.list_wait != list.reply_to) return;
  mcp_.list_wait.reset();
  mcp_.servers = McpPage::Listed{std::move(list.servers), std::move(list.path)};
  check_mcp_servers();
  cx.notify();
}

void Velmoran::on_mcp_status(std::uint64_t reply_to, protocol::McpServerStatus status) {
  // Matched by the check's number and not by server name, so an answer to a check that a recheck
  // has since replaced finds no entry and is dropped.
  for (auto& [name, held] : mcp_.statuses) {
    const auto* checking = std::get_if<McpPage::Checking>(&held);
    if (checking && checking->id == reply_to) return void(held = std::move(status));
  }
}

void Velmoran::on_login_step(const std::string& host, std::uint64_t login, protocol::LoginStep step) {
  if (mcp_.sign_in && mcp_.sign_in->host == host && mcp_.sign_in->id == login) mcp_.sign_in->steps.push_back(std::move(step));
}

// Returns true when the answer belonged to this page, so that the caller can tell it from others.
// The number is tried against the awaited list, the checks, the sent changes and the sign-in, in
// that order.
bool Velmoran::mcp_page_reply(const std::string& host, std::uint64_t reply_to, std::optional<std::string_view> failure,
                              ui::Context<Velmoran>& cx) {
  const bool settings = host == settings_host_;
  if (settings && mcp_.list_wait == reply_to) {
    mcp_.list_wait.reset();
    if (failure) mcp_.servers = host_error_text(*failure);
    return true;
  }
  for (auto& [name, held] : mcp_.statuses) {
    const auto* checking = std::get_if<McpPage::Checking>(&held);
    if (!checking || checking->id != reply_to || !settings) continue;
    // A success brings its status in a message of its own.
    if (failure) held = host_error_text(*failure);
    return true;
  }
  // Asks for the list anew with this server's status gone, so that when the list arrives the
  // server is checked again while the others keep their results. Does nothing for a host other
  // than the one on the page.
  const auto forget = [&](const std::string& server) {
    if (!settings) return;
    mcp_.statuses.erase(server);
    request_mcp_servers(cx);
  };
  // extract takes the entry out of the map, so an answer is handled once, and the node keeps both
  // texts alive while they are used below.
  if (auto change = mcp_.changes.extract(reply_to)) {
    auto& [server, text] = change.mapped();
    // A failed change may already show in the list as if it had worked; the fresh list requested
    // next puts back what the host holds.
    if (failure) push_toast(text + ": " + host_error_text(*failure), std::nullopt, cx);
    forget(server);
    return true;
  }
  if (mcp_.sign_in && mcp_.sign_in->host == host && mcp_.sign_in->id == reply_to) {
    // Copied because the success branch destroys sign_in while the name is still needed for the
    // toast and for forget.
    const std::string server = mcp_.sign_in->server;
    if (failure) {
      // After a failure the sign-in stays in place with its steps, so the page can show the error
      // beside them.
      mcp_.sign_in->error = host_error_text(*failure);
    } else {
      mcp_.sign_in.reset();
      push_toast("Signed in to " + server, std::nullopt, cx);
    }
    forget(server);
    return true;
  }
  return false;
}

}  // namespace velmoran::desktop::app
