// The composer alone, with no root: a sent message read back for editing,
// and the composer drawn under an open thread of one host, what its
// controls change in it and what they ask of the root.

#include "desktop/composer/composer_pane.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "desktop/composer/presets.hpp"
#include "desktop/composer/models_test_support.hpp"
#include "desktop/shell/testing/pane_test_support.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/menu.hpp"
#include "desktop/widgets/scale.hpp"
#include "ui/image.hpp"
#include "ui/testing/test_app_context.hpp"

namespace velmoran::desktop::composer {
namespace {

using testing::model;

using services::HostStatus;
using shell::Attachment;
using shell::HostEntry;

// A w × h PNG of one colour.
std::string png_of(int w, int h, Qt::GlobalColor colour) {
  QImage picture(w, h, QImage::Format_ARGB32);
  picture.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  return bytes.toStdString();
}

ui::ClipboardImage pasted_png(int w, int h, Qt::GlobalColor colour) {
  const std::string bytes = png_of(w, h, colour);
  return ui::ClipboardImage{"image/png", std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

class MessageForComposer : public shell::testing::PaneTest {};

TEST_F(MessageForComposer, ASentMessagesImagesComeBackUnderTheirNumbersWithOneChipEach) {
  const std::string bytes = png_of(8, 4, Qt::red);
  const std::string b1 = digest::sha256_hex(bytes);
  const auto stored = cache().with([&](services::DesktopCache& c) { return c.store_blob(b1, "image/png", bytes); });
  ASSERT_TRUE(stored) << stored.error().full();
  struct Case {
    std::string text;
    std::vector<std::string> blobs;
    std::string want_text;
    std::vector<std::uint32_t> want_numbers;
  };
  const Case cases[] = {
      // As the host logs a pasted image: its chip in the text, its file in the block after.
      {"[image-1] what is this?\n\n[image-1]: /tmp/a.png", {b1}, "[image-1] what is this?", {1}},
      // A chip that was taken out of the text comes back, or the image would not be sent.
      {"what is this?\n\n[image-2]: /tmp/a.png", {b1}, "what is this? [image-2]", {2}},
      // Without the block the numbers are those the text names.
      {"see [image-3]", {b1}, "see [image-3]", {3}},
      // An image the cache does not hold is left out.
      {"[image-1] [image-2]\n\n[image-1]: /a.png\n[image-2]: /b.png", {b1, digest::sha256_hex("gone")}, "[image-1] [image-2]", {1}},
      // Numbers and images pair in order: an image without a number is left
      // out, so no two attachments share one.
      {"see [image-2]", {b1, b1}, "see [image-2]", {2}},
      {"no chips", {b1}, "no chips", {}},
  };
  for (const auto& c : cases) {
    const auto message = message_for_composer(cache(), thread::row::UserMessage{c.text, c.blobs, 0});
    EXPECT_EQ(message.text, c.want_text) << c.text;
    std::vector<std::uint32_t> numbers;
    for (const auto& image : message.images) numbers.push_back(image.number);
    EXPECT_EQ(numbers, c.want_numbers) << c.text;
  }
}

TEST(AttachmentFromRecord, AHandedBackImageTakesItsOwnNumberElseOnePastThePreviousOne) {
  const std::string png = text::base64_encode(png_of(6, 3, Qt::blue));
  struct Case {
    protocol::ImageAttachment record;
    std::uint32_t previous;
    std::optional<std::uint32_t> want_number;  // none: skipped
    std::uint32_t want_previous;
  };
  const Case cases[] = {
      {{"image/png", png, 4}, 1, 4, 4},
      {{"image/png", png, std::nullopt}, 2, 3, 3},
      {{"image/png", png, std::nullopt}, 0, 1, 1},
      // Data that is no base64 is skipped before it is given a number.
      {{"image/png", "not base64!", std::nullopt}, 2, std::nullopt, 2},
      // A picture that does not decode has been given its number: the next one follows it.
      {{"image/png", text::base64_encode(std::string_view("no picture")), std::nullopt}, 2, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    std::uint32_t previous = c.previous;
    const auto attachment = attachment_from_record(c.record, previous);
    EXPECT_EQ(previous, c.want_previous) << c.record.data.substr(0, 12);
    ASSERT_EQ(attachment.has_value(), c.want_number.has_value()) << c.record.data.substr(0, 12);
    if (!attachment) continue;
    EXPECT_EQ(attachment->number, *c.want_number);
    EXPECT_EQ(attachment->mime, "image/png");
    ASSERT_TRUE(attachment->size);
    EXPECT_EQ(attachment->size->width, 6);
    EXPECT_EQ(attachment->size->height, 3);
    ASSERT_TRUE(attachment->bytes);
    EXPECT_EQ(text::base64_encode(*attachment->bytes), c.record.data);
  }
}

// The composer as the open thread's pane draws it, in a window of its own,
// over "local" (connected) and its thread "t1"; what it asks is kept.
class ComposerAlone : public shell::testing::PaneTest {
 protected:
  // The window's view: the composer at its foot, as under the open thread;
  // each press starts afresh, as the root's own view has it.
  struct Dock {
    ui::Entity<ComposerPane> composer;
    shell::SharedHandle shared;
    ui::AnyElement render(ui::Window& w, ui::Context<Dock>& cx) {
      ui::Div root;
      root.size_full().flex_col().justify_end().items_center().capture_every_mouse_down(
          [shared = shared](const ui::MouseDown& e, ui::Window&, ui::App&) {
            shared->menus.press_started(e.button == ui::MouseButton::Right);
          });
      root.child(cx.app().update(composer, [&](ComposerPane& c, ComposerCx& cc) { return c.render(w, cc); }));
      return ui::AnyElement(std::move(root));
    }
  };

  void SetUp() override {
    PaneTest::SetUp();
    cx_.app().set_asset_source(std::make_unique<widgets::IconAssets>());
    shared().wall = [] { return std::int64_t{1'000'000}; };
    HostEntry local;
    local.name = "local";
    local.state = HostStatus::Connected;
    shared().hosts.push_back(std::move(local));
    protocol::ThreadSummary t;
    t.id = "t1";
    t.cwd = "/srv";
    shell::insert_thread_front(host().threads, t);
    auto open = std::make_unique<thread::ThreadPane>();
    open->host = "local";
    open->thread_id = "t1";
    *pane_ = thread::pane::Thread{std::move(open)};
    composer_ = cx_.app().new_entity<ComposerPane>([&](ComposerCx& c) {
      ComposerPane composer(handle(), pane_);
      composer.make_inputs(c);
      return composer;
    });
    asked_ = cx_.app().subscribe<ComposerAsk>(
        composer_, [this](const ui::Entity<ComposerPane>&, const ComposerAsk& a, ui::App&) { asks_.push_back(a); });
    window_.emplace(cx_.open_window<Dock>([&](ui::Window&, ui::Context<Dock>&) { return Dock{composer_, handle()}; }));
    // The shared state's menus and toasts redraw the window's view.
    shared().owner = window_->root.id();
  }
  HostEntry& host() { return shared().hosts.front(); }
  // The thread's row as its host lists it now.
  protocol::ThreadSummary& row() { return host().threads.edit().front(); }
  const ComposerPane& composer() { return cx_.app().read(composer_); }
  template <class F>
  void on_composer(F f) {
    cx_.app().update(composer_, [&](ComposerPane& c, ComposerCx& cc) { f(c, cc); });
  }
  void close_menu() {
    on_composer([](ComposerPane& c, ComposerCx& cc) { c.shared().close_menu(cc); });
  }
  std::string composer_text() { return cx_.app().read(*composer().input()).text(); }
  void insert(std::string_view text) {
    cx_.app().update(*composer().input(), [&](input::TextInput& t, ui::Context<input::TextInput>& tc) {
      t.insert(text, nullptr, tc);
    });
  }
  void draw() {
    cx_.run_until_parked();
    window().draw();
  }
  bool click(std::string_view id) {
    const bool hit = window().simulate_click(id);
    draw();
    return hit;
  }
  ui::testing::TestWindow& window() { return window_->window; }
  bool shows(std::string_view text) { return window().dump_access_tree().find(text) != std::string::npos; }
  // The sends asked for, queued or not.
  std::vector<bool> sends() const {
    std::vector<bool> out;
    for (const auto& a : asks_) {
      if (const auto* send = std::get_if<ask::Send>(&a)) out.push_back(send->queued);
    }
    return out;
  }
  std::size_t previews() const {
    return std::ranges::count_if(asks_, [](const ComposerAsk& a) { return std::holds_alternative<ask::Preview>(a); });
  }

  ui::testing::TestAppContext cx_;
  thread::PaneHandle pane_ = std::make_shared<thread::Pane>();
  ui::Entity<ComposerPane> composer_;
  std::vector<ComposerAsk> asks_;
  std::optional<ui::testing::TestAppContext::Opened<Dock>> window_;
  ui::Subscription asked_;
};

TEST_F(ComposerAlone, SendAndStopFollowTheThread) {
  EXPECT_FALSE(window().element_bounds("stop"));
  ASSERT_TRUE(click("send"));  // dimmed, it still reaches the send action
  EXPECT_EQ(sends(), std::vector<bool>{false});
  row().running_since = 5;
  draw();
  EXPECT_TRUE(window().element_bounds("stop"));
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.choose_preset(Preset{"m", std::nullopt}, nullptr, c); });
  insert("go on");
  draw();
  ASSERT_TRUE(click("send"));  // running and ready: the Steer / Queue menu
  EXPECT_EQ(sends().size(), 1u);
  ASSERT_TRUE(click("send/queue"));
  EXPECT_EQ(sends(), (std::vector<bool>{false, true}));
  EXPECT_FALSE(shared().menus.open());
  ASSERT_TRUE(click("send"));
  ASSERT_TRUE(click("send/steer"));
  EXPECT_EQ(sends(), (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(shared().menus.open());
  row().locked = true;
  draw();
  EXPECT_FALSE(window().element_bounds("stop"));
  host().state = HostStatus::Disconnected;
  draw();
  EXPECT_TRUE(shows("host offline"));
}

// While the thread runs, the workspace menu's two rows only say what they
// would do: a pick asks the host nothing. Idle again, a pick asks and
// closes the menu.
TEST_F(ComposerAlone, ARunningThreadsWorkspaceRowsAskNothing) {
  host().projects = {protocol::Project{"p", "/srv", std::nullopt, 0}};
  host().directories["/srv"].vcs = protocol::Vcs::git;
  row().project_id = "p";
  row().workspace = "/srv/wt";
  row().running_since = 5;
  draw();
  ASSERT_TRUE(click("ws-chip"));
  EXPECT_TRUE(shows("The thread is working. Stop it to leave the workspace.")) << window().dump_access_tree();
  std::uint64_t before = shared().request_counter;
  for (const char* id : {"ws-rm", "ws-detach"}) {
    (void)click(id);
    EXPECT_EQ(shared().request_counter, before) << id;
  }
  close_menu();
  row().running_since.reset();
  draw();
  ASSERT_TRUE(click("ws-chip"));
  EXPECT_TRUE(shows("Back to project, remove the worktree")) << window().dump_access_tree();
  before = shared().request_counter;
  ASSERT_TRUE(click("ws-detach"));
  EXPECT_EQ(shared().request_counter, before + 1);
  EXPECT_FALSE(shared().menus.open());
}

// A message the host has not confirmed yet has no queued id: its card can
// only remove it, under a key made from its text.
TEST_F(ComposerAlone, AnUnconfirmedQueuedMessageOffersOnlyRemove) {
  thread::ThreadPane& open = *std::get<thread::pane::Thread>(*pane_).pane;
  const thread::PendingMessage later{"then the docs", std::nullopt, thread::PendingMessage::FollowUp};
  open.pending.push_back(later);
  struct Card {
    thread::PendingMessage pending;
    ui::WeakEntity<ComposerPane> composer;
    ui::AnyElement render(ui::Window&, ui::Context<Card>&) {
      return ui::AnyElement(render_queued_actions(pending, composer));
    }
  };
  auto card = cx_.open_window<Card>([&](ui::Window&, ui::Context<Card>&) { return Card{later, composer_.downgrade()}; });
  const std::string key = std::to_string(std::hash<std::string>{}(later.text));
  for (const char* label : {"edit", "steer now"}) {
    EXPECT_FALSE(card.window.element_bounds("queued/" + key + "/" + label)) << label;
  }
  ASSERT_TRUE(card.window.simulate_click("queued/" + key + "/remove")) << card.window.dump_access_tree();
  cx_.run_until_parked();
  EXPECT_TRUE(open.pending.empty());
}

// Stop asks the host only while the thread runs: an idle thread's stop
// sends nothing and takes no request number.
TEST_F(ComposerAlone, StopTakesARequestNumberOnlyForARunningThread) {
  const auto stop = [&] { on_composer([](ComposerPane& c, ComposerCx& cc) { c.sends().stop_thread(c, cc); }); };
  const std::uint64_t before = shared().request_counter;
  stop();
  EXPECT_EQ(shared().request_counter, before);
  row().running_since = 5;
  stop();
  EXPECT_EQ(shared().request_counter, before + 1);
}

// The plain send steers a running thread and the queued one follows up;
// an idle thread takes a prompt either way. Only a first prompt of a
// thread without entries waits for a generated title.
TEST_F(ComposerAlone, TheModeFollowsTheRunAndOnlyAFirstPromptAsksForATitle) {
  using protocol::PromptMode;
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.choose_preset(Preset{"m", std::nullopt}, nullptr, c); });
  const auto send = [&](std::string_view text, bool queued) {
    insert(text);
    on_composer([&](ComposerPane& composer, ComposerCx& c) {
      composer.sends().send_from_composer(composer, queued, nullptr, c);
    });
    EXPECT_EQ(composer_text(), "") << text;
  };
  const auto titles = [&] {
    return std::ranges::count_if(asks_, [](const ComposerAsk& a) {
      const auto* t = std::get_if<ask::Titling>(&a);
      return t && t->waiting && t->host == "local" && t->thread_id == "t1";
    });
  };
  row().running_since = 5;  // running with no entries yet: a steer asks for no title
  send("steer it", false);
  send("then this", true);
  EXPECT_EQ(titles(), 0);
  row().running_since.reset();
  send("first", true);
  EXPECT_EQ(titles(), 1);
  row().entry_count = 2;
  // Two images attached, the second's chip gone from the text: only the first goes, and both are cleared.
  on_composer([](ComposerPane& composer, ComposerCx& c) {
    for (std::uint32_t n : {1u, 2u}) {
      shell::Attachment a;
      a.number = n;
      a.bytes = std::make_shared<const std::string>("png");
      a.mime = "image/png";
      composer.add_attachment(std::move(a), c);
    }
  });
  send("[image-1] second", false);
  EXPECT_EQ(titles(), 1);
  EXPECT_TRUE(composer().attachments().empty());
  ASSERT_FALSE(composer().sends().sent_prompts().empty());
  const auto& images = composer().sends().sent_prompts().rbegin()->second.images;
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images.front().number, 1u);
  std::vector<PromptMode> modes;
  for (const auto& [id, sent] : composer().sends().sent_prompts()) modes.push_back(sent.mode);
  EXPECT_EQ(modes, (std::vector<PromptMode>{PromptMode::steer, PromptMode::follow_up, PromptMode::prompt,
                                            PromptMode::prompt}));
}

// The stop button's square is drawn in the secondary text colour, and in the
// danger ink while the pointer is over the button.
TEST_F(ComposerAlone, TheStopSquareTakesTheDangerInkUnderThePointer) {
  row().running_since = 5;
  draw();
  const auto stop = window().element_bounds("stop");
  ASSERT_TRUE(stop);
  // The colour of the square's opaque pixels, as the frame last drew it.
  const auto square = [&]() -> std::optional<QColor> {
    for (const auto& command : window().window().scene().commands) {
      const auto* image = std::get_if<ui::PaintImage>(&command);
      if (!image || !stop->contains(image->bounds.center())) continue;
      const QImage& frame = image->image->frame(0);
      for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
          if (const QColor c = frame.pixelColor(x, y); c.alpha() == 255) return c;
        }
      }
    }
    return std::nullopt;
  };
  const auto rgb = [](ui::Rgba c) { return QColor(c.r, c.g, c.b); };
  const widgets::Theme theme = widgets::current_theme();
  ASSERT_NE(theme.fg_1, theme.danger_ink);
  ASSERT_TRUE(square());
  EXPECT_EQ(square()->rgb(), rgb(theme.fg_1).rgb());
  window().simulate_mouse_move(stop->center());
  draw();
  ASSERT_TRUE(square());
  EXPECT_EQ(square()->rgb(), rgb(theme.danger_ink).rgb());

