/*
 * Reads HTTP/1.x messages off a socket and splits their heads, in a strict and a lenient form. One
 * buffer per connection links the reader's calls: read_head fills it and marks where the head
 * ends, take_head cuts the head off, and read_body uses what is left before it turns to the
 * socket, so the calls must come in that order. The parsers work on text alone and return copies,
 * so a result outlives its input.
 */
#include "driver/frontends/http_head.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quv::frontends {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxStrictFields = 64;
constexpr std::string_view kEnd = "\r\n\r\n";

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  // all_of is true for an empty range, so an empty name has to be refused separately.
  return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar);
}

bool is_field_char(char c) {
  // Where char is signed, a byte such as 0xc3 is negative and would fail the 0x20 bound without
  // the cast.
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next line without its end (CR LF or LF); none when no end follows.
std::optional<std::string_view> next_line(std::string_view& rest) {
  // rest moves on only when a line end is found: "a\r\nb" gives "a" and leaves "b", and the next
  // call gives none and leaves "b" in place.
  const auto lf = rest.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

asio::awaitable<HttpReader::HeadEnd> HttpReader::read_head(std::size_t limit, std::size_t step) {
  std::size_t searched = 0;
  for (;;) {
    // Made anew on each turn, since the resize below may move the buffer's memory.
    const std::string_view window = std::string_view(buffer_).substr(0, limit);
    // The end may straddle two reads. With 100 bytes searched the search resumes at 97, so that
    // three old bytes can join one new one.
    const auto end = window.find(kEnd, searched > 3 ? searched - 3 : 0);
    if (end != std::string_view::npos) {
      head_end_ = end + kEnd.size();
      co_return HeadEnd::complete;
    }
    // Tested after the search, so a head that ends exactly at the limit still counts as complete.
    if (buffer_.size() >= limit) co_return HeadEnd::too_large;
    searched = buffer_.size();
    // Keeps the buffer within the limit: with 65,537 and a step of 16,384, four full reads leave
    // room for a fifth of 1 byte.
    const std::size_t room = std::min(step, limit - buffer_.size());
    buffer_.resize(searched + room);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_.data() + searched, room),
                                                     asio::as_tuple(asio::use_awaitable));
    buffer_.resize(searched + n);
    if (n > 0) continue;
    co_return ec && ec != asio::error::eof ? HeadEnd::failed : HeadEnd::closed;
  }
}

std::string HttpReader::take_head() {
  std::string head = buffer_.substr(0, head_end_);
  buffer_.erase(0, head_end_);
  head_end_ = 0;
  return head;
}

asio::awaitable<bool> HttpReader::await_next_request() {
  if (!buffer_.empty()) co_return true;
  // Waiting takes no byte. A peer's close also makes the socket readable, and the next read_head
  // then reports it as closed.
  auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> HttpReader::read_body(std::size_t length, std::string& body) {
  const std::size_t buffered = std::min(length, buffer_.size());
  body.assign(buffer_, 0, buffered);
  buffer_.erase(0, buffered);
  char chunk[16384];
  while (body.size() < length) {
    // Asks for no more than the body still lacks, so bytes of a following request stay in the
    // socket.
    const std::size_t want = std::min(sizeof chunk, length - body.size());
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk, want), asio::as_tuple(asio::use_awaitable));
    body.append(chunk, n);
    if (n == 0) co_return false;
  }
  co_return true;
}

std::expected<HttpHead, HeadFault> parse_strict_head(std::string_view head) {
  std::string_view rest = head;
  std::optional<std::string_view> line;
  const auto invalid = std::unexpected(HeadFault::invalid);
  do {
    line = next_line(rest);
    if (!line) return std::unexpected(HeadFault::unfinished);
  } while (line->empty());
  HttpHead out;
  const auto sp1 = line->find(' ');
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 bytes from 4. A third
  // space ends up in the version and fails the comparison below.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line->find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return invalid;
  out.method = std::string(line->substr(0, sp1));
  out.target = std::string(line->substr(sp1 + 1, sp2 - sp1 - 1));
  out.version = std::string(line->substr(sp2 + 1));
  if (!is_token(out.method) || out.target.empty() || !velmoran::text::is_valid_utf8(out.target)) return invalid;
  if (std::any_of(out.target.begin(), out.target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return invalid;
  }
  if (out.version != "HTTP/1.0" && out.version != "HTTP/1.1") return invalid;
  for (;;) {
    line = next_line(rest);
    if (!line) return std::unexpected(HeadFault::unfinished);
    if (line->empty()) break;
    const auto colon = line->find(':');
    // The name runs right up to the colon, so "Host : x" is refused for its blank, and so is a
    // folded line that starts with one.
    if (colon == std::string_view::npos || !is_token(line->substr(0, colon))) return invalid;
    const std::string_view value = line->substr(colon + 1);
    if (!std::all_of(value.begin(), value.end(), is_field_char)) return invalid;
    if (out.fields.size() == kMaxStrictFields) return invalid;
    out.fields.emplace_back(std::string(line->substr(0, colon)), std::string(trim_ows(value)));
  }
  return out;
}

HttpHead parse_lenient_head(std::string_view raw) {
  const std::string text = velmoran::text::lossy_utf8(raw);
  std::string_view rest = text;
  HttpHead out;
  bool first = true;
  while (!rest.empty()) {
    const auto crlf = rest.find("\r\n");
    const std::string_view line = rest.substr(0, crlf);
    rest.remove_prefix(crlf == std::string_view::npos ? rest.size() : crlf + 2);
    // The first line is taken as the request line even when it is empty; tokens after the third
    // are ignored.
    if (first) {
      first = false;
      std::vector<std::string_view> tokens;
      std::string_view l = line;
      while (!(l = velmoran::text::trim(l)).empty()) {
        std::size_t cut = 0;
        while (cut < l.size() && !std::isspace(static_cast<unsigned char>(l[cut]))) ++cut;
        tokens.push_back(l.substr(0, cut));
        l.remove_prefix(cut);
      }
      if (tokens.size() > 0) out.method = std::string(tokens[0]);
      if (tokens.size() > 1) out.target = std::string(tokens[1]);
      if (tokens.size() > 2) out.version = std::string(tokens[2]);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.fields.emplace_back(std::string(velmoran::text::trim(line.substr(0, colon))),
                            std::string(velmoran::text::trim(line.substr(colon + 1))));
  }
  return out;
}

bool header_name_is(std::string_view name, std::string_view lower) { return velmoran::text::ascii_iequals(name, lower); }

void make_socket_non_inheritable(asio::ip::tcp::socket& socket, std::string_view log_target) {
  const int fd = socket.native_handle();
  // The flags are read first so that setting FD_CLOEXEC keeps the others. On failure the socket
  // stays in use and only the warning tells of it.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    velmoran::log::warn(log_target, std::string("could not make an accepted socket non-inheritable: ") +
                                        std::strerror(errno));
  }
}

}  // namespace quv::frontends
