// The configuration protocol: "set=1" transactions of key=value lines that
// configure a device and its peers, "get=1" requests that describe the
// running device in the same kind of lines, and the framing of both on a
// byte-stream connection, each reply ending in an "errno=" line.
//
// Settings are applied line by line as they are read (except the four header
// ranges, which are checked together at the end of the transaction); a
// rejected line stops the transaction with one IPCError and leaves the lines
// before it applied.
//
// The obfuscation values (jc, jmin, jmax, s1-s4, i1-i5) are stored exactly as
// parsed, within the lower bounds the protocol checks: a junk size above the
// largest datagram, jmin above jmax, a padding that cannot fit a message
// buffer or a negative template count are accepted here and tamed where the
// engine uses them (SendPadding, LoadJunkPlan, DecoyLen in obfuscation.h), so
// a configuration that a peer of another kind accepts also loads here and the
// engine never fails on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "ipc/uapi.h"

namespace bt::device {

class Device;

// ---- Errors ------------------------------------------------------------------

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
IPCError ipcErrorf(int64_t code, std::string_view fmt, const Args&... args) {
  return IPCError(code, Errorf(fmt, args...));
}

// An error that did not come from the protocol itself: -55 "other UAPI
// error: %w". An empty error stays empty.
IPCError ipcErrorFromUnknown(const Error& err);

// ---- Byte streams --------------------------------------------------------------

// A source of bytes with the contract of ipc::Conn::Read: n > 0 bytes, or an
// error, ipc::ErrEOF at the end of the input.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual ipc::ConnResult Read(std::span<uint8_t> buf) = 0;
};

// A sink of bytes with the contract of ipc::Conn::Write.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual ipc::ConnResult Write(std::span<const uint8_t> buf) = 0;
};

// A reader over a text in memory (IpcSet, tests).
class StringByteReader final : public ByteReader {
 public:
  explicit StringByteReader(std::string_view text) : text_(text) {}
  ipc::ConnResult Read(std::span<uint8_t> buf) override;

 private:
  std::string_view text_;
};

// A writer that appends to a string.
class StringByteWriter final : public ByteWriter {
 public:
  ipc::ConnResult Write(std::span<const uint8_t> buf) override;
  std::string& str() { return out_; }

 private:
  std::string out_;
};

// Buffered reading of lines and single bytes. The buffer is wiped when the
// reader goes, since set bodies carry private keys.
class BufferedReader final : public ByteReader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedReader(ByteReader& src, size_t size = kDefaultSize);
  ~BufferedReader() override;
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  ipc::ConnResult Read(std::span<uint8_t> buf) override;
  // Replaces `line` with the bytes up to and including the next line feed.
  // At the end of the input before a line feed, `line` holds what was read
  // and the error is ipc::ErrEOF (so `line` is empty at a clean end). When
  // `maxLen` bytes have been read without a line feed, stops there with
  // ErrLineTooLong(); the rest of that line stays unread.
  Error ReadLine(std::string& line, size_t maxLen);
  Error ReadByte(uint8_t& b);

 private:
  Error fill();

  ByteReader& src_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
  Error sticky_;
};

// "line too long": a set line beyond MaxUAPILineLength bytes.
const Error& ErrLineTooLong();

// Buffered writing; Flush hands the buffered bytes on.
class BufferedWriter final : public ByteWriter {
 public:
  explicit BufferedWriter(ByteWriter& dst, size_t size = BufferedReader::kDefaultSize);
  ~BufferedWriter() override;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // A write at least as large as the buffer goes straight through when
  // nothing is buffered.
  ipc::ConnResult Write(std::span<const uint8_t> buf) override;
  Error Flush();

 private:
  ByteWriter& dst_;
  std::vector<uint8_t> buf_;
  size_t n_ = 0;
  Error sticky_;
};

// ---- Operations ------------------------------------------------------------------

// Bytes a set line may hold before its line feed.
inline constexpr size_t MaxUAPILineLength = 65535;

// Runs one set transaction from the reader, up to its empty line or the end
// of the input, under the device's ipcMutex; an error is also logged through
// Errorf. The body is read before the lock is taken (up to 16 MiB; the rest
// of a longer one is read under it), so a client that stalls in the middle
// of a body holds up nothing but its own transaction. Reads from a BufferedReader consume exactly the transaction
// (through its empty line), so whatever follows stays for the next
// operation; after a rejected line the rest of the body is read and
// skipped, so no body line is ever taken for an operation.
IPCError IpcSetOperation(Device& device, BufferedReader& r);
IPCError IpcSetOperation(Device& device, ByteReader& r);
// IpcSetOperation over a text.
IPCError IpcSet(Device& device, std::string_view text);

// Writes the get reply body (the configuration lines, without the errno
// line) in one write, made after the device's locks are let go of.
IPCError IpcGetOperation(Device& device, ByteWriter& w);

// Serves get and set operations on the connection until the client closes
// it, a read fails or an unknown operation arrives; then closes it.
void IpcHandle(Device& device, ipc::Conn& conn);

// Go-style quoted character literal of one byte taken as a code point: 'x',
// '\n', '\x00', '\u0080', 'é' (used by the trailing-character error).
std::string QuoteByteLiteral(uint8_t b);

}  // namespace bt::device
