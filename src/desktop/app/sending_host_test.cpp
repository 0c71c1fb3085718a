// What the composer and the thread actions write, against the real service:
// a new thread from the form, drafts across thread switches and restarts,
// and edits made offline that reach the host in order once it is back.

#include "desktop/app/composer_root_test_support.hpp"

#include <QBuffer>
#include <QImage>

#include "base/proc.hpp"
#include "base/text.hpp"

namespace velmoran::desktop::app {

using composer::ComposerCx;
using composer::ComposerPane;
using composer::PendingCreate;
using composer::QueuedAction;
using services::HostStatus;
using shell::Attachment;
using shell::HostMenu;
using shell::TargetMenu;
using thread::PendingMessage;
using thread::ThreadPane;
using thread::ThreadCx;
using thread::ThreadRoot;
using thread::ThreadTarget;
using thread::TranscriptRequest;
using widgets::Toast;
namespace pane = thread::pane;

namespace {

using namespace std::chrono_literals;
using protocol::ServerMessage;

constexpr std::string_view kModel = "claude-test-1";

class SendingHost : public ComposerRealHost {
 protected:
  std::string add_project(std::string_view name) {
    const auto folder = dir_.path() / name;
    std::filesystem::create_directories(folder);
    return project_added(folder);
  }
  std::string new_thread(const std::string& project_id, std::string name) {
    protocol::request::CreateThread create;
    create.project_id = project_id;
    create.name = std::move(name);
    const std::string id = create_thread(std::move(create));
    // Mirrored in desktop.db too, as a restart reads it, once the host's
    // list holds it: a thread made without a prompt is in the next list.
    update([](Velmoran& v, RootCx&) { v.shared().send_to_host("box", protocol::request::ListThreads{v.shared().next_request_id()}); });
    EXPECT_TRUE(until([&] { return sqlite3(desktop_db(), "SELECT count(*) FROM threads WHERE id = '" + id + "'") == "1\n"; }));
    return id;
  }
  void type(std::string_view text) {
    window_->window.draw();
    ASSERT_TRUE(window_->window.simulate_click("composer"));
    window_->window.simulate_input(text);
  }
  std::string sqlite3(const std::filesystem::path& db, const std::string& sql) {
    auto run = proc::run_capture({"sqlite3", "-cmd", ".timeout 5000", db.string(), sql}, 30s);
    return run && run->exit_code == 0 ? run->output : "sqlite3 failed";
  }
  std::filesystem::path desktop_db() { return dir_.path() / "desk" / "desktop.db"; }
  std::filesystem::path service_db() { return dir_.path() / "box" / "data" / "service.db"; }
  void host_message(ServerMessage message) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { v.handle_host_message("box", std::move(message), c); });
  }
  // The desktop closed and started again over the same desktop.db.
  void restart_desktop() {
    window_.reset();
    cx_.run_until_parked();
    cache_.reset();
    auto opened = services::open_cache(desktop_db());
    ASSERT_TRUE(opened) << opened.error().full();
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    app::Setup setup{dir_.path() / "desk", dir_.path() / "desk", 1, std::nullopt, time::wall_ms};
    window_.emplace(cx_.open_window<Velmoran>([&](ui::Window&, ui::Context<Velmoran>& c) {
      return app_new(cache_, services::default_config(), setup, c);
    }));
  }
  std::string toasts() {
    std::string out;
    for (const auto& t : root().shared().toasts.entries()) out += t.text + "\n";
    return out;
  }
  int port() { return std::stoi(host_->url().substr(host_->url().rfind(':') + 1)); }
};

