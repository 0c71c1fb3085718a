// Settings › Forge providers: whether this desktop is signed in to the forge,
// the browser sign-in (its wait on a background thread, its end on the UI
// thread), and signing out.

#include "base/log.hpp"
#include "desktop/settings/settings_blocks.hpp"
#include "desktop/widgets/icons.hpp"
#include "desktop/widgets/scale.hpp"
#include "desktop/widgets/style.hpp"
#include "desktop/widgets/theme.hpp"
#include "service/forge/browser.hpp"
#include "service/forge/settings.hpp"

namespace velmoran::desktop::settings {

using shell::SharedState;

namespace {

using ui::div;
using ui::rems;
using widgets::spx;
using State = service::forge::ForgeStatus::State;

// Two fields drive the tab: cancel_ is present while a browser wait runs, and status_ is the
// sign-in as last read. Starting prepares a listener, opens the browser and hands the wait to the
// background pool; the result returns to the UI thread, clears cancel_ and has status_ read again.
// That reading says whether the account differs, and the answer leaves the tab as a
// ForgeAccountRead ask. Drawing reads both fields and changes neither, and a running wait takes
// precedence over whatever status_ says.
constexpr std::string_view kTarget = "velmoran_desktop::account";

ui::Div account_note(ui::Rgba colour, std::string text) {
  return std::move(div().text_size(spx(12)).text_color(colour).child(std::move(text)));
}

ui::Div status_row(ui::Rgba dot) {
  ui::Div row;
  row.flex_row().items_center().gap(rems(0.75f)).pl(rems(0.5f)).child(widgets::status_dot(dot));
  return row;
}

// A 38 px status row whose first cell is a title and a muted detail, cut to fit.
ui::Div titled_row(ui::Rgba dot, std::string title, std::string detail) {
  ui::Div row = status_row(dot);
  // The first cell may shrink to nothing while the title may not, so a narrow window cuts the
  // detail and leaves the title and the buttons added on the right whole.
  row.h(spx(38))
      .pr(rems(0.5f))
      .child(div()
                 .flex_1()
                 .min_w(ui::px(0))
                 .flex_row()
                 .items_center()
                 .gap(rems(0.5f))
                 .child(div().font_weight(500).flex_shrink_0().child(std::move(title)))
                 .child(div().text_size(spx(12)).text_color(widgets::current_theme().fg_2).truncate().child(std::move(detail))));
  return row;
}

// Only the state and the account count as a change; anything else in the status is ignored.
bool same_status(const service::forge::ForgeStatus& a, const service::forge::ForgeStatus& b) {
  return a.state == b.state && a.account == b.account;
}

}  // namespace

std::string forge_host_label(std::string_view base) {
  const auto at = base.find("://");
  return std::string(at == std::string_view::npos ? base : base.substr(at + 3));
}

std::string forge_account_page_url(const service::forge::ForgeSettings& forge) { return forge.address + "/settings"; }

// Without a '?' find gives npos and substr keeps the whole address. The result is a view into the
// argument and must not outlive it.
std::string_view without_query(std::string_view address) { return address.substr(0, address.find('?')); }

void ForgeTab::start_forge_sign_in(SharedState& shared, SettingsCx& cx) {
  shared.close_menu(cx);
  // One wait at a time: a second click while the browser is open only closes the menu.
  if (cancel_) return;
  // The listener comes first because it yields the address to open. On failure neither the browser
  // nor cancel_ has been touched, so the row still offers Sign in.
  auto prepared = service::forge::forge_callback_listener();
  if (!prepared) return shared.push_toast("Couldn't start the sign-in: " + prepared.error().full(), std::nullopt, cx);
  log::info(kTarget, "signing in to the forge", {{"page", std::string(without_query(prepared->authorize_address))}});
  cx.app().open_url(prepared->authorize_address);
  async::Signal cancel;
  // The tab keeps one copy to fire; the wait and its continuation hold others, and Cancel reaches
  // them only because the copies share one state.
  cancel_ = cancel;
  ui::App* app = &cx.app();
  // A weak handle, so a long wait doesn't keep the pane alive; if the pane is gone, the result is
  // dropped.
  auto self = cx.weak_entity();
  // The wait blocks for up to ten minutes: a thread of the background pool
  // holds it, and its one result comes back to the UI thread.
  app->background()
      .spawn([sign_in = std::move(*prepared), cancel, data_dir = data_dir_]() mutable {
        // The directory was copied when the task was made, so the worker reads nothing of the tab
        // from its own thread.
        return service::forge::wait_for_forge_callback(std::move(sign_in), cancel, data_dir);
      })
      .then(app->foreground(), [app, self, cancel](std::optional<Result<service::forge::SignedInAccount>> outcome) {
        (void)app->update(self, [&](SettingsPane& s, SettingsCx& c) {
          // The captured signal is tested as well as cancel_, because cancel_ may belong to a
          // later sign-in. If A is cancelled and B started, cancel_ is B's and unfired, yet A's
          // own signal is fired: A's late result is dropped and B goes on waiting.
          ForgeTab& forge = s.forge();
          // A sign-in called off (or replaced) ends without a word.
          if (cancel.fired() || !forge.cancel_ || forge.cancel_->fired()) return;
          finish_forge_sign_in(s, std::move(outcome), c);
        });
      })
      .detach();
  cx.notify();
}

void finish_forge_sign_in(SettingsPane& pane, std::optional<Result<service::forge::SignedInAccount>> outcome,
                          SettingsCx& cx) {
  // This tests that there is an answer, not that it is true: the same account signed in again
  // gives false, and that is still passed on.
  if (auto changed = pane.forge().finish_sign_in(pane.shared(), std::move(outcome), cx)) {
    cx.emit(SettingsAsk{ask::ForgeAccountRead{*changed}});
  }
}

void ForgeTab::cancel_forge_sign_in(SettingsCx& cx) {
  if (!cancel_) return;
  // Fire before reset: the reset drops the tab's only handle on the signal, and the wait would
  // then run on.
  cancel_->fire();
  cancel_.reset();
  cx.notify();
}

std::optional<bool> ForgeTab::finish_sign_in(SharedState& shared,
                                             std::optional<Result<service::forge::SignedInAccount>> outcome,
                                             SettingsCx& cx) {
  // Cleared for every outcome, failure included, so the row leaves its waiting state and a new
  // sign-in can start.
  cancel_.reset();
  cx.notify();
  if (outcome && !*outcome) {
    shared.push_toast("Couldn't sign in to the forge: " + outcome->error().full(), std::nullopt, cx);
    return std::nullopt;
  }
  // The wait ended without an answer: there is no error to show, and status_ stays as it was.
  if (!outcome) return std::nullopt;
  log::info(kTarget, "signed in to the forge", {{"user", (*outcome)->username}});
  // The same account signed in again leaves the leaderboard's state as it is.
  return update_status();
}

void ForgeTab::sign_out_of_forge(SharedState& shared, SettingsCx& cx) {
  shared.close_menu(cx);
  if (auto out = service::forge::forge_sign_out(data_dir_); !out) {
    shared.push_toast("Couldn't sign out: " + out.error().full(), std::nullopt, cx);
  }
  // status_ is not read again here; the button's handler follows with a ForgeAccountRead ask.
  cx.notify();
}

bool ForgeTab::update_status() {
  auto status = service::forge::forge_status(data_dir_);
  // Compared before the move below, which empties the fresh status. When equal, status_ is left
  // untouched.
  if (same_status(status, status_)) return false;
  status_ = std::move(status);
  return true;
}

std::optional<std::string> ForgeTab::read_account() {
  // Read from disk first, so the answer never rests on an older status_. An ended sign-in counts
  // as no account, just like a signed-out one.
  update_status();
  if (status_.state != State::signed_in) return std::nullopt;
  return status_.account.sub;
}

ui::AnyElement ForgeTab::render(const ForgeBoard& board, const SettingsSelf& self) const {
  const widgets::Theme theme = widgets::current_theme();
  const auto& status = status_;
  const auto& base = service::forge::forge_settings().address;
  const ui::Rgba dot = status.state == State::signed_in ? theme.done
                       : status.state == State::ended   ? theme.error
                                                        : ui::Rgba{theme.fg_2.r, theme.fg_2.g, theme.fg_2.b, 0x60};
  ui::Div right;
  right.flex_shrink_0().flex_row().items_center().gap(rems(0.75f));
  // Tested before the state, since status_ still holds the earlier sign-in while the browser is
  // open.
  if (cancel_) {
    ui::Div cancel = settings_button("forge-cancel", "Cancel", theme.raised, theme.line, theme.hover);
    cancel.on_click(on_settings(
        self, [](SettingsPane& s, SharedState&, ui::Window&, SettingsCx& c) { s.forge().cancel_forge_sign_in(c); }));
    right.child(account_note(theme.fg_1, "Waiting for your browser…")).child(std::move(cancel));
  } else if (status.state == State::signed_in) {
    ui::Div out = settings_button("forge-sign-out", "Sign out", theme.raised, theme.line, theme.hover);
    out.on_click(on_settings(self, [](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) {
      s.forge().sign_out_of_forge(sh, c);
      // Sent whether or not the sign-out succeeded.
      c.emit(SettingsAsk{ask::ForgeAccountRead{false}});
    }));
    // The picture once it has arrived, the initial until then.
    const auto picture = board.pictures.find(status.account.picture);
    right.child(shell::avatar(picture != board.pictures.end() ? picture->second : nullptr, status.account.username,
                              theme.accent_ink, 18));
    right
        .child(account_note(theme.fg, status.account.username)
                   .access({.role = ui::AccessRole::Label, .label = "signed in as " + status.account.username}))
        .child(std::move(out));
  } else {
    // Reached both when signed out and when the sign-in has ended.
    ui::Div in = settings_button("forge-sign-in", "Sign in", theme.raised, theme.line, theme.hover);
    in.on_click(on_settings(
        self, [](SettingsPane& s, SharedState& sh, ui::Window&, SettingsCx& c) { s.forge().start_forge_sign_in(sh, c); }));
    right.child(std::move(in));
  }
  ui::Div forge_row = titled_row(dot, "Velmoran forge", forge_host_label(base));
  forge_row.id("forge-row").child(std::move(right));
  ui::Div column;
  column.flex_col().w_full().child(std::move(forge_row));
  if (status.state == State::ended) {
    // The transparent dot takes the same room as a visible one, so the text lines up with the
    // title above.
    column.child(status_row(ui::Rgba{0, 0, 0, 0}).pb(rems(0.25f)).child(
        div().flex_1().min_w(ui::px(0)).text_size(spx(12)).text_color(theme.error).child(
            "Velmoran was revoked on the forge, or the sign-in went 90 days unused: sign in again")));
  }
  // On the board as this very account: the way off it.
  if (status.state == State::signed_in && board.account && board.account->id == status.account.sub) {
    ui::Div leave = settings_button("board-leave", "Leave and delete my usage", theme.raised, theme.line, theme.hover);
    // The click only asks; leaving the board is done by whoever handles LeaveBoard.
    leave.text_color(theme.error).on_click(
        on_settings(self, [](SettingsPane&, SharedState&, ui::Window&, SettingsCx& c) { c.emit(SettingsAsk{ask::LeaveBoard{}}); }));
    ui::Div joined = titled_row(ui::Rgba{0, 0, 0, 0}, "Leaderboard", "on the board as " + board.account->name);
    joined.child(std::move(leave));
    column.child(std::move(joined));
  }
  ui::Div page;
  page.id("forge-account-page")
      .access({.role = ui::AccessRole::Link, .label = "Open the forge account page"})
      .cursor_pointer()
      .text_size(spx(12))
      .text_color(theme.accent_ink)
      .hover([](ui::Style& s) { s.text.underline = true; })
      .child("Open the forge account page")
      .on_click([page = forge_account_page_url(service::forge::forge_settings())](const ui::MouseUp&, ui::Window&,
                                                                                ui::App& app) { app.open_url(page); });
  column.child(div().flex_row().pt(rems(0.75f)).child(std::move(page)));
  ui::Div out;
  out.flex_col().w_full().gap(rems(1)).child(settings_section("Forge providers", std::move(column))).child(
      saved_to_note(service::forge::forge_file_path(data_dir_).string()));
  return ui::AnyElement(std::move(out));
}

}  // namespace velmoran::desktop::settings
