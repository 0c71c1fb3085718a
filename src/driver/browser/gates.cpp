#include "driver/browser/gates.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async.hpp"

namespace quv::browser {

namespace {

std::string key_text(const GateKey& key) {
  const auto& f = key.fingerprint;
  std::string out = std::to_string(f.pid) + '\0';
  out += f.start_time ? std::to_string(*f.start_time) : "-";
  out += '\0';
  out += f.executable ? "+" + *f.executable : "-";
  out += '\0';
  out += key.reconnect ? "reconnect" : "tab";
  out += '\0';
  out += key.resource;
  return out;
}

}  // namespace

GateGuard::GateGuard(std::shared_ptr<KeyedGates> gates, std::string key, std::shared_ptr<velmoran::async::Mutex> gate)
    : gates_(std::move(gates)), key_(std::move(key)), gate_(std::move(gate)) {}

GateGuard::GateGuard(GateGuard&& other) noexcept
    : gates_(std::move(other.gates_)), key_(std::move(other.key_)), gate_(std::move(other.gate_)) {}

GateGuard::~GateGuard() {
  if (!gate_) return;
  gate_->unlock();
  gate_.reset();
  gates_->drop_if_unused(key_);
}

boost::asio::awaitable<GateGuard> KeyedGates::acquire(const GateKey& key) {
  std::string text = key_text(key);
  std::shared_ptr<velmoran::async::Mutex> gate;
  {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::lock_guard lock(mutex_);
    auto& slot = gates_[text];
    if (!slot) slot = std::make_shared<velmoran::async::Mutex>(executor);
    gate = slot;
  }
  co_await gate->lock();
  co_return GateGuard(shared_from_this(), std::move(text), std::move(gate));
}

std::size_t KeyedGates::size() const {
  std::lock_guard lock(mutex_);
  return gates_.size();
}

void KeyedGates::drop_if_unused(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = gates_.find(key);
  // The table's own reference is the last: no holder, no waiter.
  if (it != gates_.end() && it->second.use_count() == 1) gates_.erase(it);
}

}  // namespace quv::browser
