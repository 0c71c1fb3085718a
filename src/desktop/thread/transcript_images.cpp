/*
 * Turns blob ids into decoded images for drawing. A load tries the desktop cache first and asks
 * the host for what is absent or does not decode there; the host's answer then arrives as a blob
 * or as a failure. Decoded images are shared across hosts and outlive a connection, while requests
 * and undrawable blobs are kept per host and dropped with it.
 */
#include "desktop/thread/transcript_images.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"

namespace velmoran::desktop::thread {

using shell::SharedState;

namespace {

constexpr std::string_view kTarget = "velmoran_desktop::thread";

}  // namespace

const CachedImage* TranscriptImages::find(const std::string& blob_id) const {
  auto found = images_.find(blob_id);
  return found == images_.end() ? nullptr : &found->second;
}

const std::map<std::string, std::uint64_t>* TranscriptImages::in_flight(const std::string& host) const {
  auto found = in_flight_.find(host);
  return found == in_flight_.end() ? nullptr : &found->second;
}

void TranscriptImages::load(const std::string& host, const std::vector<std::string>& blob_ids, SharedState& shared) {
  auto& in_flight = in_flight_[host];
  const auto& undrawable = undrawable_[host];
  for (const std::string& id : blob_ids) {
    // Also covers an id listed twice: the first pass leaves it among the images or the requests.
    if (images_.contains(id) || in_flight.contains(id) || undrawable.contains(id)) continue;
    auto stored = shared.cache->with([&](services::DesktopCache& c) { return c.read_blob(id); });
    if (stored && *stored) {
      if (auto image = ui::decode_image((*stored)->bytes, (*stored)->mime)) {
        images_[id] = CachedImage{*image, (*image)->size()};
        continue;
      }
    }
    const std::uint64_t request = shared.next_request_id();
    // Kept under the blob id with the request id as value, so a blob clears it by name and a
    // failure finds it by number.
    in_flight[id] = request;
    shared.send_to_host(host, protocol::request::GetBlob{request, id});
  }
}

void TranscriptImages::on_blob(const std::string& host, protocol::ServerMessage::Blob blob) {
  // Cleared before decoding, so that the blob ends up either drawn or undrawable and no longer in
  // flight.
  if (auto found = in_flight_.find(host); found != in_flight_.end()) found->second.erase(blob.blob_id);
  if (auto bytes = text::base64_decode(blob.data)) {
    if (auto image = ui::decode_image(*bytes, blob.mime_type)) {
      images_[blob.blob_id] = CachedImage{*image, (*image)->size()};
      return;
    }
  }
  // Reached by bad base64 as well as by bytes that do not decode.
  undrawable_[host].insert(blob.blob_id);
}

bool TranscriptImages::on_blob_failed(const std::string& host, std::uint64_t reply_to, const std::string& message) {
  auto found = in_flight_.find(host);
  if (found == in_flight_.end()) return false;
  const auto blob = std::ranges::find_if(found->second, [&](const auto& kv) { return kv.second == reply_to; });
  if (blob == found->second.end()) return false;
  // The entry stays: a blob the host refused is not asked for again while it stays connected.
  log::info(kTarget, "blob fetch failed: " + message, {{"host", host}, {"blob", blob->first}});
  return true;
}

void TranscriptImages::forget_host(const std::string& host) {
  // Decoded images stay, as they need no host any more.
  in_flight_.erase(host);
  undrawable_.erase(host);
}

}  // namespace velmoran::desktop::thread
