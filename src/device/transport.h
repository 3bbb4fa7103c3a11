// The device's side of the UDP transport: the bind, the port and firewall
// mark it is opened with, and one receive task per receive function of the
// open bind. What a receive task runs, and what else must happen when the
// bind is reopened, the coordinator hands in (Transport::Hooks): this part
// knows the bind, not the device.
//
// The lock orders opening and closing against sending: every send holds it
// shared (SendScope), reopening and closing hold it exclusively. Closing
// waits for the receive tasks with the lock held exclusively, so nothing a
// receive task runs may wait on this lock (device.h says what that asks of
// the receive path).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/thread_annotations.h"
#include "conn/bind.h"

namespace bt::device {

class Transport {
 public:
  struct Hooks {
    // Whether the bind should be open now (the device is up); asked under
    // the lock, after the old bind is closed.
    std::function<bool()> wantOpen;
    // Under the lock: the source addresses peers remember may no longer be
    // ours (a new bind or a new mark).
    std::function<void()> sourcesChanged;
    // Under the lock, before `receivers` receive tasks start.
    std::function<void(int receivers)> receiversStarting;
    // What each receive task runs on its own thread: one receive function of
    // the open bind, with the bind's batch size. Returns once the function
    // reports the bind closed.
    std::function<void(int batchSize, conn::ReceiveFunc recv)> receive;
  };

  // `bind` may be null (no transport: nothing opens) and must outlive this.
  Transport(conn::Bind* bind, const Logger& log, Hooks hooks);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Closes the bind and opens it again on the configured port and mark if
  // hooks.wantOpen() says so; on a failure to open, the port is forgotten so
  // the next attempt takes any free one.
  Error Update() EXCLUDES(mu_);
  // Closes the bind; returns when every receive task has ended.
  Error Close() EXCLUDES(mu_);
  // Stores the mark and applies it to the bind if hooks.wantOpen() says
  // one is open.
  Error SetMark(uint32_t mark) EXCLUDES(mu_);
  // The port the next Update opens on; 0: any free port.
  void SetPort(uint16_t port) EXCLUDES(mu_);

  // The port of the open bind (or the one configured for the next open).
  uint16_t Port() EXCLUDES(mu_);
  uint32_t Mark() EXCLUDES(mu_);
  // For readers that hold the lock shared with others in the device's order.
  SharedMutex& Mutex() RETURN_CAPABILITY(mu_) { return mu_; }
  uint16_t PortLocked() const REQUIRES_SHARED(mu_) { return port_; }
  uint32_t MarkLocked() const REQUIRES_SHARED(mu_) { return fwmark_; }

  // The bind's batch size, 1 without a bind. Lock-free: receive tasks ask.
  int BatchSize() const { return bind_ ? bind_->BatchSize() : 1; }
  // Fails with "no transport" without a bind.
  Result<conn::EndpointPtr> ParseEndpoint(std::string_view s) const;
  // The number of receive tasks started and not yet joined (tests).
  size_t ReceiverCount() EXCLUDES(mu_);

  // The transport held for sending: the bind is neither closed nor
  // reopened while a scope lives, so an endpoint picked in it cannot go
  // stale through a rebind before the send.
  class SCOPED_CAPABILITY SendScope {
   public:
    explicit SendScope(Transport& transport) ACQUIRE_SHARED(transport.mu_) : transport_(transport) {
      transport.mu_.lock_shared();
    }
    ~SendScope() RELEASE() { transport_.mu_.unlock_shared(); }
    SendScope(const SendScope&) = delete;
    SendScope& operator=(const SendScope&) = delete;

    // Fails with "no transport" without a bind; otherwise the bind's result.
    Error Send(std::span<const conn::ConstBytes> buffers, const conn::EndpointPtr& ep);

   private:
    Transport& transport_;
  };

 private:
  Error CloseLocked() REQUIRES(mu_);

  // Fixed for the transport's life, so read without the lock; the lock
  // orders what is done with it (open, close, send), not the pointer.
  conn::Bind* const bind_;
  const Logger& log_;
  const Hooks hooks_;
  WaitGroup stopping_;  // receive tasks of the current bind

  SharedMutex mu_;
  uint16_t port_ GUARDED_BY(mu_) = 0;
  uint32_t fwmark_ GUARDED_BY(mu_) = 0;
  void* netlinkCancel_ GUARDED_BY(mu_) = nullptr;       // no route listener on this platform
  std::vector<std::thread> receivers_ GUARDED_BY(mu_);  // joined by CloseLocked
};

}  // namespace bt::device
