// The composer, the ask panel and the model picker drawn from host state
// the test hands the root model, as a host would send it.

#include <gtest/gtest.h>

#include <QImage>

#include <fstream>

#include "base/json_record.hpp"
#include "base/test_support.hpp"
#include "base/time.hpp"
#include "desktop/app/composer_root_test_support.hpp"
#include "desktop/app/side_panel_root.hpp"
#include "desktop/app/silent_port_test_support.hpp"
#include "desktop/composer/models_test_support.hpp"
#include "desktop/input/key_bindings.hpp"
#include "desktop/widgets/icons.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::app {

using composer::ComposerCx;
using composer::ComposerPane;
using composer::Preset;
using composer::testing::model;
using shell::Attachment;
using shell::HostEntry;
using thread::AskState;
using thread::StepLogScroll;
using thread::ThreadAsks;
using thread::ThreadCx;
using thread::ThreadRoot;
using thread::kLiveRun;

namespace {

using protocol::ServerMessage;
using services::HostEvent;
using services::HostStatus;

// The root over "local", whose connection waits at a port that never
// answers, so the test alone says what state it is in.
class SilentLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = services::open_cache(dir_.path() / "desktop.db");
    ASSERT_TRUE(opened) << opened.error().full();
    cache_ = std::make_shared<services::SharedCache>(std::move(*opened));
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    ASSERT_TRUE(input::bind_keys(cx_.app()));
    app::Setup setup{dir_.path(), dir_.path(), silent_.port, std::nullopt, [] { return std::int64_t{1'000'000}; }};
    window_.emplace(cx_.open_window<Velmoran>([&](ui::Window&, ui::Context<Velmoran>& c) {
      return app_new(cache_, services::default_config(), setup, c);
    }));
    // The connection's own first word, before the test's status stands in for it.
    const bool dialling = time::poll_until([&] {
      cx_.run_until_parked();
      return local().state == HostStatus::Connecting;
    }, std::chrono::seconds(10));
    ASSERT_TRUE(dialling);
    set_status(HostStatus::Connected);
  }
  const HostEntry& local() { return *std::ranges::find(root().shared().hosts, "local", &HostEntry::name); }
  void set_status(HostStatus state) {
    status_ = state;
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(HostEvent{HostEvent::Status{"local", state, std::nullopt}}, c);
    });
  }
  template <class F>
  void update(F f) {
    cx_.app().update(window_->root, [&](Velmoran& v, ui::Context<Velmoran>& c) { f(v, c); });
  }
  void message(ServerMessage m) {
    update([&](Velmoran& v, ui::Context<Velmoran>& c) {
      v.handle_host_event(HostEvent{HostEvent::Message{"local", std::make_unique<ServerMessage>(std::move(m))}}, c);
    });
  }
  const Velmoran& root() { return cx_.app().read(window_->root); }

  SilentPort silent_;
  test_support::TempDir dir_;
  std::shared_ptr<services::SharedCache> cache_;
  ui::testing::TestAppContext cx_;
  std::optional<ui::testing::TestAppContext::Opened<Velmoran>> window_;
  HostStatus status_ = HostStatus::Connected;
};

class ComposerView : public ComposerRoot<SilentLocal> {
 protected:
  void open(protocol::ThreadSummary t) {
    const std::string id = t.id;
    message(ServerMessage::Threads{0, {std::move(t)}});
    update([&](Velmoran& v, ui::Context<Velmoran>& c) { app::open_thread(v, "local", id, c); });
    draw();
  }
  void draw() {
    cx_.run_until_parked();
    if (local().state != status_) set_status(status_);
    window().draw();
  }
  bool click(std::string_view id) {
    const bool hit = window().simulate_click(id);
    draw();
    return hit;
  }
  ui::testing::TestWindow& window() { return window_->window; }
  std::string access() { return window().dump_access_tree(); }
  bool shows(std::string_view text) { return access().find(text) != std::string::npos; }
  const AskState& ask() { return open_pane()->asks.front(); }
  // The open thread's log holds one message, "first words", which the composer edits.
  void edit_first_message() {
    protocol::body::User user;
    user.content.push_back(protocol::Block::Text{"first words", {}});
    message(ServerMessage::Thread{open_pane()->request.id, "t1", {protocol::Entry{1, "e1", {}, 1, std::move(user)}}});
    on_composer([](ComposerPane& composer, ComposerCx& c) {
      composer.choose_preset(Preset{"m", std::nullopt}, nullptr, c);
      composer.begin_edit_from_entry(0, nullptr, c);
    });
  }
};

protocol::ThreadSummary thread_with_asks(std::vector<protocol::Ask> asks) {
  protocol::ThreadSummary t;
  t.id = "t1";
  t.cwd = "/srv";
  t.asks = std::move(asks);
  return t;
}

TEST_F(ComposerView, TheMeterCountsTheNewestCallOfTheBranchShown) {
  open(thread_with_asks({}));
  const auto reply = [](std::uint64_t seq, std::string id, std::string parent, protocol::Stop stop,
                        std::uint64_t input) {
    protocol::Assistant a;
    a.stop = stop;
    a.usage.input = input;
    return protocol::Entry{seq, std::move(id), std::move(parent), std::int64_t(seq), std::move(a)};
  };
  message(ServerMessage::Entry{"t1", protocol::Entry{1, "u", {}, 1, protocol::body::User{}}});
  message(ServerMessage::Entry{"t1", reply(2, "a1", "u", protocol::Stop::end, 424)});
  message(ServerMessage::Entry{"t1", reply(3, "x", "a1", protocol::Stop::end, 987)});
  draw();
  EXPECT_TRUE(shows("987"));
  // A fork from a1 whose one call failed: the meter goes back to a1's figure.
  message(ServerMessage::Entry{"t1", reply(4, "a3", "a1", protocol::Stop::error, 771)});
  draw();
  EXPECT_TRUE(shows("424")) << access();
  EXPECT_FALSE(shows("987"));
  EXPECT_FALSE(shows("771"));
}

