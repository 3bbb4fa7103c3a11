/*
 * A stand-in for wintun.dll, for tests only (never shipped beside the
 * program). It exports the ten functions the program calls, with the same
 * arguments and results, over in-memory send and receive rings:
 *
 *   - the receive ring (host -> program) is filled by WintunStandinInject, or,
 *     when BT_WINTUN_STANDIN_PORT is set at session start (or
 *     wintun_standin.cfg beside the library holds it), by datagrams from
 *     127.0.0.1:<port>; the send ring (program -> host) is drained by
 *     WintunStandinTakeSent, or sent as datagrams to that port. One datagram
 *     is one IP packet; an empty datagram sent at session start tells the
 *     other end where the session is. A bridge on the Linux side moves the
 *     packets to and from a real TUN interface, so the program under Wine
 *     exchanges real traffic with a Linux host.
 *   - WintunReceivePacket: ERROR_NO_MORE_ITEMS on an empty ring,
 *     ERROR_HANDLE_EOF once the adapter went away, ERROR_INVALID_DATA on a
 *     corrupt record. WintunAllocateSendPacket: ERROR_BUFFER_OVERFLOW on a
 *     full ring, ERROR_HANDLE_EOF once the adapter went away.
 *   - the read-wait event is a manual-reset event, set while packets wait and
 *     reset by a receive that finds the ring empty.
 *   - messages go through the logger callback.
 *
 * For test processes that cannot call the exports, two hooks come from the
 * environment: BT_WINTUN_STANDIN_FAIL_SESSION=<code> fails every session
 * start with that error, BT_WINTUN_STANDIN_CORRUPT_AFTER=<n> turns the
 * packet that follows the first n from the host into a corrupt record.
 *
 * Test hooks, exported as WintunStandin*: fail creation or session start with
 * an error code, fail receives or allocations with a code, hold the send ring
 * (nothing is drained, so it fills), corrupt the receive ring, take the
 * adapter away, log a message, read counters, reset.
 *
 * Built twice more with one export left out (BT_STANDIN_OMIT_CREATE,
 * BT_STANDIN_OMIT_START) for the missing-function paths.
 */
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __declspec(dllexport)

#ifdef BT_STANDIN_OMIT_CREATE
#define EXPORT_CREATE
#else
#define EXPORT_CREATE EXPORT
#endif
#ifdef BT_STANDIN_OMIT_START
#define EXPORT_START
#else
#define EXPORT_START EXPORT
#endif

typedef void(WINAPI* LoggerCallback)(int level, DWORD64 timestamp, const WCHAR* message);

enum { REC_HEADER = 8, REC_WRAP = 1, REC_ALLOCATED = 2, REC_READY = 3, REC_HANDED = 4, REC_RELEASED = 5 };
enum { MAX_PACKET = 0xFFFF };

/* A ring of records (8-byte header: size, state; data; padded to 8 bytes).
 * A record that would not fit before the end leaves a wrap marker and starts
 * at 0. head is the oldest live record, tail where the next one goes, next
 * the next one the consumer has not seen. */
typedef struct {
  uint8_t* buf;
  uint32_t cap;
  uint32_t head, tail, next;
  uint32_t used;   /* bytes in live records and markers */
  uint32_t unseen; /* records not yet handed to the consumer */
} Ring;

typedef struct Adapter Adapter;

typedef struct {
  Adapter* adapter;
  CRITICAL_SECTION mu;
  CONDITION_VARIABLE sendReady; /* a record became ready (or the session ends) */
  Ring recv, send;
  HANDLE readWait;
  int ending;
  int64_t corruptAfter, delivered; /* BT_WINTUN_STANDIN_CORRUPT_AFTER */
  int takers;                      /* test threads in WintunStandinTakeSent (guarded by g_mu) */
  /* UDP mode */
  SOCKET sock;
  HANDLE rxThread, txThread;
} Session;

struct Adapter {
  WCHAR name[128];
  WCHAR tunnelType[128];
  int guidGiven;
  volatile LONG removed;
  Session* session;
};

