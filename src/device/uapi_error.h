// The configuration protocol's error, and what an error or log line may show
// of a client's input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace bt::device {

inline constexpr int64_t IpcErrorIO = -5;
inline constexpr int64_t IpcErrorProtocol = -71;
inline constexpr int64_t IpcErrorInvalid = -22;
inline constexpr int64_t IpcErrorPortInUse = -98;
inline constexpr int64_t IpcErrorUnknown = -55;

// The protocol's error: a negative code for the "errno=" reply and a cause
// whose message is the human-readable text. Empty means success.
class IPCError {
 public:
  IPCError() = default;
  IPCError(int64_t code, Error cause) : code_(code), err_(std::move(cause)) {}

  explicit operator bool() const { return static_cast<bool>(err_); }
  bool ok() const { return !err_; }
  int64_t ErrorCode() const { return code_; }
  // The cause.
  const Error& Unwrap() const { return err_; }
  // "IPC error %d: %v" with the code and the cause's message ("<nil>" when
  // empty). Also what %v prints.
  std::string String() const;
  // As a bt::Error: the same message, the code, and the cause as its cause
  // (so Is() finds the cause's identities through it).
  Error AsError() const;

 private:
  int64_t code_ = 0;
  Error err_;
};

// Formats the cause with Errorf (a %w argument stays reachable by
// unwrapping the cause) and wraps it with the code.
template <typename... Args>
IPCError IpcErrorf(int64_t code, std::string_view fmt, const Args&... args) {
  return IPCError(code, Errorf(fmt, args...));
}

// An error that did not come from the protocol itself: -55 "other UAPI
// error: %w". An empty error stays empty.
IPCError IpcErrorFromUnknown(const Error& err);

// What a log line or error may show of a protocol line: key lines carry
// private and preshared keys, so a misframed one (no "=", or sent where an
// operation word belongs) shows its key word only, and any other run that
// looks like key material is replaced.
std::string RedactSecretLine(std::string_view text);

// Go-style quoted character literal of one byte taken as a code point: 'x',
// '\n', '\x00', '\u0080', 'é' (used by the trailing-character error).
std::string QuoteByteLiteral(uint8_t b);

}  // namespace bt::device
