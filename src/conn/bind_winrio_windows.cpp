/*
 * Implements WinRingBind over Registered I/O. Open builds each family in turn: a socket, then a
 * receive ring and a send ring, each with a registered block, a completion port and a completion
 * queue, then a request queue joining them. It then posts a receive request on every receive slot.
 * Receive functions take mu_ shared, dequeue one completion (spinning, then arming notification
 * and sleeping on the port), copy the datagram out and re-post the slot. Send reclaims finished
 * sends, then copies each buffer into a free send slot. isOpen_ goes 0→1 in Open and 1→2 in Close,
 * then back to 0 in closeAndZero; every blocking path checks it again after waking.
 */
#include "conn/bind_winrio.h"

#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"
#include "base/logger.h"
#include "conn/bind_std.h"
#include "conn/winsock.h"

namespace bt::conn {

namespace {

using winrio::RIO_BUF;
using winrio::RIORESULT;
using winrio::Table;

// Returned by SendOne for a buffer longer than a slot's 2016-byte data area.
const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}
// Returned when a sleeper woke while the bind was still open, yet the completion queue gave
// nothing.
const Error& ErrNoDataOrError() {
  static const Error e = Error::New("multiple Read calls return no data or error");
  return e;
}
// Push fails with it only when all 1024 slots of the ring are outstanding.
const Error& ErrRingFull() {
  static const Error e = Error::New("ring is full");
  return e;
}

// Winsock calls report failure through WSAGetLastError, not GetLastError.
Error LastWinsockError() { return WindowsNetError(static_cast<uint32_t>(WSAGetLastError())); }

// A completion queue that reports itself corrupt leaves no way to know which
// slots the system still owns; going on could hand out memory it writes to.
[[noreturn]] void StopCorruptCQ() {
  // Written to both the process log and standard error; std::abort then ends the process without
  // unwinding.
  ProcessLog::Get().Print("cq is corrupt");
  platform::WriteStderr("cq is corrupt\n");
  std::abort();
}

// Every dequeue goes through here so the corrupt-queue check cannot be skipped; otherwise it
// returns how many results were written, 0 when none are ready.
ULONG Dequeue(winrio::RIO_CQ cq, RIORESULT* results, ULONG count) {
  ULONG n = Table().RIODequeueCompletion(cq, results, count);
  if (n == winrio::RIO_CORRUPT_CQ) StopCorruptCQ();
  return n;
}

// Sleeps on a ring's port until the armed completion queue or Close posts
// to it.
Error Wait(HANDLE iocp) {
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* ov = nullptr;
  // Whatever packet arrives ends the wait, whether the queue's notification or Close's empty post;
  // callers tell them apart by the open state afterwards.
  if (!GetQueuedCompletionStatus(iocp, &bytes, &key, &ov, INFINITE)) {
    return WindowsNetError(GetLastError());
  }
  return {};
}

Error Notify(winrio::RIO_CQ cq) {
  // RIONotify arms the queue for one notification only, so each caller arms it again before every
  // sleep.
  if (int e = Table().RIONotify(cq); e != 0) return WindowsNetError(static_cast<uint32_t>(e));
  return {};
}

// Only state 1 counts as open; both 0 and 2 (closing) make callers return ErrNetClosed.
bool IsOpenState(const std::atomic<uint32_t>& s) { return s.load() == 1; }

}  // namespace

// ---- ringBuffer ------------------------------------------------------------