TEST_F(SendingHost, TheFormCreatesOneThreadAndARefusalBringsTheMessageBackToTheForm) {
  const std::string project = add_project("app");
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.open_new_thread_pane(ThreadTarget{"box", project}, nullptr, c);
  });
  // The form is the main pane once the update that asked for it ends.
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.choose_model(std::string(kModel), nullptr, c);
  });
  // Chosen on the form, the model is remembered for the next new thread.
  EXPECT_EQ(sqlite3(desktop_db(), "SELECT key, value FROM kv WHERE key IN ('last_model', 'last_target') ORDER BY key"),
            "last_model|claude-test-1\nlast_target|box\n" + project + "\n");
  type("  \n  Fix the build  \nthen the docs");
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.sends().send_from_composer(composer, false, nullptr, c); });
  ASSERT_EQ(composer().sends().pending_creates().size(), 1u);
  const PendingCreate created = composer().sends().pending_creates().front();
  EXPECT_EQ(created.row.name, "Fix the build");
  EXPECT_EQ(created.row.id.size(), 36u);
  EXPECT_EQ(created.row.id[14], '7') << created.row.id;
  EXPECT_TRUE(box().threads.find_thread_row(created.row.id));
  ASSERT_TRUE(open_pane());
  EXPECT_EQ(open_pane()->thread_id, created.row.id);
  EXPECT_EQ(open_pane()->request.state, TranscriptRequest::NotAsked)
      << "a thread the host has not made yet is asked for once its creation is answered";
  EXPECT_EQ(composer_text(), "");
  EXPECT_EQ(sqlite3(desktop_db(), "SELECT count(*) FROM drafts"), "0\n");
  // This host has no model proxy: it refuses the first prompt, and the
  // placeholder goes while the message returns to the form.
  ASSERT_TRUE(until([&] { return composer().sends().pending_creates().empty(); }));
  EXPECT_FALSE(box().threads.find_thread_row(created.row.id));
  EXPECT_TRUE(std::holds_alternative<pane::NewThread>(root().pane()));
  EXPECT_EQ(composer_text(), "Fix the build  \nthen the docs");
  EXPECT_NE(toasts().find("box: No model proxy is set up."), std::string::npos) << toasts();
}

TEST_F(SendingHost, ADraftComesBackWithItsSelectionAfterASwitchAndARestart) {
  const std::string project = add_project("app");
  const std::string a = new_thread(project, "a"), b = new_thread(project, "b");
  open(a);
  type("draft for a");
  open(b);
  EXPECT_EQ(composer_text(), "");
  EXPECT_EQ(sqlite3(desktop_db(), "SELECT host, thread_id, text, sel_start FROM drafts"),
            "box|" + a + "|draft for a|11\n");
  // Only an image, with blank text: kept all the same.
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    QImage q(8, 8, QImage::Format_ARGB32);
    q.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    q.save(&buffer, "PNG");
    auto bytes = std::make_shared<const std::string>(png.toStdString());
    composer.add_attachment(Attachment{*ui::decode_image(*bytes, "image/png"), ui::Size{8, 8}, 1, bytes, "image/png"}, c);
  });
  type("  ");
  open(a);
  EXPECT_EQ(composer_text(), "draft for a");
  EXPECT_EQ(sqlite3(desktop_db(), "SELECT thread_id, n, mime FROM draft_images"), b + "|1|image/png\n");

  // A stored image of a type no composer draws stays out of the composer.
  EXPECT_EQ(sqlite3(desktop_db(), "INSERT INTO draft_images SELECT host, thread_id, 2, 'image/heic', bytes FROM draft_images;"
                                  "SELECT count(*) FROM draft_images"), "2\n");

  restart_desktop();
  open(b);
  EXPECT_EQ(composer_text(), "  ");
  ASSERT_EQ(composer().attachments().size(), 1u);
  EXPECT_EQ(composer().attachments()[0].size, (ui::Size{8, 8}));
  EXPECT_EQ(composer().attachments()[0].number, 1u);
}