TEST_F(ComposerView, TheAskPanelStepsThroughItsQuestions) {
  protocol::Ask two{"a1", {protocol::Question{"Colour?", {"Red", "Green", "Blue"}, true, true},
                           protocol::Question{"Why?", {}, false, false}}};
  protocol::Ask later{"a2", {protocol::Question{"Later?", {"Yes"}, false, false}}};
  open(thread_with_asks({two, later}));
  ASSERT_EQ(open_pane()->asks.size(), 2u);
  for (const auto text : {"The agent asks", "· 1 more after this", "1 of 2", "Colour?", "Something else"}) {
    EXPECT_TRUE(shows(text)) << text << "\n" << access();
  }
  EXPECT_TRUE(window().element_bounds("ask-next/a1"));  // question 2 is unanswered: Next
  ASSERT_TRUE(click("ask/a1/0/2"));
  ASSERT_TRUE(click("ask/a1/0/0"));
  EXPECT_EQ(ask().chosen[0], (std::set<std::size_t>{0, 2}));
  ASSERT_TRUE(click("ask-next/a1"));
  EXPECT_EQ(ask().page, 1u);
  EXPECT_TRUE(shows("2 of 2"));
  EXPECT_TRUE(shows("Your answer"));
  // The only unanswered question is the current one: no step button.
  EXPECT_FALSE(window().element_bounds("ask-next/a1"));
  insert(*ask().inputs[1], "  because  ");
  draw();
  EXPECT_EQ(ThreadAsks::collect_ask_answers(ask(), cx_.app()),
            (std::vector<std::vector<std::string>>{{"Red", "Blue"}, {"because"}}));
  EXPECT_TRUE(shows("Answer"));
  ASSERT_TRUE(click("ask-next/a1"));
  EXPECT_TRUE(ask().sent);
  ASSERT_EQ(open_pane()->ask_echoes.size(), 1u);
  EXPECT_EQ(open_pane()->ask_echoes[0].first, "a1");
  // Sent, it stays until the host stops listing it, and ignores clicks;
  // a dismissal or insertion of it still uses up its request id.
  ASSERT_TRUE(click("ask/a1/row/0"));
  EXPECT_EQ(ask().page, 1u);
  const std::uint64_t ids = root().shared().request_counter;
  ASSERT_TRUE(click("ask-dismiss/a1"));
  ASSERT_TRUE(click("ask-insert/a1"));
  EXPECT_EQ(root().shared().request_counter, ids + 2);
  EXPECT_EQ(open_pane()->ask_echoes.size(), 1u);
  EXPECT_EQ(cx_.app().read(*composer().input()).text(), "");
  message(ServerMessage::Threads{0, {thread_with_asks({later})}});
  draw();
  EXPECT_EQ(ask().id, "a2");
  EXPECT_FALSE(shows("more after this"));
}

// Enter in an answer input steps as Next does, and the keys follow: into
// the next question's input, and to the composer once the ask is answered.
TEST_F(ComposerView, EnterInAnAnswerInputMovesTheKeysOn) {
  open(thread_with_asks({protocol::Ask{"a1", {protocol::Question{"Why?", {}, false, false},
                                              protocol::Question{"How?", {}, false, false}}}}));
  ASSERT_TRUE(click("ask/a1/0/custom"));
  ui::Window& w = window().window();
  const auto typing_in = [&](std::size_t q) { return cx_.app().read(*ask().inputs[q]).focus_handle().is_focused(w); };
  ASSERT_TRUE(typing_in(0));
  const auto enter = [&] {
    window().simulate_keystrokes("enter");
    draw();
  };
  enter();
  EXPECT_EQ(ask().page, 1u);
  EXPECT_TRUE(typing_in(1));
  window().simulate_input("carefully");
  enter();
  EXPECT_EQ(ask().page, 0u) << "the search goes on from the first question";
  EXPECT_TRUE(typing_in(0));
  enter();
  EXPECT_EQ(ask().page, 0u) << "the only unanswered question is the current one";
  EXPECT_TRUE(typing_in(0));
  window().simulate_input("because");
  enter();
  EXPECT_TRUE(ask().sent);
  EXPECT_TRUE(composer().focus_handle() && composer().focus_handle()->is_focused(w));
}

// The ask panel floats over the transcript's end, above the composer; the
// transcript keeps its height as room below its last row, and gives it back
// once the ask is gone.
TEST_F(ComposerView, TheAskPanelFloatsOverTheTranscriptWhichKeepsRoomBelowItsEnd) {
  open(thread_with_asks({protocol::Ask{"a1", {protocol::Question{"Why?", {}, false, false}}}}));
  draw();
  const auto panel = window().element_bounds("ask/a1");
  const auto transcript = window().element_bounds("transcript");
  const auto composer = window().element_bounds("composer-box");
  ASSERT_TRUE(panel && transcript && composer);
  EXPECT_LT(panel->top(), transcript->bottom()) << "over the transcript, not beside it";
  EXPECT_LE(panel->bottom(), composer->top());
  EXPECT_NEAR(open_pane()->bottom_inset, panel->size.height, 0.5f);
  message(ServerMessage::Threads{0, {thread_with_asks({})}});
  draw();
  draw();
  EXPECT_FALSE(window().element_bounds("ask/a1"));
  EXPECT_EQ(open_pane()->bottom_inset, 0.f);
}

TEST_F(ComposerView, ASingleChoiceDropsItsTypedAnswerAndAnEmptyAskOnlyDismisses) {
  open(thread_with_asks({protocol::Ask{"a1", {protocol::Question{"Pick", {"A", "B"}, true, false}}}}));
  insert(*ask().inputs[0], "mine");
  draw();
  ASSERT_TRUE(click("ask/a1/0/1"));
  EXPECT_EQ(ask().chosen[0], std::set<std::size_t>{1});
  EXPECT_EQ(cx_.app().read(*ask().inputs[0]).text(), "");
  ASSERT_TRUE(click("ask/a1/0/1"));  // again: unchosen
  EXPECT_TRUE(ask().chosen[0].empty());

  message(ServerMessage::Threads{0, {thread_with_asks({protocol::Ask{"empty", {}}})}});
  draw();
  EXPECT_TRUE(shows("The agent asks"));
  EXPECT_FALSE(shows(" of "));
  EXPECT_TRUE(window().element_bounds("ask-dismiss/empty"));
  on_thread([](ThreadRoot& thread, ThreadCx& c) {
    thread.answer_from_panel("empty", nullptr, c);
    thread.show_ask_question("empty", 3, nullptr, c);
  });
  EXPECT_FALSE(ask().sent);
  ASSERT_TRUE(click("ask-dismiss/empty"));
  EXPECT_TRUE(ask().sent);
  // Shown at once, the echo gives way to the host's record of the answer.
  EXPECT_TRUE(shows("Dismissed the questions."));
  message(ServerMessage::Entry{"t1", protocol::Entry{1, "n1", {}, 1,
                                                     protocol::Notice{protocol::Notice::Answer{"", "empty", {}, {}}}}});
  EXPECT_TRUE(open_pane()->ask_echoes.empty());
}

