#pragma once

// The transcript's images: blobs decoded once and kept by id, the blob
// requests in flight per host, and the blobs a host sent that cannot be
// drawn. A blob comes from desktop.db when it is there, else from its host.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/shell/shared_state.hpp"
#include "ui/geometry.hpp"
#include "ui/image.hpp"

namespace velmoran::desktop::thread {

// A decoded blob, with its size, as the transcript draws it.
struct CachedImage {
  std::shared_ptr<ui::RenderImage> image;
  ui::Size size;
};

class TranscriptImages {
 public:
  [[nodiscard]] const CachedImage* find(const std::string& blob_id) const;
  // Blob requests in flight for a host: blob id -> request id.
  [[nodiscard]] const std::map<std::string, std::uint64_t>* in_flight(const std::string& host) const;
  // The blobs neither decoded, asked for nor refused: read from desktop.db, else asked of the host.
  void load(const std::string& host, const std::vector<std::string>& blob_ids, shell::SharedState& shared);
  void on_blob(const std::string& host, protocol::ServerMessage::Blob blob);
  // Whether `reply_to` was a blob request of this host's; the refusal is logged.
  bool on_blob_failed(const std::string& host, std::uint64_t reply_to, const std::string& message);
  // A host's connection ended: what it refused or did not answer is asked again on the next.
  void forget_host(const std::string& host);

 private:
  std::unordered_map<std::string, CachedImage> images_;
  std::map<std::string, std::map<std::string, std::uint64_t>> in_flight_;
  // Blobs a host sent that cannot be drawn: not asked again while its connection lasts.
  std::map<std::string, std::set<std::string>> undrawable_;
};

}  // namespace velmoran::desktop::thread