static volatile LoggerCallback g_logger;
static CRITICAL_SECTION g_mu; /* guards the adapter list and the hooks below */
static Adapter* g_adapters[16];
static Session* g_current; /* the latest session, for the test exports */
static DWORD g_failCreate, g_failStart, g_failReceive, g_failAllocate;
static volatile int g_holdSend;
static volatile LONG64 g_emptyReceives, g_receives, g_sent, g_overflows;
static volatile LONG g_adaptersOpen, g_sessionsOpen;
static DWORD g_lastCapacity;
static WCHAR g_lastName[128], g_lastType[128];
static int g_lastGuidGiven;

static void Log(int level, const WCHAR* fmt, ...) {
  LoggerCallback cb = g_logger;
  if (!cb) return;
  WCHAR msg[512];
  va_list ap;
  va_start(ap, fmt);
  _vsnwprintf(msg, 511, fmt, ap);
  va_end(ap);
  msg[511] = 0;
  cb(level, 0, msg);
}

static uint32_t Align8(uint32_t n) { return (n + 7u) & ~7u; }

static int RingInit(Ring* r, uint32_t cap) {
  memset(r, 0, sizeof *r);
  r->buf = (uint8_t*)VirtualAlloc(NULL, cap, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  r->cap = cap;
  return r->buf != NULL;
}

static void RingFree(Ring* r) {
  if (r->buf) VirtualFree(r->buf, 0, MEM_RELEASE);
  r->buf = NULL;
}

static uint32_t* Hdr(Ring* r, uint32_t pos) { return (uint32_t*)(r->buf + pos); }

/* Reserves a record of n data bytes at the tail; NULL when it does not fit. */
static uint8_t* RingAlloc(Ring* r, uint32_t n, uint32_t state) {
  uint32_t need = REC_HEADER + Align8(n);
  uint32_t pad = r->cap - r->tail < need ? r->cap - r->tail : 0;
  if ((uint64_t)r->used + pad + need > r->cap) return NULL;
  if (pad) {
    Hdr(r, r->tail)[0] = pad;
    Hdr(r, r->tail)[1] = REC_WRAP;
    r->used += pad;
    r->tail = 0;
  }
  uint32_t pos = r->tail;
  Hdr(r, pos)[0] = n;
  Hdr(r, pos)[1] = state;
  r->tail = (pos + need) % r->cap;
  r->used += need;
  r->unseen++;
  return r->buf + pos + REC_HEADER;
}

/* Frees the records at the head that are done with. */
static void RingTrim(Ring* r, uint32_t doneState) {
  while (r->used > 0) {
    uint32_t* h = Hdr(r, r->head);
    uint32_t len;
    if (h[1] == REC_WRAP) {
      len = h[0];
      r->head = 0;
    } else if (h[1] == doneState) {
      len = REC_HEADER + Align8(h[0]);
      r->head = (r->head + len) % r->cap;
    } else {
      return;
    }
    r->used -= len;
  }
}

/* The next record the consumer has not seen, skipping wrap markers. */
static uint32_t* RingNext(Ring* r) {
  if (r->unseen == 0) return NULL;
  if (Hdr(r, r->next)[1] == REC_WRAP) r->next = 0;
  return Hdr(r, r->next);
}

static void RingAdvance(Ring* r, uint32_t size) {
  r->next = (r->next + REC_HEADER + Align8(size)) % r->cap;
  r->unseen--;
}

static int64_t EnvNumber(const char* name, int64_t otherwise) {
  char v[32];
  DWORD len = GetEnvironmentVariableA(name, v, sizeof v);
  return len == 0 || len >= sizeof v ? otherwise : _atoi64(v);
}

/* Puts a packet in the receive ring; 0 on success, else a Windows error. */
static DWORD Deliver(Session* s, const uint8_t* p, uint32_t n) {
  if (n > MAX_PACKET) return ERROR_INVALID_PARAMETER;
  EnterCriticalSection(&s->mu);
  uint8_t* dst = RingAlloc(&s->recv, n, REC_READY);
  if (dst) memcpy(dst, p, n);
  if (dst && s->corruptAfter >= 0 && s->delivered++ == s->corruptAfter) {
    ((uint32_t*)(dst - REC_HEADER))[0] = 0x7FFFFFF0u; /* a size no ring can hold */
  }
  if (dst) SetEvent(s->readWait);
  LeaveCriticalSection(&s->mu);
  return dst ? 0 : ERROR_BUFFER_OVERFLOW;
}

/* Takes the oldest sent packet; waits up to timeoutMs. Returns its size, or
 * -1 when there is none (or the session ended). */
static int TakeSent(Session* s, uint8_t* out, uint32_t cap, DWORD timeoutMs) {
  int result = -1;
  EnterCriticalSection(&s->mu);
  for (;;) {
    uint32_t* h = g_holdSend ? NULL : RingNext(&s->send);
    if (h && h[1] == REC_READY) {
      uint32_t n = h[0];
      memcpy(out, (uint8_t*)h + REC_HEADER, n < cap ? n : cap);
      RingAdvance(&s->send, n);
      h[1] = REC_RELEASED;
      RingTrim(&s->send, REC_RELEASED);
      result = (int)n;
      break;
    }
    if (s->ending) break;
    if (!SleepConditionVariableCS(&s->sendReady, &s->mu, timeoutMs)) break;
  }
  LeaveCriticalSection(&s->mu);
  return result;
}

/* --- UDP bridge ------------------------------------------------------------ */

static DWORD WINAPI RxLoop(void* arg) {
  Session* s = (Session*)arg;
  static uint8_t buf[MAX_PACKET + 1];
  for (;;) {
    int n = recv(s->sock, (char*)buf, sizeof buf, 0);
    if (n < 0) {
      int e = WSAGetLastError();
      if (e == WSAECONNRESET || e == WSAECONNREFUSED) continue; /* bridge not there yet */
      return 0;
    }
    if (n == 0) continue;
    if (Deliver(s, buf, (uint32_t)n) != 0) InterlockedIncrement64(&g_overflows);
  }
}

static DWORD WINAPI TxLoop(void* arg) {
  Session* s = (Session*)arg;
  static uint8_t buf[MAX_PACKET + 1];
  for (;;) {
    int n = TakeSent(s, buf, sizeof buf, INFINITE);
    if (n < 0) return 0;
    send(s->sock, (const char*)buf, n, 0);
  }
}

/* The bridge's port: BT_WINTUN_STANDIN_PORT, or else the first line of
 * "wintun_standin.cfg" beside this library, for a program run as a service,
 * which does not get its starter's environment. Returns the text's length,
 * 0 when there is none. */
static DWORD BridgePort(char* port, DWORD cap) {
  DWORD len = GetEnvironmentVariableA("BT_WINTUN_STANDIN_PORT", port, cap);
  if (len > 0 && len < cap) return len;
  HMODULE self = NULL;
  char path[MAX_PATH + 32];
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          (LPCSTR)(void*)&BridgePort, &self))
    return 0;
  DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 0;
  char* slash = strrchr(path, '\\');
  if (!slash) return 0;
  strcpy(slash + 1, "wintun_standin.cfg");
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  len = 0;
  int c;
  while ((c = fgetc(f)) != EOF && c >= '0' && c <= '9' && len + 1 < cap) port[len++] = (char)c;
  fclose(f);
  port[len] = 0;
  return len;
}