// Typing a free answer drops the option chosen for a single-choice
// question; blanks are no answer, and a multi-choice question keeps both.
TEST_F(ComposerView, TypingAFreeAnswerDropsTheChoiceOfASingleChoiceOnly) {
  struct Case {
    std::string ask;
    bool multi;
    std::string typed;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"single", false, "mine", {"mine"}},
      {"blank", false, "   ", {"A"}},
      {"multi", true, "mine", {"A", "mine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ask);
    open(thread_with_asks({protocol::Ask{c.ask, {protocol::Question{"Pick", {"A", "B"}, true, c.multi},
                                                 protocol::Question{"Why?", {}, false, false}}}}));
    ASSERT_EQ(ask().id, c.ask);
    ASSERT_TRUE(click("ask/" + c.ask + "/0/0"));
    ASSERT_EQ(ask().chosen[0], std::set<std::size_t>{0});
    insert(*ask().inputs[0], c.typed);
    draw();
    EXPECT_EQ(ThreadAsks::collect_ask_answers(ask(), cx_.app())[0], c.answers);
  }
}

// A jump to an entry the pane lacks waits for the host's log, and ends
// with it: a later log that holds the entry does not scroll.
TEST_F(ComposerView, AJumpTargetWaitsForTheThreadReplyOnly) {
  open(thread_with_asks({}));
  const auto entry = [](std::uint64_t seq) {
    protocol::body::User user;
    user.content.push_back(protocol::Block::Text{"words " + std::to_string(seq), {}});
    return protocol::Entry{seq, "e" + std::to_string(seq), seq > 1 ? std::optional("e" + std::to_string(seq - 1)) : std::nullopt,
                           static_cast<std::int64_t>(seq), std::move(user)};
  };
  on_thread([](ThreadRoot& t, ThreadCx& c) { t.scroll_to_entry("local", "t1", "e2", c); });
  EXPECT_EQ(open_pane()->target_entry, "e2");
  EXPECT_FALSE(open_pane()->pending_scroll);

  message(ServerMessage::Thread{open_pane()->request.id, "t1", {entry(1)}});
  EXPECT_FALSE(open_pane()->target_entry);
  EXPECT_FALSE(open_pane()->pending_scroll);
  message(ServerMessage::Thread{open_pane()->request.id, "t1", {entry(1), entry(2)}});
  EXPECT_FALSE(open_pane()->pending_scroll);

  on_thread([](ThreadRoot& t, ThreadCx& c) { t.scroll_to_entry("local", "t1", "e3", c); });
  message(ServerMessage::Thread{open_pane()->request.id, "t1", {entry(1), entry(2), entry(3)}});
  EXPECT_FALSE(open_pane()->target_entry);
  ASSERT_TRUE(open_pane()->pending_scroll);
  EXPECT_EQ(open_pane()->transcript.row_entry_ids[open_pane()->pending_scroll->row], "e3");
}

// What the lost connection may never have carried is handed back: the
// answer can be given again and the edit is being edited again.
TEST_F(ComposerView, ALostConnectionHandsBackTheAnswerAndTheEditItCouldNotConfirm) {
  open(thread_with_asks({protocol::Ask{"a1", {protocol::Question{"Pick", {"A", "B"}, false, false}}}}));
  protocol::body::User user;
  user.content.push_back(protocol::Block::Text{"first words", {}});
  message(ServerMessage::Thread{open_pane()->request.id, "t1", {protocol::Entry{1, "e1", {}, 1, std::move(user)}}});
  protocol::Proxy proxy;
  proxy.update = protocol::ProxyUpdate{"1.0", "2.0"};
  message(ServerMessage::Proxy{0, proxy});
  ASSERT_TRUE(local().proxy_update);
  ASSERT_TRUE(click("ask-dismiss/a1"));
  ASSERT_TRUE(ask().sent);
  ASSERT_EQ(open_pane()->ask_echoes.size(), 1u);

  insert(*composer().input(), "my draft");
  on_composer([](ComposerPane& composer, ComposerCx& c) {
    composer.choose_preset(Preset{"m", std::nullopt}, nullptr, c);
    composer.begin_edit_from_entry(0, nullptr, c);
  });
  ASSERT_TRUE(open_pane()->editing);
  insert(*composer().input(), " again");
  on_composer([](ComposerPane& composer, ComposerCx& c) {
    composer.sends().send_from_composer(composer, false, nullptr, c);
  });
  ASSERT_TRUE(open_pane()->pending_edit);
  EXPECT_EQ(composer_text(), "my draft");

  set_status(HostStatus::Disconnected);
  draw();
  EXPECT_FALSE(ask().sent);
  EXPECT_TRUE(open_pane()->ask_echoes.empty());
  EXPECT_FALSE(open_pane()->pending_edit);
  ASSERT_TRUE(open_pane()->editing);
  EXPECT_EQ(composer_text(), "first words again");
  EXPECT_TRUE(open_pane()->pending.empty()) << "the edit's echo leaves with it";
  EXPECT_FALSE(local().proxy_update) << "the host's word on its proxy waits for the host";
}

// The host's log shows the edit as an entry off an older one: the edit is
// done, so neither the run's end nor a lost connection hands it back.
TEST_F(ComposerView, AnEditTheLogShowsIsNotHandedBack) {
  protocol::ThreadSummary t = thread_with_asks({});
  open(t);
  edit_first_message();
  insert(*composer().input(), " again");
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.sends().send_from_composer(composer, false, nullptr, c); });
  ASSERT_TRUE(open_pane()->pending_edit);
  ASSERT_FALSE(open_pane()->editing);

  protocol::body::User edited;
  edited.content.push_back(protocol::Block::Text{"first words again", {}});
  message(ServerMessage::Entry{"t1", protocol::Entry{2, "e2", {}, 2, std::move(edited)}});
  EXPECT_FALSE(open_pane()->pending_edit);
  t.running_since = 5;
  message(ServerMessage::Threads{std::nullopt, {t}});
  t.running_since.reset();
  message(ServerMessage::Threads{std::nullopt, {t}});
  set_status(HostStatus::Disconnected);
  draw();
  EXPECT_FALSE(open_pane()->editing);
  EXPECT_NE(composer_text(), "first words again");
}

// Switching the main pane away from a thread keeps its draft for the way
// back, and closes the open menu and the text selection on the way out.
TEST_F(ComposerView, LeavingAThreadKeepsItsDraftAndClosesTheMenuAndTheSelection) {
  const protocol::ThreadSummary t = thread_with_asks({});
  open(t);
  insert(*composer().input(), "my draft");
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    const input::SelectPos from{{input::kTranscriptIsland, 0, 0}, 0}, to{{input::kTranscriptIsland, 0, 0}, 4};
    root_input_of(v).selection()->anchor = std::pair{from, from};
    root_input_of(v).selection()->head = to;
    v.shared().open_menu(shell::ToastHistoryMenu{}, c);
  });
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.show_pane(thread::pane::Inbox{}, nullptr, c); });
  draw();
  EXPECT_TRUE(std::holds_alternative<thread::pane::Inbox>(root().pane()));
  EXPECT_FALSE(root().shared().menus.open());
  bool anchored = true;
  update([&](Velmoran& v, ui::Context<Velmoran>&) { anchored = root_input_of(v).selection()->anchor.has_value(); });
  EXPECT_FALSE(anchored);
  EXPECT_EQ(cache_->with([](services::DesktopCache& c) { return c.kv_get("pane"); }), "inbox");
  const auto saved = cache_->with([](services::DesktopCache& c) { return c.load_draft("local", "t1"); });
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->text, "my draft") << "saved on the way out";
  open(t);
  EXPECT_EQ(composer_text(), "my draft");
}

// Escape while a sent message is edited ends the edit, gives the composer
// back its draft and leaves a selection; the next Escape clears it.
TEST_F(ComposerView, EscapeEndsAnEditBeforeItClearsTheSelection) {
  open(thread_with_asks({}));
  insert(*composer().input(), "my draft");
  edit_first_message();
  ASSERT_TRUE(open_pane()->editing);
  const auto selected = [&] {
    bool anchored = false;
    update([&](Velmoran& v, ui::Context<Velmoran>&) { anchored = root_input_of(v).selection()->anchor.has_value(); });
    return anchored;
  };
  update([](Velmoran& v, ui::Context<Velmoran>&) {
    const input::SelectPos from{{input::kTranscriptIsland, 0, 0}, 0}, to{{input::kTranscriptIsland, 0, 0}, 4};
    root_input_of(v).selection()->anchor = std::pair{from, from};
    root_input_of(v).selection()->head = to;
  });
  draw();
  window().simulate_keystrokes("escape");
  draw();
  EXPECT_FALSE(open_pane()->editing);
  EXPECT_EQ(composer_text(), "my draft");
  EXPECT_TRUE(selected());
  window().simulate_keystrokes("escape");
  draw();
  EXPECT_FALSE(selected());
}

