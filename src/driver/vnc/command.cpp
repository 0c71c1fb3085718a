/*
 * Parses the command's words, checks everything that can be checked locally, then connects to a
 * VNC server and saves its screen, clicks a pixel or types a variable's value. run_vnc_command
 * drives it: parse_vnc_args fills a VncArgs, run_vnc_approval acts on it, and either error becomes
 * text on `err` and an exit code. The environment is passed in as a function, so the server,
 * credentials, typed value and log path are all looked up through it. A click or typing needs an
 * open log first, and its log line must be written before anything is sent.
 */
#include "driver/vnc/command.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "driver/vnc/approval_log.hpp"
#include "driver/vnc/handshake.hpp"
#include "driver/vnc/png.hpp"
#include "driver/vnc/screen.hpp"

namespace quv::vnc {

namespace {

using velmoran::fail;
using velmoran::Result;

constexpr std::string_view kCommand = "quv-driver permissions vnc";

// 0 to 65535 after at most one "+".
std::optional<std::uint16_t> decimal_u16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // The sign checked here is a second one, after the strip above: "+5" reads as 5, while "++2",
  // "+" and "-1" are refused.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint16_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character that is no digit, so "1x" is caught only by
  // comparing `end`. 65536 does not fit 16 bits and is reported through `ec`.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A variable that is set and valid UTF-8.
std::optional<std::string_view> text_variable(const Environment& env, std::string_view name) {
  auto value = env(name);
  if (!value || !velmoran::text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Text that is not valid UTF-8 gives none, so callers treat such a variable just like one that is
// not set.
std::optional<Secret> secret_variable(const Environment& env, std::string_view name) {
  auto value = text_variable(env, name);
  if (!value) return std::nullopt;
  return Secret(*value);
}

Result<std::filesystem::path> approval_log_path(const Environment& env) {
  // Only presence is checked, so a set QUV_VNC_LOG wins over the home directory whatever its text.
  // USERPROFILE is asked only when HOME is unset.
  if (auto set = env("QUV_VNC_LOG")) return std::filesystem::path(*set);
  auto home = env("HOME");
  if (!home) home = env("USERPROFILE");
  if (!home) return fail("no home directory for the approval log; set QUV_VNC_LOG");
  return std::filesystem::path(*home) / ".cache/quv-driver/vnc-approvals.log";
}

Result<ApprovalLog> open_approval_log(const Environment& env) {
  auto path = approval_log_path(env);
  if (!path) return std::unexpected(path.error());
  auto file = velmoran::fs::open_private_file(*path, velmoran::fs::PrivateAccess::append);
  if (!file) {
    return fail(fmt::format("cannot open the approval log {}: {}", path->string(), file.error().full()));
  }
  // `now` keeps its default here, the system clock; the tests put a fixed clock in its place.
  return ApprovalLog{*path, std::move(*file)};
}

Result<void> save_screenshot(VncConnection& connection, const VncArgs& args, std::string_view server,
                             std::ostream& out) {
  auto shot = capture_screen(connection);
  if (!shot) return fail(shot.error().text());
  // The size is copied out first because the screen is moved into the PNG encoder, yet the closing
  // message still needs both numbers.
  const std::uint16_t width = shot->width;
  const std::uint16_t height = shot->height;
  auto png = screenshot_png(std::move(*shot));
  if (!png) return fail(png.error().text());
  // The success message comes after this check, so it is printed only once the picture has been
  // written.
  if (auto written = velmoran::fs::write_private_file(args.command.out, *png); !written) {
    return fail(cannot_write_message(args.command.out, written.error()));
  }
  out << fmt::format("Saved the {}x{} screen of {} to {}. Click coordinates are pixels in this image.\n",
                     width, height, server, args.command.out.string());
  return {};
}

}  // namespace

const std::string_view kVncUsage =
    "usage:\n"
    "  quv-driver permissions vnc shot <out.png> [--server <host[:port]>]\n"
    "  quv-driver permissions vnc click <x> <y> --label <what this approves> [--server <host[:port]>]\n"
    "  quv-driver permissions vnc type-env <NAME> [--server <host[:port]>]\n"
    "\n"
    "The server defaults to $QUV_VNC_SERVER, port 5900. Credentials come only from\n"
    "the environment: QUV_VNC_USER and QUV_VNC_PASSWORD (a macOS account), or\n"
    "QUV_VNC_PASSWORD alone for a VNC password. Each click and typed variable is\n"
    "logged to $QUV_VNC_LOG, default ~/.cache/quv-driver/vnc-approvals.log, before\n"
    "it is sent; an unwritable log stops it.\n"
    "\n"
    "VNC encrypts only the Apple account credentials, not the session: screenshots\n"
    "and typed text cross the network in the clear. Reach a remote Mac through an\n"
    "SSH tunnel or a network you trust.";

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string_view> {
    // getenv needs a terminated string and a string_view need not be one, hence the copy. The
    // returned view points into the process environment itself, so changing that variable while a
    // view is in use can leave it dangling.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
}

Result<VncArgs> parse_vnc_args(std::span<const std::string> words) {
  VncArgs args;
  std::optional<std::string> label;
  std::vector<std::string_view> positional;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string_view word = words[i];
    std::string_view name = word;
    std::optional<std::string_view> inline_value;
    // The search starts behind the two dashes and stops at the first equals sign, so "--label=a=b"
    // gives the name "--label" and the value "a=b". A "--label=" yields an empty value that is
    // still present, so the next word is not taken.
    if (std::size_t eq = word.find('=', 2); word.starts_with("--") && eq != std::string_view::npos) {
      name = word.substr(0, eq);
      inline_value = word.substr(eq + 1);
    }
    // Options may stand before, between or after the positional words. A repeated one overwrites
    // the earlier value: "--server=a --server b" leaves "b".
    if (name == "--label" || name == "--server") {
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < words.size()) {
        // Moving the index past the value keeps it from being read again as an option or a
        // positional word.
        value = words[++i];
      } else {
        return fail(fmt::format("{} needs a value", name));
      }
      (name == "--label" ? label : args.server) = std::move(value);
    } else if (name.starts_with("--")) {
      return fail(fmt::format("unknown option '{}'", name));
    } else {
      positional.push_back(word);
    }
  }
  // This comes before the check for a missing subcommand, so "--label x" alone is reported as a
  // misplaced label. It may test positional[0] because the empty case is ruled out first.
  if (label && (positional.empty() || positional[0] != "click")) return fail("--label applies to click only");
  if (positional.empty()) return fail("missing subcommand");
  auto& command = args.command;
  if (positional.size() == 2 && positional[0] == "type-env") {
    command.kind = VncCommand::Kind::type_env;
    command.name = positional[1];
    return args;
  }
  if (positional.size() == 2 && positional[0] == "shot") {
    command.kind = VncCommand::Kind::shot;
    command.out = std::string(positional[1]);
    return args;
  }
  if (positional.size() == 3 && positional[0] == "click") {
    // Only the presence of the label counts; an empty one given on purpose is accepted.
    if (!label) return fail("click needs --label naming the prompt it approves");
    auto x = decimal_u16(positional[1]);
    if (!x) return fail(fmt::format("'{}' is not a pixel coordinate", positional[1]));
    auto y = decimal_u16(positional[2]);
    if (!y) return fail(fmt::format("'{}' is not a pixel coordinate", positional[2]));
    command.kind = VncCommand::Kind::click;
    command.x = *x;
    command.y = *y;
    command.label = std::move(*label);
    return args;
  }
  // A known name gets here only with the wrong number of words, as in "click 1", which has two
  // where three are needed.
  if (positional[0] == "shot" || positional[0] == "click" || positional[0] == "type-env") {
    return fail("wrong number of arguments");
  }
  return fail(fmt::format("unknown subcommand '{}'", positional[0]));
}

// The forms are tried from the most explicit to the least: brackets, then a double colon, then a
// single one. The order matters because an IPv6 address has colons of its own, and only the
// brackets mark clearly where it ends.
std::optional<ServerAddress> parse_server_address(std::string_view text) {
  auto with_port = [](std::string host, std::string_view port) -> std::optional<ServerAddress> {
    auto number = decimal_u16(port);
    if (!number) return std::nullopt;
    return ServerAddress{std::move(host), *number};
  };
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return ServerAddress{std::move(host)};
    // Several colons may stand before the port, so "[fe80::1]::5902" reads like "[fe80::1]:5902".
    // With nothing after them the port is empty and decimal_u16 refuses it.
    if (rest.front() != ':') return std::nullopt;
    while (rest.starts_with(':')) rest.remove_prefix(1);
    return with_port(std::move(host), rest);
  }
  // The double colon splits only when a host without colons stands before it. "::1" has nothing
  // before it and stays whole, while "fe80::1" reads as host "fe80" and port 1; in brackets it
  // stays an address.
  if (std::size_t twice = text.find("::");
      twice != std::string_view::npos && twice > 0 && text.substr(0, twice).find(':') == std::string_view::npos) {
    return with_port(std::string(text.substr(0, twice)), text.substr(twice + 2));
  }
  std::size_t last = text.rfind(':');
  if (last == std::string_view::npos) return ServerAddress{std::string(text)};
  std::string_view before = text.substr(0, last);
  // Two or more colons left at this point mean a bare address such as "2001:db8::1", kept whole
  // with the default port.
  if (before.find(':') != std::string_view::npos) return ServerAddress{std::string(text)};
  return with_port(std::string(before), text.substr(last + 1));
}

