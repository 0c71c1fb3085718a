// Settings › MCP servers: the entries the server form builds, the changes
// sent to the Settings host, and what its answers do to the page.

#include <boost/json.hpp>

#include <cctype>
#include <functional>
#include <system_error>

#include "base/text.hpp"
#include "desktop/settings/mcp_tab.hpp"

namespace velmoran::desktop::settings {

using shell::HostEntry;
using shell::McpEntryTexts;
using shell::McpPage;
using shell::Msg;
using shell::SharedState;
using shell::build_mcp_entry;
using shell::host_error_text;
using shell::is_server_address;
using shell::is_web_address;
using shell::mcp_entry_texts;
using shell::server_enabled;

namespace {

namespace bj = boost::json;

// A copy of the entry with one key set (or removed when none); any other
// JSON value is copied unchanged.
bj::value with_key(const bj::value& entry, std::string_view key, std::optional<bj::value> value) {
  // The key is written on a copy, so the caller's entry, often still the row on the page, stays as
  // it is. Without a value the key goes altogether, and erasing an absent key does nothing; a JSON
  // null passed as the value would be stored as null instead.
  bj::value out = entry;
  if (auto* object = out.if_object()) {
    if (value) (*object)[key] = std::move(*value);
    else object->erase(key);
  }
  return out;
}

}  // namespace

// The pointer leads into the list held by page_.servers, so it holds until on_servers or a failed
// list request replaces that. Null means either that no list is loaded or that it has no server by
// exactly this name.
protocol::McpServer* McpTab::listed_server(std::string_view name) {
  auto* listed = std::get_if<McpPage::Listed>(&page_.servers);
  if (!listed) return nullptr;
  auto found = std::ranges::find(listed->servers, name, &protocol::McpServer::name);
  return found == listed->servers.end() ? nullptr : &*found;
}

// Asking again overwrites list_wait, so the answer to an earlier request no longer matches in
// on_servers and is dropped. The list on the page stays until the new one arrives.
void McpTab::request_mcp_list(SharedState& shared, const std::string& name, SettingsCx& cx) {
  const HostEntry* host = shared.find_host(name);
  if (!host || !host->connected()) return;
  const std::uint64_t id = shared.next_request_id();
  shared.send_to_host(host->name, protocol::request::ListMcpServers{id});
  page_.list_wait = id;
  cx.notify();
}

// A server counts as unchecked when it is enabled, carries no error of its own and has no entry in
// statuses, whatever that entry holds. A running or failed check is therefore not repeated by
// calling this again; the callers erase a status first to have its server checked anew.
void McpTab::check_unchecked_mcp_servers(SharedState& shared, const std::string& host) {
  const auto* listed = std::get_if<McpPage::Listed>(&page_.servers);
  if (!listed) return;
  for (const auto& server : listed->servers) {
    if (server.error || !server_enabled(server.config) || page_.statuses.contains(server.name)) continue;
    const std::uint64_t id = shared.next_request_id();
    shared.send_to_host(host, protocol::request::CheckMcpServer{id, server.name});
    // The id kept here ties the answer to this check: on_status and take_reply fill the entry in
    // only while it still holds the same id.
    page_.statuses[server.name] = McpPage::Checking{id};
  }
}

void McpTab::open_mcp_form(SharedState& shared, std::optional<protocol::McpServer> server, ui::Window* window,
                           SettingsCx& cx) {
  shared.close_menu(cx);
  // The old form has to be closed before its place is taken, as cancel_mcp_form moves a save in
  // flight over to page_.changes, where its answer is still recognised.
  if (page_.form) cancel_mcp_form(cx);
  McpEntryTexts texts;
  std::string client;
  if (server) {
    texts = mcp_entry_texts(server->config);
    // With an error code the lookup gives null for a missing path or an entry that is no object,
    // where it would otherwise throw. The client field then starts empty.
    std::error_code ec;
    if (const auto* name = server->config.find_pointer("/oauth/clientName", ec); name && name->is_string()) {
      client = name->get_string();
    }
  }
  ui::App& app = cx.app();
  // The input slots are dereferenced without a check, so make_inputs has to run before a form is
  // opened.
  const auto fill = [&](const std::optional<ui::Entity<input::TextInput>>& field, std::string text) {
    (void)app.update(*field, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
      t.set_input_text(std::move(text), nullptr, c);
    });
  };
  fill(inputs_.name, server ? server->name : "");
  fill(inputs_.target, texts.target);
  fill(inputs_.pairs, texts.pairs);
  fill(inputs_.client, client);
  fill(inputs_.description, texts.description);
  // The server is moved into the form here, so its name and config must be read above this line.
  page_.form = McpPage::Form{std::move(server), std::nullopt, std::nullopt, std::nullopt, false};
  page_.form->url = !is_server_address(texts.target);  // so that following it sets the placeholder
  switch_env_placeholder(cx);
  if (window) {
    // A listed server keeps its name, since save_server_form ignores the name field for it; the
    // focus starts at the first field that counts.
    const auto& first = page_.form->server ? inputs_.target : inputs_.name;
    app.read(*first).focus_handle().focus(*window);
  }
  cx.notify();
}