// The edited message's row holds the composer's own controls: its model
// and effort chips with their menus, its round send button, the
// host-offline note, and a send that stays off while the thread takes no
// message.
TEST_F(ComposerView, TheEditedRowOffersTheComposersChipsAndSendsOnlyWhatMayBeSent) {
  protocol::ThreadSummary t = thread_with_asks({});
  t.locked = true;
  open(t);
  const auto composer_send = window().element_bounds("send");
  ASSERT_TRUE(composer_send);
  edit_first_message();
  draw();
  ASSERT_TRUE(open_pane()->editing);
  const auto edit_send = window().element_bounds("edit-send");
  ASSERT_TRUE(edit_send);
  EXPECT_EQ(edit_send->size.width, composer_send->size.width) << "the edit is sent with the composer's send button";
  EXPECT_EQ(edit_send->size.height, composer_send->size.height);
  EXPECT_EQ(edit_send->size.width, edit_send->size.height);
  EXPECT_NE(access().find("button \"Send\""), std::string::npos) << access();

  ASSERT_TRUE(click("model-chip")) << "the model chip is in the edited row";
  const auto& open_menu = root().shared().menus.open();
  EXPECT_TRUE(open_menu && std::holds_alternative<shell::ModelPickerMenu>(*open_menu));
  ASSERT_TRUE(click("model-chip"));
  EXPECT_TRUE(click("effort-chip"));
  EXPECT_TRUE(root().shared().menus.is_open(shell::EffortMenu{}));
  ASSERT_TRUE(click("effort-chip"));

  const auto toasts = root().shared().toasts.entries().size();
  ASSERT_TRUE(click("edit-send"));
  EXPECT_FALSE(open_pane()->pending_edit) << "a locked thread takes no edit";
  EXPECT_EQ(root().shared().toasts.entries().size(), toasts) << "the button is off, not refused";

  t.locked = false;
  t.running_since = 5;
  message(ServerMessage::Threads{0, {t}});
  draw();
  ASSERT_TRUE(click("edit-send"));
  draw();
  EXPECT_FALSE(open_pane()->pending_edit) << "a thread that started running takes no edit";
  EXPECT_EQ(root().shared().toasts.entries().size(), toasts) << "the button is off, not refused";

  t.running_since.reset();
  message(ServerMessage::Threads{0, {t}});
  draw();
  EXPECT_FALSE(shows("host offline"));
  ASSERT_TRUE(click("edit-send"));
  EXPECT_TRUE(open_pane()->pending_edit);

  set_status(HostStatus::Disconnected);
  draw();
  ASSERT_TRUE(open_pane()->editing);
  EXPECT_TRUE(shows("host offline")) << "the edited row says why it cannot send";
}

// On a running thread the send menu's Steer steers and Queue follows up,
// as the two keys do; after either the keys are in the composer.
TEST_F(ComposerView, SteerAndQueueFromTheSendMenuSendAsTheKeysDoAndGiveTheComposerTheKeys) {
  protocol::ThreadSummary t = thread_with_asks({});
  t.running_since = 5;
  open(t);
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.choose_preset(Preset{"m", std::nullopt}, nullptr, c); });
  ui::Window& w = window().window();
  for (const auto& [row, kind] : {std::pair{"send/steer", thread::PendingMessage::Steer},
                                  std::pair{"send/queue", thread::PendingMessage::FollowUp}}) {
    insert(*composer().input(), "go on");
    draw();
    ASSERT_TRUE(click("send"));
    w.blur();  // the send button keeps the keys in the composer; the pick must give them back itself
    ASSERT_TRUE(click(row));
    ASSERT_FALSE(open_pane()->pending.empty()) << row;
    EXPECT_EQ(open_pane()->pending.back().kind, kind) << row;
    EXPECT_FALSE(root().shared().menus.open()) << row;
    EXPECT_TRUE(composer().focus_handle() && composer().focus_handle()->is_focused(w)) << row;
  }
}

// Thread lists move what is open with them: the Steer / Queue menu of a
// thread that stopped, pins made elsewhere, the seen mark, a thread's card
// menu and a thread that went.
TEST_F(ComposerView, ThreadListsCarryTheOpenThreadAndItsMenusAlong) {
  protocol::ThreadSummary t = thread_with_asks({});
  t.running_since = 5;
  t.updated_at = 10;
  open(t);
  on_composer([](ComposerPane& composer, ComposerCx& c) {
    composer.choose_preset(Preset{"m", std::nullopt}, nullptr, c);
  });
  insert(*composer().input(), "go on");
  draw();
  ASSERT_TRUE(click("send"));
  ASSERT_TRUE(root().shared().menus.is_open(shell::SendMenu{}));
  EXPECT_FALSE(local().threads.find_thread_row("t1")->seen_at) << "a running thread is not seen yet";

  t.running_since.reset();
  t.updated_at = 20;
  t.pinned_entries = {"e7"};
  protocol::ThreadSummary other = thread_with_asks({});
  other.id = "t2";
  message(ServerMessage::Threads{0, {t, other}});
  EXPECT_FALSE(root().shared().menus.open()) << "nothing to steer any more";
  EXPECT_EQ(open_pane()->pinned, std::vector<std::string>{"e7"});
  EXPECT_EQ(local().threads.find_thread_row("t1")->seen_at, 20);

  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().open_menu(shell::ThreadMenu{"local", "t2"}, c); });
  message(ServerMessage::Threads{0, {t, other}});
  EXPECT_TRUE(root().shared().menus.open()) << "its card is still there";
  message(ServerMessage::Threads{0, {t}});
  EXPECT_FALSE(root().shared().menus.open()) << "its card went with the thread";
  // So does its rename, and the keys the box held go back to the root's.
  message(ServerMessage::Threads{0, {t, other}});
  update([&](Velmoran& v, ui::Context<Velmoran>& c) {
    c.app().update(v.parts().lists, [&](lists::ProjectLists& l, ui::Context<lists::ProjectLists>& lc) {
      l.begin_thread_rename("local", "t2", &window().window(), lc);
    });
  });
  draw();
  ASSERT_TRUE(cx_.app().read(root().parts().lists).state().rename_focus->is_focused(window().window()));
  message(ServerMessage::Threads{0, {t}});
  draw();
  EXPECT_FALSE(cx_.app().read(root().parts().lists).state().rename);
  EXPECT_TRUE(root().focus_handle().is_focused(window().window()));
  ASSERT_TRUE(open_pane());
  // The base picker chooses a workspace for the next send, which a thread that started running won't take.
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().open_menu(shell::BaseMenu{}, c); });
  message(ServerMessage::Threads{0, {t}});
  EXPECT_TRUE(root().shared().menus.is_open(shell::BaseMenu{}));
  t.running_since = 30;
  message(ServerMessage::Threads{0, {t}});
  EXPECT_FALSE(root().shared().menus.open());
  message(ServerMessage::Threads{0, {other}});
  EXPECT_FALSE(open_pane());
  EXPECT_TRUE(std::holds_alternative<thread::pane::Inbox>(root().pane()));
}

