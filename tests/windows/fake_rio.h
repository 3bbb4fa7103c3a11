// An in-memory Registered I/O function table for the ring-bind tests: the
// system's sockets, ports and memory are real, the RIO queues are not.
// Receives wait in per-family lists until a test delivers a datagram into
// the oldest; sends are recorded and complete at once or, on request, only
// when the test lets them. Completion queues post to their completion port
// when armed, as the system does. Any call can be made to fail on demand.
//
// The fake also checks the ring discipline as the system would feel it: a
// slot posted twice, a send slot reused before its completion was collected,
// or a malformed buffer description is recorded as a violation.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "conn/winrio/rio.h"

namespace bt::testing {

using namespace bt::conn::winrio;

class FakeRIO {
 public:
  enum class Op { RegisterBuffer, CreateCQ, CreateRQ, ReceiveEx, SendEx, Notify };

  struct SentDatagram {
    int family;  // AF_INET or AF_INET6 of the sending socket
    std::vector<uint8_t> addr;
    std::vector<uint8_t> data;
  };

  static FakeRIO& Get() {
    static FakeRIO f;
    return f;
  }

  // Puts the fake table in place with fresh state. The table it replaces is
  // given back by Uninstall.
  void Install() {
    std::lock_guard<std::mutex> g(mu_);
    saved_ = Table();
    ResetLocked();
    RIO_EXTENSION_FUNCTION_TABLE t{};
    t.cbSize = sizeof t;
    t.RIOReceiveEx = &ReceiveEx;
    t.RIOSendEx = &SendEx;
    t.RIOCloseCompletionQueue = &CloseCQ;
    t.RIOCreateCompletionQueue = &CreateCQ;
    t.RIOCreateRequestQueue = &CreateRQ;
    t.RIODequeueCompletion = &Dequeue;
    t.RIODeregisterBuffer = &Deregister;
    t.RIONotify = &Notify;
    t.RIORegisterBuffer = &Register;
    SetTableForTest(t);
  }
  void Uninstall() {
    std::lock_guard<std::mutex> g(mu_);
    SetTableForTest(saved_);
  }

  // The nth call of op from now (1 = the next) fails with code.
  void FailAt(Op op, int nth, DWORD code) {
    std::lock_guard<std::mutex> g(mu_);
    fail_[op] = {nth, code};
  }

  // Send completions wait until CompleteHeldSends while held.
  void HoldSends(bool hold) {
    std::lock_guard<std::mutex> g(mu_);
    holdSends_ = hold;
  }
  void CompleteHeldSends(int family, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    RQ* rq = FindLocked(family);
    for (size_t i = 0; i < n && rq && !rq->held.empty(); i++) {
      CompleteLocked(rq->scq, rq->held.front());
      rq->held.pop_front();
    }
  }