void McpTab::switch_env_placeholder(SettingsCx& cx) {
  if (!page_.form) return;
  const bool url = is_server_address(cx.app().read(*inputs_.target).text());
  // Most keystrokes in the target don't change its kind, and the placeholder and the page are then
  // left alone.
  if (url == page_.form->url) return;
  page_.form->url = url;
  (void)cx.app().update(*inputs_.pairs, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    t.set_placeholder(url ? "Authorization: Bearer ${TOKEN}, a line each" : "KEY=value, a line each", c);
  });
  cx.notify();
}

void McpTab::edit_mcp_server_action(SharedState& shared, const protocol::McpServer& server, ui::Window* window,
                                    SettingsCx& cx) {
  open_mcp_form(shared, server, window, cx);
}

// The request and the saving name are set and reset together, so a request in flight implies a
// name to put in the message. Once it is under changes, take_reply also reloads the list when the
// save succeeds after the form is gone.
bool McpTab::cancel_mcp_form(SettingsCx& cx) {
  if (!page_.form) return false;
  // Its answer may still come: a failure then toasts.
  if (page_.form->request) page_.changes[*page_.form->request] = {*page_.form->saving, "Couldn't save " + *page_.form->saving};
  page_.form.reset();
  cx.notify();
  return true;
}

// The result can be dropped because a refusal leaves its message in the form's error.
void McpTab::save_mcp_form(SharedState& shared, const std::string& host, SettingsCx& cx) {
  ui::App& app = cx.app();
  const auto text = [&](const std::optional<ui::Entity<input::TextInput>>& field) { return app.read(*field).text(); };
  (void)save_server_form(shared, host, text(inputs_.name), text(inputs_.target), text(inputs_.pairs), text(inputs_.client), text(inputs_.description),
                         cx);
}

bool McpTab::save_server_form(SharedState& shared, const std::string& settings_host, std::string name,
                              std::string_view command_or_url, std::string_view pairs, std::string_view client_name,
                              std::string_view description, SettingsCx& cx) {
  // While a save is in flight a second one is turned away without a message; take_reply, or
  // settings_host_dropped, frees the form again.
  if (!page_.form || page_.form->request) return false;
  McpPage::Form& form = *page_.form;
  cx.notify();
  // An edit always saves under the server's own name, whatever was passed in. For a new server the
  // name is trimmed first, so "  docs " is checked and saved as "docs".
  name = form.server ? form.server->name : std::string(text::trim(name));
  if (name.empty()) return form.error = "Give the server a name", false;
  // This applies to new servers alone; an edited one would find its own row here.
  if (!form.server && listed_server(name)) return form.error = "There's already a server named " + name, false;
  auto entry = build_mcp_entry(form.server ? form.server->config : bj::value(), command_or_url, pairs, client_name,
                               description);
  if (!entry) return form.error = std::move(entry.error().message), false;
  // The connection is looked at last, so mistakes in the fields are reported even while the host
  // is offline.
  const HostEntry* host = shared.find_host(settings_host);
  if (!host || !host->connected()) return form.error = settings_host + " is offline", false;
  const std::uint64_t id = shared.next_request_id();
  shared.send_to_host(host->name, protocol::request::SaveMcpServer{id, name, std::move(*entry)});
  form.request = id;
  // The name is kept beside the request because a new server's form has no server to read it from
  // when the answer comes.
  form.saving = std::move(name);
  return true;
}

void McpTab::toggle_mcp_details(SharedState& shared, const std::string& name, SettingsCx& cx) {
  shared.close_menu(cx);
  // One name is held, so opening a server's details closes those of another, and choosing the open
  // one again closes it.
  if (page_.expanded == name) page_.expanded.reset();
  else page_.expanded = name;
  cx.notify();
}

