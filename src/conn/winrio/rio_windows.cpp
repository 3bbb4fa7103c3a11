/*
 * Probes Registered I/O once per process and keeps the function table that ring code calls
 * through. Initialize runs ProbeRIO under call_once; on success the fetched table replaces
 * g_table, otherwise the NT major version decides through ReportProbeFailure whether the failure
 * is logged. ProbeRIO proves the table works by building real queues on a throwaway UDP socket,
 * then releases them.
 */
#include "conn/winrio/rio.h"

#include <mutex>

#include "base/logger.h"
#include "conn/winsock.h"

extern "C" void NTAPI RtlGetNtVersionNumbers(ULONG* major, ULONG* minor, ULONG* build);

namespace bt::conn::winrio {

namespace {

// Stays zeroed until a probe succeeds or a test replaces it, so ring code may call through Table()
// only after Initialize returns true.
RIO_EXTENSION_FUNCTION_TABLE g_table{};

Error LastWinsockError() { return WindowsNetError(static_cast<uint32_t>(WSAGetLastError())); }

}  // namespace

RIO_EXTENSION_FUNCTION_TABLE& Table() { return g_table; }

void SetTableForTest(const RIO_EXTENSION_FUNCTION_TABLE& t) { g_table = t; }

Error ProbeRIO(RIO_EXTENSION_FUNCTION_TABLE* out) {
  if (!EnsureWinsock()) return WindowsNetError(WSANOTINITIALISED);
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, kWsaFlagRegisteredIO);
  if (s == INVALID_SOCKET) return LastWinsockError();

  Error err;
  HANDLE iocp = nullptr;
  RIO_CQ cq = nullptr;
  RIO_EXTENSION_FUNCTION_TABLE t{};
  // The ioctl is given the table size through cbSize as well as the output length.
  t.cbSize = sizeof t;
  DWORD got = 0;
  GUID id = kWsaidMultipleRIO;
  if (WSAIoctl(s, kSioGetMultipleExtensionFunctionPointer, &id, sizeof id, &t, sizeof t, &got, nullptr, nullptr) != 0) {
    err = LastWinsockError();
  } else if ((iocp = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0)) == nullptr) {
    err = WindowsNetError(GetLastError());
  } else {
    OVERLAPPED ov{};
    RIO_NOTIFICATION_COMPLETION nc{};
    nc.Type = RIO_IOCP_COMPLETION;
    nc.Iocp.IocpHandle = iocp;
    nc.Iocp.CompletionKey = nullptr;
    nc.Iocp.Overlapped = &ov;
    // Two entries are enough here: the probe only checks that creating the queues succeeds.
    cq = t.RIOCreateCompletionQueue(2, &nc);
    if (cq == nullptr) {
      err = LastWinsockError();
    } else if (t.RIOCreateRequestQueue(s, 1, 1, 1, 1, cq, cq, nullptr) == nullptr) {
      // The request queue goes away with its socket below.
      err = LastWinsockError();
    }
  }
  // The caller's table is written only when every step succeeded, so a failed probe leaves it as
  // it was.
  if (!err) *out = t;
  if (cq != nullptr) t.RIOCloseCompletionQueue(cq);
  if (iocp != nullptr) CloseHandle(iocp);
  closesocket(s);
  return err;
}

void ReportProbeFailure(const Error& failure, uint32_t ntMajorVersion, const Logger& log) {
  // Registered I/O came with Windows 8: on older systems its absence is
  // expected and not worth a line.
  if (ntMajorVersion >= 8) log.Verbosef("Registered I/O is unavailable: %v", failure);
}

bool Initialize() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] {
    RIO_EXTENSION_FUNCTION_TABLE t{};
    Error err = ProbeRIO(&t);
    if (!err) {
      g_table = t;
      available = true;
      return;
    }
    ULONG major = 0, minor = 0, build = 0;
    // Only the major number is used, to decide whether the failure gets a log line.
    RtlGetNtVersionNumbers(&major, &minor, &build);
    ReportProbeFailure(err, major, ProcessLog::Get().AsLogger());
  });
  return available;
}

}  // namespace bt::conn::winrio
