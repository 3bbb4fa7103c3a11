// Winsock sockets under StdNetBind (Windows).
//
// A read is an overlapped WSARecvFrom waited on together with the socket's
// close event, so Close wakes a blocked reader by cancelling its read rather
// than by closing the handle under it: a blocking read whose socket another
// thread closes fails with WSAEINTR on Windows but WSAEINVAL under Wine, while
// a cancelled overlapped read ends with ERROR_OPERATION_ABORTED on both. Any
// read error once Close has begun is reported as ErrNetClosed either way.
// Calls in flight hold a reference; Close waits for them to
// leave before the handle is closed, so a stale handle is never used after the
// system hands its value out again.
#include <winsock2.h>
#include <windows.h>
#include <mswsock.h>
#include <netioapi.h>
#include <ws2tcpip.h>

#include "base/format.h"
#include "base/winerror.h"
#include "conn/sockaddr_inet.h"
#include "conn/udpsock.h"
#include "conn/udpsock_common.h"
#include "conn/winsock.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

namespace bt::conn {

const int kSolSocket = SOL_SOCKET;
const int kSoRcvBuf = SO_RCVBUF;
const int kSoSndBuf = SO_SNDBUF;

Error WindowsNetError(uint32_t code) { return NewNetError(WindowsErrorText(code), code, false); }

bool EnsureWinsock() {
  static const bool ok = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

namespace {

Error WinsockError(int e) { return WindowsNetError(static_cast<uint32_t>(e)); }

class WinRawConn final : public RawConn {
 public:
  explicit WinRawConn(SOCKET s) : s_(s) {}
  uintptr_t Handle() const override { return static_cast<uintptr_t>(s_); }
  Error SetSockOptInt(int level, int name, int value) override {
    if (setsockopt(s_, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
      return Errorf("setsockopt: %w", WinsockError(WSAGetLastError()));
    }
    return {};
  }
  Error GetSockOptInt(int level, int name, int* value) override {
    int len = sizeof *value;
    if (getsockopt(s_, level, name, reinterpret_cast<char*>(value), &len) != 0) {
      return Errorf("getsockopt: %w", WinsockError(WSAGetLastError()));
    }
    return {};
  }

 private:
  SOCKET s_;
};

bool ToAddrPort(const sockaddr_storage& ss, AddrPort* out) {
  // Windows names interfaces by index in address zones.
  return FromSockaddr(ss, out, [](uint32_t scope) { return std::to_string(scope); });
}

class WinUDPSocket final : public UDPSocket {
 public:
  WinUDPSocket(SOCKET s, HANDLE rd_event, HANDLE close_event, bool v6, uint16_t port)
      : s_(s), rd_event_(rd_event), close_event_(close_event), v6_(v6), port_(port) {}
  ~WinUDPSocket() override { (void)Close(); }

  Result<int> RecvFrom(std::span<uint8_t> buf, AddrPort* from) override {
    if (!gate_.Enter()) return Closed("read");
    // One overlapped read at a time per socket: they share rd_event_.
    MutexLock g(rd_mu_);
    Result<int> res = ReadLocked(buf, from);
    g.Unlock();
    gate_.Leave();
    return res;
  }

  Error SendTo(ConstBytes buf, const AddrPort& to) override {
    sockaddr_storage ss;
    const int len = ToSockaddr(to, v6_, &ss);
    if (!gate_.Enter()) return Closed("write");
    Error err;
    WSABUF wb{static_cast<ULONG>(buf.size()), reinterpret_cast<CHAR*>(const_cast<uint8_t*>(buf.data()))};
    DWORD sent = 0;
    if (WSASendTo(s_, &wb, 1, &sent, 0, reinterpret_cast<sockaddr*>(&ss), len, nullptr, nullptr) != 0) {
      int e = WSAGetLastError();
      err = gate_.Closing() ? Closed("write") : SocketOpError("write", Net(), port_, WinsockError(e));
    }
    gate_.Leave();
    return err;
  }

  Error Close() override {
    if (!gate_.BeginClose()) return Closed("close");
    SetEvent(close_event_);
    gate_.WaitIdle();
    Error err;
    if (closesocket(s_) != 0) err = SocketOpError("close", Net(), port_, WinsockError(WSAGetLastError()));
    CloseHandle(rd_event_);
    CloseHandle(close_event_);
    return err;
  }

  uint16_t LocalPort() const override { return port_; }
  bool IsIPv6() const override { return v6_; }

 private:
  Result<int> ReadLocked(std::span<uint8_t> buf, AddrPort* from) REQUIRES(rd_mu_) {
    for (;;) {
      sockaddr_storage ss{};
      int sslen = sizeof ss;
      WSABUF wb{static_cast<ULONG>(buf.size()), reinterpret_cast<CHAR*>(buf.data())};
      DWORD n = 0, flags = 0;
      WSAOVERLAPPED ov{};
      ov.hEvent = rd_event_;
      ResetEvent(rd_event_);
      int e = 0;
      if (WSARecvFrom(s_, &wb, 1, &n, &flags, reinterpret_cast<sockaddr*>(&ss), &sslen, &ov, nullptr) != 0) {
        e = WSAGetLastError();
        if (e == WSA_IO_PENDING) {
          HANDLE hs[2] = {rd_event_, close_event_};
          DWORD w = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
          if (w != WAIT_OBJECT_0) CancelIoEx(reinterpret_cast<HANDLE>(s_), &ov);
          // Wait for the read to finish either way: until then the system
          // may still write into ov, ss and the caller's buffer.
          e = WSAGetOverlappedResult(s_, &ov, &n, TRUE, &flags) ? 0 : WSAGetLastError();
        }
      }
      if (e == 0 || e == WSAEMSGSIZE) {
        // A datagram longer than the buffer arrives cut, as on Linux; the
        // device rejects it.
        if (e == WSAEMSGSIZE) n = static_cast<DWORD>(buf.size());
        if (!ToAddrPort(ss, from)) *from = AddrPort{};
        return static_cast<int>(n);
      }
      if (gate_.Closing()) return Closed("read");
      // ICMP reports about earlier sends are switched off at creation; if the
      // system reports one anyway it says nothing about this socket.
      if (e == WSAECONNRESET || e == WSAENETRESET) continue;
      return SocketOpError("read", Net(), port_, WinsockError(e));
    }
  }

  std::string_view Net() const { return v6_ ? "udp6" : "udp4"; }
  Error Closed(std::string_view op) const { return SocketOpError(op, Net(), port_, ErrNetClosed); }

  const SOCKET s_;
  const HANDLE rd_event_;     // manual reset, signalled when a read completes
  const HANDLE close_event_;  // manual reset, signalled once by Close
  const bool v6_;
  const uint16_t port_;
  CallGate gate_;
  Mutex rd_mu_;  // the one overlapped read in flight; guards rd_event_'s use
};

}  // namespace

int UDPBatchSize() { return 1; }

Result<std::shared_ptr<UDPSocket>> ListenUDP(std::string_view network, uint16_t port) {
  const bool v6 = network == "udp6";
  const std::string address = ":" + std::to_string(port);
  auto fail = [&](const char* call, int e) {
    return Errorf("listen %s %s: %s: %w", network, address, call, WinsockError(e));
  };
  if (!EnsureWinsock()) return fail("WSAStartup", WSANOTINITIALISED);
  SOCKET s = WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail("socket", WSAGetLastError());
  auto close_fail = [&](const char* call, int e) {
    closesocket(s);
    return fail(call, e);
  };
  if (v6) {
    DWORD on = 1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
      return close_fail("setsockopt", WSAGetLastError());
    }
  }
  // Without these, an ICMP unreachable for an earlier send makes the next
  // read fail; failure to switch them off is harmless (reads skip them).
  BOOL off = FALSE;
  DWORD ret = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  WSAIoctl(s, SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);

  WinRawConn raw(s);
  for (const ControlFn& fn : ControlFns()) {
    if (Error err = fn(network, address, raw)) {
      closesocket(s);
      return Errorf("listen %s %s: %w", network, address, err);
    }
  }
  sockaddr_storage ss;
  int len = ToSockaddr(AddrPort{IPAddr(), port}, v6, &ss);
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return close_fail("bind", WSAGetLastError());
  len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return close_fail("getsockname", WSAGetLastError());
  }
  uint16_t bound = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  HANDLE rd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (rd == nullptr) return close_fail("CreateEvent", static_cast<int>(GetLastError()));
  HANDLE cl = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (cl == nullptr) {
    int e = static_cast<int>(GetLastError());
    CloseHandle(rd);
    return close_fail("CreateEvent", e);
  }
  return std::shared_ptr<UDPSocket>(std::make_shared<WinUDPSocket>(s, rd, cl, v6, bound));
}

bool IsAddrInUse(const Error& err) { return NetErrorCode(err) == WSAEADDRINUSE; }
bool IsAddrFamilyNotSupported(const Error& err) { return NetErrorCode(err) == WSAEAFNOSUPPORT; }
Error NewAddrInUseError() { return WinsockError(WSAEADDRINUSE); }
Error NewAddrFamilyNotSupportedError() { return WinsockError(WSAEAFNOSUPPORT); }

}  // namespace bt::conn
