// Errors as values. An Error is either empty ("no error") or points at an
// immutable record with a message, an optional numeric code and a wrapped
// cause. Identity is the record itself: copies of one Error compare equal,
// and Is() finds a target anywhere along the chain of causes, so callers can
// test for well-known errors through any number of wrappings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bt {

// What kind of failure an error is, for callers that act on the kind rather
// than on one module's identity: a reader of a control connection ends on
// "closed" whether a socket, a pipe or an adapter said it. A wrapper keeps
// its cause's kind.
enum class ErrorKind : uint8_t {
  kUnknown = 0,
  kClosed,       // the endpoint was closed under the call: end quietly
  kEndOfStream,  // the other side closed its end, or a text ran out
  kTemporary,    // worth trying again
};

// [[nodiscard]]: an error a caller drops is a fault it hides. Where dropping
// one is right, say so with a (void) cast and, unless plain, a comment why.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error identity with the given message.
  static Error New(std::string message);
  // A new error identity of a kind.
  static Error New(std::string message, ErrorKind kind);
  // A new error identity with a message and a numeric code.
  static Error WithCode(std::string message, int64_t code);
  // A new error whose message is `message` and whose cause is `cause`. The
  // message is taken as is (callers usually format the cause into it).
  static Error Wrap(std::string message, Error cause);
  // Same as Wrap with a code.
  static Error WrapWithCode(std::string message, int64_t code, Error cause);
  // Same as WithCode with a kind.
  static Error WithCodeAndKind(std::string message, int64_t code, ErrorKind kind);
  // Several errors joined one per line; Is() matches any of them.
  static Error Join(const std::vector<Error>& errs);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The message, or "<nil>" for no error.
  const std::string& message() const;
  std::string String() const { return message(); }
  std::optional<int64_t> code() const;
  Error cause() const;

  // True when this error, or any error it wraps (or joins), is `target`.
  bool Is(const Error& target) const;
  // True when this error, or any error it wraps (or joins), is of `kind`.
  bool HasKind(ErrorKind kind) const;

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string message;
    std::optional<int64_t> code;
    ErrorKind kind = ErrorKind::kUnknown;
    std::shared_ptr<const Impl> cause;
    std::vector<std::shared_ptr<const Impl>> joined;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

inline bool IsClosed(const Error& err) { return err.HasKind(ErrorKind::kClosed); }
inline bool IsEndOfStream(const Error& err) { return err.HasKind(ErrorKind::kEndOfStream); }
inline bool IsTemporary(const Error& err) { return err.HasKind(ErrorKind::kTemporary); }

// Returns the error of `expr` from the calling function when there is one.
#define BT_RETURN_IF_ERROR(expr)                  \
  do {                                            \
    if (::bt::Error bt_err_ = (expr)) return bt_err_; \
  } while (0)

}  // namespace bt