// Opened as it is being made, a thread asks for its log again once the
// host has made it: the first ask may have reached the host before the thread.
TEST_F(ComposerView, AThreadOpenedAsItIsMadeAsksForItsLogOnceItIsMade) {
  message(ServerMessage::Projects{std::nullopt, {protocol::Project{"p1", "/srv", std::nullopt, 1}}});
  on_composer([](ComposerPane& composer, ComposerCx& c) {
    composer.open_new_thread_pane(thread::ThreadTarget{"local", "p1"}, nullptr, c);
  });
  // The form is the main pane once the update that asked for it ends.
  on_composer([](ComposerPane& composer, ComposerCx& c) {
    composer.choose_preset(Preset{"m", std::nullopt}, nullptr, c);
  });
  insert(*composer().input(), "hello");
  on_composer([](ComposerPane& composer, ComposerCx& c) {
    composer.sends().send_from_composer(composer, false, nullptr, c);
  });
  ASSERT_EQ(composer().sends().pending_creates().size(), 1u);
  ASSERT_TRUE(open_pane());
  const auto creation = composer().sends().pending_creates().front();
  const std::uint64_t asked = open_pane()->request.id;
  message(ServerMessage::ThreadCreated{creation.request_id, creation.row});
  EXPECT_TRUE(composer().sends().pending_creates().empty());
  ASSERT_TRUE(open_pane());
  EXPECT_EQ(open_pane()->thread_id, creation.row.id);
  EXPECT_NE(open_pane()->request.id, asked);
  const std::uint64_t again = open_pane()->request.id;
  message(ServerMessage::ThreadCreated{creation.request_id + 1000, creation.row});
  EXPECT_EQ(open_pane()->request.id, again) << "a creation not of ours asks nothing";
}

// A host that names the created thread itself: its row takes the
// placeholder's place in the list, in the title's wait and in the pane.
TEST_F(ComposerView, ACreationTheHostNamedItselfReplacesThePlaceholder) {
  message(ServerMessage::Projects{std::nullopt, {protocol::Project{"p1", "/srv", std::nullopt, 1}}});
  on_composer([](ComposerPane& composer, ComposerCx& c) {
    composer.open_new_thread_pane(thread::ThreadTarget{"local", "p1"}, nullptr, c);
  });
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.choose_preset(Preset{"m", std::nullopt}, nullptr, c); });
  insert(*composer().input(), "hello");
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.sends().send_from_composer(composer, false, nullptr, c); });
  ASSERT_EQ(composer().sends().pending_creates().size(), 1u);
  const auto creation = composer().sends().pending_creates().front();
  ASSERT_TRUE(open_pane());
  ASSERT_EQ(open_pane()->thread_id, creation.row.id);
  protocol::ThreadSummary made = creation.row;
  made.id = "named-by-host";
  message(ServerMessage::ThreadCreated{creation.request_id, made});
  EXPECT_TRUE(composer().sends().pending_creates().empty());
  EXPECT_FALSE(local().threads.find_thread_row(creation.row.id)) << "the placeholder went";
  ASSERT_FALSE(local().threads.rows().empty());
  EXPECT_EQ(local().threads.rows().front().id, "named-by-host");
  EXPECT_FALSE(open_thread().titles().titling("local", creation.row.id));
  EXPECT_TRUE(open_thread().titles().titling("local", "named-by-host"));
  ASSERT_TRUE(open_pane());
  EXPECT_EQ(open_pane()->thread_id, "named-by-host");
}

// The open thread's run ends in a list: an edit the host's log never showed
// goes back into editing, and the thread's folders are asked again though known.
TEST_F(ComposerView, ARunEndingInAListSettlesTheEditAndAsksTheFoldersAgain) {
  const auto asks_for = [&](std::string_view path) {
    return std::ranges::count_if(local().directory_requests, [&](const auto& r) { return r.second == path; });
  };
  message(ServerMessage::Projects{std::nullopt, {protocol::Project{"p1", "/srv", std::nullopt, 1}}});
  protocol::ThreadSummary t = thread_with_asks({});
  t.project_id = "p1";
  t.workspace = "/w/t1";
  open(t);
  EXPECT_EQ(asks_for("/w/t1"), 1) << "a folder not known yet is asked for";
  for (const std::string path : {"/srv", "/w/t1"}) {
    const auto asked = std::ranges::find_if(local().directory_requests, [&](const auto& r) { return r.second == path; });
    ASSERT_NE(asked, local().directory_requests.end()) << path;
    message(ServerMessage::VcsStatus{asked->first, path, protocol::Vcs::git, false, "main", {"main"}});
  }
  edit_first_message();
  insert(*composer().input(), " again");
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.sends().send_from_composer(composer, false, nullptr, c); });
  ASSERT_TRUE(open_pane()->pending_edit);

  t.running_since = 5;
  message(ServerMessage::Threads{std::nullopt, {t}});
  EXPECT_TRUE(open_pane()->pending_edit) << "the rerun goes on";
  EXPECT_EQ(asks_for("/w/t1"), 0);
  t.running_since.reset();
  message(ServerMessage::Threads{std::nullopt, {t}});
  EXPECT_FALSE(open_pane()->pending_edit);
  ASSERT_TRUE(open_pane()->editing);
  EXPECT_EQ(composer_text(), "first words again");
  EXPECT_TRUE(open_pane()->pending.empty()) << "the edit's echo leaves with it";
  EXPECT_EQ(asks_for("/srv"), 1);
  EXPECT_EQ(asks_for("/w/t1"), 1);
}

// The open thread's workspace menu closes as its card leaves the sidebar,
// as the card's own menu does, though the thread stays open.
TEST_F(ComposerView, AThreadsWorkspaceMenuClosesWhenItsCardLeavesTheSidebar) {
  message(ServerMessage::Projects{std::nullopt, {protocol::Project{"p1", "/srv", std::nullopt, 1}}});
  protocol::ThreadSummary t = thread_with_asks({});
  t.project_id = "p1";
  t.workspace = "/w/t1";
  open(t);
  for (const std::string path : {"/srv", "/w/t1"}) {
    const auto asked = std::ranges::find_if(local().directory_requests, [&](const auto& r) { return r.second == path; });
    ASSERT_NE(asked, local().directory_requests.end()) << path;
    message(ServerMessage::VcsStatus{asked->first, path, protocol::Vcs::git, false, "main", {"main"}});
  }
  draw();
  ASSERT_TRUE(click("ws-chip"));
  ASSERT_TRUE(root().shared().menus.is_open(shell::WorkspaceMenu{"local", t.id}));
  message(ServerMessage::Threads{std::nullopt, {t}});
  EXPECT_TRUE(root().shared().menus.open()) << "its card is still there";
  t.archived = true;
  message(ServerMessage::Threads{std::nullopt, {t}});
  EXPECT_FALSE(root().shared().menus.open()) << "its card went";
  ASSERT_TRUE(open_pane());
  EXPECT_EQ(open_pane()->thread_id, t.id);
}

// A list from a host no longer listed changes no rows, but the menu of a
// thread it no longer shows still closes.
TEST_F(ComposerView, AListFromAnUnknownHostStillClosesWhatItNoLongerShows) {
  update([](Velmoran& v, ui::Context<Velmoran>& c) { v.shared().open_menu(shell::ThreadMenu{"gone", "t9"}, c); });
  ASSERT_TRUE(root().shared().menus.open());
  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    v.handle_host_event(HostEvent{HostEvent::Message{"gone", std::make_unique<ServerMessage>(ServerMessage::Threads{std::nullopt, {}})}}, c);
  });
  EXPECT_FALSE(root().shared().menus.open());
  EXPECT_FALSE(root().shared().find_host("gone"));
}