static int StartBridge(Session* s) {
  char port[16];
  DWORD len = BridgePort(port, sizeof port);
  s->sock = INVALID_SOCKET;
  if (len == 0 || len >= sizeof port) return 1;
  WSADATA d;
  if (WSAStartup(MAKEWORD(2, 2), &d) != 0) return 0;
  s->sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s->sock == INVALID_SOCKET) return 0;
  int rcvbuf = 4 << 20;
  setsockopt(s->sock, SOL_SOCKET, SO_RCVBUF, (const char*)&rcvbuf, sizeof rcvbuf);
  setsockopt(s->sock, SOL_SOCKET, SO_SNDBUF, (const char*)&rcvbuf, sizeof rcvbuf);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((u_short)atoi(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s->sock, (struct sockaddr*)&to, sizeof to) != 0) return 0;
  send(s->sock, "", 0, 0); /* where the session is */
  s->rxThread = CreateThread(NULL, 0, RxLoop, s, 0, NULL);
  s->txThread = CreateThread(NULL, 0, TxLoop, s, 0, NULL);
  Log(0, L"Bridging packets over 127.0.0.1:%hs", port);
  return s->rxThread && s->txThread;
}

/* --- the library's functions ----------------------------------------------- */

EXPORT_CREATE Adapter* WINAPI WintunCreateAdapter(const WCHAR* name, const WCHAR* tunnelType,
                                                  const GUID* requestedGUID) {
  EnterCriticalSection(&g_mu);
  DWORD fail = g_failCreate;
  if (name) lstrcpynW(g_lastName, name, 128);
  if (tunnelType) lstrcpynW(g_lastType, tunnelType, 128);
  g_lastGuidGiven = requestedGUID != NULL;
  LeaveCriticalSection(&g_mu);
  if (!name || !tunnelType || !name[0] || wcslen(name) >= 128) fail = ERROR_INVALID_PARAMETER;
  if (fail) {
    Log(2, L"Failed to create adapter %ls", name ? name : L"(null)");
    SetLastError(fail);
    return NULL;
  }
  Adapter* a = (Adapter*)calloc(1, sizeof *a);
  if (!a) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  lstrcpynW(a->name, name, 128);
  lstrcpynW(a->tunnelType, tunnelType, 128);
  a->guidGiven = requestedGUID != NULL;
  EnterCriticalSection(&g_mu);
  for (int i = 0; i < 16; i++) {
    if (!g_adapters[i]) {
      g_adapters[i] = a;
      break;
    }
  }
  LeaveCriticalSection(&g_mu);
  InterlockedIncrement(&g_adaptersOpen);
  Log(0, L"Created adapter %ls (tunnel type %ls)", name, tunnelType);
  return a;
}

