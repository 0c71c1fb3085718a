#include "driver/update/channel.hpp"

#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/semver.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "driver/telemetry/consent.hpp"

namespace quv::update {

namespace stdfs = std::filesystem;
using velmoran::fail;
using velmoran::Result;

namespace {

constexpr std::string_view kRepair =
    "Repair it with `quv-driver channel set stable` or `quv-driver channel set nightly`.\n";

std::optional<Channel> parse_word(std::string_view word) {
  if (word == "stable") return Channel::stable;
  if (word == "nightly") return Channel::nightly;
  return std::nullopt;
}

}  // namespace

std::string_view channel_word(Channel channel) { return channel == Channel::stable ? "stable" : "nightly"; }

std::string_view tag_prefix(Channel channel) {
  return channel == Channel::stable ? "quv-driver-rs-v" : "nightly-quv-driver-rs-v";
}

Result<stdfs::path> release_channel_path() {
  if (const char* home = std::getenv("QUV_DRIVER_RS_HOME"); home && *home) return stdfs::path(home) / "release-channel";
  auto folder = telemetry::driver_home();
  if (!folder) return fail("neither HOME nor USERPROFILE is set");
  return *folder / "release-channel";
}

Result<Channel> read_release_channel() {
  auto path = release_channel_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (stdfs::is_directory(*path, ec)) {
    return fail("cannot read release channel at " + path->string() + ": Is a directory (os error 21)");
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Channel::stable;
    return fail("cannot read release channel at " + path->string() + ": " + std::strerror(errno));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!velmoran::text::is_valid_utf8(text)) {
    return fail("cannot read release channel at " + path->string() + ": stream did not contain valid UTF-8");
  }
  auto word = velmoran::text::trim(text);
  if (auto channel = parse_word(word)) return *channel;
  return fail("invalid release channel " + velmoran::text::debug_quoted(word) + "; expected `stable` or `nightly`");
}

Result<void> save_release_channel(Channel channel) {
  auto path = release_channel_path();
  if (!path) return std::unexpected(path.error());
  const auto parent = path->parent_path();
  if (parent.empty()) return fail("release-channel path has no parent");
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return fail("cannot create " + parent.string() + ": " + ec.message());
  // The rename over the file keeps every reader on the old or the new word.
  auto file = velmoran::fs::AtomicFile::create(*path);
  if (!file) return fail("cannot write " + path->string() + ": " + file.error().innermost());
  if (auto written = file->write(std::string(channel_word(channel)) + "\n"); !written) {
    return fail("cannot write " + file->temporary().string() + ": " + written.error().innermost());
  }
  if (auto committed = file->commit(); !committed) {
    const bool present = stdfs::symlink_status(*path, ec).type() != stdfs::file_type::not_found;
    if (present) return std::unexpected(replace_error(*path, committed.error().innermost()));
    return fail("cannot persist " + path->string() + ": " + committed.error().innermost());
  }
  return {};
}

velmoran::Error replace_error(const stdfs::path& path, std::string_view error) {
  return velmoran::Error("cannot replace " + path.string() + ": " + std::string(error));
}

std::optional<Channel> channel_of_version(std::string_view text) {
  auto v = velmoran::semver::parse_version(text);
  if (!v || !v->build.empty() || velmoran::semver::to_string(*v) != text) return std::nullopt;
  if (v->pre.empty()) return Channel::stable;
  if (v->pre.size() != 3 || v->pre[0] != "nightly") return std::nullopt;
  const auto& date = v->pre[1];
  const auto& sequence = v->pre[2];
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (date.size() != 8 || !digits(date) || !digits(sequence) || sequence[0] == '0') return std::nullopt;
  return Channel::nightly;
}

int run_channel_command(std::string_view action, std::optional<std::string_view> value, bool json,
                        std::ostream& out, std::ostream& err) {
  Channel selected = Channel::stable;
  if (action == "set") {
    auto word = velmoran::text::trim(value.value_or(""));
    auto parsed = parse_word(word);
    if (!parsed) {
      err << "invalid release channel " << velmoran::text::debug_quoted(word) << "; expected `stable` or `nightly`\n";
      return 64;
    }
    if (auto saved = save_release_channel(*parsed); !saved) {
      err << "Failed to save release channel: " << saved.error().full() << "\n";
      return 1;
    }
    selected = *parsed;
  } else {
    auto read = read_release_channel();
    if (!read) {
      err << "Failed to read release channel: " << read.error().full() << "\n" << kRepair;
      return 1;
    }
    selected = *read;
  }
  const auto current = channel_of_version(velmoran::kDriverVersion);
  if (json) {
    boost::json::object o;
    o["current_channel"] = current ? boost::json::value(channel_word(*current)) : boost::json::value(nullptr);
    o["current_version"] = velmoran::kDriverVersion;
    o["selected_channel"] = channel_word(selected);
    out << boost::json::serialize(o) << "\n";
    return 0;
  }
  out << "Selected channel: " << channel_word(selected) << "\n";
  out << "Current channel:  " << (current ? channel_word(*current) : "development") << "\n";
  if (action == "set" && (!current || *current != selected)) {
    out << "Run `quv-driver update --apply` to install the latest " << channel_word(selected) << " release.\n";
  }
  return 0;
}

}  // namespace quv::update
