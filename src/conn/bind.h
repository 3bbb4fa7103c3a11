// The contract between the tunnel device and a UDP transport.
//
// A Bind opens one UDP socket per address family on one port and hands out
// one ReceiveFunc per socket; the device runs one receive task per function
// and sends through Send from any task. Errors are bt::Error values; callers
// recognise the identities below with Error::Is through any wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "conn/endpoint.h"

namespace bt::conn {

// ---- Error identities --------------------------------------------------

// Open on a transport that is open.
inline const Error ErrBindAlreadyOpen = Error::New("bind is already open");
// Send on a transport with an endpoint made by another transport type.
inline const Error ErrWrongEndpointType = Error::New("endpoint type does not correspond with bind type");
// A transport (or the pipe listener) is closed or closing. Receive functions
// fail with it, or with an error that wraps it, once Close is called.
inline const Error ErrNetClosed = Error::New("use of closed network connection", ErrorKind::kClosed);

// A transport turned UDP segmentation offload off on a local address; the
// send that followed had the outcome RetryErr. The standard bind on Linux
// produces it when the kernel refuses segmentation offload on a send (once
// per socket); the device recognises it with AsUDPGSODisabled, logs
// Message() and takes RetryErr as the send's outcome.
struct ErrUDPGSODisabled {
  std::string onLaddr;
  Error RetryErr;

  std::string Message() const;
  // As a bt::Error whose cause (what Unwrap gives) is RetryErr, so
  // Is(RetryErr's identities) still holds through it.
  Error ToError() const;
  Error Unwrap() const { return RetryErr; }
};
// Finds an ErrUDPGSODisabled anywhere along err's chain of causes.
std::optional<ErrUDPGSODisabled> AsUDPGSODisabled(const Error& err);

// ---- Socket-layer errors -------------------------------------------------
//
// Errors that come from the OS socket layer carry the OS error number as
// their code and remember whether the OS calls them temporary. Every Windows
// error code counts as not temporary; on Linux EINTR, EAGAIN, ETIMEDOUT,
// EMFILE, ENFILE, ECONNRESET and ECONNABORTED are temporary.

// A socket-layer error with an OS error number (transports use it for every
// failing OS call; test transports may use it to imitate one).
Error NewNetError(std::string message, int64_t os_code, bool temporary);
// True when err is, or wraps, an error made by NewNetError.
bool IsNetError(const Error& err);
// True when err is, or wraps, a temporary socket-layer error.
bool IsTemporaryNetError(const Error& err);
// The OS error number of the socket-layer error err wraps, if any.
std::optional<int64_t> NetErrorCode(const Error& err);

// How a receive task treats an error of its receive function.
enum class ReceiveErrorAction {
  kClosed,     // ErrNetClosed (itself or wrapped): end quietly
  kPermanent,  // a socket-layer error that is not temporary: end at once
  kRetry,      // anything else: try again
};
ReceiveErrorAction ClassifyReceiveError(const Error& err);

// ---- Receive functions ---------------------------------------------------

// A receive function fills, for each i below the returned count n, bufs[i] from
// its start with datagram i, sizes[i] with its length and eps[i] with its
// source. All three spans have the same length (the caller passes BatchSize
// entries; each buffer is 2016 bytes in the device). The caller owns the
// buffers and the span arrays and reuses them call after call, so a receive
// allocates nothing but, at most, a new endpoint. An endpoint slot that
// already holds an equal endpoint may be left as it is. On failure the caller
// ignores the lists. Blocks until a datagram arrives or the
// transport closes (then fails with ErrNetClosed or a wrapper of it).
class ReceiveFunc {
 public:
  using Fn = std::function<Result<int>(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                                       std::span<EndpointPtr> eps)>;

  ReceiveFunc() = default;
  // `qualified_name` names the function the way its module path, type and
  // operation would, e.g. "bt/conn.StdNetBind.makeReceiveIPv4"; PrettyName
  // derives the display name from it.
  ReceiveFunc(std::string qualified_name, Fn fn)
      : name_(std::move(qualified_name)), fn_(std::make_shared<Fn>(std::move(fn))) {}