void McpTab::cancel_mcp_sign_in(SharedState& shared, SettingsCx& cx) {
  if (!page_.sign_in) return;
  // A sign-in with an error has already ended, so its panel just closes. Otherwise the host is
  // told, and any later step or reply for that login finds no sign-in to match.
  if (!page_.sign_in->error) {
    shared.send_to_host(page_.sign_in->host, protocol::request::LoginCancel{shared.next_request_id(), page_.sign_in->id});
  }
  page_.sign_in.reset();
  cx.notify();
}

bool McpTab::answer_login(SharedState& shared, SettingsCx& cx) {
  if (!page_.sign_in || page_.sign_in->error) return false;
  auto& steps = page_.sign_in->steps;
  // The search runs from the back, so the newest prompt is answered first. With a web address,
  // prompt 1 and prompt 2 in the steps, the answer goes to 2 and removes that one; the next call
  // answers 1.
  const auto last = std::ranges::find_if(steps.rbegin(), steps.rend(), [](const protocol::LoginStep& step) {
    return std::holds_alternative<protocol::LoginStep::Prompt>(step);
  });
  if (last == steps.rend()) return false;
  // The number is copied out because the erase below destroys the prompt that last points to.
  const std::uint32_t n = std::get<protocol::LoginStep::Prompt>(*last).n;
  std::erase_if(steps, [n](const protocol::LoginStep& step) {
    const auto* prompt = std::get_if<protocol::LoginStep::Prompt>(&step);
    return prompt && prompt->n == n;
  });
  std::string value;
  (void)cx.app().update(*inputs_.login_answer, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
    value = std::string(text::trim(t.take_text(nullptr, c)));
  });
  // An empty answer is sent like any other; nothing here holds it back.
  shared.send_to_host(page_.sign_in->host,
                      protocol::request::LoginAnswer{shared.next_request_id(), page_.sign_in->id, n, value});
  cx.notify();
  return true;
}

void McpTab::toggle_mcp_enabled(SharedState& shared, const std::string& host, const std::string& name,
                                SettingsCx& cx) {
  const protocol::McpServer* server = listed_server(name);
  if (!server) return;
  const bool off = !server_enabled(server->config);
  // Turning a server on removes the key instead of writing true: {"command": "x", "enabled":
  // false} becomes {"command": "x"}, and turning it off again puts the false back.
  auto entry = with_key(server->config, "enabled", off ? std::nullopt : std::optional<bj::value>(false));
  save_mcp_config(shared, host, name, std::move(entry), "Couldn't turn " + name + (off ? " on" : " off"), cx);
}

void McpTab::choose_mcp_exposure(SharedState& shared, const std::string& host, const std::string& name,
                                 std::string_view word, SettingsCx& cx) {
  shared.close_menu(cx);
  const protocol::McpServer* server = listed_server(name);
  if (!server) return;
  const auto* object = server->config.if_object();
  const auto* exposure = object ? object->if_contains("exposure") : nullptr;
  // A missing exposure, or one that is not a string, counts as "codemode". Choosing "codemode"
  // accordingly removes the key below, so the entry never gets that word written from here.
  const std::string_view current = exposure && exposure->is_string() ? std::string_view(exposure->get_string()) : "codemode";
  if (word == current) return cx.notify();
  auto entry = with_key(server->config, "exposure", word == "codemode" ? std::nullopt : std::optional<bj::value>(word));
  save_mcp_config(shared, host, name, std::move(entry), "Couldn't change how " + name + "'s tools are reached", cx);
}

void McpTab::save_mcp_config(SharedState& shared, const std::string& host, const std::string& name,
                             bj::value entry, std::string failure, SettingsCx& cx) {
  auto id = send_to_settings_host(
      shared, host,
      [&](std::uint64_t id) {
        // The entry is copied into the request, since it is moved into the listed row once the
        // request has gone out.
        return protocol::request::SaveMcpServer{id, name, entry};
      },
      cx);
  // Without an id nothing was sent, so the row must keep its old state: no answer would come to
  // correct it.
  if (!id) return;
  // The switch shows its new state before the host answers.
  if (protocol::McpServer* server = listed_server(name)) server->config = std::move(entry);
  // take_reply finds the change by this id and reloads the list whether it worked or not, which
  // also takes back the state shown early when the host refuses.
  page_.changes[*id] = {name, std::move(failure)};
  cx.notify();
}

