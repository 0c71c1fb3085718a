#pragma once

// The public usage leaderboard's records and its web API: reading the board,
// joining with the forge account, uploading a host's hourly totals, leaving,
// and the players' pictures. Every call blocks: run it off the UI thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace velmoran::desktop::services {

// One time slot of one player's usage.
struct Slot {
  std::int64_t start = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  double cost = 0.0;
  std::uint64_t messages = 0;

  static constexpr std::string_view json_name = "Slot";
  static constexpr auto json_fields = std::tuple{
      json::required("start", &Slot::start),          json::required("input", &Slot::input),
      json::required("output", &Slot::output),        json::required("cache_read", &Slot::cache_read),
      json::required("cache_write", &Slot::cache_write), json::required("cost", &Slot::cost),
      json::required("messages", &Slot::messages)};
  friend bool operator==(const Slot&, const Slot&) = default;
};

struct Player {
  std::string id;  // the forge account id
  std::string name;
  std::string picture;  // may be empty
  std::int64_t joined_at = 0;
  std::vector<Slot> slots;

  static constexpr std::string_view json_name = "Player";
  static constexpr auto json_fields =
      std::tuple{json::required("id", &Player::id), json::required("name", &Player::name),
                 json::required("picture", &Player::picture), json::required("joined_at", &Player::joined_at),
                 json::required("slots", &Player::slots)};
  friend bool operator==(const Player&, const Player&) = default;
};

// The user's own player, as joining returns it and the cache keeps it.
struct Account {
  std::string id;
  std::string name;
  std::string picture;
  std::int64_t joined_at = 0;

  static constexpr std::string_view json_name = "Account";
  static constexpr auto json_fields =
      std::tuple{json::required("id", &Account::id), json::required("name", &Account::name),
                 json::required("picture", &Account::picture), json::required("joined_at", &Account::joined_at)};
  friend bool operator==(const Account&, const Account&) = default;
};

struct Board {
  std::int64_t since = 0;
  std::int64_t until = 0;
  std::int64_t slot = 0;  // ms
  std::vector<Player> players;

  static constexpr std::string_view json_name = "Board";
  static constexpr auto json_fields =
      std::tuple{json::required("since", &Board::since), json::required("until", &Board::until),
                 json::required("slot", &Board::slot), json::required("players", &Board::players)};
  friend bool operator==(const Board&, const Board&) = default;
};

// One host's hourly totals, ascending start.
struct Upload {
  std::string service;
  std::vector<Slot> hours;

  static constexpr std::string_view json_name = "Upload";
  static constexpr auto json_fields =
      std::tuple{json::required("service", &Upload::service), json::required("hours", &Upload::hours)};
  friend bool operator==(const Upload&, const Upload&) = default;
};

Result<Board> read_board(std::string text);
Result<Account> read_account(std::string text);
// Compact, members in table order; a cost that is not finite as null.
std::string write_account(const Account& account);
std::string write_slot(const Slot& slot);
std::string write_upload(const Upload& upload);

// The board's time range and the text its request carries.
enum class BoardRange : std::uint8_t { day = 0, week = 1, month = 2, all = 3 };
std::string_view board_range_text(BoardRange range);

// A failed web request; `status` when the service answered 400 or more.
struct WebFailure {
  Error error;
  std::optional<unsigned> status;
  [[nodiscard]] std::string text() const { return error.full(); }
};
template <class T>
using WebResult = std::expected<T, WebFailure>;

inline constexpr std::string_view kBuiltinApiBase = "https://velmoran.dev";
// VELMORAN_API_URL when set and not empty, else the built-in address; no
// trailing "/". Refused unless https, or http to a loopback address: the
// forge token must not cross a network in the clear.
Result<std::string> api_base();

WebResult<Board> leaderboard_range(BoardRange range);
// The forge sign-in lives in data_dir (forge.json).
WebResult<Account> join_leaderboard(const std::filesystem::path& data_dir);
WebResult<void> upload_usage(const std::filesystem::path& data_dir, std::string service, std::vector<Slot> hours);
WebResult<void> leave_leaderboard(const std::filesystem::path& data_dir);

inline constexpr std::size_t kPictureLimit = std::size_t{4} << 20;
// A picture's bytes, at most 4 MiB, from an http or https address only.
WebResult<std::string> fetch_picture(const std::string& address);
// The MIME type of a picture, told from its first bytes; none when unknown.
std::optional<std::string_view> picture_mime(std::string_view bytes);

}  // namespace velmoran::desktop::services