Error WinRingBind::ringBuffer::Open() {
  // 1024 slots of 2048 bytes make the 2 MiB block. If a later step fails, what was made stays in
  // the fields, and CloseAndZero frees it.
  packets = static_cast<uint8_t*>(VirtualAlloc(nullptr, kRingBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (packets == nullptr) return WindowsNetError(GetLastError());
  winrio::RIO_BUFFERID b = Table().RIORegisterBuffer(reinterpret_cast<PCHAR>(packets), kRingBytes);
  if (b == winrio::RIO_INVALID_BUFFERID) return LastWinsockError();
  id = b;
  // Set only after a successful registration, so CloseAndZero deregisters only a real id.
  registered = true;
  iocp = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (iocp == nullptr) return WindowsNetError(GetLastError());
  winrio::RIO_NOTIFICATION_COMPLETION nc{};
  nc.Type = winrio::RIO_IOCP_COMPLETION;
  nc.Iocp.IocpHandle = iocp;
  nc.Iocp.CompletionKey = nullptr;
  nc.Iocp.Overlapped = &overlapped;
  // The queue holds as many completions as the ring has slots, matching the at most 1024 requests
  // the ring can have outstanding.
  cq = Table().RIOCreateCompletionQueue(kPacketsPerRing, &nc);
  if (cq == nullptr) return LastWinsockError();
  return {};
}

// Each step checks its own field, so a partly opened ring can be closed and a second call does
// nothing; the counters are reset so a reopened ring starts empty.
void WinRingBind::ringBuffer::CloseAndZero() {
  if (cq != nullptr) {
    Table().RIOCloseCompletionQueue(cq);
    cq = nullptr;
  }
  if (iocp != nullptr) {
    CloseHandle(iocp);
    iocp = nullptr;
  }
  if (registered) {
    Table().RIODeregisterBuffer(id);
    registered = false;
    id = nullptr;
  }
  if (packets != nullptr) {
    VirtualFree(packets, 0, MEM_RELEASE);
    packets = nullptr;
  }
  head = tail = 0;
  isFull = false;
  overlapped = OVERLAPPED{};
}

Error WinRingBind::ringBuffer::Push(uint32_t* slotOffset) {
  if (isFull) return ErrRingFull();
  *slotOffset = (tail % kPacketsPerRing) * kSlotSize;
  tail++;
  // Equal positions mean either empty or full, hence the flag: with head 0, the 1024th push makes
  // tail 1024, and 1024 % 1024 equals 0, so the ring is full.
  isFull = tail % kPacketsPerRing == head % kPacketsPerRing;
  return {};
}

void WinRingBind::ringBuffer::Unpush() {
  // Meant only right after a Push whose request was not posted; one slot is then free, so the ring
  // cannot be full.
  tail--;
  isFull = false;
}

void WinRingBind::ringBuffer::Return(uint32_t count) {
  // A return on an empty ring is ignored, so head does not move past tail.
  if (head % kPacketsPerRing == tail % kPacketsPerRing && !isFull) return;
  head += count;
  isFull = false;
}

// ---- afWinRingBind -----------------------------------------------------------

Error WinRingBind::afWinRingBind::Open(int family, uint16_t port, uint16_t* bound) {
  // RIOCreateRequestQueue accepts only a socket made with the registered-I/O flag.
  sock = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, winrio::kWsaFlagRegisteredIO);
  if (sock == INVALID_SOCKET) return LastWinsockError();
  if (Error err = rx.Open()) return err;
  if (Error err = tx.Open()) return err;
  // Room for 1024 outstanding receives and 1024 sends of one buffer each, completing into the rx
  // and tx queues.
  rq = Table().RIOCreateRequestQueue(sock, kPacketsPerRing, 1, kPacketsPerRing, 1, rx.cq, tx.cq, nullptr);
  if (rq == nullptr) return LastWinsockError();

  sockaddr_storage ss{};
  int len;
  // The address stays zero, so the socket binds the family's wildcard address; port 0 lets the
  // system choose.
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    len = sizeof *sa;
  }
  if (bind(sock, reinterpret_cast<sockaddr*>(&ss), len) != 0) return LastWinsockError();
  // Reads back the port actually bound, which differs from the one asked for when that was 0.
  len = sizeof ss;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return LastWinsockError();
  *bound = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return {};
}

void WinRingBind::afWinRingBind::CloseAndZero() {
  rx.CloseAndZero();
  tx.CloseAndZero();
  if (sock != INVALID_SOCKET) {
    closesocket(sock);  // takes the request queue with it
    sock = INVALID_SOCKET;
  }
  rq = nullptr;
}

Error WinRingBind::afWinRingBind::InsertReceiveRequest() {
  uint32_t off;
  if (Error err = rx.Push(&off)) return err;
  // The data area starts 32 bytes into the slot, and the system writes the sender's address into
  // the area before it. The slot's own pointer goes in as the request context, so the completion
  // leads back to the slot.
  RIO_BUF data{rx.id, off + kAddressSize, kDataSize};
  RIO_BUF addr{rx.id, off, kAddressSize};
  BOOL ok;
  {
    // Taken even though the caller may hold rx.mu, since the sender posts to the same request
    // queue.
    MutexLock g(mu);
    ok = Table().RIOReceiveEx(rq, &data, 1, nullptr, &addr, nullptr, nullptr, 0, rx.packets + off);
  }
  if (!ok) {
    Error err = LastWinsockError();
    // No request owns the slot: leave it free so the ring's count of
    // outstanding requests stays true.
    rx.Unpush();
    return err;
  }
  return {};
}

