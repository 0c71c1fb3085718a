#pragma once

// Actions: small values with a qualified name ("input::Move") that key
// bindings and clicks dispatch to handlers along the focus path.
//
// An action type is a copyable struct with
// `static constexpr std::string_view kName`. A type without data members
// equals every value of its type and is built from any JSON value. A type
// with data compares with its own operator== and is built from JSON only
// through a `static Result<T> from_json(const boost::json::value&)` of its
// own; without one, building it fails with "<name> cannot be built from
// JSON", so it can be raised from code but never named by a key map
// written as text.

#include <boost/json/fwd.hpp>

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "base/result.hpp"

namespace velmoran::ui {

// The name is asked first: asking a result type (std::expected<Action>)
// whether it is copyable asks whether an Action converts from it, which
// asks this again.
template <class T>
concept ActionType = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
} && std::copy_constructible<T> && (std::is_empty_v<T> || std::equality_comparable<T>);

// An action value of any registered type.
class Action {
 public:
  // The Action check comes first: asking whether Action itself is an action
  // type would ask whether it is copyable, which asks this constructor again.
  template <class T>
    requires(!std::same_as<T, Action> && ActionType<T>)
  Action(T value) : model_(std::make_shared<const Model<T>>(std::move(value))) {}  // NOLINT: any action converts

  [[nodiscard]] std::string_view name() const { return model_->name(); }
  [[nodiscard]] std::type_index type() const { return model_->type(); }
  template <ActionType T>
  [[nodiscard]] const T* as() const {
    return type() == typeid(T) ? &static_cast<const Model<T>&>(*model_).value : nullptr;
  }
  friend bool operator==(const Action& a, const Action& b) { return a.model_->equals(*b.model_); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual std::type_index type() const = 0;
    [[nodiscard]] virtual bool equals(const Concept& other) const = 0;
  };
  template <class T>
  struct Model final : Concept {
    explicit Model(T v) : value(std::move(v)) {}
    [[nodiscard]] std::string_view name() const override { return T::kName; }
    [[nodiscard]] std::type_index type() const override { return typeid(T); }
    [[nodiscard]] bool equals(const Concept& other) const override {
      if (other.type() != type()) return false;
      if constexpr (std::is_empty_v<T>) {
        return true;
      } else {
        return value == static_cast<const Model&>(other).value;
      }
    }
    T value;
  };
  std::shared_ptr<const Concept> model_;
};

// A type that builds itself from JSON (a named concept: clang 16 takes a
// requires-expression's missing member inside add's lambda for an error).
template <class T>
concept BuiltFromJson = requires(const boost::json::value& data) {
  { T::from_json(data) } -> std::same_as<Result<T>>;
};

// Every action type the program knows, by qualified name.
class ActionRegistry {
 public:
  // Registers T under its name, which must read "namespace::Name".
  // Registering a type again changes nothing; another type under a taken
  // name fails.
  template <ActionType T>
  Result<void> add() {
    return insert(T::kName, typeid(T), [](const boost::json::value& data) -> Result<Action> {
      (void)data;
      if constexpr (BuiltFromJson<T>) {
        auto built = T::from_json(data);
        if (!built) return std::unexpected(built.error());
        return Action(std::move(*built));
      } else if constexpr (std::is_empty_v<T>) {
        return Action(T{});
      } else {
        return fail(std::string(T::kName) + " cannot be built from JSON");
      }
    });
  }

  // The action of that name, built from the data given with it.
  [[nodiscard]] Result<Action> build(std::string_view name, const boost::json::value& data) const;
  // In the order registered.
  [[nodiscard]] std::vector<std::string_view> names() const;

 private:
  using Builder = std::function<Result<Action>(const boost::json::value&)>;
  struct Entry {
    std::string name;
    std::type_index type;
    Builder build;
  };
  Result<void> insert(std::string_view name, std::type_index type, Builder build);

  std::vector<Entry> entries_;
};

}  // namespace velmoran::ui
