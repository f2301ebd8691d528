#pragma once
// Every fallible operation of this component returns its error as a value, so
// callers decide what a failure means. The type is the application's one
// result type (base/error.h); `err` marks the error side.
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace lkgc {

template <class E>
using Err = zorv::Fail<E>;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return zorv::fail(std::forward<E>(e));
}

template <class T, class E>
using Result = zorv::Result<T, E>;

}  // namespace lkgc