void McpTab::request_mcp_removal(SharedState& shared, const std::string& host, const std::string& name, SettingsCx& cx) {
  auto id = send_to_settings_host(
      shared, host,
      [&](std::uint64_t id) {
        return protocol::request::RemoveMcpServer{id, name};
      },
      cx);
  // The row stays on the page until the host has answered and the reloaded list comes without it.
  if (!id) return;
  page_.changes[*id] = {name, "Couldn't remove " + name};
  cx.notify();
}

void McpTab::sign_out_mcp_server(SharedState& shared, const std::string& host, const std::string& name, SettingsCx& cx) {
  auto id = send_to_settings_host(
      shared, host,
      [&](std::uint64_t id) {
        return protocol::request::McpLogout{id, name};
      },
      cx);
  if (!id) return;
  page_.changes[*id] = {name, "Couldn't sign out of " + name};
  cx.notify();
}

bool McpTab::start_mcp_sign_in(SharedState& shared, const std::string& host, const std::string& name, SettingsCx& cx) {
  auto id = send_to_settings_host(
      shared, host,
      [&](std::uint64_t id) {
        return protocol::request::McpLogin{id, name};
      },
      cx);
  if (!id) return false;  // a refused sign-in leaves the earlier one and the form as they were
  // This must come before the new sign-in is stored, as it resets page_.sign_in and would
  // otherwise cancel the one just started.
  cancel_mcp_sign_in(shared, cx);
  cancel_mcp_form(cx);
  shared.close_menu(cx);
  // The login request's own id names the sign-in from here on: its steps, its answers, its
  // cancelling and its final reply all carry it.
  page_.sign_in = McpPage::SignIn{host, name, {}, *id, std::nullopt};
  cx.notify();
  return true;
}

void McpTab::reload_servers(SharedState& shared, const std::string& host, SettingsCx& cx) {
  // Without statuses, the list's arrival has each enabled server without an error checked again.
  // Answers to checks still running find no entry with their id and are ignored.
  page_.statuses.clear();
  request_mcp_list(shared, host, cx);
}

void McpTab::check_mcp_again(SharedState& shared, const std::string& host, const std::string& name, SettingsCx& cx) {
  // Offline, nothing is sent and the row keeps what it shows.
  if (!settings_host_online(shared, host, cx)) return;
  // Erasing the status is what makes the next call pick this server up; a disabled one is left
  // without a status and is not checked.
  page_.statuses.erase(name);
  check_unchecked_mcp_servers(shared, host);
  cx.notify();
}

void McpTab::on_servers(SharedState& shared, const std::string& host, const std::string& from, Msg::McpServers list,
                        SettingsCx& cx) {
  // An empty list_wait equals no id, so a list nobody is waiting for is dropped, as is one from
  // another host.
  if (from != host || page_.list_wait != list.reply_to) return;
  page_.list_wait.reset();
  // A server gone from the list takes its status along: one added again by
  // that name is checked anew.
  std::erase_if(page_.statuses, [&](const auto& held) {
    return std::ranges::none_of(list.servers, [&](const protocol::McpServer& s) { return s.name == held.first; });
  });
  // The list is moved only after the statuses were compared with it, and has to be in place before
  // the checks, which read it from the page. With statuses for a and b and a new list of b and c,
  // a's is dropped, b's is kept and c, if enabled and without an error, is checked.
  page_.servers = McpPage::Listed{std::move(list.servers), std::move(list.path)};
  check_unchecked_mcp_servers(shared, host);
  cx.notify();
}

bool McpTab::on_login_step(const std::string& host, std::uint64_t login, protocol::LoginStep step, SettingsCx& cx) {
  // Steps of a cancelled or replaced sign-in can still arrive; host and id together keep them out
  // of the current panel.
  if (!page_.sign_in || page_.sign_in->host != host || page_.sign_in->id != login) return false;
  auto& steps = page_.sign_in->steps;
  // A closed prompt takes its row away and is not itself kept as a step.
  if (const auto* closed = std::get_if<protocol::LoginStep::PromptClosed>(&step)) {
    std::erase_if(steps, [n = closed->n](const protocol::LoginStep& s) {
      const auto* prompt = std::get_if<protocol::LoginStep::Prompt>(&s);
      return prompt && prompt->n == n;
    });
    cx.notify();
    return true;
  }
  // Only a web page goes to the browser; any other address stays text to copy.
  if (const auto* at = std::get_if<protocol::LoginStep::AuthUrl>(&step); at && is_web_address(at->url)) {
    cx.app().open_url(at->url);
  }
  // All prompts share one answer field, so a new prompt clears what was typed for the one before.
  if (const auto* prompt = std::get_if<protocol::LoginStep::Prompt>(&step)) {
    (void)cx.app().update(*inputs_.login_answer, [&](input::TextInput& t, ui::Context<input::TextInput>& c) {
      t.set_placeholder(prompt->placeholder.value_or(""), c);
      t.set_input_text("", nullptr, c);
    });
  }
  // The step is moved last, because at and prompt point into it.
  steps.push_back(std::move(step));
  cx.notify();
  return true;
}

