#include "service/update/fetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/http.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "service/update/release.hpp"

namespace velmoran::service::update {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kConnectLimit{20};
constexpr std::chrono::seconds kReadLimit{30};

// Runs the task on `io` to its end, in this thread.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

http::Clock::time_point read_deadline() { return http::Clock::now() + kReadLimit; }

}  // namespace

struct Fetch::State {
  asio::io_context io;
  std::shared_ptr<http::Client> client;
  std::unique_ptr<http::Response> response;
};

Fetch::Fetch(std::unique_ptr<State> state) : st_(std::move(state)) {}
Fetch::Fetch(Fetch&&) noexcept = default;
Fetch& Fetch::operator=(Fetch&&) noexcept = default;
Fetch::~Fetch() {
  // The response's socket belongs to the io_context: it goes first.
  if (st_) st_->response.reset();
}

Result<Fetch> Fetch::get(const std::string& url) {
  auto scheme = text::ascii_lower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
    return fail("only http and https addresses are fetched");
  }
  auto st = std::make_unique<State>();
  auto client = http::Client::make({user_agent(), kConnectLimit, {}});
  if (!client) return std::unexpected(std::move(client.error()));
  st->client = std::move(*client);
  http::Request request;
  request.url = url;
  auto sent = run(st->io, st->client->send(std::move(request), read_deadline()));
  if (!sent) return std::unexpected(std::move(sent.error().error));
  st->response = std::move(*sent);
  return Fetch(std::move(st));
}

unsigned Fetch::status() const { return st_->response->status(); }

Result<void> Fetch::succeeded() const {
  if (status() / 100 == 2) return {};
  return fail("the server answered " + std::to_string(status()));
}

Result<std::optional<std::string>> Fetch::next_piece() {
  auto piece = run(st_->io, st_->response->next_piece(read_deadline()));
  if (!piece) return std::unexpected(std::move(piece.error().error));
  return std::move(*piece);
}

Result<std::string> Fetch::read_body(std::size_t limit) {
  std::string body;
  for (;;) {
    auto piece = next_piece();
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) return body;
    if (body.size() + (*piece)->size() > limit) {
      return fail("the answer is larger than " + std::to_string(limit >> 20) + " MiB");
    }
    body += **piece;
  }
}

}  // namespace velmoran::service::update