TEST_F(SendingHost, EditsMadeOfflineShowAtOnceAndReachTheHostInOrderAfterARestart) {
  const std::string project = add_project("app");
  const std::string t = new_thread(project, "t");
  const int held_port = port();
  host_.reset();
  ASSERT_TRUE(until([&] { return !box().connected(); }));
  update([&](Velmoran& v, ui::Context<Velmoran>&) {
    v.shared().submit_change("box", services::change::Pin{t, true});
    v.shared().submit_change("box", services::change::Pin{t, false});
    v.shared().submit_change("box", services::change::Rename{t, "renamed offline"});
    v.shared().submit_change("gone", services::change::Delete{t});  // an unknown host: dropped
  });
  EXPECT_EQ(box().threads.find_thread_row(t)->name, "renamed offline");
  EXPECT_EQ(sqlite3(desktop_db(), "SELECT host, json FROM outbox"),
            "box|[{\"type\":\"pin\",\"thread_id\":\"" + t + "\",\"pinned\":true},{\"type\":\"pin\",\"thread_id\":\"" + t +
                "\",\"pinned\":false},{\"type\":\"rename\",\"thread_id\":\"" + t + "\",\"name\":\"renamed offline\"}]\n");
  const std::size_t queued = box().outbox.changes().size();
  // What only a connected host can do says so and changes nothing.
  open(t);
  const std::size_t before = composer().sends().sent_prompts().size();
  on_composer([&](ComposerPane& composer, ComposerCx& c) { composer.request_remove_workspace(false, c); });
  EXPECT_TRUE(toasted("box is offline")) << toasts();
  clear_toasts();
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.sends().queued_message_action(composer, PendingMessage{"later", "q1", PendingMessage::FollowUp}, QueuedAction::Cancel, c);
  });
  EXPECT_TRUE(toasted("box is offline")) << toasts();
  EXPECT_EQ(composer().sends().sent_prompts().size(), before);
  // Shown while away, the thread is marked seen through the outbox too.
  EXPECT_EQ(box().outbox.changes().size(), queued + 1);

  restart_desktop();
  const auto* row = box().threads.find_thread_row(t);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "renamed offline") << "the queued edits show from the cache";
  EXPECT_EQ(box().outbox.changes().size(), queued + 1);

  host_.emplace(dir_.path() / "box", held_port);
  // The thread shown again is marked seen once more: that change too is sent and leaves desktop.db.
  ASSERT_TRUE(until([&] {
    return box().connected() && box().outbox.changes().empty() &&
           sqlite3(desktop_db(), "SELECT json FROM outbox WHERE host = 'box'") == "[]\n";
  }));
  EXPECT_EQ(sqlite3(service_db(), "SELECT name, pinned, seen_at IS NOT NULL FROM threads WHERE id = '" + t + "'"),
            "renamed offline|0|1\n");
}

// The host refuses a queued edit: it leaves the queue for good, and the
// host's own list, asked for again, takes its place in the mirror.
TEST_F(SendingHost, AnEditTheHostRefusesLeavesTheQueueAndTheHostsListComesBack) {
  const std::string project = add_project("app");
  const std::string t = new_thread(project, "kept name");
  ASSERT_TRUE(until([&] { return box().connected() && box().threads.find_thread_row(t); }));
  update([&](Velmoran& v, ui::Context<Velmoran>&) { v.shared().submit_change("box", services::change::Rename{t, "  "}); });
  EXPECT_EQ(box().threads.find_thread_row(t)->name, "  ") << "shown at once";
  ASSERT_TRUE(until([&] {
    const auto* row = box().threads.find_thread_row(t);
    return box().outbox.changes().empty() && row && row->name == "kept name";
  }));
  EXPECT_EQ(sqlite3(desktop_db(), "SELECT json FROM outbox WHERE host = 'box'"), "[]\n");
  EXPECT_EQ(sqlite3(service_db(), "SELECT name FROM threads WHERE id = '" + t + "'"), "kept name\n");
}

TEST_F(SendingHost, ARefusedOrUnansweredSendComesBackToItsDraft) {
  const std::string project = add_project("app");
  const std::string t = new_thread(project, "t");
  open(t);
  on_composer([&](ComposerPane& composer, ComposerCx& c) { composer.choose_model(std::string(kModel), nullptr, c); });
  // The host would refuse these sends itself (it has no model proxy):
  // stopped, it leaves the answers to the test.
  host_->freeze(true);
  type("please fix it");
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.sends().send_from_composer(composer, false, nullptr, c); });
  ASSERT_EQ(composer().sends().sent_prompts().size(), 1u);
  const std::uint64_t sent = composer().sends().sent_prompts().begin()->first;
  EXPECT_EQ(composer_text(), "");
  // The thread's first prompt waits for a generated title.
  EXPECT_TRUE(open_thread().titles().titling("box", t));
  type("meanwhile");
  host_message(ServerMessage::Error{sent, "bad request: unknown variant `prompt`, expected one of"});
  EXPECT_TRUE(toasted("box: its service is too old for that; update it"));
  EXPECT_EQ(composer_text(), "please fix it\n\nmeanwhile");
  EXPECT_TRUE(composer().sends().sent_prompts().empty());
  EXPECT_FALSE(open_thread().titles().titling("box", t));

  // Two creations the host never answers: both messages return with one toast.
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.open_new_thread_pane(ThreadTarget{"box", project}, nullptr, c);
  });
  // The form is the main pane once the update that asked for it ends.
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.choose_model(std::string(kModel), nullptr, c);
  });
  type("first");
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.sends().send_from_composer(composer, false, nullptr, c); });
  on_composer([&](ComposerPane& composer, ComposerCx& c) { composer.open_new_thread_pane(std::nullopt, nullptr, c); });
  type("second");
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.sends().send_from_composer(composer, false, nullptr, c); });
  ASSERT_EQ(composer().sends().pending_creates().size(), 2u);
  const std::string placeholder = composer().sends().pending_creates().back().row.id;
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.handle_host_event(services::HostEvent{services::HostEvent::Status{"box", HostStatus::Disconnected, "gone"}}, c);
  });
  EXPECT_TRUE(composer().sends().pending_creates().empty());
  EXPECT_FALSE(box().threads.find_thread_row(placeholder));
  EXPECT_TRUE(std::holds_alternative<pane::NewThread>(root().pane()));
  EXPECT_EQ(composer_text(), "second\n\nfirst");
  EXPECT_EQ(std::ranges::count_if(root().shared().toasts.entries(), [](const Toast& t) {
              return t.text == "box: connection lost, the message is back in the draft";
            }), 1);
}

