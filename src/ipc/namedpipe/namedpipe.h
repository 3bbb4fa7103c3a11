// A listener on a local named pipe with overlapped I/O (Windows build only).
//
// The first instance of the pipe is created when listening starts, with the
// listener's security descriptor and only if no pipe of that name exists, and
// is held (never connected) for the listener's whole life: the name cannot be
// taken over while the listener lives. Every Accept makes a further instance
// and waits for a client on it.
//
// All pipe I/O completes through one process-wide I/O completion port, made
// on first use, and one completion task that hands each result to the
// operation waiting for it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "ipc/uapi.h"

namespace bt::ipc::namedpipe {

struct ListenConfig {
  // Applied to the first instance, and so to the pipe; none gives the
  // system's default.
  PSECURITY_DESCRIPTOR SecurityDescriptor = nullptr;
  // Message-type pipe instead of a byte stream (not used by this system).
  bool MessageMode = false;
  // Buffer quotas in bytes; 0 is the system's default.
  int32_t InputBufferSize = 0;
  int32_t OutputBufferSize = 0;
};

// The local address of a pipe connection: network "pipe", text the path.
struct pipeAddress {
  std::string path;
  std::string Network() const { return "pipe"; }
  std::string String() const { return path; }
};

// An accepted connection (ipc::Conn), with its local address.
class PipeConn : public Conn {
 public:
  virtual pipeAddress LocalAddr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next client. A client that connects and leaves before it
  // is accepted is skipped. ErrListenerClosed once the listener is closed, also
  // for an Accept waiting when Close is called.
  virtual Result<std::unique_ptr<PipeConn>> Accept() = 0;
  // Ends listening and closes the first instance, which removes the name.
  // Connections already accepted stay open. Always returns no error.
  virtual Error Close() = 0;
  virtual std::string Addr() const = 0;
};

// Creates the first instance of `path` ("\\.\pipe\...") and starts the
// listener. Fails with "open <path>: <cause>", in particular when a pipe of
// that name already exists.
Result<std::unique_ptr<Listener>> Listen(const ListenConfig& config, const std::string& path);

// Connects to the pipe at `path` as a client, with the same overlapped I/O
// as accepted connections (Close wakes a Read in progress). While every
// instance is busy it waits for a free one, up to about ten seconds.
// Failures read "connect <path>: <cause>" and carry the Windows error code
// (ERROR_FILE_NOT_FOUND: no such pipe; ERROR_ACCESS_DENIED: its access list
// refuses this process).
Result<std::unique_ptr<PipeConn>> Dial(const std::string& path);

// Tests only: called by the listener task with the pipe path after each new
// instance is made and before it starts waiting for a client on it. Set it
// while no listener runs; an empty function removes it.
void SetBeforeConnectHookForTest(std::function<void(const std::string& path)> hook);

// Tests only: called by the listener task before it makes each further
// instance; an error it returns is that accept's failure, as when the
// system cannot make the instance. Same rules as above.
void SetInstanceFailureForTest(std::function<Error()> hook);

}  // namespace bt::ipc::namedpipe