  Result<int> operator()(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                         std::span<EndpointPtr> eps) const {
    return (*fn_)(bufs, sizes, eps);
  }
  explicit operator bool() const { return fn_ && *fn_; }

  const std::string& QualifiedName() const { return name_; }
  // The identity of the callable (shared by copies); used for display when
  // the name gives nothing.
  const void* Address() const { return fn_.get(); }

 private:
  std::string name_;
  std::shared_ptr<Fn> fn_;
};

// The display name of a qualified name: keep what follows the last "/", then
// what follows the last "."; nothing left gives `address` as "0x" and lower
// hex; a name ending in "IPv4" gives "v4", in "IPv6" gives "v6"; any other
// name is used as is.
std::string PrettyName(std::string_view qualified_name, const void* address);
inline std::string PrettyName(const ReceiveFunc& fn) { return PrettyName(fn.QualifiedName(), fn.Address()); }

// ---- The transport -------------------------------------------------------

// What an open transport receives with and where.
struct OpenedBind {
  std::vector<ReceiveFunc> fns;  // IPv4 first, then IPv6
  uint16_t port = 0;             // the port actually bound
};

// A byte buffer to send; Send takes a list of them.
using ConstBytes = std::span<const uint8_t>;

class Bind {
 public:
  virtual ~Bind() = default;

  // The largest number of datagrams one receive call delivers, and the
  // length of the lists the caller passes: 1 on Windows; the standard bind
  // moves many datagrams per call on Linux.
  virtual int BatchSize() = 0;
  // Closes every socket; receive functions of the last Open then fail with
  // ErrNetClosed (or a wrapper). Closing a closed transport does nothing.
  virtual Error Close() = 0;
  // Binds one UDP socket per family on one port (0 lets the system choose).
  // ErrBindAlreadyOpen while open; a closed transport may be opened again.
  virtual Result<OpenedBind> Open(uint16_t port) = 0;
  // Numeric "a.b.c.d:port" or "[v6%zone]:port" into this transport's
  // endpoint type; host names are not resolved. Needs no open sockets.
  virtual Result<EndpointPtr> ParseEndpoint(std::string_view s) = 0;
  // Sends each buffer as one datagram to ep, in order; stops at the first
  // failure and returns it (earlier buffers went out, later ones did not).
  // Any number of buffers. Safe to call from many tasks at once.
  virtual Error Send(std::span<const ConstBytes> bufs, const EndpointPtr& ep) = 0;
  // Both transports accept any mark and change nothing.
  virtual Error SetMark(uint32_t mark) = 0;
};

// ---- Socket-option hooks -------------------------------------------------

// Access to a raw socket for option hooks.
class RawConn {
 public:
  virtual ~RawConn() = default;
  // The OS handle (a file descriptor on Linux, a SOCKET on Windows).
  virtual uintptr_t Handle() const = 0;
  // setsockopt/getsockopt with an int value; level and name are the OS's own
  // numbers (see kSolSocket and friends).
  virtual Error SetSockOptInt(int level, int name, int value) = 0;
  virtual Error GetSockOptInt(int level, int name, int* value) = 0;
};

// The OS's numbers for the options the hooks set.
extern const int kSolSocket;
extern const int kSoRcvBuf;
extern const int kSoSndBuf;

// The socket receive and send buffer size every standard socket asks for.
inline constexpr int kSocketBufferSize = 7 << 20;  // 7 MiB

// A hook gets the network ("udp4" or "udp6"), the address text (":port")
// and the socket before it is bound; the first error fails the listen.
using ControlFn = std::function<Error(std::string_view network, std::string_view address, RawConn& conn)>;
// The process-wide ordered list of hooks every StdNetBind socket receives.
// It starts with one hook that asks for kSocketBufferSize receive and send
// buffers and ignores the outcome. Change it only while no bind opens.
std::vector<ControlFn>& ControlFns();

}  // namespace bt::conn