  // Its fill: danger under the pointer, the pressed fill while a press is held on it.
  const auto fill = [&]() -> std::optional<ui::Rgba> {
    for (const auto& command : window().window().scene().commands) {
      const auto* quad = std::get_if<ui::PaintQuad>(&command);
      if (quad && quad->background && quad->bounds == *stop) return std::get<ui::Rgba>(*quad->background);
    }
    return std::nullopt;
  };
  EXPECT_EQ(fill(), theme.danger);
  window().window().dispatch_input(ui::MouseDown{stop->center()});
  draw();
  EXPECT_EQ(fill(), theme.danger_active);
  window().simulate_mouse_move(stop->origin - ui::Point{4, 4});
  draw();
  EXPECT_NE(fill(), theme.danger_active) << "a held press off the button shows no pressed fill";
  window().window().dispatch_input(ui::MouseUp{stop->origin - ui::Point{4, 4}});
}

// A tile's remove button is drawn only while the pointer is over its tile,
// and lights up while the pointer is over the button itself.
TEST_F(ComposerAlone, ATilesRemoveButtonShowsOverItsTileAndLightsUnderThePointer) {
  QImage q(4, 4, QImage::Format_ARGB32);
  q.fill(Qt::red);
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    composer.add_attachment(Attachment{std::make_shared<ui::RenderImage>(std::vector<QImage>{q}), ui::Size{4, 4}, 1}, c);
  });
  insert("[image-1]");
  draw();
  const auto tile = window().element_bounds("att/1");
  const auto button = window().element_bounds("att-rm/1");
  ASSERT_TRUE(tile && button);
  // The button's fill as the frame drew it, with the opacity it was drawn under.
  const auto drawn = [&]() -> std::optional<std::pair<ui::Rgba, float>> {
    std::vector<float> opacity{1};
    for (const auto& command : window().window().scene().commands) {
      if (const auto* push = std::get_if<ui::PushOpacity>(&command)) opacity.push_back(opacity.back() * push->opacity);
      if (std::holds_alternative<ui::PopOpacity>(command) && opacity.size() > 1) opacity.pop_back();
      const auto* quad = std::get_if<ui::PaintQuad>(&command);
      if (quad && quad->background && quad->bounds == *button) {
        return std::pair(std::get<ui::Rgba>(*quad->background), opacity.back());
      }
    }
    return std::nullopt;
  };
  const widgets::Theme theme = widgets::current_theme();
  ASSERT_NE(theme.hover, theme.line);
  const auto seen = drawn();
  EXPECT_TRUE(!seen || seen->second == 0) << "no button shows while the pointer is elsewhere";
  window().simulate_mouse_move(tile->origin + ui::Point{4, tile->size.height - 4});
  draw();
  EXPECT_EQ(drawn(), std::pair(theme.hover, 1.f)) << "over the tile";
  window().simulate_mouse_move(button->center());
  draw();
  EXPECT_EQ(drawn(), std::pair(theme.line, 1.f)) << "over the button";
}