// A host taken out of the list while a creation waits on it reports its end
// afterwards: the message still comes back.
TEST_F(SendingHost, ACreationOnAHostTakenOutOfTheListComesBackWhenItsConnectionEnds) {
  const std::string project = add_project("app");
  host_->freeze(true);
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.open_new_thread_pane(ThreadTarget{"box", project}, nullptr, c);
  });
  on_composer([&](ComposerPane& composer, ComposerCx& c) { composer.choose_model(std::string(kModel), nullptr, c); });
  type("only");
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.sends().send_from_composer(composer, false, nullptr, c); });
  ASSERT_EQ(composer().sends().pending_creates().size(), 1u);
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    std::erase_if(v.shared().hosts, [](const shell::HostEntry& h) { return h.name == "box"; });
    v.handle_host_event(services::HostEvent{services::HostEvent::Status{"box", HostStatus::Disconnected, std::nullopt}}, c);
  });
  EXPECT_TRUE(composer().sends().pending_creates().empty());
  EXPECT_EQ(composer_text(), "only");
  EXPECT_EQ(std::ranges::count_if(root().shared().toasts.entries(), [](const Toast& t) {
              return t.text == "box: connection lost, the message is back in the draft";
            }), 1);
}

// A queued message the host gives back joins its thread's draft: the open
// thread's composer shows it and takes the keys; another thread's draft
// takes it in the cache and the focus stays where it was.
TEST_F(SendingHost, AMessageTheHostGivesBackJoinsItsDraftAndFocusesTheOpenComposer) {
  const std::string project = add_project("app");
  const std::string a = new_thread(project, "a"), b = new_thread(project, "b");
  open(a);
  type("typed here");
  ui::Window& w = window_->window.window();
  const auto root_focused = [&] { update([&](Velmoran& v, ui::Context<Velmoran>&) { v.focus_handle().focus(w); }); };
  root_focused();
  host_message(ServerMessage::Unqueued{7, b, "for b", {}});
  cx_.run_until_parked();
  EXPECT_FALSE(composer().focus_handle()->is_focused(w));
  EXPECT_EQ(composer_text(), "typed here");
  EXPECT_EQ(sqlite3(desktop_db(), "SELECT text FROM drafts WHERE thread_id = '" + b + "'"), "for b\n");
  host_message(ServerMessage::Unqueued{8, a, "given back", {}});
  cx_.run_until_parked();
  EXPECT_EQ(composer_text(), "given back\n\ntyped here");
  EXPECT_TRUE(composer().focus_handle()->is_focused(w)) << "the returned message is ready to edit";
}

// A host's focus opens the thread it names in front of a modal; a thread
// the host's list does not hold changes nothing.
TEST_F(SendingHost, AFocusOpensItsThreadOverAModalAndAnUnknownOneDoesNothing) {
  const std::string project = add_project("app");
  const std::string a = new_thread(project, "a"), b = new_thread(project, "b");
  open(a);
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.open_settings_tab(static_cast<std::uint8_t>(shell::SettingsTab::General), nullptr, c);
  });
  ASSERT_EQ(root().shared().modal, shell::Modal::Settings);
  host_message(ServerMessage::Focus{"no-such-thread"});
  EXPECT_EQ(root().shared().modal, shell::Modal::Settings);
  ASSERT_TRUE(open_pane());
  EXPECT_EQ(open_pane()->thread_id, a);
  host_message(ServerMessage::Focus{b});
  EXPECT_FALSE(root().shared().modal);
  ASSERT_TRUE(open_pane());
  EXPECT_EQ(open_pane()->thread_id, b);
}