EXPORT void WINAPI WintunCloseAdapter(Adapter* a) {
  if (!a) return;
  EnterCriticalSection(&g_mu);
  for (int i = 0; i < 16; i++) {
    if (g_adapters[i] == a) g_adapters[i] = NULL;
  }
  LeaveCriticalSection(&g_mu);
  Log(0, L"Removed adapter %ls", a->name);
  free(a);
  InterlockedDecrement(&g_adaptersOpen);
}

EXPORT_START Session* WINAPI WintunStartSession(Adapter* a, DWORD capacity) {
  EnterCriticalSection(&g_mu);
  DWORD fail = g_failStart;
  g_lastCapacity = capacity;
  LeaveCriticalSection(&g_mu);
  if (!fail) fail = (DWORD)EnvNumber("BT_WINTUN_STANDIN_FAIL_SESSION", 0);
  /* A power of two from 128 KiB to 64 MiB. */
  if (!a || capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1))) {
    fail = ERROR_INVALID_PARAMETER;
  }
  if (fail) {
    Log(2, L"Failed to start session");
    SetLastError(fail);
    return NULL;
  }
  Session* s = (Session*)calloc(1, sizeof *s);
  if (!s) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  }
  s->adapter = a;
  s->corruptAfter = EnvNumber("BT_WINTUN_STANDIN_CORRUPT_AFTER", -1);
  InitializeCriticalSection(&s->mu);
  InitializeConditionVariable(&s->sendReady);
  s->readWait = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (!RingInit(&s->recv, capacity) || !RingInit(&s->send, capacity) || !s->readWait || !StartBridge(s)) {
    DWORD e = GetLastError();
    Log(2, L"Failed to set the session up");
    SetLastError(e ? e : ERROR_GEN_FAILURE);
    return NULL; /* a test stand-in: what was made is left */
  }
  a->session = s;
  EnterCriticalSection(&g_mu);
  g_current = s;
  LeaveCriticalSection(&g_mu);
  InterlockedIncrement(&g_sessionsOpen);
  return s;
}