TEST_F(ComposerAlone, TheModelPickerListsPresetsAndModels) {
  EXPECT_TRUE(shows("host offline") == false);
  // A connected host without models offers its set-up instead.
  ASSERT_TRUE(click("model-chip"));
  EXPECT_TRUE(shows("Set up the proxy"));
  EXPECT_FALSE(shows("No presets yet."));
  close_menu();
  host().models = {model("p/fast", "Fast", {"low", "high"}), model("p/deep", "Deep"), model("q/other", "Other")};
  ASSERT_TRUE(click("model-chip"));
  EXPECT_TRUE(shows("No presets yet. Pick a model, then save the combo."));
  EXPECT_FALSE(shows("Set up the proxy"));
  ASSERT_TRUE(click("all-models"));
  EXPECT_TRUE(window().element_bounds("m/p/fast"));
  EXPECT_TRUE(window().element_bounds("m/q/other"));
  window().simulate_input("deep");
  draw();
  EXPECT_FALSE(window().element_bounds("m/p/fast"));
  ASSERT_TRUE(click("m/p/deep"));
  EXPECT_EQ(composer().models().model(), "p/deep");
  EXPECT_FALSE(shared().menus.open());
  // A model without effort levels offers none to choose.
  ASSERT_TRUE(click("effort-chip"));
  EXPECT_TRUE(shows("Pick a model first")) << window().dump_access_tree();
  EXPECT_FALSE(window().element_bounds("e/low"));
  close_menu();
  ASSERT_TRUE(click("model-chip"));
  ASSERT_TRUE(click("save-preset"));
  EXPECT_EQ(composer().models().presets(), (std::vector<Preset>{{"p/deep", std::nullopt}}));
  EXPECT_TRUE(shows("Saved presets"));
  // One frame's rows: "All models", then the preset.
  auto& nav = shell::menu_nav_state();
  nav.reset();
  draw();
  EXPECT_EQ(widgets::menu_axis_items(nav, false), std::vector<std::size_t>{1});
  EXPECT_EQ(nav.current_row, 1u) << "the keys start at the preset in force";
  ASSERT_TRUE(click("all-models"));
  window().simulate_input("nothing at all");
  draw();
  EXPECT_TRUE(shows("No models match"));
  ASSERT_TRUE(click("models-back"));
  // A preset whose effort the model lacks takes the model's fitting one.
  on_composer([](ComposerPane& composer, ComposerCx& c) { composer.choose_preset(Preset{"p/fast", "off"}, nullptr, c); });
  EXPECT_EQ(composer().models().effort(), "low");
  ASSERT_TRUE(click("effort-chip"));
  ASSERT_TRUE(click("e/high"));
  EXPECT_EQ(composer().models().effort(), "high");
  ASSERT_TRUE(click("model-chip"));
  const auto cross = window().element_bounds("p/0/x");
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->size.width, widgets::scaled(20));
  EXPECT_EQ(cross->size.height, widgets::scaled(20));
  ASSERT_TRUE(click("p/0/x"));
  EXPECT_TRUE(composer().models().presets().empty());
  EXPECT_EQ(read_preset_list(cache().with([](services::DesktopCache& c) { return c.kv_get("presets"); }).value_or("?")),
            std::vector<Preset>{});
}

