#pragma once

// Settings › Forge providers: the sign-in as forge.json last read, the
// browser sign-in under way (its wait on a background thread, its end on
// the UI thread), and signing out. The Usage view reads the account here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/signal.hpp"
#include "desktop/services/leaderboard.hpp"
#include "desktop/settings/settings_tabs.hpp"
#include "desktop/shell/avatar.hpp"
#include "desktop/shell/forge_account.hpp"
#include "service/forge/record.hpp"
#include "service/forge/settings.hpp"

namespace velmoran::desktop::settings {

// What the tab shows of the leaderboard, as the Usage view holds it.
struct ForgeBoard {
  const shell::PictureMap& pictures;  // the account's picture once it has arrived
  const std::optional<services::Account>& account;  // the player joined
};

class ForgeTab final : public shell::ForgeAccount {
 public:
  // Where forge.json is, once, as the root is made.
  void set_data_dir(std::filesystem::path dir) { data_dir_ = std::move(dir); }
  [[nodiscard]] const service::forge::ForgeStatus& status() const override { return status_; }
  [[nodiscard]] bool signing_in() const { return cancel_.has_value(); }
  // Reads forge.json again; whether the sign-in changed.
  bool update_status();
  std::optional<std::string> read_account() override;

  void start_forge_sign_in(shell::SharedState& shared, SettingsCx& cx);
  void cancel_forge_sign_in(SettingsCx& cx);
  // The browser's answer (none: the wait ended without one); whether an
  // account signed in, and then whether it is another than before.
  std::optional<bool> finish_sign_in(shell::SharedState& shared,
                                     std::optional<Result<service::forge::SignedInAccount>> outcome, SettingsCx& cx);
  void sign_out_of_forge(shell::SharedState& shared, SettingsCx& cx);

  // The tab; the board gives the account's picture and the player joined.
  ui::AnyElement render(const ForgeBoard& board, const SettingsSelf& self) const;

 private:
  service::forge::ForgeStatus status_;
  // Set on Cancel; the background wait reads it. Present while waiting.
  std::optional<async::Signal> cancel_;
  std::filesystem::path data_dir_;
};

// The browser's answer to a sign-in taken by the tab; when an account
// signed in, the Usage view is asked to read it again.
void finish_forge_sign_in(SettingsPane& pane, std::optional<Result<service::forge::SignedInAccount>> outcome,
                          SettingsCx& cx);

// The forge's address without its scheme, for the row.
std::string forge_host_label(std::string_view base);
// Where the forge shows the signed-in account.
std::string forge_account_page_url(const service::forge::ForgeSettings& forge);
// The address without its query: what the log may show of a sign-in page.
std::string_view without_query(std::string_view address);

}  // namespace velmoran::desktop::settings