// ---- WinRingBind -------------------------------------------------------------

WinRingBind::~WinRingBind() { (void)Close(); }

// Where Registered I/O cannot be set up, the ordinary socket transport serves behind the same
// interface.
std::unique_ptr<Bind> NewWinRingBind() {
  if (winrio::Initialize()) return std::make_unique<WinRingBind>();
  return NewStdNetBind();
}

void WinRingBind::closeAndZero() {
  // Runs with mu_ exclusive, from Open's failure path and from Close; both families are torn down
  // even when only one was opened, as the teardowns skip empty fields.
  isOpen_.store(0);
  v4_.CloseAndZero();
  v6_.CloseAndZero();
}

Result<OpenedBind> WinRingBind::Open(uint16_t port) {
  WriterLock l(mu_);
  // A bind in the middle of closing (state 2) is refused here too.
  if (isOpen_.load() != 0) return ErrBindAlreadyOpen;
  if (!EnsureWinsock()) return WindowsNetError(WSANOTINITIALISED);

  uint16_t p4 = 0, p6 = 0;
  Error err = v4_.Open(AF_INET, port, &p4);
  // IPv6 asks for the port IPv4 got, so both families share one port; if that port is taken, the
  // whole open fails.
  if (!err) err = v6_.Open(AF_INET6, p4, &p6);
  // Posts a request on every receive slot, 1024 per family, alternating families; each receive
  // ring ends full, so later pushes succeed only after a completion's Return.
  for (uint32_t i = 0; !err && i < kPacketsPerRing; i++) {
    err = v4_.InsertReceiveRequest();
    if (!err) err = v6_.InsertReceiveRequest();
  }
  if (err) {
    // Leaves state 0 and no resources, so Open may be tried again.
    closeAndZero();
    return err;
  }
  isOpen_.store(1);

  OpenedBind out;
  // The functions capture this and name the member families, not the sockets: they must not
  // outlive the bind, and after a Close and a later Open they reach the new sockets.
  out.fns.emplace_back("bt/conn.WinRingBind.receiveIPv4",
                       [this](std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                              std::span<EndpointPtr> eps) { return receive(v4_, bufs, sizes, eps); });
  out.fns.emplace_back("bt/conn.WinRingBind.receiveIPv6",
                       [this](std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                              std::span<EndpointPtr> eps) { return receive(v6_, bufs, sizes, eps); });
  // Equal to p4, since IPv6 was bound to that port.
  out.port = p6;
  return out;
}

Error WinRingBind::Close() {
  {
    ReaderLock l(mu_);
    uint32_t open = 1;
    // Only the 1→2 change goes on, so one Close does the teardown; the shared hold keeps the ports
    // alive while posting, because teardown needs the hold exclusive.
    if (!isOpen_.compare_exchange_strong(open, 2)) return {};
    // One packet per port wakes whoever sleeps there; a task that comes to
    // sleep later finds the packet waiting. Each wakes, sees the state and
    // leaves, which releases its shared hold.
    PostQueuedCompletionStatus(v4_.rx.iocp, 0, 0, nullptr);
    PostQueuedCompletionStatus(v4_.tx.iocp, 0, 0, nullptr);
    PostQueuedCompletionStatus(v6_.rx.iocp, 0, 0, nullptr);
    PostQueuedCompletionStatus(v6_.tx.iocp, 0, 0, nullptr);
  }
  // Waits until every receiver and sender has dropped its shared hold, so no task is touching the
  // rings as they are freed.
  WriterLock l(mu_);
  closeAndZero();
  return {};
}

Result<int> WinRingBind::receive(afWinRingBind& bind, std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                                 std::span<EndpointPtr> eps) {
  // Empty lists deliver nothing and do not touch the ring.
  if (bufs.empty() || sizes.empty() || eps.empty()) return 0;
  // Checked before taking mu_ too, so that once closing has begun no new
  // call holds up Close's exclusive hold.
  if (!IsOpenState(isOpen_)) return ErrNetClosed;
  ReaderLock l(mu_);
  int n = 0;
  // One datagram per call, matching BatchSize 1; n stays 0 when ReceiveOne fails.
  Error err = ReceiveOne(bind, bufs[0], &n, &eps[0]);
  sizes[0] = n;
  if (err) return err;
  return 1;
}