// The title pulses from the moment a prompt leaves until its entry is logged.
TEST_F(ComposerView, TheTitlePulsesWhileAPromptIsOnItsWay) {
  open(thread_with_asks({}));
  message(ServerMessage::Thread{open_pane()->request.id, "t1", {}});
  draw();
  EXPECT_FALSE(window().element_bounds("crumb-title")) << "a still title is plain text";
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.choose_preset(Preset{"m", std::nullopt}, nullptr, c); });
  insert(*composer().input(), "hello");
  on_composer([](ComposerPane& composer, ComposerCx& c) {
    composer.sends().send_from_composer(composer, false, nullptr, c);
  });
  draw();
  ASSERT_EQ(open_pane()->pending.size(), 1u);
  EXPECT_TRUE(window().element_bounds("crumb-title"));
  protocol::body::User user;
  user.content.push_back(protocol::Block::Text{"hello", {}});
  message(ServerMessage::Entry{"t1", protocol::Entry{1, "e1", {}, 1, std::move(user)}});
  draw();
  EXPECT_TRUE(open_pane()->pending.empty());
  EXPECT_FALSE(window().element_bounds("crumb-title"));
}

// The cards name the branch of their threads' folders: each folder not known
// yet is asked for once, and again when its thread ends a run.
TEST_F(ComposerView, ThreadListsAskForTheFoldersTheCardsName) {
  const auto asks_for = [&](std::string_view path) {
    return std::ranges::count_if(local().directory_requests, [&](const auto& r) { return r.second == path; });
  };
  protocol::ThreadSummary t = thread_with_asks({});
  protocol::ThreadSummary pinned = thread_with_asks({});
  pinned.id = "t2";
  pinned.cwd = "/pinned";
  pinned.pinned = true;
  protocol::ThreadSummary isolated = thread_with_asks({});
  isolated.id = "t3";
  isolated.cwd = "/isolated";
  isolated.workspace = "/w/t3";
  message(ServerMessage::Threads{0, {t, pinned, isolated}});
  EXPECT_EQ(asks_for("/srv"), 1);
  EXPECT_EQ(asks_for("/pinned"), 0) << "no card of its own";
  EXPECT_EQ(asks_for("/isolated"), 0) << "a workspace is named by its folder";
  message(ServerMessage::Threads{0, {t, pinned, isolated}});
  EXPECT_EQ(asks_for("/srv"), 1) << "asked already";
  const auto asked = std::ranges::find_if(local().directory_requests, [](const auto& r) { return r.second == "/srv"; });
  ASSERT_NE(asked, local().directory_requests.end());
  message(ServerMessage::VcsStatus{asked->first, "/srv", protocol::Vcs::git, false, "main", {"main"}});
  EXPECT_EQ(asks_for("/srv"), 0);
  t.running_since = 5;
  message(ServerMessage::Threads{0, {t}});
  EXPECT_EQ(asks_for("/srv"), 0) << "known, and its run goes on";
  t.running_since.reset();
  message(ServerMessage::Threads{0, {t}});
  EXPECT_EQ(asks_for("/srv"), 1) << "its run may have moved the branch";
}

TEST_F(ComposerView, InsertIntoComposerQuotesTheQuestions) {
  open(thread_with_asks({protocol::Ask{"a1", {protocol::Question{"Colour?\nreally ", {"Blue"}, false, false},
                                              protocol::Question{"Size?", {}, false, false}}}}));
  ASSERT_TRUE(click("ask/a1/0/0"));
  insert(*composer().input(), "word  \n");
  ASSERT_TRUE(click("ask-insert/a1"));
  const auto& input = cx_.app().read(*composer().input());
  EXPECT_EQ(input.text(), "word\n\n> Colour?\n> really\n\nBlue\n\n> Size?\n\n");
  EXPECT_EQ(input.model().head(), input.text().size());
  EXPECT_TRUE(ask().sent);
  // The thread's draft holds the quoted questions at once, as typing would.
  auto draft = cache_->with([](services::DesktopCache& c) { return c.load_draft("local", "t1"); });
  ASSERT_TRUE(draft && *draft);
  EXPECT_EQ((*draft)->text, input.text());
  EXPECT_EQ((*draft)->selection_start, input.text().size());
}

// A tile's click shows its image over the window, and the preview's own
// click takes it off; the tile's remove button opens nothing.
TEST_F(ComposerView, AnImagesTileOpensItsPreviewAndItsRemoveButtonDoesNot) {
  open(thread_with_asks({}));
  QImage q(4, 4, QImage::Format_ARGB32);
  q.fill(Qt::red);
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.add_attachment(Attachment{std::make_shared<ui::RenderImage>(std::vector<QImage>{q}), ui::Size{4, 4}, 1}, c);
  });
  insert(*composer().input(), "[image-1]");
  draw();
  ASSERT_TRUE(click("att/1"));
  EXPECT_TRUE(open_thread().preview());
  ASSERT_TRUE(click("preview"));
  EXPECT_FALSE(open_thread().preview());
  ASSERT_TRUE(click("att-rm/1"));
  EXPECT_FALSE(open_thread().preview()) << "the remove button's click does not open the preview";
  EXPECT_TRUE(composer().attachments().empty());
}

// A new thread without a target has no host to list models of, and says what comes first.
TEST_F(ComposerView, TheModelListOfATargetlessNewThreadAsksForAProject) {
  on_composer([](ComposerPane& composer, ComposerCx& c) {
    composer.open_new_thread_pane(std::nullopt, nullptr, c);
  });
  draw();
  ASSERT_TRUE(click("model-chip"));
  ASSERT_TRUE(click("all-models"));
  EXPECT_TRUE(shows("Pick a project first")) << access();
  EXPECT_FALSE(shows("No models yet. Waiting for the host."));
}

