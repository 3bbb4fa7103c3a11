// A value or the error that kept it from being made: the one way a function
// hands back both. Built from either (`return value;` / `return err;`), so
// the happy path reads as plain code. Reading the value of a failed result
// is a programming error and aborts; check ok() (or error()) first.
//
//   Result<int> r = tun.MTU();
//   if (!r.ok()) return Error::Wrap("reading the MTU: " + r.error().message(), r.error());
//   use(*r);
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace bt {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> says nothing: return an Error");

 public:
  // Success.
  Result(const T& value) : value_(value) {}        // NOLINT(google-explicit-constructor)
  Result(T&& value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // Failure. An empty error is itself a programming error: it would make a
  // result that is neither a value nor a failure.
  Result(Error err) : err_(std::move(err)) {  // NOLINT(google-explicit-constructor)
    if (err_.ok()) fail("a Result was built from an empty Error");
  }

  bool ok() const { return err_.ok(); }
  // The failure, or an empty Error on success.
  const Error& error() const { return err_; }

  T& value() & { return Check(), *value_; }
  const T& value() const& { return Check(), *value_; }
  T&& value() && { return Check(), std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or `fallback` on failure.
  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
  }
  void Check() const {
    if (!err_.ok()) fail("value() of a failed Result");
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace bt

#define BT_RESULT_CONCAT_INNER_(a, b) a##b
#define BT_RESULT_CONCAT_(a, b) BT_RESULT_CONCAT_INNER_(a, b)

// `lhs` = the value of the Result `expr`, or the Result's error returned from
// the calling function (which returns an Error or a Result).
//   BT_ASSIGN_OR_RETURN(int mtu, tun.MTU());
#define BT_ASSIGN_OR_RETURN(lhs, expr) BT_ASSIGN_OR_RETURN_IMPL_(BT_RESULT_CONCAT_(bt_result_, __LINE__), lhs, expr)
#define BT_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.error();              \
  lhs = std::move(*tmp)