Result<void> run_vnc_approval(const VncArgs& args, const Environment& env, std::ostream& out, std::ostream& err) {
  const VncCommand& command = args.command;
  // A --server that was given always hides the variable, even when it is empty, and then the check
  // below fails instead of falling back.
  std::optional<std::string_view> server = args.server ? std::optional<std::string_view>(*args.server)
                                                       : text_variable(env, "QUV_VNC_SERVER");
  if (!server || !velmoran::text::is_valid_utf8(*server) || velmoran::text::is_blank(*server)) {
    return fail("set QUV_VNC_SERVER or pass --server <host[:port]>");
  }
  VncCredentials credentials{secret_variable(env, "QUV_VNC_USER"), secret_variable(env, "QUV_VNC_PASSWORD")};
  std::optional<Secret> typed;
  if (command.kind == VncCommand::Kind::type_env) {
    // The variable is read before the log is opened, so a missing one ends the run without
    // creating a log file.
    typed = secret_variable(env, command.name);
    if (!typed) return fail(fmt::format("environment variable {} is not set", command.name));
  }
  // Before any traffic: without a log nothing may be approved.
  std::optional<ApprovalLog> log;
  // A shot leaves `log` empty; the two cases below that dereference it are exactly the kinds that
  // open it here.
  if (command.kind != VncCommand::Kind::shot) {
    auto opened = open_approval_log(env);
    if (!opened) return std::unexpected(opened.error());
    log.emplace(std::move(*opened));
  }
  const std::string_view trimmed = velmoran::text::trim(*server);
  auto address = parse_server_address(trimmed);
  if (!address) return fail(fmt::format("cannot read VNC server '{}': use host or host:port", trimmed));

  auto stream = connect_tcp(address->host, address->port);
  if (!stream) return fail(stream.error().text());
  auto connection = rfb_handshake(std::move(*stream), credentials);
  if (!connection) return fail(connection.error().text());

  switch (command.kind) {
    case VncCommand::Kind::shot: return save_screenshot(*connection, args, *server, out);
    case VncCommand::Kind::click: {
      // The early return on a failed write is what keeps an unlogged click from being sent.
      if (auto logged = append_log_line(*log, fmt::format("{} click {},{} {}", *server, command.x, command.y,
                                                          command.label));
          !logged) {
        return logged;
      }
      // log_vnc_failure records the failure and returns its text, which becomes the error of the
      // run. A second log failure only adds a warning and does not hide the first error.
      if (auto clicked = click_at(*connection, command.x, command.y); !clicked) {
        return fail(log_vnc_failure(*log, *server, clicked.error(), err));
      }
      out << fmt::format("Clicked ({}, {}) on {}: {}\n", command.x, command.y, *server, command.label);
      return {};
    }
    case VncCommand::Kind::type_env: {
      // The log and the printed message carry only the variable's name; the value goes to
      // type_line and nowhere else in this function.
      if (auto logged = append_log_line(*log, fmt::format("{} type ${} (value not logged)", *server, command.name));
          !logged) {
        return logged;
      }
      if (auto sent = type_line(*connection, typed->view()); !sent) {
        return fail(log_vnc_failure(*log, *server, sent.error(), err));
      }
      out << fmt::format("Typed ${} and Return on {}.\n", command.name, *server);
      return {};
    }
  }
  // Each kind has returned by now; this ends the function for a value outside the enumeration.
  return {};
}

int run_vnc_command(std::span<const std::string> words, const Environment& env, std::ostream& out,
                    std::ostream& err) {
  auto args = parse_vnc_args(words);
  if (!args) {
    err << kCommand << ": " << args.error().message << "\n\n" << kVncUsage << "\n";
    return 64;
  }
  if (auto ran = run_vnc_approval(*args, env, out, err); !ran) {
    err << kCommand << ": " << ran.error().message << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quv::vnc