// An image goes with the message only while its chip stands whole in the text.
// The keys walk the model list past the rows it shows: the list scrolls
// to keep the row they reach in sight, each frame starting afresh as the
// root's does.
TEST_F(ComposerAlone, TheKeysScrollTheModelListToTheRowTheyReach) {
  for (int i = 0; i < 30; ++i) host().models.push_back(model("p/m" + std::to_string(i), "Model " + std::to_string(i)));
  auto& nav = shell::menu_nav_state();
  const auto frame = [&] {
    shell::begin_region_render(widgets::kRootViewKey, shared().menus.open());
    draw();
  };
  ASSERT_TRUE(click("model-chip"));
  ASSERT_TRUE(click("all-models"));
  frame();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(widgets::menu_move(nav, 1, false, window().window()));
    frame();
  }
  EXPECT_TRUE(shows("menu item \"Model 20\" [selected]")) << window().dump_access_tree();
  const auto list = window().element_bounds("models-list");
  const auto row = window().element_bounds("m/p/m20");
  ASSERT_TRUE(list && row);
  EXPECT_GE(row->top(), list->top() - 0.5f);
  EXPECT_LE(row->bottom(), list->bottom() + 0.5f);
  // Back up to the first row: the list scrolls back to its top.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(widgets::menu_move(nav, -1, false, window().window()));
    frame();
  }
  EXPECT_GE(window().element_bounds("m/p/m0")->top(), list->top() - 0.5f);
}

