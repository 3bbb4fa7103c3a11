// The control endpoint: a local listener on which the running tunnel serves
// its configuration protocol, one byte-stream connection per client. Each
// platform provides UAPIListen (a Unix socket on Linux, a protected named
// pipe on Windows); the service accepts connections in a loop and hands each
// one to the configuration protocol's handler on a task of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/bytestream.h"
#include "base/error.h"
#include "base/result.h"

namespace bt::ipc {

// End of stream: the client closed its end.
using ::bt::ErrEOF;
using ConnResult = ::bt::StreamResult;

// Accept on a closed listener (also one blocked when Close is called). Its
// kind is what callers test (IsClosed), whichever layer said it.
inline const Error ErrListenerClosed = Error::New("use of closed network connection", ErrorKind::kClosed);
// Read or Write on a connection closed under it.
inline const Error ErrConnClosed = Error::New("file already closed", ErrorKind::kClosed);

// An accepted connection. Read and Write may run at the same time on
// different tasks; Close may run during either and wakes them.
class Conn : public ByteReader, public ByteWriter {
 public:
  ~Conn() override = default;
  // Blocks until some bytes are there (n > 0), the client closed its end
  // (ErrEOF), or the connection was closed (ErrConnClosed).
  ConnResult Read(std::span<uint8_t> buf) override = 0;
  // Writes all of buf unless it fails; n is what was written.
  ConnResult Write(std::span<const uint8_t> buf) override = 0;
  // Always returns no error; safe to call more than once.
  virtual Error Close() = 0;
};

class UAPIListener {
 public:
  virtual ~UAPIListener() = default;
  // The next connection, or an error; ErrListenerClosed once the listener is
  // closed (also for an Accept blocked when Close is called).
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  // Stops listening and removes the endpoint's name. Connections already
  // accepted stay open. Always returns no error; safe to call more than once.
  virtual Error Close() = 0;
  // Where clients connect (socket path or pipe path).
  virtual std::string Addr() const = 0;
};

// Opens the endpoint for `name` ("BrenSkalVPN" for the service). Fails with
// "open <path>: <cause>" when the endpoint cannot be created, in particular
// when another live instance already serves the same name.
Result<std::unique_ptr<UAPIListener>> UAPIListen(const std::string& name);

// Why UAPIDial failed, for the cases a user can act on (tested with Is()):
// nothing serves the name (no instance of that name runs; a socket file left
// by a killed one counts as none), or the endpoint is there and this process
// may not open it (not root on Linux, not an elevated administrator on
// Windows).
inline const Error ErrEndpointNotFound = Error::New("no control endpoint of that name");
inline const Error ErrEndpointDenied = Error::New("not permitted to open the control endpoint");

// The client's end: connects to the endpoint of `name` as UAPIListen opens
// it. Errors read "connect <path>: <cause>"; the two above are wrapped so.
Result<std::unique_ptr<Conn>> UAPIDial(const std::string& name);

}  // namespace bt::ipc
