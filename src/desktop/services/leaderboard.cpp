/*
 * Talks to the leaderboard's web service and converts between its JSON and the records. Calls made
 * for the user first pass through authorize(), which settles the base address and then gets the
 * forge token for it; requests then go through exchange(), which bounds them and turns error
 * answers into failures. A WebFailure has a status only when the service answered 400 or more, so
 * callers can tell a refusal from a failed request or an unreadable reply. Pictures take the same
 * path without a token and under a smaller size limit.
 */
#include "desktop/services/leaderboard.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/net/http.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "service/forge/access.hpp"

namespace velmoran::desktop::services {

namespace {

// The null setting must come before the write: a cost is a double, and JSON has no form for NaN or
// infinity.
template <class T>
std::string write_compact(const T& value) {
  json::Writer w;
  w.non_finite_as_null();
  json::write(w, value);
  return std::move(w).str();
}

constexpr auto kRequestLimit = std::chrono::seconds(30);
// Boards and join replies are small; a bigger answer is no answer of ours.
constexpr std::size_t kReplyLimit = std::size_t{16} << 20;

http::ClientSettings web_client() { return {fmt::format("Velmoran/{}", kVersion)}; }

// A fetch that fails has no status; an answer of 404 becomes "the service answered 404" with
// status 404. Anything below 400 counts as success and is returned with its body unread.
WebResult<http::Fetched> exchange(http::Request request, std::size_t max_body = kReplyLimit) {
  http::FetchLimits limits;
  limits.limit = kRequestLimit;
  limits.max_body = max_body;
  auto got = http::fetch_blocking(web_client(), std::move(request), limits);
  if (!got) return std::unexpected(WebFailure{std::move(got.error().error), std::nullopt});
  if (got->status >= 400) {
    return std::unexpected(WebFailure{Error(fmt::format("the service answered {}", got->status)), got->status});
  }
  return std::move(*got);
}

struct Authorized {
  std::string base;
  std::string token;
};

WebResult<Authorized> authorize(const std::filesystem::path& data_dir) {
  auto base = api_base();
  if (!base) return std::unexpected(WebFailure{std::move(base.error()), std::nullopt});
  // The token is requested for this very base, so the base may be moved into the result only
  // afterwards. A sign-in error is carried over as its text alone.
  auto token = service::forge::forge_access_token(data_dir, *base);
  if (!token) return std::unexpected(WebFailure{Error(token.error().text()), std::nullopt});
  return Authorized{std::move(*base), std::move(*token)};
}

// Only the error's text gains context; the status passes through unchanged.
WebFailure with_context(WebFailure failure, std::string context) {
  failure.error = std::move(failure.error).context(std::move(context));
  return failure;
}

// A failed POST's error begins with the method and the address it went to.
WebResult<http::Fetched> with_post_context(WebResult<http::Fetched> got, const std::string& url) {
  if (!got) return std::unexpected(with_context(std::move(got.error()), "POST " + url));
  return got;
}

}  // namespace

Result<Board> read_board(std::string text) { return json::read_text<Board>(std::move(text)); }
Result<Account> read_account(std::string text) { return json::read_text<Account>(std::move(text)); }
std::string write_account(const Account& account) { return write_compact(account); }
std::string write_slot(const Slot& slot) { return write_compact(slot); }
std::string write_upload(const Upload& upload) { return write_compact(upload); }

std::string_view board_range_text(BoardRange range) {
  // The order must match the values of BoardRange: month is 2 and gives "30d". The mask keeps the
  // index inside the four entries even for a value cast from outside the enum, so 5 would read
  // entry 1.
  static constexpr std::array<std::string_view, 4> kTexts{"1d", "7d", "30d", "all"};
  return kTexts[static_cast<std::size_t>(range) & 3];
}

Result<std::string> api_base() {
  std::string base(kBuiltinApiBase);
  // An unset, empty or non-UTF-8 variable falls back to the built-in address without an error.
  if (const char* set = std::getenv("VELMORAN_API_URL"); set != nullptr && *set != '\0' && text::is_valid_utf8(set)) {
    base = set;
  }
  while (base.ends_with('/')) base.pop_back();
  if (!http::secure_or_loopback(base)) return fail("the leaderboard's address must be https: set VELMORAN_API_URL");
  return base;
}

// Reading the board sends no token, so it works without a sign-in. A reply that does not parse is
// a failure without a status, although the service did answer.
WebResult<Board> leaderboard_range(BoardRange range) {
  auto base = api_base();
  if (!base) return std::unexpected(WebFailure{std::move(base.error()), std::nullopt});
  const std::string url = *base + "/api/v0/leaderboard?range=" + std::string(board_range_text(range));
  auto got = exchange({"GET", url, {}, {}});
  if (!got) return std::unexpected(with_context(std::move(got.error()), "GET " + url));
  auto board = read_board(std::move(got->body));
  if (!board) return std::unexpected(WebFailure{std::move(board.error()), std::nullopt});
  return std::move(*board);
}

WebResult<Account> join_leaderboard(const std::filesystem::path& data_dir) {
  auto auth = authorize(data_dir);
  if (!auth) return std::unexpected(std::move(auth.error()));
  const std::string url = auth->base + "/api/v0/join";
  // The body is empty: the bearer token alone tells the service who joins. The error context adds
  // only the address, not the token.
  auto got = with_post_context(exchange({"POST", url, {{"authorization", "Bearer " + auth->token}}, {}}), url);
  if (!got) return std::unexpected(std::move(got.error()));
  auto account = read_account(std::move(got->body));
  if (!account) return std::unexpected(WebFailure{std::move(account.error()), std::nullopt});
  return std::move(*account);
}

// The service name and hours are taken by value so they can be moved into the request body. The
// content of a successful reply is ignored.
WebResult<void> upload_usage(const std::filesystem::path& data_dir, std::string service, std::vector<Slot> hours) {
  auto auth = authorize(data_dir);
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto got = exchange({"PUT",
                       auth->base + "/api/v0/usage",
                       {{"authorization", "Bearer " + auth->token}, {"content-type", "application/json"}},
                       write_upload({std::move(service), std::move(hours)})});
  if (!got) return std::unexpected(std::move(got.error()));
  return {};
}

// The token identifies the player to remove; nothing in the data folder is deleted here.
WebResult<void> leave_leaderboard(const std::filesystem::path& data_dir) {
  auto auth = authorize(data_dir);
  if (!auth) return std::unexpected(std::move(auth.error()));
  auto got = exchange({"DELETE", auth->base + "/api/v0/me", {{"authorization", "Bearer " + auth->token}}, {}});
  if (!got) return std::unexpected(std::move(got.error()));
  return {};
}

WebResult<std::string> fetch_picture(const std::string& address) {
  // Exactly these schemes: "httpx:" or "http-foo:" is no web address.
  if (!address.starts_with("https://") && !address.starts_with("http://")) {
    return std::unexpected(WebFailure{Error("a picture's address must be http or https"), std::nullopt});
  }
  auto got = exchange({"GET", address, {}, {}}, kPictureLimit);
  if (!got) return std::unexpected(std::move(got.error()));
  return std::move(got->body);
}

std::optional<std::string_view> picture_mime(std::string_view b) {
  // The size is compared first because substr throws when the offset lies past the end; short
  // input simply matches nothing.
  const auto at = [&](std::size_t offset, std::string_view magic) {
    return b.size() >= offset + magic.size() && b.substr(offset, magic.size()) == magic;
  };
  using namespace std::string_view_literals;
  // The sv suffix matters for the signatures with zero bytes further down: "II*\0"sv is four bytes
  // long, while a plain C string would end at the zero.
  if (at(0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (at(0, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (at(0, "GIF87a"sv) || at(0, "GIF89a"sv)) return "image/gif";
  // RIFF is a container shared with other formats, and bytes 4 to 7 hold its size, so the format
  // name is looked for at offset 8.
  if (at(0, "RIFF"sv) && at(8, "WEBP"sv)) return "image/webp";
  // "P1" to "P7" count only with white space after them, so text such as "P5x" is not taken for a
  // picture.
  if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' &&
      (b[2] == ' ' || b[2] == '\n' || b[2] == '\r' || b[2] == '\t')) {
    return "image/x-portable-anymap";
  }
  if (at(0, "II*\0"sv) || at(0, "MM\0*"sv)) return "image/tiff";
  if (at(0, "DDS "sv)) return "image/vnd-ms.dds";
  if (at(0, "BM"sv)) return "image/bmp";
  if (at(0, "\0\0\1\0"sv)) return "image/x-icon";
  if (at(0, "#?RADIANCE"sv) || at(0, "#?RGBE"sv)) return "image/vnd.radiance";
  if (at(0, "\x76\x2f\x31\x01"sv)) return "image/x-exr";
  if (at(0, "farbfeld"sv)) return "application/octet-stream";
  // The first four bytes are the box's length, which varies, so the match starts at offset 4.
  if (at(4, "ftypavif"sv)) return "image/avif";
  if (at(0, "qoif"sv)) return "image/x-qoi";
  // The first byte is also a line feed, so the second must be one of the listed values before the
  // data passes as a picture.
  if (b.size() >= 2 && b[0] == '\x0a' && (b[1] == 0 || b[1] == 2 || b[1] == 3 || b[1] == 4 || b[1] == 5)) {
    return "image/vnd.zbrush.pcx";
  }
  return std::nullopt;
}

}  // namespace velmoran::desktop::services
