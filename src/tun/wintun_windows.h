// The Wintun library (wintun.dll), loaded at run time. Only the executable's
// folder and the system folder are searched, so a wintun.dll planted in the
// working directory or on the search path is never picked up. Each function
// is looked up by name the first time it is used; the library's own messages
// go to the process log.
//
// The declarations below are this program's own, written from the calls it
// makes: what each function is passed and what is relied on from it.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"

namespace bt::tun::wintun {

struct AdapterTag;
struct SessionTag;
using Adapter = AdapterTag*;
using Session = SessionTag*;

// The library calls it with a level, a timestamp and a NUL-terminated UTF-16
// message.
using LoggerCallback = void(WINAPI*)(int level, DWORD64 timestamp, const WCHAR* message);

using CreateAdapterFn = Adapter(WINAPI*)(const WCHAR* name, const WCHAR* tunnelType, const GUID* requestedGUID);
using CloseAdapterFn = void(WINAPI*)(Adapter adapter);
using StartSessionFn = Session(WINAPI*)(Adapter adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(Session session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(Session session);
using ReceivePacketFn = BYTE*(WINAPI*)(Session session, DWORD* packetSize);
using ReleaseReceivePacketFn = void(WINAPI*)(Session session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(Session session, DWORD packetSize);
using SendPacketFn = void(WINAPI*)(Session session, const BYTE* packet);
using SetLoggerFn = void(WINAPI*)(LoggerCallback callback);

// Search flags for the library: LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
// LOAD_LIBRARY_SEARCH_SYSTEM32.
inline constexpr DWORD kLoadFlags = 0xA00;

// A Windows error as an error value: the system's text, the code as its code.
Error WindowsError(DWORD code);

class Library {
 public:
  // `fileName` is looked up in the executable's folder, then the system
  // folder. Nothing is loaded before the first call.
  explicit Library(std::wstring fileName) : fileName_(std::move(fileName)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the library if that has not happened yet. A failure is not
  // remembered: the next call tries again.
  // "Error loading <file> DLL: Unable to load library: <loader's error>".
  Error Load();

  // Each call fails with the load error, with "Error getting <function>
  // address: <error>" when the library lacks the function, or with the
  // library's own error (the thread's last error) where the function
  // reports one.
  Result<Adapter> CreateAdapter(const std::wstring& name, const std::wstring& tunnelType, const GUID* requestedGUID);
  Error CloseAdapter(Adapter adapter);
  Result<Session> StartSession(Adapter adapter, DWORD capacity);
  Error EndSession(Session session);
  Result<HANDLE> GetReadWaitEvent(Session session);
  // No packet: the error carries the Windows code (ERROR_NO_MORE_ITEMS,
  // ERROR_HANDLE_EOF, ERROR_INVALID_DATA, ...). Cheap on the empty-ring path:
  // the code alone is returned there, without an error value.
  struct Received {
    BYTE* packet = nullptr;
    DWORD size = 0;
    DWORD code = 0;  // the last error when packet is null and err is empty
    Error err;       // the function could not be reached
  };
  Received ReceivePacket(Session session);
  Error ReleaseReceivePacket(Session session, const BYTE* packet);
  struct Allocated {
    BYTE* packet = nullptr;
    DWORD code = 0;
    Error err;
  };
  Allocated AllocateSendPacket(Session session, DWORD size);
  Error SendPacket(Session session, const BYTE* packet);

  const std::wstring& FileName() const { return fileName_; }
  // The file name as UTF-8, as error messages show it.
  std::string FileNameUtf8() const;

 private:
  // One function of the table, looked up once, on its first use.
  struct Proc {
    const char* name;
    std::atomic<FARPROC> addr{nullptr};
  };
  // The function's address, or the load error or its own lookup error.
  Result<FARPROC> Find(Proc& proc);
  template <typename Fn>
  Result<Fn> Get(Proc& proc) {
    Result<FARPROC> p = Find(proc);
    if (!p.ok()) return p.error();
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(*p));
  }

  const std::wstring fileName_;
  Mutex loadMu_;  // one load at a time; module_ is read without it
  std::atomic<HMODULE> module_{nullptr};

  Proc createAdapter_{"WintunCreateAdapter"};
  Proc closeAdapter_{"WintunCloseAdapter"};
  Proc startSession_{"WintunStartSession"};
  Proc endSession_{"WintunEndSession"};
  Proc getReadWaitEvent_{"WintunGetReadWaitEvent"};
  Proc receivePacket_{"WintunReceivePacket"};
  Proc releaseReceivePacket_{"WintunReleaseReceivePacket"};
  Proc allocateSendPacket_{"WintunAllocateSendPacket"};
  Proc sendPacket_{"WintunSendPacket"};
  Proc setLogger_{"WintunSetLogger"};
};

// The process's wintun.dll.
Library& DefaultLibrary();

}  // namespace bt::tun::wintun