  // Completes the oldest receive of the family's queue with the datagram;
  // longer than the posted data area it arrives cut with WSAEMSGSIZE, as on
  // the system. False when no receive is posted.
  bool Deliver(int family, const std::array<uint8_t, 32>& from, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> g(mu_);
    RQ* rq = FindLocked(family);
    if (rq == nullptr || rq->recvs.empty()) return false;
    Recv r = rq->recvs.front();
    rq->recvs.pop_front();
    uint8_t* base = buffers_[r.data.BufferId].base;
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), r.data.Length));
    std::memcpy(base + r.data.Offset, data.data(), n);
    std::memcpy(base + r.addr.Offset, from.data(), 32);
    LONG status = data.size() > r.data.Length ? WSAEMSGSIZE : 0;
    CompleteLocked(rq->rcq, RIORESULT{status, n, 0, reinterpret_cast<ULONGLONG>(r.ctx)});
    lastCompletedRecv_[family] = r.ctx;
    return true;
  }
  // Completes the oldest receive with an error status.
  bool FailReceive(int family, LONG status) {
    std::lock_guard<std::mutex> g(mu_);
    RQ* rq = FindLocked(family);
    if (rq == nullptr || rq->recvs.empty()) return false;
    Recv r = rq->recvs.front();
    rq->recvs.pop_front();
    CompleteLocked(rq->rcq, RIORESULT{status, 0, 0, reinterpret_cast<ULONGLONG>(r.ctx)});
    return true;
  }

  // Waits until the family's receive (or send) queue has been armed with
  // RIONotify and nothing has completed since: its user sleeps on the port,
  // or is about to, and only a completion or Close can wake it.
  void WaitArmed(int family, bool send) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] {
      RQ* rq = FindLocked(family);
      return rq != nullptr && (send ? rq->scq : rq->rcq)->armed;
    });
  }
  void WaitPosted(int family, size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] {
      RQ* rq = FindLocked(family);
      return rq != nullptr && rq->recvs.size() == n;
    });
  }

  size_t Posted(int family) {
    std::lock_guard<std::mutex> g(mu_);
    RQ* rq = FindLocked(family);
    return rq ? rq->recvs.size() : 0;
  }
  // Whether the slot of the last delivered datagram is posted again.
  bool LastDeliveredSlotPosted(int family) {
    std::lock_guard<std::mutex> g(mu_);
    RQ* rq = FindLocked(family);
    if (rq == nullptr) return false;
    for (auto& r : rq->recvs)
      if (r.ctx == lastCompletedRecv_[family]) return true;
    return false;
  }
  std::vector<SentDatagram> Sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  std::vector<std::string> Violations() {
    std::lock_guard<std::mutex> g(mu_);
    return violations_;
  }
  int LiveCQs() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(cqs_.size());
  }
  int LiveBuffers() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(buffers_.size());
  }
  // Blocks ever registered (also ones whose registration was refused), to
  // check that they were given back to the system.
  std::vector<void*> Blocks() {
    std::lock_guard<std::mutex> g(mu_);
    return blocks_;
  }
  // Sockets given to RIOCreateRequestQueue.
  std::vector<SOCKET> Sockets() {
    std::lock_guard<std::mutex> g(mu_);
    return sockets_;
  }

 private:
  struct CQ {
    std::deque<RIORESULT> entries;
    RIO_NOTIFICATION_COMPLETION nc{};
    bool armed = false;
    bool send = false;
    std::deque<ULONG> inflightSendSlots;  // send queues: offsets, oldest first
  };
  struct Recv {
    RIO_BUF data;
    RIO_BUF addr;
    void* ctx;
  };
  struct RQ {
    int family = 0;
    CQ* rcq = nullptr;
    CQ* scq = nullptr;
    std::deque<Recv> recvs;
    std::deque<RIORESULT> held;
  };
  struct Buffer {
    uint8_t* base;
    DWORD len;
  };

  void ResetLocked() {
    for (auto* c : cqs_) delete c;
    cqs_.clear();
    rqs_.clear();
    buffers_.clear();
    blocks_.clear();
    sockets_.clear();
    fail_.clear();
    sent_.clear();
    violations_.clear();
    lastCompletedRecv_.clear();
    holdSends_ = false;
    nextBuffer_ = 1;
  }

  bool ShouldFailLocked(Op op, DWORD* code) {
    auto it = fail_.find(op);
    if (it == fail_.end()) return false;
    if (--it->second.first > 0) return false;
    *code = it->second.second;
    fail_.erase(it);
    return true;
  }

  // The live request queue of a family (the last made).
  RQ* FindLocked(int family) {
    RQ* found = nullptr;
    for (auto& [s, rq] : rqs_)
      if (rq.family == family && cqs_.count(rq.rcq)) found = &rq;
    return found;
  }
  RQ* RQOf(RIO_RQ q) { return reinterpret_cast<RQ*>(q); }

  void CompleteLocked(CQ* cq, const RIORESULT& r) {
    if (!cqs_.count(cq)) return;
    cq->entries.push_back(r);
    if (cq->armed) {
      cq->armed = false;
      PostQueuedCompletionStatus(cq->nc.Iocp.IocpHandle, 0, reinterpret_cast<ULONG_PTR>(cq->nc.Iocp.CompletionKey),
                                 static_cast<OVERLAPPED*>(cq->nc.Iocp.Overlapped));
    }
    cv_.notify_all();
  }

  void ViolationLocked(std::string v) { violations_.push_back(std::move(v)); }

  // ---- the table's functions ----

  static RIO_BUFFERID WINAPI Register(PCHAR base, DWORD len) {
    FakeRIO& f = Get();
    std::lock_guard<std::mutex> g(f.mu_);
    f.blocks_.push_back(base);
    DWORD code;
    if (f.ShouldFailLocked(Op::RegisterBuffer, &code)) {
      WSASetLastError(static_cast<int>(code));
      return RIO_INVALID_BUFFERID;
    }
    auto id = reinterpret_cast<RIO_BUFFERID>(static_cast<uintptr_t>(f.nextBuffer_++));
    f.buffers_[id] = Buffer{reinterpret_cast<uint8_t*>(base), len};
    return id;
  }
  static void WINAPI Deregister(RIO_BUFFERID id) {
    FakeRIO& f = Get();
    std::lock_guard<std::mutex> g(f.mu_);
    if (f.buffers_.erase(id) == 0) f.ViolationLocked("deregistering an unknown buffer");
  }
  static RIO_CQ WINAPI CreateCQ(DWORD size, RIO_NOTIFICATION_COMPLETION* nc) {
    FakeRIO& f = Get();
    std::lock_guard<std::mutex> g(f.mu_);
    DWORD code;
    if (f.ShouldFailLocked(Op::CreateCQ, &code)) {
      WSASetLastError(static_cast<int>(code));
      return nullptr;
    }
    if (nc == nullptr || nc->Type != RIO_IOCP_COMPLETION || nc->Iocp.IocpHandle == nullptr) {
      f.ViolationLocked("completion queue without a completion port");
    }
    auto* c = new CQ;
    c->nc = *nc;
    f.cqs_.insert(c);
    return reinterpret_cast<RIO_CQ>(c);
  }
  static void WINAPI CloseCQ(RIO_CQ q) {
    FakeRIO& f = Get();
    std::lock_guard<std::mutex> g(f.mu_);
    auto* c = reinterpret_cast<CQ*>(q);
    if (f.cqs_.erase(c) == 0) {
      f.ViolationLocked("closing an unknown completion queue");
      return;
    }
    // The request queues that fed it are gone with their sockets by then or
    // soon after; forget them.
    for (auto it = f.rqs_.begin(); it != f.rqs_.end();) {
      if (it->second.rcq == c || it->second.scq == c) {
        it = f.rqs_.erase(it);
      } else {
        ++it;
      }
    }
    delete c;
  }
  static RIO_RQ WINAPI CreateRQ(SOCKET s, ULONG maxRecv, ULONG recvBufs, ULONG maxSend, ULONG sendBufs, RIO_CQ rcq,
                                RIO_CQ scq, PVOID ctx) {
    FakeRIO& f = Get();
    std::lock_guard<std::mutex> g(f.mu_);
    f.sockets_.push_back(s);
    DWORD code;
    if (f.ShouldFailLocked(Op::CreateRQ, &code)) {
      WSASetLastError(static_cast<int>(code));
      return nullptr;
    }
    sockaddr_storage ss{};
    int len = sizeof ss;
    WSAPROTOCOL_INFOW info{};
    int ilen = sizeof info;
    int family = 0;
    if (getsockopt(s, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &ilen) == 0) {
      family = info.iAddressFamily;
    } else if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      family = ss.ss_family;
    }
    RQ& rq = f.rqs_[s];
    rq = RQ{};
    rq.family = family;
    rq.rcq = reinterpret_cast<CQ*>(rcq);
    rq.scq = reinterpret_cast<CQ*>(scq);
    rq.scq->send = true;
    return reinterpret_cast<RIO_RQ>(&rq);
  }
  static ULONG WINAPI Dequeue(RIO_CQ q, RIORESULT* out, ULONG n) {
    FakeRIO& f = Get();
    std::lock_guard<std::mutex> g(f.mu_);
    auto* c = reinterpret_cast<CQ*>(q);
    ULONG k = 0;
    while (k < n && !c->entries.empty()) {
      out[k++] = c->entries.front();
      c->entries.pop_front();
      if (c->send && !c->inflightSendSlots.empty()) c->inflightSendSlots.pop_front();
    }
    return k;
  }
  static int WINAPI Notify(RIO_CQ q) {
    FakeRIO& f = Get();
    std::lock_guard<std::mutex> g(f.mu_);
    DWORD code;
    if (f.ShouldFailLocked(Op::Notify, &code)) return static_cast<int>(code);
    auto* c = reinterpret_cast<CQ*>(q);
    if (!c->entries.empty()) {
      PostQueuedCompletionStatus(c->nc.Iocp.IocpHandle, 0, reinterpret_cast<ULONG_PTR>(c->nc.Iocp.CompletionKey),
                                 static_cast<OVERLAPPED*>(c->nc.Iocp.Overlapped));
    } else {
      c->armed = true;
    }
    f.cv_.notify_all();
    return 0;
  }
  static int WINAPI ReceiveEx(RIO_RQ q, RIO_BUF* data, ULONG count, RIO_BUF* local, RIO_BUF* remote, RIO_BUF* control,
                              RIO_BUF* flagsBuf, DWORD flags, PVOID ctx) {
    FakeRIO& f = Get();
    std::lock_guard<std::mutex> g(f.mu_);
    DWORD code;
    if (f.ShouldFailLocked(Op::ReceiveEx, &code)) {
      WSASetLastError(static_cast<int>(code));
      return FALSE;
    }
    RQ* rq = f.RQOf(q);
    if (count != 1 || data == nullptr || remote == nullptr || local != nullptr || control != nullptr ||
        flagsBuf != nullptr || flags != 0 || data->Length != 2016 || remote->Length != 32 ||
        data->Offset != remote->Offset + 32 || remote->Offset % 2048 != 0 || !f.buffers_.count(data->BufferId) ||
        ctx != f.buffers_[data->BufferId].base + remote->Offset) {
      f.ViolationLocked("malformed receive request");
    }
    for (auto& r : rq->recvs) {
      if (r.ctx == ctx) f.ViolationLocked("slot posted for receiving twice");
    }
    rq->recvs.push_back(Recv{*data, *remote, ctx});
    f.cv_.notify_all();
    return TRUE;
  }
  static BOOL WINAPI SendEx(RIO_RQ q, RIO_BUF* data, ULONG count, RIO_BUF* local, RIO_BUF* remote, RIO_BUF* control,
                            RIO_BUF* flagsBuf, DWORD flags, PVOID ctx) {
    FakeRIO& f = Get();
    std::lock_guard<std::mutex> g(f.mu_);
    DWORD code;
    if (f.ShouldFailLocked(Op::SendEx, &code)) {
      WSASetLastError(static_cast<int>(code));
      return FALSE;
    }
    RQ* rq = f.RQOf(q);
    if (count != 1 || data == nullptr || remote == nullptr || local != nullptr || control != nullptr ||
        flagsBuf != nullptr || flags != 0 || ctx != nullptr || data->Length > 2016 || remote->Length != 32 ||
        data->Offset != remote->Offset + 32 || remote->Offset % 2048 != 0 || !f.buffers_.count(data->BufferId)) {
      f.ViolationLocked("malformed send request");
      return TRUE;
    }
    for (ULONG off : rq->scq->inflightSendSlots) {
      if (off == remote->Offset) f.ViolationLocked("send slot reused before its completion was collected");
    }
    rq->scq->inflightSendSlots.push_back(remote->Offset);
    uint8_t* base = f.buffers_[data->BufferId].base;
    f.sent_.push_back(SentDatagram{rq->family, std::vector<uint8_t>(base + remote->Offset, base + remote->Offset + 32),
                                   std::vector<uint8_t>(base + data->Offset, base + data->Offset + data->Length)});
    RIORESULT r{0, data->Length, 0, 0};
    if (f.holdSends_) {
      rq->held.push_back(r);
    } else {
      f.CompleteLocked(rq->scq, r);
    }
    return TRUE;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  RIO_EXTENSION_FUNCTION_TABLE saved_{};
  std::set<CQ*> cqs_;
  std::map<SOCKET, RQ> rqs_;
  std::map<RIO_BUFFERID, Buffer> buffers_;
  std::vector<void*> blocks_;
  std::vector<SOCKET> sockets_;
  std::map<Op, std::pair<int, DWORD>> fail_;
  std::vector<SentDatagram> sent_;
  std::vector<std::string> violations_;
  std::map<int, void*> lastCompletedRecv_;
  bool holdSends_ = false;
  uintptr_t nextBuffer_ = 1;
};

}  // namespace bt::testing