// Entries 1..n of one branch, each a user message the child of the one before.
std::vector<protocol::Entry> user_chain(std::uint64_t n) {
  std::vector<protocol::Entry> out;
  for (std::uint64_t seq = 1; seq <= n; ++seq) {
    protocol::body::User user;
    user.content.push_back(protocol::Block::Text{"message " + std::to_string(seq), {}});
    out.push_back(protocol::Entry{seq, "e" + std::to_string(seq),
                                  seq > 1 ? std::optional("e" + std::to_string(seq - 1)) : std::nullopt,
                                  static_cast<std::int64_t>(seq), std::move(user)});
  }
  return out;
}

std::size_t row_of(const ThreadPane& p, std::string_view entry) {
  return static_cast<std::size_t>(std::ranges::find(p.transcript.row_entry_ids, entry) - p.transcript.row_entry_ids.begin());
}

TEST_F(SendingHost, AForkCarriesTheMessageIntoTheNewThreadAndAnEditEndsWhenItsEntryGoes) {
  const std::string project = add_project("app");
  const std::string t = new_thread(project, "t");
  // The host's own (empty) transcript first, then the entries of the test.
  const auto answered = [&] {
    return until([&] { return open_pane()->request.state == TranscriptRequest::NotAsked; });
  };
  open(t);
  ASSERT_TRUE(answered());
  host_message(ServerMessage::Thread{0, t, user_chain(3)});
  ASSERT_EQ(row_of(*open_pane(), "e3"), 2u);

  // The first message has no parent to fork at.
  on_thread([](ThreadRoot& thread, ThreadCx& c) { thread.fork_from_entry(0, c); });
  EXPECT_TRUE(open_thread().carried_drafts().empty());
  // A user message forks at its parent and is typed into the new thread;
  // the real host knows no such entry and refuses: the carried text goes.
  on_thread([](ThreadRoot& thread, ThreadCx& c) { thread.fork_from_entry(2, c); });
  ASSERT_EQ(open_thread().carried_drafts().size(), 1u);
  EXPECT_EQ(open_thread().carried_drafts().begin()->second.text, "message 3");
  ASSERT_TRUE(until([&] { return open_thread().carried_drafts().empty(); }));
  EXPECT_NE(toasts().find("box: "), std::string::npos) << toasts();

  // Answered, the fork opens with the message in its composer.
  on_thread([](ThreadRoot& thread, ThreadCx& c) { thread.fork_from_entry(2, c); });
  const std::uint64_t fork = open_thread().carried_drafts().begin()->first;
  protocol::ThreadSummary forked;
  forked.id = "f0000000-0000-7000-8000-000000000001";
  forked.project_id = project;
  forked.name = "forked";
  host_message(ServerMessage::ThreadCreated{fork, forked});
  ASSERT_TRUE(open_pane());
  EXPECT_EQ(open_pane()->thread_id, forked.id);
  EXPECT_EQ(composer_text(), "message 3");
  EXPECT_EQ(sqlite3(desktop_db(), "SELECT text FROM drafts WHERE thread_id = '" + forked.id + "'"), "message 3\n");

  // An edit under way ends, the draft back, once its entry leaves the rows.
  open(t);
  ASSERT_TRUE(answered());
  host_message(ServerMessage::Thread{0, t, user_chain(3)});
  type("my draft");
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.begin_edit_from_entry(2, nullptr, c); });
  ASSERT_TRUE(open_pane()->editing);
  EXPECT_EQ(composer_text(), "message 3");
  protocol::body::User other;
  other.content.push_back(protocol::Block::Text{"another branch", {}});
  host_message(ServerMessage::Entry{t, protocol::Entry{4, "e4", std::string("e1"), 4, std::move(other)}});
  EXPECT_FALSE(open_pane()->editing);
  EXPECT_EQ(composer_text(), "my draft");
  EXPECT_EQ(row_of(*open_pane(), "e3"), open_pane()->transcript.row_entry_ids.size());

  // Opened at an entry of the other branch, the rows follow that branch.
  std::vector<protocol::Entry> both = user_chain(3);
  protocol::body::User again;
  again.content.push_back(protocol::Block::Text{"another branch", {}});
  both.push_back(protocol::Entry{4, "e4", std::string("e1"), 4, std::move(again)});
  cache_->with([&](services::DesktopCache& c) { ASSERT_TRUE(c.write_transcript("box", t, both)); });
  update([&](Velmoran& v, ui::Context<Velmoran>& c) { app::open_thread(v, "box", t, c, "e3"); });
  ASSERT_TRUE(open_pane()->pending_scroll);
  EXPECT_EQ(open_pane()->pending_scroll->row, row_of(*open_pane(), "e3"));
  EXPECT_LT(open_pane()->pending_scroll->row, open_pane()->transcript.row_entry_ids.size());
}