// A fresh model list re-fits the chosen effort to what the model offers now.
TEST_F(ComposerView, AModelListRefitsTheEffort) {
  open(thread_with_asks({}));
  message(ServerMessage::Models{0, {model("p/fast", "Fast", {"low", "high"})}});
  on_composer([](ComposerPane& composer, ComposerCx& c) {
    composer.choose_preset(Preset{"p/fast", "high"}, nullptr, c);
  });
  ASSERT_EQ(composer().models().effort(), "high");
  struct Case {
    std::string name;
    std::vector<std::string> efforts;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {"still offered", {"low", "high"}, "high"},
      {"high gone: the last offered", {"low", "medium"}, "medium"},
      {"no levels left", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    message(ServerMessage::Models{7, {model("p/fast", "Fast", c.efforts)}});
    EXPECT_EQ(composer().models().effort(), c.want) << c.name;
  }
}

// A folder's status is kept whoever asked for it.
TEST_F(ComposerView, AnUnaskedFolderStatusIsKept) {
  message(ServerMessage::VcsStatus{4242, "/w/elsewhere", protocol::Vcs::git, true, "main", {"main", "dev"}});
  const auto found = local().directories.find("/w/elsewhere");
  ASSERT_NE(found, local().directories.end());
  EXPECT_TRUE(found->second.dirty);
  EXPECT_EQ(found->second.branch, "main");
  EXPECT_EQ(found->second.refs, (std::vector<std::string>{"main", "dev"}));
}

TEST_F(ComposerView, TheStepLogFollowsTheLiveRunOrTheRowPicked) {
  protocol::ThreadSummary t = thread_with_asks({});
  open(t);
  EXPECT_FALSE(live_run());
  on_thread([](ThreadRoot& thread, ThreadCx& c) { thread.select_run(kLiveRun, c); });
  EXPECT_FALSE(selected_run()) << "no live run: the live marker shows nothing";
  t.running_since = 4000;
  message(ServerMessage::Threads{0, {t}});
  on_composer([](ComposerPane& composer, ComposerCx& c) {
    composer.choose_preset(Preset{"p/m", "high"}, nullptr, c);
  });
  draw();
  const auto live = live_run();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->index, kLiveRun);
  EXPECT_EQ(live->started_at, 4000);
  EXPECT_EQ(live->model, "p/m");
  EXPECT_EQ(live->effort, "high");
  ASSERT_TRUE(selected_run());
  EXPECT_TRUE(selected_run()->live);
  EXPECT_TRUE(shows("Waiting for the model")) << access();
  on_thread([](ThreadRoot& thread, ThreadCx& c) { thread.select_run(7, c); });
  EXPECT_FALSE(selected_run()) << "a row that is no run";
  // Its header in the transcript picks the live run.
  draw();
  ASSERT_TRUE(click("step/99999"));
  ASSERT_TRUE(selected_run());
  EXPECT_TRUE(selected_run()->live);
}

// The live marker picked while the turn has no row yet stays on that run
// once its entries arrive and give it the last row.
TEST_F(ComposerView, TheLiveRunPickedBeforeItsRowCameStaysPicked) {
  protocol::ThreadSummary t = thread_with_asks({});
  t.running_since = 4000;
  open(t);
  message(ServerMessage::Thread{open_pane()->request.id, "t1", {}});
  draw();
  ASSERT_TRUE(click("step/99999"));
  ASSERT_TRUE(selected_run());
  const char* bodies[] = {
      R"({"type":"user","content":[{"type":"text","text":"go"}]})",
      R"({"type":"assistant","content":[{"type":"tool_call","id":"c1","name":"bash","input":{"command":"make check"}}],"model":"acme/m1","api":"anthropic","stop":"tool_use"})",
  };
  for (int i = 0; i < 2; ++i) {
    std::string text = R"({"seq":)" + std::to_string(i + 1) + R"(,"id":"e)" + std::to_string(i + 1) + "\"";
    if (i > 0) text += R"(,"parent_id":"e1")";
    text += R"(,"at":)" + std::to_string(4000 + i) + R"(,"body":)" + bodies[i] + "}";
    auto entry = json::read_text<protocol::Entry>(text);
    ASSERT_TRUE(entry) << entry.error().message;
    message(ServerMessage::Entry{"t1", std::move(*entry)});
  }
  ASSERT_EQ(open_pane()->transcript.rows.size(), 2u);
  const auto picked = selected_run();
  ASSERT_TRUE(picked) << "the pick lost its run";
  EXPECT_TRUE(picked->live);
  EXPECT_EQ(picked->index, 1u);
  EXPECT_EQ(picked->steps.size(), 1u);
  draw();
  EXPECT_TRUE(shows("make check")) << access();
  // It is the picked row now: its header closes the log again.
  ASSERT_TRUE(click("step/-100001"));
  EXPECT_FALSE(selected_run());
}

// A live run with no row of its own reads in the transcript as in the step
// log: the composer's model and effort, working since the turn began (the
// message logged last, else the summary's start).
TEST_F(ComposerView, TheLiveRunsHeaderNamesTheComposersModelAndTheTurnsStart) {
  constexpr std::int64_t kMinute = 60'000;
  struct Case {
    std::string name;
    std::int64_t running_for, message_ago;  // message_ago 0: no message logged
    std::string says;
  };
  for (const Case& c : {Case{"nothing logged", 10 * kMinute, 0, "m high · Working for 10m "},
                        Case{"a message logged last", 10 * kMinute, 2 * kMinute, "m high · Working for 2m "}}) {
    const std::int64_t now = root().shared().now_ms();
    protocol::ThreadSummary t = thread_with_asks({});
    t.id = "t-" + std::to_string(c.message_ago);
    t.running_since = now - c.running_for;
    open(t);
    on_composer([](ComposerPane& composer, ComposerCx& cc) { composer.choose_preset(Preset{"p/m", "high"}, nullptr, cc); });
    std::vector<protocol::Entry> log;
    if (c.message_ago > 0) {
      auto entry = json::read_text<protocol::Entry>(
          R"({"seq":1,"id":"e1","at":)" + std::to_string(now - c.message_ago) +
          R"(,"body":{"type":"user","content":[{"type":"text","text":"go"}]}})");
      ASSERT_TRUE(entry) << entry.error().message;
      log.push_back(std::move(*entry));
    }
    message(ServerMessage::Thread{open_pane()->request.id, t.id, std::move(log)});
    draw();
    const auto live = live_run();
    ASSERT_TRUE(live) << c.name;
    EXPECT_EQ(live->model, "p/m") << c.name;
    EXPECT_TRUE(shows(c.says)) << c.name << "\n" << access();
  }
}

// A gone workspace's path, however long, stays on the banner's one line:
// both ways out keep their places inside the pane.
TEST_F(ComposerView, ALongMissingWorkspacePathLeavesTheBannersButtonsInPlace) {
  protocol::ThreadSummary t = thread_with_asks({});
  t.workspace = "/srv/workspaces/" + std::string(400, 'w') + "/tail";
  t.workspace_missing = true;
  open(t);
  const auto pane = window().element_bounds("transcript");
  const auto recreate = window().element_bounds("ws-recreate");
  const auto back = window().element_bounds("ws-back");
  ASSERT_TRUE(pane && recreate && back) << access();
  EXPECT_GT(recreate->size.width, 0.0F);
  EXPECT_LE(recreate->right(), back->left());
  EXPECT_LE(back->right(), pane->right());
  EXPECT_NEAR(recreate->top(), back->top(), 1.0F) << "one line";
}

