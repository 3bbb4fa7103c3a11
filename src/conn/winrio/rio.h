// The Registered I/O extension of Windows Sockets (Windows build only).
//
// The system hands the RIO functions out as one table of function pointers,
// fetched from a socket with WSAIoctl. The process keeps one such table,
// filled once by Initialize, and every ring operation calls through it; tests
// put a table of their own in its place (SetTableForTest) to drive the ring
// logic where the system has no Registered I/O.
//
// The records and function types below follow the system's own layout (the
// toolchain's headers do not declare them).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "base/error.h"
#include "base/logger.h"

namespace bt::conn::winrio {

struct RIO_BUFFERID_t;
struct RIO_CQ_t;
struct RIO_RQ_t;
using RIO_BUFFERID = RIO_BUFFERID_t*;
using RIO_CQ = RIO_CQ_t*;
using RIO_RQ = RIO_RQ_t*;

inline const RIO_BUFFERID RIO_INVALID_BUFFERID = reinterpret_cast<RIO_BUFFERID>(uintptr_t{0xFFFFFFFF});
inline constexpr ULONG RIO_CORRUPT_CQ = 0xFFFFFFFF;

struct RIORESULT {
  LONG Status;
  ULONG BytesTransferred;
  ULONGLONG SocketContext;
  ULONGLONG RequestContext;
};

struct RIO_BUF {
  RIO_BUFFERID BufferId;
  ULONG Offset;
  ULONG Length;
};

enum RIO_NOTIFICATION_COMPLETION_TYPE : int {
  RIO_EVENT_COMPLETION = 1,
  RIO_IOCP_COMPLETION = 2,
};

struct RIO_NOTIFICATION_COMPLETION {
  RIO_NOTIFICATION_COMPLETION_TYPE Type;
  union {
    struct {
      HANDLE EventHandle;
      BOOL NotifyReset;
    } Event;
    struct {
      HANDLE IocpHandle;
      PVOID CompletionKey;
      PVOID Overlapped;
    } Iocp;
  };
};

using LPFN_RIORECEIVE = BOOL(WINAPI*)(RIO_RQ, RIO_BUF*, ULONG, DWORD, PVOID);
using LPFN_RIORECEIVEEX = int(WINAPI*)(RIO_RQ, RIO_BUF* data, ULONG count, RIO_BUF* local, RIO_BUF* remote,
                                       RIO_BUF* control, RIO_BUF* flagsBuf, DWORD flags, PVOID requestContext);
using LPFN_RIOSEND = BOOL(WINAPI*)(RIO_RQ, RIO_BUF*, ULONG, DWORD, PVOID);
using LPFN_RIOSENDEX = BOOL(WINAPI*)(RIO_RQ, RIO_BUF* data, ULONG count, RIO_BUF* local, RIO_BUF* remote,
                                     RIO_BUF* control, RIO_BUF* flagsBuf, DWORD flags, PVOID requestContext);
using LPFN_RIOCLOSECOMPLETIONQUEUE = void(WINAPI*)(RIO_CQ);
using LPFN_RIOCREATECOMPLETIONQUEUE = RIO_CQ(WINAPI*)(DWORD size, RIO_NOTIFICATION_COMPLETION*);
using LPFN_RIOCREATEREQUESTQUEUE = RIO_RQ(WINAPI*)(SOCKET, ULONG maxReceives, ULONG receiveBuffers, ULONG maxSends,
                                                   ULONG sendBuffers, RIO_CQ receiveCQ, RIO_CQ sendCQ,
                                                   PVOID socketContext);
using LPFN_RIODEQUEUECOMPLETION = ULONG(WINAPI*)(RIO_CQ, RIORESULT* results, ULONG count);
using LPFN_RIODEREGISTERBUFFER = void(WINAPI*)(RIO_BUFFERID);
using LPFN_RIONOTIFY = int(WINAPI*)(RIO_CQ);
using LPFN_RIOREGISTERBUFFER = RIO_BUFFERID(WINAPI*)(PCHAR, DWORD);
using LPFN_RIORESIZECOMPLETIONQUEUE = BOOL(WINAPI*)(RIO_CQ, DWORD);
using LPFN_RIORESIZEREQUESTQUEUE = BOOL(WINAPI*)(RIO_RQ, DWORD, DWORD);

struct RIO_EXTENSION_FUNCTION_TABLE {
  DWORD cbSize;
  LPFN_RIORECEIVE RIOReceive;
  LPFN_RIORECEIVEEX RIOReceiveEx;
  LPFN_RIOSEND RIOSend;
  LPFN_RIOSENDEX RIOSendEx;
  LPFN_RIOCLOSECOMPLETIONQUEUE RIOCloseCompletionQueue;
  LPFN_RIOCREATECOMPLETIONQUEUE RIOCreateCompletionQueue;
  LPFN_RIOCREATEREQUESTQUEUE RIOCreateRequestQueue;
  LPFN_RIODEQUEUECOMPLETION RIODequeueCompletion;
  LPFN_RIODEREGISTERBUFFER RIODeregisterBuffer;
  LPFN_RIONOTIFY RIONotify;
  LPFN_RIOREGISTERBUFFER RIORegisterBuffer;
  LPFN_RIORESIZECOMPLETIONQUEUE RIOResizeCompletionQueue;
  LPFN_RIORESIZEREQUESTQUEUE RIOResizeRequestQueue;
};
static_assert(sizeof(RIO_EXTENSION_FUNCTION_TABLE) == 112);

inline constexpr DWORD kSioGetMultipleExtensionFunctionPointer = 0xC8000024;
inline constexpr DWORD kWsaFlagRegisteredIO = 0x100;
// WSAID_MULTIPLE_RIO
inline constexpr GUID kWsaidMultipleRIO = {
    0x8509e081, 0x96dd, 0x4005, {0xb1, 0x65, 0x9e, 0x2e, 0xe8, 0xc7, 0x9e, 0x3f}};

// The process-wide table every ring operation calls through.
RIO_EXTENSION_FUNCTION_TABLE& Table();
// Replaces the process-wide table (tests only; no ring may be in use).
void SetTableForTest(const RIO_EXTENSION_FUNCTION_TABLE& t);

// Whether Registered I/O works here. The probe runs once per process, under
// a once-only guard; later calls return its first outcome. On Windows 8 and
// later a failed probe writes "Registered I/O is unavailable: <cause>" to
// the process log once.
bool Initialize();

// The parts of Initialize, for tests. ProbeRIO makes a Registered-I/O socket,
// fetches the function table into *out and creates a completion queue and a
// request queue through it, releasing all it made; it returns the first
// failure. ReportProbeFailure writes the log line when the system's major
// version number is 8 or more.
Error ProbeRIO(RIO_EXTENSION_FUNCTION_TABLE* out);
void ReportProbeFailure(const Error& failure, uint32_t ntMajorVersion, const Logger& log);

}  // namespace bt::conn::winrio