EXPORT void WINAPI WintunEndSession(Session* s) {
  if (!s) return;
  /* No test export finds the session from here on; the ones inside it are
   * woken and waited for. */
  EnterCriticalSection(&g_mu);
  if (g_current == s) g_current = NULL;
  if (s->adapter) s->adapter->session = NULL;
  EnterCriticalSection(&s->mu);
  s->ending = 1;
  WakeAllConditionVariable(&s->sendReady);
  LeaveCriticalSection(&s->mu);
  while (s->takers > 0) {
    LeaveCriticalSection(&g_mu);
    Sleep(1);
    EnterCriticalSection(&g_mu);
  }
  LeaveCriticalSection(&g_mu);
  if (s->sock != INVALID_SOCKET) {
    closesocket(s->sock); /* ends the receive loop */
    if (s->rxThread) WaitForSingleObject(s->rxThread, INFINITE);
    if (s->txThread) WaitForSingleObject(s->txThread, INFINITE);
  }
  RingFree(&s->recv);
  RingFree(&s->send);
  CloseHandle(s->readWait);
  DeleteCriticalSection(&s->mu);
  free(s);
  InterlockedDecrement(&g_sessionsOpen);
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(Session* s) { return s->readWait; }

EXPORT BYTE* WINAPI WintunReceivePacket(Session* s, DWORD* size) {
  InterlockedIncrement64(&g_receives);
  if (s->adapter->removed) {
    SetLastError(ERROR_HANDLE_EOF);
    return NULL;
  }
  DWORD fail = g_failReceive;
  if (fail) {
    SetLastError(fail);
    return NULL;
  }
  EnterCriticalSection(&s->mu);
  uint32_t* h = RingNext(&s->recv);
  BYTE* p = NULL;
  DWORD err = 0;
  if (!h) {
    ResetEvent(s->readWait);
    InterlockedIncrement64(&g_emptyReceives);
    err = ERROR_NO_MORE_ITEMS;
  } else if (h[1] != REC_READY || h[0] > MAX_PACKET) {
    err = ERROR_INVALID_DATA;
  } else {
    h[1] = REC_HANDED;
    *size = h[0];
    p = (BYTE*)h + REC_HEADER;
    RingAdvance(&s->recv, h[0]);
  }
  LeaveCriticalSection(&s->mu);
  if (!p) SetLastError(err);
  return p;
}

EXPORT void WINAPI WintunReleaseReceivePacket(Session* s, const BYTE* p) {
  EnterCriticalSection(&s->mu);
  ((uint32_t*)(p - REC_HEADER))[1] = REC_RELEASED;
  RingTrim(&s->recv, REC_RELEASED);
  LeaveCriticalSection(&s->mu);
}

EXPORT BYTE* WINAPI WintunAllocateSendPacket(Session* s, DWORD size) {
  if (s->adapter->removed) {
    SetLastError(ERROR_HANDLE_EOF);
    return NULL;
  }
  DWORD fail = g_failAllocate;
  if (fail) {
    SetLastError(fail);
    return NULL;
  }
  if (size == 0 || size > MAX_PACKET) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  EnterCriticalSection(&s->mu);
  BYTE* p = RingAlloc(&s->send, size, REC_ALLOCATED);
  LeaveCriticalSection(&s->mu);
  if (!p) {
    InterlockedIncrement64(&g_overflows);
    SetLastError(ERROR_BUFFER_OVERFLOW);
  }
  return p;
}

EXPORT void WINAPI WintunSendPacket(Session* s, const BYTE* p) {
  EnterCriticalSection(&s->mu);
  ((uint32_t*)(p - REC_HEADER))[1] = REC_READY;
  WakeAllConditionVariable(&s->sendReady);
  LeaveCriticalSection(&s->mu);
  InterlockedIncrement64(&g_sent);
}

EXPORT void WINAPI WintunSetLogger(LoggerCallback cb) { g_logger = cb; }

/* --- test hooks ------------------------------------------------------------ */

/* Sets a hook; returns 0, or -1 for an unknown key (or no session where one
 * is needed). Keys: fail_create, fail_start_session, fail_receive,
 * fail_allocate (a Windows error code, 0 for none), hold_send (0 or 1),
 * corrupt_receive (puts a corrupt record in the receive ring), remove_adapter
 * (every adapter goes away: receives and allocations end with
 * ERROR_HANDLE_EOF and a sleeping reader is woken). */
EXPORT int WintunStandinSet(const char* key, int64_t value) {
  int rc = 0;
  EnterCriticalSection(&g_mu);
  Session* s = g_current;
  if (!strcmp(key, "fail_create")) g_failCreate = (DWORD)value;
  else if (!strcmp(key, "fail_start_session")) g_failStart = (DWORD)value;
  else if (!strcmp(key, "fail_receive")) g_failReceive = (DWORD)value;
  else if (!strcmp(key, "fail_allocate")) g_failAllocate = (DWORD)value;
  else if (!strcmp(key, "hold_send")) {
    g_holdSend = value != 0;
    if (s) {
      EnterCriticalSection(&s->mu);
      WakeAllConditionVariable(&s->sendReady);
      LeaveCriticalSection(&s->mu);
    }
  } else if (!strcmp(key, "corrupt_receive")) {
    if (!s) rc = -1;
    else {
      EnterCriticalSection(&s->mu);
      uint8_t* p = RingAlloc(&s->recv, 20, REC_READY);
      if (p) {
        ((uint32_t*)(p - REC_HEADER))[0] = 0x7FFFFFF0u; /* a size no ring can hold */
        SetEvent(s->readWait);
      } else {
        rc = -1;
      }
      LeaveCriticalSection(&s->mu);
    }
  } else if (!strcmp(key, "remove_adapter")) {
    for (int i = 0; i < 16; i++) {
      if (g_adapters[i]) {
        InterlockedExchange(&g_adapters[i]->removed, 1);
        if (g_adapters[i]->session) SetEvent(g_adapters[i]->session->readWait);
      }
    }
    Log(1, L"Adapter removed");
  } else rc = -1;
  LeaveCriticalSection(&g_mu);
  return rc;
}

/* Counters and settings: adapters, sessions (open now), receives,
 * empty_receives, sent, overflows, capacity (of the last session started),
 * guid_given (for the last adapter asked for), has_logger; -1 if unknown. */
EXPORT int64_t WintunStandinGet(const char* key) {
  if (!strcmp(key, "adapters")) return g_adaptersOpen;
  if (!strcmp(key, "sessions")) return g_sessionsOpen;
  if (!strcmp(key, "receives")) return g_receives;
  if (!strcmp(key, "empty_receives")) return g_emptyReceives;
  if (!strcmp(key, "sent")) return g_sent;
  if (!strcmp(key, "overflows")) return g_overflows;
  if (!strcmp(key, "capacity")) return g_lastCapacity;
  if (!strcmp(key, "guid_given")) return g_lastGuidGiven;
  if (!strcmp(key, "has_logger")) return g_logger != NULL;
  return -1;
}

/* The name and tunnel type of the last adapter asked for. */
EXPORT void WintunStandinLastAdapter(WCHAR* name, WCHAR* tunnelType, DWORD cap) {
  EnterCriticalSection(&g_mu);
  lstrcpynW(name, g_lastName, (int)cap);
  lstrcpynW(tunnelType, g_lastType, (int)cap);
  LeaveCriticalSection(&g_mu);
}

/* A packet from the host into the current session's receive ring: 0, or
 * ERROR_BUFFER_OVERFLOW when the ring is full, or -1 without a session. */
EXPORT int WintunStandinInject(const BYTE* p, DWORD n) {
  EnterCriticalSection(&g_mu);
  Session* s = g_current;
  int rc = s ? (int)Deliver(s, p, n) : -1;
  LeaveCriticalSection(&g_mu);
  return rc;
}

/* The oldest packet the program sent to the host, copied to out (cut to
 * cap); its size, or -1 when none came within timeoutMs. */
EXPORT int WintunStandinTakeSent(BYTE* out, DWORD cap, DWORD timeoutMs) {
  EnterCriticalSection(&g_mu);
  Session* s = g_current;
  if (s) s->takers++;
  LeaveCriticalSection(&g_mu);
  if (!s) return -1;
  int n = TakeSent(s, out, cap, timeoutMs);
  EnterCriticalSection(&g_mu);
  s->takers--;
  LeaveCriticalSection(&g_mu);
  return n;
}

/* A message through the logger callback, as the library's own. */
EXPORT void WintunStandinLog(const WCHAR* message) { Log(0, L"%ls", message); }

/* Hooks and counters back to their start (the logger stays). */
EXPORT void WintunStandinReset(void) {
  EnterCriticalSection(&g_mu);
  g_failCreate = g_failStart = g_failReceive = g_failAllocate = 0;
  g_holdSend = 0;
  g_emptyReceives = g_receives = g_sent = g_overflows = 0;
  g_lastCapacity = 0;
  LeaveCriticalSection(&g_mu);
}

BOOL WINAPI DllMain(HINSTANCE inst, DWORD reason, void* reserved) {
  (void)inst;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&g_mu);
  return TRUE;
}
