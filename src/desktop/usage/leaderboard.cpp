// The leaderboard client of the Usage view: each web request runs on the
// UI layer's background pool and its one result comes back to the UI thread,
// where the completions below apply it; nothing lands once the root is gone.

#include <QByteArray>
#include <QImageReader>

#include "base/log.hpp"
#include "desktop/usage/usage_pane.hpp"
#include "ui/image.hpp"
#include "ui/imaging/reader.hpp"

namespace velmoran::desktop::usage {

using shell::Modal;

namespace {

constexpr std::string_view kTarget = "velmoran_desktop::leaderboard";
// Pictures another player names are decoded only this small.
constexpr std::uint32_t kPictureSide = 2048;
constexpr int kPictureMemoryMb = 32;
constexpr std::size_t kPicturesAtOnce = 4;

// done(UsagePane&, value, ui::Context<UsagePane>&) on the UI thread, while the pane lives.
template <class Work, class Done>
void run_request(ui::Context<UsagePane>& cx, Work work, Done done) {
  // The work runs off the UI thread, so callers capture copies of what it needs rather than the
  // pane. The completion holds the pane weakly, and a failed update is ignored.
  ui::App* app = &cx.app();
  app->background()
      .spawn(std::move(work))
      .then(app->foreground(), [app, self = cx.weak_entity(), done = std::move(done)](auto value) mutable {
        (void)app->update(self, [&](UsagePane& usage, ui::Context<UsagePane>& c) { done(usage, std::move(value), c); });
      })
      .detach();
}

bool drawable(std::string_view mime) {
  // Built on the first call and then shared; initialising a local static is thread-safe, which
  // matters because pictures are decoded on the pool.
  static const QList<QByteArray> kTypes = QImageReader::supportedMimeTypes();
  return kTypes.contains(QByteArray(mime.data(), static_cast<qsizetype>(mime.size())));
}

}  // namespace

// Null stands for every failure: unknown type, no Qt reader for it, bad header, too large, or a
// failed decode.
std::shared_ptr<ui::RenderImage> decode_picture(const std::string& bytes) {
  const auto mime = services::picture_mime(bytes);
  if (!mime || !drawable(*mime)) return nullptr;
  // The header is read before any full decode, so an oversized picture is turned away by its
  // dimensions alone: 2048 x 2048 passes, 2049 x 10 does not. The shift turns 32 MiB into
  // 33,554,432 bytes.
  const auto header = ui::imaging::read_image_header(bytes, std::uint64_t{kPictureMemoryMb} << 20);
  if (!header || header->width > kPictureSide || header->height > kPictureSide) return nullptr;
  auto image = ui::decode_image(bytes, *mime, kPictureMemoryMb);
  return image ? std::move(*image) : nullptr;
}

LeaderboardState new_leaderboard_state(services::SharedCache& cache) {
  LeaderboardState state;
  // A missing or unreadable stored account leaves the state as not joined.
  if (auto stored = cache.with([](services::DesktopCache& c) { return c.kv_get("leaderboard_account"); })) {
    if (auto account = services::read_account(std::move(*stored))) state.account = std::move(*account);
  }
  return state;
}

void UsagePane::refresh_forge_account() { state_.forge_account = forge_->read_account(); }

// False when either account is missing, so two empty values don't count as a match.
bool UsagePane::joined_as_forge_account() const {
  return state_.board.account && state_.forge_account && *state_.forge_account == state_.board.account->id;
}

void UsagePane::spawn_board_request(ui::Context<UsagePane>& cx) {
  auto& lb = state_.board;
  run_request(cx, [range = lb.board_range] { return services::leaderboard_range(range); },
              [number = ++lb.board_seq](UsagePane& usage, services::WebResult<services::Board> result,
                                        ui::Context<UsagePane>& c) {
                usage.board_loaded(std::move(result), number, c);
              });
}

void UsagePane::board_loaded(services::WebResult<services::Board> result, std::uint64_t number,
                             ui::Context<UsagePane>& cx) {
  auto& lb = state_.board;
  if (number != lb.board_seq) return;
  if (result) {
    // A board that arrives but fails the check becomes an ordinary failure, so both kinds share
    // the branch below. That branch leaves the previous board in place beside the error.
    if (auto fault = board_fault(*result)) result = std::unexpected(services::WebFailure{Error(*fault), std::nullopt});
  }
  if (!result) {
    const std::string text = result.error().text();
    log::warn(kTarget, text.starts_with("leaderboard: ") ? text : "leaderboard: " + text);
    lb.board_error = text;
  } else {
    lb.board = std::move(*result);
    lb.board_error.reset();
    // Runs after the board is stored, because the candidates are read from its players.
    fetch_pictures(cx);
  }
  cx.notify();
}

void UsagePane::refresh_board_account(ui::Context<UsagePane>& cx) {
  if (forge_->status().state != service::forge::ForgeStatus::State::signed_in) return;
  fetch_pictures(cx);
  // The board is requested only while its tab is showing; pictures are fetched regardless.
  if (shared_->modal == Modal::Usage && state_.tab == UsageTab::leaderboard) spawn_board_request(cx);
}

// Returns false only when no forge account can be read; true means a join has started or was
// already running.
bool UsagePane::begin_join(ui::Context<UsagePane>& cx) {
  shared_->close_menu(cx);
  auto& lb = state_.board;
  // Keeps a second click from sending another join; join_done clears the flag on success and
  // failure alike, so a failed join can be retried.
  if (lb.joining) return true;
  refresh_forge_account();
  if (!state_.forge_account) return false;
  lb.joining = true;
  run_request(cx, [dir = state_.data_dir] { return services::join_leaderboard(dir); },
              [](UsagePane& usage, services::WebResult<services::Account> result, ui::Context<UsagePane>& c) {
                usage.join_done(std::move(result), c);
              });
  cx.notify();
  return true;
}

void UsagePane::join_done(services::WebResult<services::Account> result,
                          ui::Context<UsagePane>& cx) {
  auto& lb = state_.board;
  lb.joining = false;
  if (!result) {
    shared_->push_toast("Couldn't join the leaderboard: " + result.error().text(), std::nullopt, cx);
    return cx.notify();
  }
  log::info(kTarget, "joined the leaderboard", {{"player", result->name}});
  // Serialised here because the account is moved from below.
  const std::string stored = services::write_account(*result);
  (void)shared_->cache->with([&](services::DesktopCache& c) { return c.kv_set("leaderboard_account", stored); });
  lb.account = std::move(*result);
  // send_usage_upload skips refused services, so clearing the set lets a fresh join try them
  // again.
  lb.refused_services.clear();
  upload_all_hosts();
  spawn_board_request(cx);
  cx.notify();
}

void UsagePane::begin_leave(ui::Context<UsagePane>& cx) {
  shared_->close_menu(cx);
  refresh_forge_account();
  // Leaving needs the current forge account to be the one that joined; otherwise nothing is sent.
  if (!joined_as_forge_account()) return;
  run_request(cx, [dir = state_.data_dir] { return services::leave_leaderboard(dir); },
              [](UsagePane& usage, services::WebResult<void> result, ui::Context<UsagePane>& c) {
                usage.leave_done(std::move(result), c);
              });
}

void UsagePane::leave_done(services::WebResult<void> result, ui::Context<UsagePane>& cx) {
  // A 403 counts as having left: upload_done likewise takes that status to mean the player is no
  // longer known. Other failures keep the account, so leaving can be tried again.
  if (result || result.error().status == 403u) {
    forget_account();
    spawn_board_request(cx);
    shared_->push_toast("You're off the leaderboard, and your usage there is deleted", std::nullopt, cx);
  } else {
    shared_->push_toast("Couldn't leave the leaderboard: " + result.error().text(), std::nullopt, cx);
  }
  cx.notify();
}

// Clears both memory and cache; with the cached copy left behind, new_leaderboard_state would
// restore the account.
void UsagePane::forget_account() {
  state_.board.account.reset();
  state_.board.refused_services.clear();
  (void)shared_->cache->with([](services::DesktopCache& c) { return c.kv_delete("leaderboard_account"); });
}

void UsagePane::send_usage_upload(std::string service, std::vector<services::Slot> hours,
                                  ui::Context<UsagePane>& cx) {
  // Read afresh before each upload, so usage isn't sent after the forge account has changed to one
  // that didn't join.
  refresh_forge_account();
  if (!joined_as_forge_account() || state_.board.refused_services.contains(service)) return;
  run_request(cx,
              [dir = state_.data_dir, service, hours = std::move(hours)]() mutable {
                return services::upload_usage(dir, service, std::move(hours));
              },
              [service](UsagePane& usage, services::WebResult<void> result, ui::Context<UsagePane>& c) {
                usage.upload_done(std::move(result), service, c);
              });
}

void UsagePane::upload_done(services::WebResult<void> result, const std::string& service,
                            ui::Context<UsagePane>& cx) {
  auto& lb = state_.board;
  if (result) {
    lb.upload_failing = false;
  } else if (result.error().status == 403u) {
    // Several uploads can be in flight when the player is dropped. The first 403 forgets the
    // account, and later ones find none and show no second toast.
    if (lb.account) {
      log::warn(kTarget, "leaderboard upload: " + result.error().text());
      forget_account();
      shared_->push_toast("Off the leaderboard: it no longer knows this player. Join again to come back.",
                        std::nullopt, cx);
    }
  } else if (result.error().status == 409u) {
    log::warn(kTarget, "leaderboard: this service is another player's (or one too many), not uploading it",
              {{"service", service}});
    // Only this service stops uploading; the account and the other services carry on.
    lb.refused_services.insert(service);
  } else {
    // Logs once per run of failures: three in a row give one warning, and the next success rearms
    // it.
    if (!lb.upload_failing) log::warn(kTarget, "leaderboard upload: " + result.error().text());
    lb.upload_failing = true;
  }
  cx.notify();
}

// Queues addresses not seen before, then fills the free download slots. It can be called at any
// time, since known addresses are filtered out and the slot count is kept in the state.
void UsagePane::fetch_pictures(ui::Context<UsagePane>& cx) {
  auto& lb = state_.board;
  std::vector<std::string> candidates;
  if (lb.board) {
    for (const auto& p : lb.board->players) candidates.push_back(p.picture);
  }
  if (lb.account) candidates.push_back(lb.account->picture);
  if (forge_->status().state == service::forge::ForgeStatus::State::signed_in) {
    candidates.push_back(forge_->status().account.picture);
  }
  // An entry without a picture marks an address as requested.
  for (auto address : unrequested_picture_urls(std::move(candidates), lb.pictures)) {
    // The map copies the address first, as the next line moves it into the queue.
    lb.pictures.try_emplace(address, nullptr);
    lb.pictures_waiting.push_back(std::move(address));
  }
  // With six waiting and none loading, four start and two stay queued; each picture_loaded frees a
  // slot and calls back here for the next.
  while (lb.pictures_loading < kPicturesAtOnce && !lb.pictures_waiting.empty()) {
    std::string address = std::move(lb.pictures_waiting.front());
    lb.pictures_waiting.pop_front();
    ++lb.pictures_loading;
    run_request(cx,
                [address]() -> std::shared_ptr<ui::RenderImage> {
                  auto bytes = services::fetch_picture(address);
                  return bytes ? decode_picture(*bytes) : nullptr;
                },
                [address](UsagePane& usage, std::shared_ptr<ui::RenderImage> image, ui::Context<UsagePane>& c) {
                  usage.picture_loaded(address, std::move(image), c);
                });
  }
}

void UsagePane::picture_loaded(const std::string& address,
                               std::shared_ptr<ui::RenderImage> image, ui::Context<UsagePane>& cx) {
  auto& lb = state_.board;
  // Must come before fetch_pictures, which would otherwise still see the slot as taken and could
  // leave the queue standing.
  --lb.pictures_loading;
  // A failed picture stays as a null entry, so its address still counts as requested and isn't
  // fetched again.
  lb.pictures[address] = std::move(image);
  fetch_pictures(cx);
  cx.notify();
}

void UsagePane::choose_board_range(services::BoardRange range, ui::Context<UsagePane>& cx) {
  auto& lb = state_.board;
  // A new range drops the old board and hover, so rows of one range never show under another.
  // Choosing the same range keeps the board on screen while it is requested again.
  if (range != lb.board_range) {
    lb.board_range = range;
    lb.board.reset();
    state_.hover.reset();
  }
  spawn_board_request(cx);
}

}  // namespace velmoran::desktop::usage