TEST_F(ComposerAlone, OnlyImagesWhoseChipTheTextHoldsAreTheComposers) {
  on_composer([](ComposerPane& composer, ComposerCx& c) {
    for (std::uint32_t n : {1u, 2u, 3u}) composer.add_attachment(Attachment{nullptr, ui::Size{4, 4}, n}, c);
  });
  insert("[image-01] [image-3]x [image-2");
  std::vector<std::uint32_t> numbers;
  for (const auto* a : composer().composer_images(cx_.app())) numbers.push_back(a->number);
  EXPECT_EQ(numbers, std::vector<std::uint32_t>{3});
}

TEST_F(ComposerAlone, AttachmentTilesTakeTheirImagesShape) {
  const auto image = [](int w, int h) {
    QImage q(w, h, QImage::Format_ARGB32);
    q.fill(Qt::red);
    return std::make_shared<ui::RenderImage>(std::vector<QImage>{q});
  };
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    // Pasted, an image takes the next number and its chip goes into the text.
    composer.attach_pasted_image(pasted_png(1000, 100, Qt::blue), c);
    composer.attach_pasted_image(pasted_png(100, 1000, Qt::blue), c);
    EXPECT_EQ(composer.preparing_images(), 2u);
  });
  // They are made fit off the UI thread and arrive in order.
  cx_.run_until_parked();
  on_composer([&](ComposerPane& composer, ComposerCx& c) {
    EXPECT_EQ(composer.preparing_images(), 0u);
    composer.add_attachment(Attachment{image(4, 4), ui::Size{0, 0}, 3}, c);
    composer.add_attachment(Attachment{image(4, 4), ui::Size{4, 4}, 4}, c);  // its chip is not in the text
  });
  insert("[image-3]");
  EXPECT_EQ(composer_text(), "[image-1] [image-2] [image-3]");
  draw();
  const auto size = [&](std::string_view id) { return window().element_bounds(id).value_or(ui::Bounds{}).size; };
  EXPECT_EQ(size("att/1"), (ui::Size{256, 64}));
  EXPECT_EQ(size("att/2"), (ui::Size{32, 64}));
  EXPECT_EQ(size("att/3"), (ui::Size{96, 64}));
  EXPECT_FALSE(window().element_bounds("att/4"));
  ASSERT_TRUE(click("att/2"));
  ASSERT_EQ(previews(), 1u);
  EXPECT_EQ(std::get<ask::Preview>(asks_.back()).image, composer().attachments()[1].image);
  ASSERT_TRUE(click("att-rm/1"));
  EXPECT_EQ(previews(), 1u) << "the remove button's click does not ask for the preview";
  EXPECT_EQ(composer().attachments().size(), 3u);
  EXPECT_FALSE(window().element_bounds("att/1"));
  EXPECT_EQ(composer_text(), "[image-2] [image-3]");
  EXPECT_TRUE(composer().focused(window().window())) << "the focus back in the composer";
  // A chip typed without its blank goes too, and the input method hears
  // of the text that changed under it.
  draw();
  const int told = window().platform_window().input_text_changes();
  ASSERT_TRUE(click("att-rm/3"));
  EXPECT_EQ(composer_text(), "[image-2] ");
  draw();
  EXPECT_EQ(window().platform_window().input_text_changes(), told + 1);
}

