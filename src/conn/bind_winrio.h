// WinRingBind: the transport over Registered I/O (Windows build only).
//
// Per address family one UDP socket with one request queue and two rings of
// 1024 slots, one for receiving and one for sending. Each ring lives in one
// 2 MiB block registered with the system once, so no buffer is registered or
// pinned per datagram. A slot is 2048 bytes: a 32-byte address area holding
// a WinRingEndpoint, then a 2016-byte data area.
//
// Completions are collected by polling the ring's completion queue; a task
// sleeps on the ring's completion port only when a short spin found nothing
// (receivers) or the send ring is full with nothing completed (senders).
//
// Lock order: mu_ (shared or exclusive), then a ring's mu, then the family's
// mu. Receive functions hold mu_ shared while they block, so Close first
// wakes them through the ports and only then takes mu_ exclusively.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/sync.h"
#include "conn/bind.h"
#include "conn/winrio/rio.h"

namespace bt::conn {

class WinRingBind final : public Bind {
 public:
  static constexpr uint32_t kPacketsPerRing = 1024;
  static constexpr uint32_t kAddressSize = 32;
  static constexpr uint32_t kDataSize = 2016;
  static constexpr uint32_t kSlotSize = kAddressSize + kDataSize;
  static constexpr uint32_t kRingBytes = kSlotSize * kPacketsPerRing;  // 2 MiB
  // Dequeue tries with a processor pause between them before a receiver
  // arms the notification and sleeps.
  static constexpr int kReceiveSpins = 15;

  WinRingBind() = default;
  ~WinRingBind() override;
  WinRingBind(const WinRingBind&) = delete;
  WinRingBind& operator=(const WinRingBind&) = delete;

  int BatchSize() override { return 1; }
  Error Close() override;
  Result<OpenedBind> Open(uint16_t port) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view s) override;
  Error Send(std::span<const ConstBytes> bufs, const EndpointPtr& ep) override;
  Error SetMark(uint32_t mark) override { return {}; }

 private:
  struct ringBuffer {
    uint8_t* packets = nullptr;
    uint32_t head = 0;  // counter of slots handed back
    uint32_t tail = 0;  // counter of slots taken
    winrio::RIO_BUFFERID id = nullptr;
    bool registered = false;  // id names a live registration
    HANDLE iocp = nullptr;
    bool isFull = false;
    winrio::RIO_CQ cq = nullptr;
    // Held by the one receiver or sender using the ring. Open and Close
    // reach the ring without it, under the bind's exclusive mu_.
    Mutex mu;
    OVERLAPPED overlapped{};

    Error Open();
    void CloseAndZero();
    // The next free slot (offset into packets); fails only on a full ring,
    // which the callers' rules never allow.
    Error Push(uint32_t* slotOffset);
    // Takes back the slot the last Push handed out, when no request was
    // posted for it.
    void Unpush();
    void Return(uint32_t count);
  };

  struct afWinRingBind {
    SOCKET sock = INVALID_SOCKET;
    ringBuffer rx;
    ringBuffer tx;
    winrio::RIO_RQ rq = nullptr;
    Mutex mu;  // serialises every call on rq
    // Send completions are collected in bulk into this.
    std::array<winrio::RIORESULT, kPacketsPerRing> txResults GUARDED_BY(tx.mu);

    // Returns the port the socket got.
    Error Open(int family, uint16_t port, uint16_t* bound);
    void CloseAndZero();
    Error InsertReceiveRequest();
  };

  Result<int> receive(afWinRingBind& bind, std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                      std::span<EndpointPtr> eps);
  Error ReceiveOne(afWinRingBind& bind, std::span<uint8_t> buf, int* n, EndpointPtr* ep) REQUIRES_SHARED(mu_);
  Error SendOne(afWinRingBind& bind, ConstBytes buf, const uint8_t endpoint[kAddressSize]) REQUIRES_SHARED(mu_);
  void closeAndZero();

  afWinRingBind v4_;
  afWinRingBind v6_;
  // Shared by the receivers and senders, exclusive for Open and Close, which
  // set up and tear down v4_ and v6_.
  SharedMutex mu_;
  std::atomic<uint32_t> isOpen_{0};  // 0 closed, 1 open, 2 closing
};

// The transport the service uses: a WinRingBind when Registered I/O works
// here (winrio::Initialize), a StdNetBind otherwise.
std::unique_ptr<Bind> NewWinRingBind();

}  // namespace bt::conn