Error WinRingBind::ReceiveOne(afWinRingBind& bind, std::span<uint8_t> buf, int* n, EndpointPtr* ep) {
  if (!IsOpenState(isOpen_)) return ErrNetClosed;
  // One receiver per family ring at a time; another call on the same family waits here.
  MutexLock g(bind.rx.mu);
  RIORESULT r{};
  for (;;) {
    ULONG count = 0;
    // The first try is immediate; up to 14 more follow with a processor pause before each.
    for (int i = 0; i < kReceiveSpins; i++) {
      if (!IsOpenState(isOpen_)) return ErrNetClosed;
      if (i > 0) YieldProcessor();
      count = Dequeue(bind.rx.cq, &r, 1);
      if (count != 0) break;
    }
    if (count == 0) {
      if (Error err = Notify(bind.rx.cq)) return err;
      if (Error err = Wait(bind.rx.iocp)) return err;
      if (!IsOpenState(isOpen_)) return ErrNetClosed;
      count = Dequeue(bind.rx.cq, &r, 1);
      if (count == 0) return ErrNoDataOrError();
    }
    // Returned before re-posting: the ring has been full since Open, so without this the Push in
    // InsertReceiveRequest would fail.
    bind.rx.Return(1);
    if (r.Status == WSAEMSGSIZE) {
      // Longer than a slot's data area: dropped without a word, its slot
      // goes back to the system and the wait goes on.
      if (Error err = bind.InsertReceiveRequest()) return err;
      if (!IsOpenState(isOpen_)) return ErrNetClosed;
      continue;
    }
    // The slot is re-posted before the error goes back, so the ring keeps all its requests
    // outstanding; the caller's receive task decides whether to retry.
    if (r.Status != 0) {
      if (Error err = bind.InsertReceiveRequest()) return err;
      return WindowsNetError(static_cast<uint32_t>(r.Status));
    }
    break;
  }

  // The request context is the slot pointer given to RIOReceiveEx, so the address area the system
  // wrote is at its start.
  const uint8_t* slot = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r.RequestContext));
  // The slot usually holds the previous datagram's source, most often the
  // same peer: keeping that endpoint saves an allocation per datagram.
  auto* prev = dynamic_cast<const WinRingEndpoint*>(ep->get());
  // All 32 bytes are compared; a new source, or a slot holding another endpoint type, gets a fresh
  // endpoint built from the slot.
  if (prev == nullptr || std::memcmp(prev->Raw().data(), slot, kAddressSize) != 0) {
    *ep = std::make_shared<WinRingEndpoint>(slot);
  }
  // For example, a 1500-byte datagram into a 1024-byte buffer delivers 1024 bytes, and the rest is
  // lost.
  size_t len = std::min<size_t>(r.BytesTransferred, std::min<size_t>(buf.size(), kDataSize));
  std::memcpy(buf.data(), slot + kAddressSize, len);
  // Only now may the system write into the slot again.
  if (Error err = bind.InsertReceiveRequest()) return err;
  *n = static_cast<int>(len);
  return {};
}