// An image still being made fit when the pane changes belongs to the draft
// it was pasted into: it joins no other, nor that one once it is back.
TEST_F(ComposerAlone, APastedImageReadyAfterAPaneChangeAttachesNowhere) {
  const ui::ClipboardImage pasted = pasted_png(40, 30, Qt::green);
  const auto open_thread = [&](const std::string& id) {
    auto open = std::make_unique<thread::ThreadPane>();
    open->host = "local";
    open->thread_id = id;
    *pane_ = thread::pane::Thread{std::move(open)};
  };
  on_composer([&](ComposerPane& composer, ComposerCx& c) { composer.attach_pasted_image(pasted, c); });
  open_thread("t2");
  cx_.run_until_parked();
  EXPECT_EQ(composer().preparing_images(), 0u);
  EXPECT_TRUE(composer().attachments().empty());
  EXPECT_EQ(composer_text(), "");
  open_thread("t1");
  cx_.run_until_parked();
  EXPECT_TRUE(composer().attachments().empty());
  // Pasted where it stays, the same image is attached.
  on_composer([&](ComposerPane& composer, ComposerCx& c) { composer.attach_pasted_image(pasted, c); });
  cx_.run_until_parked();
  ASSERT_EQ(composer().attachments().size(), 1u);
  EXPECT_EQ(composer().attachments()[0].number, 1u);
  EXPECT_EQ(composer_text(), "[image-1] ");
}

}  // namespace
}  // namespace velmoran::desktop::composer
