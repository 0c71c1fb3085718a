/*
 * Opens a fixed set of read-only connections and lends each to one caller at a time. lease() takes
 * a pointer off the free list, waiting while it is empty, and the end of the lease puts it back
 * and wakes one waiter. The mutex guards the free list alone, so reads on different connections
 * run side by side.
 */
#include "service/storage/read_pool.hpp"

#include <algorithm>
#include <cctype>

namespace velmoran::service::storage {
namespace {

// SQLite reads a file name given as a URI with %-escapes.
std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      // High half first: '?' is 0x3F and becomes %3F; left bare it would end the file name and
      // start the parameters.
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

}  // namespace

Result<std::unique_ptr<ReadPool>> ReadPool::open(const std::filesystem::path& database, std::size_t size) {
  std::vector<Store> stores;
  for (std::size_t n = 0; n < std::max<std::size_t>(size, 1); ++n) {
    auto db = sqlite::Database::open(file_uri(database) + "?mode=ro", {.create = false});
    if (!db) return std::unexpected(std::move(db.error()).context("open " + database.string()));
    advise_on_damage(*db, database);
    stores.push_back(Store{std::move(*db)});
  }
  return std::unique_ptr<ReadPool>(new ReadPool(std::move(stores)));
}

ReadPool::ReadPool(std::vector<Store> stores) : stores_(std::move(stores)) {
  // These pointers hold only while stores_ is never resized.
  for (auto& store : stores_) free_.push_back(&store);
}

ReadPool::Lease ReadPool::lease() {
  std::unique_lock lock(mutex_);
  returned_.wait(lock, [this] { return !free_.empty(); });
  Store* store = free_.back();
  free_.pop_back();
  return Lease(*this, *store);
}

ReadPool::Lease::~Lease() {
  // A lease that was moved from holds no pool, so its connection goes back once, not twice.
  if (pool_ == nullptr) return;
  {
    std::lock_guard lock(pool_->mutex_);
    pool_->free_.push_back(store_);
  }
  pool_->returned_.notify_one();
}

}  // namespace velmoran::service::storage
