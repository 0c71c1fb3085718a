#pragma once

// Read-only connections to service.db beside the Store's own, so that reads
// never wait for the Store lock: in write-ahead-log mode each reads the last
// committed state while the Store writes.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/result.hpp"
#include "service/storage/database.hpp"

namespace velmoran::service::storage {

class ReadPool {
 public:
  // `size` connections (at least one) to the existing file at `database`.
  static Result<std::unique_ptr<ReadPool>> open(const std::filesystem::path& database, std::size_t size);

  // One connection, the caller's alone until the lease ends. A write through
  // it fails: the file is open read-only.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), store_(other.store_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Store& store() { return *store_; }

   private:
    friend class ReadPool;
    Lease(ReadPool& pool, Store& store) : pool_(&pool), store_(&store) {}
    ReadPool* pool_;
    Store* store_;
  };

  // Waits while every connection is leased.
  Lease lease();

 private:
  explicit ReadPool(std::vector<Store> stores);
  std::vector<Store> stores_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<Store*> free_;
};

}  // namespace velmoran::service::storage