// The opened call's result in the step log is text of the window's one
// selection: a double click picks a word and Copy takes it.
TEST_F(ComposerView, AStepLogResultCanBeSelected) {
  open(thread_with_asks({}));
  const char* bodies[] = {
      R"({"type":"user","content":[{"type":"text","text":"go"}]})",
      R"({"type":"assistant","content":[{"type":"tool_call","id":"c1","name":"bash","input":{"command":"make check"}}],"model":"acme/m1","api":"anthropic","stop":"tool_use"})",
      R"({"type":"tool_result","call_id":"c1","tool":"bash","content":[{"type":"text","text":"overflowing"}],"duration_ms":40})",
  };
  std::vector<protocol::Entry> entries;
  for (int i = 0; i < 3; ++i) {
    std::string text = R"({"seq":)" + std::to_string(i + 1) + R"(,"id":"e)" + std::to_string(i + 1) + "\"";
    if (i > 0) text += R"(,"parent_id":"e)" + std::to_string(i) + "\"";
    text += R"(,"at":)" + std::to_string(4000 + i) + R"(,"body":)" + bodies[i] + "}";
    auto entry = json::read_text<protocol::Entry>(text);
    ASSERT_TRUE(entry) << entry.error().message;
    entries.push_back(std::move(*entry));
  }
  message(ServerMessage::Thread{open_pane()->request.id, "t1", std::move(entries)});
  on_thread([](ThreadRoot& thread, ThreadCx& c) { thread.toggle_log_item(1, nullptr, c); });
  draw();
  ASSERT_TRUE(click("step/100000")) << access();
  draw();
  const auto result = window().element_bounds("step-result/100000");
  ASSERT_TRUE(result) << access();
  const ui::Point word{result->left() + 4, result->bottom() - 6};
  window().simulate_mouse_down(word, ui::MouseButton::Left, 2);
  window().simulate_mouse_up(word, ui::MouseButton::Left, 2);
  draw();
  std::string selected;
  update([&](Velmoran& v, ui::Context<Velmoran>& c) { selected = RootInput::selection_text(v, window().window(), c); });
  EXPECT_EQ(selected, "overflowing");
}

// Two runs of many steps each: rows user, run, reply, user, run, reply.
std::vector<protocol::Entry> two_long_runs() {
  std::vector<protocol::Entry> out;
  const auto add = [&](std::int64_t at, const std::string& body) {
    std::string text = R"({"seq":)" + std::to_string(out.size() + 1) + R"(,"id":"e)" + std::to_string(out.size() + 1) + "\"";
    if (!out.empty()) text += R"(,"parent_id":")" + out.back().id + "\"";
    text += R"(,"at":)" + std::to_string(at) + R"(,"body":)" + body + "}";
    auto read = json::read_text<protocol::Entry>(text);
    EXPECT_TRUE(read) << read.error().message;
    if (read) out.push_back(std::move(*read));
  };
  std::string thoughts;
  for (int i = 0; i < 80; ++i) thoughts += R"({"type":"thinking","text":"step )" + std::to_string(i) + R"("},)";
  for (int run = 0; run < 2; ++run) {
    add(1000 + run * 10, R"({"type":"user","content":[{"type":"text","text":"go"}]})");
    add(1001 + run * 10, R"({"type":"assistant","content":[)" + thoughts +
                             R"({"type":"text","text":"done"}],"model":"acme/m1","api":"anthropic","stop":"end"})");
  }
  return out;
}

TEST_F(ComposerView, TheStepLogKeepsWhereARunWasLeftAndFollowsItsEndOtherwise) {
  open(thread_with_asks({}));
  message(ServerMessage::Thread{open_pane()->request.id, "t1", two_long_runs()});
  ASSERT_EQ(open_pane()->transcript.rows.size(), 6u);
  const auto& log = [&]() -> const StepLogScroll& { return open_pane()->step_log; };
  const auto show = [&](std::size_t run) {
    on_thread([&](ThreadRoot& thread, ThreadCx& c) { thread.toggle_log_item(run, nullptr, c); });
    draw();
    draw();
  };
  show(1);
  ASSERT_TRUE(window().element_bounds("step-log"));
  EXPECT_TRUE(log().following());
  EXPECT_GT(log().handle().offset().y, 0) << "at the end of a log taller than the panel";
  ASSERT_TRUE(window().simulate_wheel("step-log", {0, 300}));
  draw();
  EXPECT_FALSE(log().following()) << "scrolled up, it stays where the user put it";
  const float left_at = log().handle().offset().y;

  show(4);
  EXPECT_TRUE(log().following()) << "another run starts at its end";
  show(1);
  EXPECT_FALSE(log().following());
  EXPECT_EQ(log().handle().offset().y, left_at) << "back where it was left";

  ASSERT_TRUE(window().simulate_wheel("step-log", {0, -100000}));
  draw();
  EXPECT_TRUE(log().following()) << "scrolled back to its end, it follows again";
  show(4);
  show(1);
  EXPECT_TRUE(log().following()) << "left at its end, nothing was kept";
}

// A selection dragged past the step log's edge scrolls the log by three
// tenths of the distance, at each pointer move.
TEST_F(ComposerView, DraggingASelectionPastTheStepLogScrollsIt) {
  open(thread_with_asks({}));
  message(ServerMessage::Thread{open_pane()->request.id, "t1", two_long_runs()});
  on_thread([](ThreadRoot& thread, ThreadCx& c) { thread.toggle_log_item(1, nullptr, c); });
  draw();
  draw();
  ASSERT_TRUE(window().simulate_wheel("step-log", {0, 600}));
  draw();
  const auto& log = [&]() -> const StepLogScroll& { return open_pane()->step_log; };
  const float before = log().handle().offset().y;
  ASSERT_GT(before, 20);
  ASSERT_LT(before, log().handle().max_offset().y - 20);
  const auto viewport = window().element_bounds("step-log");
  ASSERT_TRUE(viewport);
  // The first press that lands on a step's text starts the selection.
  const float x = viewport->left() + 20;
  bool pressed = false;
  for (float y = viewport->top() + 30; y < viewport->bottom() - 30 && !pressed; y += 3) {
    window().simulate_mouse_down({x, y});
    update([&](Velmoran& v, ui::Context<Velmoran>&) { pressed = root_input_of(v).selection()->dragging; });
    if (!pressed) window().simulate_mouse_up({x, y});
  }
  ASSERT_TRUE(pressed) << access();
  // The log reaches the window's bottom edge, so the pointer leaves it upwards.
  const ui::Point above{x, viewport->top() - 40};
  window().simulate_mouse_move(above, ui::MouseButton::Left);
  draw();
  EXPECT_FLOAT_EQ(log().handle().offset().y, before - 12);
  window().simulate_mouse_move(above, ui::MouseButton::Left);
  draw();
  EXPECT_FLOAT_EQ(log().handle().offset().y, before - 24) << "each move scrolls again";
  EXPECT_FALSE(log().following());
  window().simulate_mouse_up(above);
}

// A thread opened while the step log is open shows its latest run; with the
// log hidden it shows none, and the hidden log stays hidden.
TEST_F(ComposerView, AThreadOpensOnItsLatestRunUnlessTheLogIsHidden) {
  protocol::ThreadSummary t = thread_with_asks({});
  t.running_since = 4000;
  protocol::ThreadSummary other = thread_with_asks({});
  other.id = "t2";
  open(t);
  message(ServerMessage::Thread{open_pane()->request.id, "t1", two_long_runs()});
  on_thread([](ThreadRoot& thread, ThreadCx& c) { thread.toggle_log_item(4, nullptr, c); });
  draw();
  open(other);
  open(t);
  ASSERT_TRUE(selected_run()) << "the log open: the live run";
  EXPECT_TRUE(selected_run()->live);

  update([](Velmoran& v, ui::Context<Velmoran>& c) {
    SidePanelRoot::set_hidden_panel_section(v, thread::HiddenPanelSection::Log, c);
  });
  open(other);
  open(t);
  EXPECT_FALSE(selected_run()) << "the log hidden: no run";
  EXPECT_EQ(cx_.app().read(root().parts().side_panel).hidden_section(), thread::HiddenPanelSection::Log);
}

}  // namespace
}  // namespace velmoran::desktop::app