Error WinRingBind::SendOne(afWinRingBind& bind, ConstBytes buf, const uint8_t endpoint[kAddressSize]) {
  if (!IsOpenState(isOpen_)) return ErrNetClosed;
  // Checked before any lock or slot is taken; a 2017-byte buffer fails here.
  if (buf.size() > kDataSize) return ErrShortBuffer();
  MutexLock g(bind.tx.mu);
  // Checked again under the ring's lock: a sender that queued behind one
  // woken by Close must not go to sleep on the port after the one wake-up
  // packet has been taken.
  if (!IsOpenState(isOpen_)) return ErrNetClosed;
  RIORESULT* results = bind.txResults.data();
  // Collects every finished send at once, up to a whole ring, and frees their slots; the sender
  // sleeps only when none had finished and no slot is free.
  ULONG count = Dequeue(bind.tx.cq, results, kPacketsPerRing);
  if (count == 0 && bind.tx.isFull) {
    if (Error err = Notify(bind.tx.cq)) return err;
    if (Error err = Wait(bind.tx.iocp)) return err;
    if (!IsOpenState(isOpen_)) return ErrNetClosed;
    count = Dequeue(bind.tx.cq, results, kPacketsPerRing);
    if (count == 0) return ErrNoDataOrError();
  }
  bind.tx.Return(count);

  uint32_t off;
  if (Error err = bind.tx.Push(&off)) return err;
  uint8_t* slot = bind.tx.packets + off;
  // The address area gets the endpoint's raw 32 bytes, the sockaddr that ParseEndpoint built.
  std::memcpy(slot, endpoint, kAddressSize);
  std::memcpy(slot + kAddressSize, buf.data(), buf.size());
  RIO_BUF data{bind.tx.id, off + kAddressSize, static_cast<ULONG>(buf.size())};
  RIO_BUF addr{bind.tx.id, off, kAddressSize};
  BOOL ok;
  {
    MutexLock fg(bind.mu);
    // No request context: send completions are only counted by Return, never traced back to a
    // slot.
    ok = Table().RIOSendEx(bind.rq, &data, 1, nullptr, &addr, nullptr, nullptr, 0, nullptr);
  }
  if (!ok) {
    Error err = LastWinsockError();
    // No completion will ever hand this slot back.
    bind.tx.Unpush();
    return err;
  }
  return {};
}

Error WinRingBind::Send(std::span<const ConstBytes> bufs, const EndpointPtr& ep) {
  auto* wep = dynamic_cast<const WinRingEndpoint*>(ep.get());
  if (wep == nullptr) return ErrWrongEndpointType;
  // Checked before mu_, as in receive, so a closing bind gets no new shared holders.
  if (!IsOpenState(isOpen_)) return ErrNetClosed;
  ReaderLock l(mu_);
  afWinRingBind* fam = nullptr;
  switch (wep->Family()) {
    case WinRingEndpoint::kFamilyIPv4: fam = &v4_; break;
    case WinRingEndpoint::kFamilyIPv6: fam = &v6_; break;
    default: return {};  // no socket of that family: nothing to send
  }
  // One datagram per buffer, in order; the first failure ends the loop, and the earlier buffers
  // have gone out.
  for (ConstBytes b : bufs) {
    if (Error err = SendOne(*fam, b, wep->Raw().data())) return err;
  }
  return {};
}

Result<EndpointPtr> WinRingBind::ParseEndpoint(std::string_view s) {
  auto fail = [&](std::string_view why) { return Result<EndpointPtr>(Errorf("address %s: %s", s, why)); };
  // The last colon splits off the port: "[fe80::1%3]:51820" gives host "[fe80::1%3]", which loses
  // its brackets below, and port "51820".
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  // Converts UTF-8 to UTF-16 for GetAddrInfoW in two passes, size then fill; an embedded NUL is
  // refused because c_str would cut the text there.
  auto wide = [](std::string_view t, std::wstring* out) {
    if (t.find('\0') != std::string_view::npos) return false;
    out->clear();
    if (t.empty()) return true;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, t.data(), static_cast<int>(t.size()), nullptr, 0);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, t.data(), static_cast<int>(t.size()), out->data(), n);
    return true;
  };
  std::wstring whost, wport;
  if (!wide(host, &whost) || !wide(port, &wport)) return WindowsNetError(ERROR_INVALID_PARAMETER);
  if (!EnsureWinsock()) return WindowsNetError(WSANOTINITIALISED);

  ADDRINFOW hints{};
  // Only literal addresses are accepted; no name is looked up.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  ADDRINFOW* res = nullptr;
  if (int e = GetAddrInfoW(whost.c_str(), wport.c_str(), &hints, &res); e != 0) {
    return WindowsNetError(static_cast<uint32_t>(e));
  }
  // Only the first result is used; anything other than an IPv4 or IPv6 address that fits the
  // 32-byte area keeps this error.
  Result<EndpointPtr> out = WindowsNetError(ERROR_INVALID_ADDRESS);
  if ((res->ai_family == AF_INET || res->ai_family == AF_INET6) && res->ai_addrlen <= kAddressSize) {
    uint8_t raw[kAddressSize] = {};
    std::memcpy(raw, res->ai_addr, res->ai_addrlen);
    out = EndpointPtr(std::make_shared<WinRingEndpoint>(raw));
  }
  // Freed on both paths, since out no longer points into res.
  FreeAddrInfoW(res);
  return out;
}

}  // namespace bt::conn