TEST_F(SendingHost, OpeningTheOpenThreadAgainEndsAnEditAndKeepsTheDraft) {
  const std::string project = add_project("app");
  const std::string t = new_thread(project, "t"), other = new_thread(project, "other");
  open(t);
  ASSERT_TRUE(until([&] { return open_pane()->request.state == TranscriptRequest::NotAsked; }));
  host_message(ServerMessage::Thread{0, t, user_chain(3)});
  type("my draft");
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.begin_edit_from_entry(2, nullptr, c); });
  ASSERT_TRUE(open_pane()->editing);
  EXPECT_EQ(composer_text(), "message 3");

  open(t);
  EXPECT_FALSE(open_pane()->editing);
  EXPECT_EQ(composer_text(), "my draft");
  // Leaving it saves the draft, not the message the edit held.
  open(other);
  EXPECT_EQ(sqlite3(desktop_db(), "SELECT text FROM drafts WHERE thread_id = '" + t + "'"), "my draft\n");
  open(t);
  EXPECT_EQ(composer_text(), "my draft");
}

TEST_F(SendingHost, ADeletedThreadLeavesThePaneItsDraftAndTheHost) {
  const std::string project = add_project("app");
  const std::string t = new_thread(project, "t");
  open(t);
  type("unsent");
  update([&](Velmoran& v, ui::Context<Velmoran>& c) { app::request_delete_thread(v, "box", t, c); });
  EXPECT_TRUE(std::holds_alternative<pane::Inbox>(root().pane()));
  EXPECT_FALSE(box().threads.find_thread_row(t));
  EXPECT_EQ(sqlite3(desktop_db(), "SELECT count(*) FROM drafts"), "0\n");
  ASSERT_TRUE(until([&] {
    return box().outbox.changes().empty() &&
           sqlite3(service_db(), "SELECT count(*) FROM threads WHERE id = '" + t + "'") == "0\n";
  }));
}

TEST_F(SendingHost, TheFormAsksForAProjectAndNamingAThreadAgainEndsWithItsReply) {
  const std::string project = add_project("app");
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.open_new_thread_pane(std::nullopt, nullptr, c);
  });
  // The form is the main pane once the update that asked for it ends.
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.choose_model(std::string(kModel), nullptr, c);
  });
  type("no project yet");
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.sends().send_from_composer(composer, false, nullptr, c); });
  EXPECT_TRUE(toasted("Pick a project first"));
  EXPECT_TRUE(root().shared().menus.is_open(TargetMenu{}));
  // The menu lists the project; its row aims the form at it.
  const std::string key = project_groups().groups.at(0).key;
  window_->window.draw();
  ASSERT_TRUE(window_->window.simulate_click("t/" + key));
  const auto* form = std::get_if<pane::NewThread>(&root().pane());
  ASSERT_TRUE(form && form->target);
  EXPECT_EQ(form->target->project, project);
  EXPECT_FALSE(root().shared().menus.open());
  EXPECT_EQ(composer_text(), "no project yet");

  // This host has no model proxy: the retitle fails, and waiting ends.
  const std::string t = new_thread(project, "t");
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().thread, [&](thread::OpenThread& model, auto&) { model.titles().regenerate_title("box", t, v.shared()); });
  });
  EXPECT_TRUE(open_thread().titles().titling("box", t));
  ASSERT_TRUE(until([&] { return !open_thread().titles().titling("box", t); }));
  EXPECT_NE(toasts().find("box: "), std::string::npos) << "the refusal is shown: " << toasts();

  // App links: a known thread opens, the rest say why not.
  clear_toasts();
  on_thread([&](ThreadRoot& thread, ThreadCx& c) {
    thread.open_app_link("velmoran://image/abc", c);
    thread.open_app_link("velmoran://thread/nope", c);
    thread.open_app_link("velmoran://settings", c);
    thread.open_app_link("velmoran://thread/" + t, c);
  });
  EXPECT_EQ(toasts(), "The image hasn't loaded yet\n"
                      "Thread not found: it was deleted, or lives on a host this desktop doesn't connect to\n"
                      "Can't open velmoran://settings\n");
  ASSERT_TRUE(open_pane());
  EXPECT_EQ(open_pane()->thread_id, t);
}

