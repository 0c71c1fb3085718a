#pragma once

// Handles to state owned by the app: a strong Entity keeps it alive, a
// WeakEntity does not. Handles belong to the UI thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmoran::ui {

using EntityId = std::uint64_t;

namespace detail {

// Strong counts of every live entity, shared by the app and its handles so a
// handle that outlives the app stays harmless.
struct EntityRefs {
  std::unordered_map<EntityId, std::size_t> strong;
  std::vector<EntityId> released;  // reached zero; the app drops them at its next flush

  void retain(EntityId id) { ++strong[id]; }
  void release(EntityId id) {
    auto it = strong.find(id);
    if (it == strong.end()) return;
    if (--it->second == 0) {
      strong.erase(it);
      released.push_back(id);
    }
  }
  [[nodiscard]] bool alive(EntityId id) const { return strong.contains(id); }
};

}  // namespace detail

class AnyEntity {
 public:
  AnyEntity() = default;
  AnyEntity(std::shared_ptr<detail::EntityRefs> refs, EntityId id) : refs_(std::move(refs)), id_(id) {
    if (refs_) refs_->retain(id_);
  }
  AnyEntity(const AnyEntity& o) : AnyEntity(o.refs_, o.id_) {}
  AnyEntity(AnyEntity&& o) noexcept : refs_(std::move(o.refs_)), id_(o.id_) {}
  AnyEntity& operator=(AnyEntity o) noexcept {
    std::swap(refs_, o.refs_);
    std::swap(id_, o.id_);
    return *this;
  }
  ~AnyEntity() {
    if (refs_) refs_->release(id_);
  }

  [[nodiscard]] EntityId id() const { return id_; }
  friend bool operator==(const AnyEntity& a, const AnyEntity& b) { return a.id_ == b.id_; }

 protected:
  std::shared_ptr<detail::EntityRefs> refs_;
  EntityId id_ = 0;

  friend class App;
};

template <class T>
class WeakEntity;

template <class T>
class Entity : public AnyEntity {
 public:
  using AnyEntity::AnyEntity;
  [[nodiscard]] WeakEntity<T> downgrade() const;
};

template <class T>
class WeakEntity {
 public:
  WeakEntity() = default;
  WeakEntity(std::weak_ptr<detail::EntityRefs> refs, EntityId id) : refs_(std::move(refs)), id_(id) {}

  // The entity, while something still holds it strongly.
  [[nodiscard]] std::optional<Entity<T>> upgrade() const {
    auto refs = refs_.lock();
    if (!refs || !refs->alive(id_)) return std::nullopt;
    return Entity<T>(refs, id_);
  }
  [[nodiscard]] EntityId id() const { return id_; }

 private:
  std::weak_ptr<detail::EntityRefs> refs_;
  EntityId id_ = 0;
};

template <class T>
WeakEntity<T> Entity<T>::downgrade() const {
  return WeakEntity<T>(refs_, id_);
}

// Ends a subscription or observation when dropped, unless detached.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      if (cancel_) cancel_();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  ~Subscription() {
    if (cancel_) cancel_();
  }
  // Keeps the subscription for as long as both ends live.
  void detach() { cancel_ = nullptr; }

 private:
  std::function<void()> cancel_;
};

}  // namespace velmoran::ui
