/*
 * Turns a configured string into the value to use, either by running it as a shell command or by
 * replacing the variable references in it. resolve_values hands the map's entries one after
 * another to resolve_value, which chooses by the first character: "!" sends the rest to /bin/sh on
 * the blocking pool, anything else goes to expand_references with the process environment as its
 * lookup. Failures come back as error results whose text starts with the caller's label.
 */
#include "agent/mcp/resolve.hpp"

#include <sys/eventfd.h>

#include <cstdlib>
#include <vector>

#include "base/async.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace velmoran::agent::mcp {

namespace asio = boost::asio;

namespace {

bool identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool identifier_char(char c) { return identifier_start(c) || (c >= '0' && c <= '9'); }

std::size_t identifier_length(std::string_view text) {
  if (text.empty() || !identifier_start(text[0])) return 0;
  std::size_t n = 1;
  while (n < text.size() && identifier_char(text[n])) ++n;
  return n;
}

// A variable counts as set when it is there, valid UTF-8 and not empty.
std::string environment_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !text::is_valid_utf8(value)) return {};
  return value;
}

}  // namespace

Result<std::string> expand_references(
    std::string_view value, std::string_view label, const std::function<std::string(const std::string&)>& lookup) {
  std::string out;
  std::vector<std::string> missing;
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t dollar = value.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(value.substr(i));
      break;
    }
    out.append(value.substr(i, dollar - i));
    const std::string_view rest = value.substr(dollar + 1);
    std::string name;
    // "$$" gives "$" and "$!" gives "!". The second lets a plain value begin with "!":
    // resolve_value sees "$!x" as text, and it comes out here as "!x".
    if (!rest.empty() && (rest[0] == '$' || rest[0] == '!')) {
      out += rest[0];
      i = dollar + 2;
      continue;
    }
    if (!rest.empty() && rest[0] == '{') {
      const std::size_t close = rest.find('}');
      const std::size_t n = identifier_length(rest.substr(1));
      // rest starts at the brace, so "${AB}" has close 3 and n 2. "${A-B}" and an unclosed brace
      // fail the test, leave name empty and keep their "$" as plain text.
      if (close != std::string_view::npos && n > 0 && n + 1 == close) {
        name = std::string(rest.substr(1, n));
        i = dollar + 1 + close + 1;
      }
    } else if (const std::size_t n = identifier_length(rest); n > 0) {
      name = std::string(rest.substr(0, n));
      i = dollar + 1 + n;
    }
    if (name.empty()) {
      out += '$';
      i = dollar + 1;
      continue;
    }
    // What lookup returns is appended without being scanned again, so a "$" inside it stays.
    // Missing names are gathered so that one error can list them all.
    if (std::string found = lookup(name); !found.empty()) {
      out += found;
    } else {
      missing.push_back(std::move(name));
    }
  }
  if (missing.empty()) return out;
  if (missing.size() == 1) {
    return fail(std::string(label) + ": the environment variable " + missing[0] + " is not set");
  }
  std::string names;
  for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
  return fail(std::string(label) + ": the environment variables " + names + " are not set");
}

asio::awaitable<Result<std::string>> resolve_value(const Runtime& runtime, std::string value, std::string label,
                                                   const async::Signal* stop) {
  if (!value.starts_with('!')) co_return expand_references(value, label, environment_value);
  std::string command = value.substr(1);
  // A stop rings this descriptor, which the run watches beside the command.
  proc::Fd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  async::Signal::Hook hook;
  // The hook holds the bare descriptor number, so `stopped` has to stay open for as long as the
  // hook is set.
  if (stop != nullptr && stopped) {
    hook = stop->on_fire([fd = stopped.get()] { (void)::eventfd_write(fd, 1); });
  }
  // The command interpreter parses the text; its output is the value.
  auto ran = co_await async::run_blocking(runtime.blocking, [&] {
    proc::SpawnOptions options;
    options.pipe_error = true;
    return proc::run_capture({"/bin/sh", "-c", command}, kCommandTimeout, options, stopped ? stopped.get() : -1);
  });
  hook.reset();
  // A failed run, a non-zero exit and output of nothing but whitespace all end in the same error
  // below.
  if (ran && ran->exit_code == 0) {
    std::string output = text::lossy_utf8(ran->output);
    std::string_view trimmed = text::trim(output);
    if (!trimmed.empty()) co_return std::string(trimmed);
  }
  co_return fail(label + ": the command `" + command + "` gave no value");
}

asio::awaitable<Result<std::map<std::string, std::string>>> resolve_values(
    const Runtime& runtime, std::string kind, std::map<std::string, std::string> values, const async::Signal* stop) {
  std::map<std::string, std::string> out;
  for (auto& [key, value] : values) {
    auto resolved = co_await resolve_value(runtime, std::move(value), kind + " \"" + key + "\"", stop);
    // The values resolved so far are dropped; the caller gets a full map or an error.
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    out.emplace(key, std::move(*resolved));
  }
  co_return out;
}

}  // namespace velmoran::agent::mcp
