#pragma once

// xcb replies are malloc'd: each is owned until it goes out of scope.

#include <cstdlib>
#include <memory>

namespace quv::desktop::x11 {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> owned(T* reply) {
  return Reply<T>(reply, &std::free);
}

}  // namespace quv::desktop::x11
