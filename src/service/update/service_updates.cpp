/*
 * Keeps one record of how this service was started, guarded by a mutex, and builds updates and the
 * restart on it. prepare_updates must come first: until it has recorded a setup, service_updater
 * gives none and install_service_update fails.
 */
#include "service/update/service_updates.hpp"

#include <cstdlib>
#include <mutex>

#include "base/log.hpp"
#include "service/hosts/tunnel.hpp"
#include "service/update/install.hpp"

namespace velmoran::service::update {
namespace {

constexpr std::string_view kTarget = "velmoran_service::update";

struct Recorded {
  std::filesystem::path program;
  ServiceSetup setup;
};

std::mutex recorded_mutex;
std::optional<Recorded> recorded;

}  // namespace

void prepare_updates(ServiceSetup setup) {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    log::error(kTarget, "no updates: this executable's path is unknown: " + ec.message());
    return;
  }
  std::lock_guard lock(recorded_mutex);
  // The first call wins; a later setup is dropped.
  if (!recorded) recorded = Recorded{std::move(program), std::move(setup)};
}

std::optional<Updater> service_updater() {
  std::lock_guard lock(recorded_mutex);
  if (!recorded || recorded->setup.dirs_given) return std::nullopt;
  return new_updater(recorded->setup.data_dir);
}

std::vector<std::string> release_keys() {
  std::string key = VELMORAN_RELEASE_KEY;
  if (key.empty()) return {};
  return {std::move(key)};
}

Result<void> install_service_update() {
  auto updater = service_updater();
  if (!updater) return fail("this service doesn't update itself");
  auto keys = release_keys();
  if (keys.empty()) return fail("this build has no release key, so it installs no updates");
  return install_update(*updater, keys);
}

void restart_for_update() {
  log::info(kTarget, "restarting to update");
  std::function<void()> stop_engine;
  {
    std::lock_guard lock(recorded_mutex);
    // Copied under the lock but called after its release, so a slow stop doesn't block other users
    // of the record.
    if (recorded) stop_engine = recorded->setup.stop_engine;
  }
  if (stop_engine) stop_engine();
  hosts::stop_all_tunnels();
  // _Exit runs no static destructors or atexit handlers, so whatever needs an orderly stop must be
  // stopped above.
  std::_Exit(0);
}

}  // namespace velmoran::service::update
