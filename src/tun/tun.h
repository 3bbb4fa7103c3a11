// The virtual network adapter as the tunnel device sees it. The device reads
// the packets the host routes into the tunnel and writes the packets that
// come out of it through this interface; the Wintun adapter implements it on
// Windows and tests use an in-memory device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace bt::tun {

// Event bits delivered by NextEvent.
enum Event : uint32_t {
  EventUp = 1,         // the device should come up
  EventDown = 2,       // the device should go down
  EventMTUUpdate = 4,  // the MTU changed: ask MTU() again
};

// "file already closed": Read or Write on a closed device, or the adapter
// went away. The device's adapter reader ends on it without logging.
const Error& ErrFileClosed();

// "too many segments": a multi-segment read dropped some packets; the reader
// logs it and keeps reading.
const Error& ErrTooManySegments();

struct IOResult {
  int n = 0;
  Error err;
};

class Device {
 public:
  virtual ~Device() = default;

  // Blocks until at least one packet is there. Packet i is copied into
  // bufs[i] starting at byte `offset` (cut to fit) and sizes[i] is set to the
  // number of bytes copied; at most bufs.size() packets (and BatchSize()).
  // May return packets together with an error. After Close: ErrFileClosed.
  virtual IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) = 0;
  // For a thread other than the reader that is about to write packets to
  // the adapter and will send what the host answers at once itself (the
  // echo reply the kernel queues before the write returns), rather than
  // leave it to the reader, which would have to wake for it. Succeeds only
  // while the reader waits with nothing in hand. Until ReleaseReads the
  // reader neither reads nor is woken by packets that arrive, so what
  // TryRead takes keeps its place ahead of what the reader reads later.
  // False, as always for an adapter that cannot, leaves it all to the
  // reader. The holder must not wait on anything meanwhile: Close waits for
  // the hold to end.
  virtual bool HoldReads() { return false; }
  // Between a HoldReads that succeeded and ReleaseReads only: takes, without
  // waiting, what one read finds now (one kernel packet, which may split
  // into several) into bufs[i] from byte `offset` on (sizes[i] bytes);
  // n == 0 when nothing waits. After Close: ErrFileClosed.
  virtual IOResult TryRead(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) {
    (void)bufs;
    (void)sizes;
    (void)offset;
    return {};
  }
  // Ends a hold: the reader is woken for whatever waits by now.
  virtual void ReleaseReads() {}
  // Writes the bytes of each buffer from byte `offset` to its end as one
  // packet; n is the number of buffers handled.
  virtual IOResult Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) = 0;

  // Blocks until the next event word is there; false once the device is
  // closed and no event is left. Read by the device's event task only.
  virtual bool NextEvent(uint32_t& event) = 0;

  virtual Result<int> MTU() = 0;
  virtual std::string Name() = 0;
  // Most packets one Read may deliver.
  virtual int BatchSize() = 0;
  // Stops the device: blocked and later Read/Write calls fail with
  // ErrFileClosed and NextEvent reports the end. Safe to call more than once.
  virtual Error Close() = 0;
};

// The platform's adapter named `name` (a kernel TUN interface on Linux, a
// Wintun adapter on Windows), reporting `mtu` as its MTU, or 1420 when mtu is
// 0 or negative. Fails with "Error creating interface: <cause>" (or, on
// Windows, "Error starting session: <cause>"), leaving nothing behind.
Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, int mtu);

}  // namespace bt::tun