// The reply goes to the first owner whose id matches: the list, a running check, the form's save,
// a change, then the sign-in. The list and the checks must also come from the Settings host, while
// the sign-in is compared with the host it was started on.
McpTab::Reply McpTab::take_reply(SharedState& shared, const std::string& settings_host, const std::string& host,
                                  std::uint64_t reply_to, std::optional<std::string_view> failure, SettingsCx& cx) {
  const bool settings = host == settings_host;
  if (settings && page_.list_wait == reply_to) {
    page_.list_wait.reset();
    if (failure) page_.servers = host_error_text(*failure);
    return Reply::taken;
  }
  for (auto& [name, held] : page_.statuses) {
    const auto* checking = std::get_if<McpPage::Checking>(&held);
    if (!checking || checking->id != reply_to || !settings) continue;
    // A success brings its status in a message of its own.
    if (failure) held = host_error_text(*failure);
    return Reply::taken;
  }
  if (page_.form && page_.form->request == reply_to) {
    // The name is copied because both the reset of saving and the closing of the form would
    // destroy it. With the request cleared, a refused form stays open and can be saved again.
    const std::string server = *page_.form->saving;
    page_.form->request.reset();
    page_.form->saving.reset();
    if (failure) {
      page_.form->error = host_error_text(*failure);
      return Reply::taken;
    }
    page_.form.reset();
    shared.close_menu(cx);
    // The old status belonged to the old entry; without it the server is checked again when the
    // list arrives.
    page_.statuses.erase(server);
    request_mcp_list(shared, settings_host, cx);
    return Reply::refocus;
  }
  const auto forget = [&](const std::string& server) {
    // Statuses and list belong to the Settings host's page, so a sign-in answered by another host
    // leaves them alone.
    if (!settings) return;
    page_.statuses.erase(server);
    request_mcp_list(shared, settings_host, cx);
  };
  // Extracting takes the change out of the map and keeps it alive to the end of this block, so
  // server and text stay valid; an unknown id gives an empty handle, which tests false.
  if (auto change = page_.changes.extract(reply_to)) {
    auto& [server, text] = change.mapped();
    if (failure) shared.push_toast(text + ": " + host_error_text(*failure), std::nullopt, cx);
    forget(server);
    return Reply::taken;
  }
  if (page_.sign_in && page_.sign_in->host == host && page_.sign_in->id == reply_to) {
    const std::string server = page_.sign_in->server;
    if (failure) {
      // The panel stays open to show the reason, and closing it later sends no cancel.
      page_.sign_in->error = host_error_text(*failure);
    } else {
      page_.sign_in.reset();
      shared.push_toast("Signed in to " + server, std::nullopt, cx);
    }
    forget(server);
    return Reply::refocus;
  }
  return Reply::not_ours;
}

void McpTab::on_status(const std::string& host, const std::string& from, Msg::McpStatus& m) {
  if (from != host) return;
  for (auto& [name, held] : page_.statuses) {
    const auto* checking = std::get_if<McpPage::Checking>(&held);
    // The status is moved out of the message on a match alone. After check_mcp_again the entry
    // holds a newer id, so a late answer to the earlier check cannot overwrite it.
    if (checking && checking->id == m.reply_to) return void(held = std::move(m.status));
  }
}

// The loaded list stays on the page. A form with a save in flight stays open too, with its inputs
// untouched and its request cleared, so that it can be saved again.
void McpTab::settings_host_dropped() {
  page_.statuses.clear();
  page_.changes.clear();
  page_.list_wait.reset();
  if (page_.form && page_.form->request) {
    page_.form->request.reset();
    page_.form->saving.reset();
    page_.form->error = "The connection to the host dropped";
  }
}

void McpTab::host_dropped(const std::string& name) {
  // A sign-in that failed already keeps its own reason.
  if (page_.sign_in && page_.sign_in->host == name && !page_.sign_in->error) {
    // Setting the error also ends the sign-in for the other methods: answer_login refuses, and
    // cancel_mcp_sign_in closes the panel without sending anything.
    page_.sign_in->error = "The connection to the host dropped";
  }
}

}  // namespace velmoran::desktop::settings