// Two hosts with a copy of one repository each, and one project on "box" alone.
class TwoHostForm : public SendingHost {
 protected:
  [[nodiscard]] bool second_host() const override { return true; }
  std::string add_repository(const std::string& host, std::string_view name) {
    const auto folder = dir_.path() / host / name;
    std::filesystem::create_directories(folder);
    for (const auto& args : {std::vector<std::string>{"git", "-C", folder.string(), "init", "-q"},
                             std::vector<std::string>{"git", "-C", folder.string(), "remote", "add", "origin",
                                                      "https://example.com/shared/app.git"}}) {
      auto run = proc::run_capture(args, 30s);
      EXPECT_TRUE(run && run->exit_code == 0);
    }
    return project_added(folder, host);
  }
  const ThreadTarget& target() { return *std::get<pane::NewThread>(root().pane()).target; }
};

TEST_F(TwoHostForm, ACopyOnTwoHostsOffersAHostMenuAndAProjectOnOneAPlainLabel) {
  const std::string shared = add_repository("box", "app");
  const std::string far_copy = add_repository("far", "app");
  const std::string single = add_project("solo");
  on_composer([&](ComposerPane& composer, ComposerCx& c) { composer.open_new_thread_pane(ThreadTarget{"box", shared}, nullptr, c); });
  window_->window.draw();
  EXPECT_FALSE(window_->window.simulate_click("host-label"));
  ASSERT_TRUE(window_->window.simulate_click("host-chip"));
  EXPECT_TRUE(root().shared().menus.is_open(HostMenu{}));
  window_->window.draw();
  ASSERT_TRUE(window_->window.simulate_click("h/far"));
  EXPECT_EQ(target(), (ThreadTarget{"far", far_copy}));
  EXPECT_FALSE(root().shared().menus.open());

  on_composer([&](ComposerPane& composer, ComposerCx& c) { composer.set_new_thread_target(ThreadTarget{"box", single}, nullptr, c); });
  window_->window.draw();
  EXPECT_FALSE(window_->window.simulate_click("host-chip"));
  EXPECT_TRUE(window_->window.simulate_click("host-label"));
  // The project menu lists both groups; a search narrows it.
  const std::string shared_key = project_groups().holding("box", shared)->key;
  const std::string solo_key = project_groups().holding("box", single)->key;
  ASSERT_TRUE(window_->window.simulate_click("target-chip"));
  EXPECT_TRUE(root().shared().menus.is_open(TargetMenu{}));
  window_->window.draw();
  // The copy on two hosts names them at the row's right end, after its label.
  const auto row = window_->window.element_bounds("t/" + shared_key);
  ASSERT_TRUE(row);
  std::vector<ui::Bounds> texts;
  for (const auto& command : window_->window.window().scene().commands) {
    const auto* glyphs = std::get_if<ui::PaintGlyphs>(&command);
    if (glyphs && row->contains(glyphs->bounds.center())) texts.push_back(glyphs->bounds);
  }
  ASSERT_GE(texts.size(), 2U);
  const ui::Bounds& hint = texts.back();
  EXPECT_GT(hint.left(), texts.front().right());
  EXPECT_LT(row->right() - hint.right(), 16.0F);
  window_->window.simulate_input("solo");
  window_->window.draw();
  EXPECT_FALSE(window_->window.element_bounds("t/" + shared_key)) << composer_text();
  ASSERT_TRUE(window_->window.simulate_click("t/" + solo_key));
  EXPECT_EQ(target(), (ThreadTarget{"box", single}));
  // Opened again, the menu's search starts empty and has the keys.
  ASSERT_TRUE(window_->window.simulate_click("target-chip"));
  window_->window.draw();
  EXPECT_TRUE(window_->window.element_bounds("t/" + shared_key)) << composer_text();
  window_->window.simulate_input("solo");
  window_->window.draw();
  EXPECT_FALSE(window_->window.element_bounds("t/" + shared_key));
}

}  // namespace
}  // namespace velmoran::desktop::app
