/*
 * Queues session updates under a mutex and hands them to a callback on one thread. Senders append
 * to the queue; forward swaps the whole queue out and delivers it without the lock, so a slow
 * delivery holds up no sender. The destructor closes the channel, and the thread ends only once it
 * is closed and empty.
 */
#include "agent/session/outputs.hpp"

#include <exception>
#include <stdexcept>

#include "base/log.hpp"

namespace velmoran::agent::session {

std::shared_ptr<Outputs> Outputs::start(Deliver deliver) {
  std::shared_ptr<Outputs> outputs(new Outputs());
  outputs->channel_ = std::make_shared<Channel>();
  outputs->channel_->deliver = std::move(deliver);
  auto started = threads::start_joinable("agent outputs", [channel = outputs->channel_] { forward(channel); });
  if (!started) throw std::runtime_error(started.error().full());
  outputs->thread_ = std::move(*started);
  return outputs;
}

Outputs::~Outputs() {
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->wake.notify_one();
  thread_.join();  // from inside a delivery, it ends alone
}

void Outputs::send(std::string thread_id, SessionUpdate update) {
  bool was_empty = false;
  {
    std::lock_guard lock(channel_->mutex);
    was_empty = channel_->queue.empty();
    channel_->queue.push_back({std::move(thread_id), std::move(update)});
  }
  // Only the step from empty to filled needs a wake: the one reader takes the whole queue and
  // looks again before it sleeps.
  if (was_empty) channel_->wake.notify_one();
}

void Outputs::forward(const std::shared_ptr<Channel>& channel) {
  std::deque<Message> batch;
  for (;;) {
    {
      std::unique_lock lock(channel->mutex);
      channel->wake.wait(lock, [&] { return channel->closed || !channel->queue.empty(); });
      // An empty queue here means closed was set; messages still queued at closing are delivered
      // first, and the next round returns.
      if (channel->queue.empty()) return;
      batch.swap(channel->queue);
    }
    for (auto& message : batch) {
      // A fault of the host over one output must not stop the ones after it.
      try {
        channel->deliver(message.thread_id, std::move(message.update));
      } catch (const std::exception& fault) {
        std::string text = fault.what();
        log::error("velmoran_agent",
                   "the host panicked over what came of a session: " + (text.empty() ? "no message" : text),
                   {{"thread", message.thread_id}});
      } catch (...) {
        log::error("velmoran_agent", "the host panicked over what came of a session: no message",
                   {{"thread", message.thread_id}});
      }
    }
    batch.clear();
  }
}

}  // namespace velmoran::agent::session
