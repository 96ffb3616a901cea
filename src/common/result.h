// Result<T>: a value or an Error, the return type of every operation that can fail.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "common/error.h"

namespace ombrix {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}               // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

// For operations that return nothing but may fail, plain Error is used (empty means success).

}  // namespace ombrix
