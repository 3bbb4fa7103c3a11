// The Wintun adapter over the stand-in wintun.dll that the build puts beside
// bt_tests.exe (and its two variants that each lack one function). The
// stand-in's test exports drive the library's error paths, fill or hold its
// rings and count its calls.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "test_util.h"
#include "tun/tun_windows.h"
#include "tun/wintun_windows.h"

namespace bt::tun {
namespace {

// The stand-in's test exports, from one of its files.
struct Standin {
  explicit Standin(const wchar_t* file) {
    module = LoadLibraryExW(file, nullptr, wintun::kLoadFlags);
    if (module == nullptr) return;
    set = reinterpret_cast<int (*)(const char*, int64_t)>(GetProcAddress(module, "WintunStandinSet"));
    get = reinterpret_cast<int64_t (*)(const char*)>(GetProcAddress(module, "WintunStandinGet"));
    inject = reinterpret_cast<int (*)(const BYTE*, DWORD)>(GetProcAddress(module, "WintunStandinInject"));
    takeSent = reinterpret_cast<int (*)(BYTE*, DWORD, DWORD)>(GetProcAddress(module, "WintunStandinTakeSent"));
    log = reinterpret_cast<void (*)(const WCHAR*)>(GetProcAddress(module, "WintunStandinLog"));
    lastAdapter = reinterpret_cast<void (*)(WCHAR*, WCHAR*, DWORD)>(GetProcAddress(module, "WintunStandinLastAdapter"));
    reset = reinterpret_cast<void (*)()>(GetProcAddress(module, "WintunStandinReset"));
  }
  bool ok() const { return module && set && get && inject && takeSent && log && lastAdapter && reset; }

  HMODULE module = nullptr;
  int (*set)(const char*, int64_t) = nullptr;
  int64_t (*get)(const char*) = nullptr;
  int (*inject)(const BYTE*, DWORD) = nullptr;
  int (*takeSent)(BYTE*, DWORD, DWORD) = nullptr;
  void (*log)(const WCHAR*) = nullptr;
  void (*lastAdapter)(WCHAR*, WCHAR*, DWORD) = nullptr;
  void (*reset)() = nullptr;
};

Standin& DefaultStandin() {
  static Standin* s = new Standin(L"wintun.dll");
  return *s;
}

// Libraries other than the process's own wintun.dll; they live as long as
// the process, like the default one.
wintun::Library& LibraryFile(const wchar_t* file) { return *new wintun::Library(file); }

// Waits for a condition that another thread brings about; the bound only
// ends a test that has already failed.
bool WaitFor(const std::function<bool()>& cond, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(1);
  }
  return true;
}

std::vector<uint8_t> Packet(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

// A clock that moves by `step` each time it is read.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(Duration step) : step_(step.count()) {}
  MonoTime Now() const override { return MonoTime(Duration(now_.fetch_add(step_) + step_)); }
  UnixTime UnixNow() const override { return UnixTime(Now().time_since_epoch()); }

 private:
  const int64_t step_;  // ns
  mutable std::atomic<int64_t> now_{1'000'000'000'000};
};

class WintunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.ok()) << "the stand-in wintun.dll is not beside bt_tests.exe";
    standin.reset();
  }
  void TearDown() override {
    tun.reset();
    standin.reset();
    EXPECT_EQ(standin.get("adapters"), 0) << "an adapter was left open";
    EXPECT_EQ(standin.get("sessions"), 0) << "a session was left open";
  }

  // An adapter over the process's wintun.dll.
  void Create(int mtu = 0, const Clock& clock = RealClock()) {
    auto created = NewNativeTun(wintun::DefaultLibrary(), "bt-test", nullptr, mtu, clock);
    ASSERT_TRUE(created.ok()) << created.error().message();
    tun = std::move(*created);
  }
  NativeTun& native() { return static_cast<NativeTun&>(*tun); }

  IOResult ReadOne(std::vector<uint8_t>& buf, int& size, size_t offset = 16) {
    std::span<uint8_t> bufs[1] = {buf};
    int sizes[1] = {0};
    IOResult r = tun->Read(bufs, sizes, offset);
    size = sizes[0];
    return r;
  }
  IOResult WriteAll(const std::vector<std::vector<uint8_t>>& packets, size_t offset = 16) {
    std::vector<std::span<const uint8_t>> bufs;
    for (auto& p : packets) bufs.emplace_back(p);
    return tun->Write(bufs, offset);
  }
  // The next packet the adapter handed to the host.
  std::vector<uint8_t> TakeSent(DWORD timeoutMs = 10000) {
    std::vector<uint8_t> b(70000);
    int n = standin.takeSent(b.data(), static_cast<DWORD>(b.size()), timeoutMs);
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
  }

  Standin& standin = DefaultStandin();
  std::unique_ptr<Device> tun;
};

// --- creation -----------------------------------------------------------------

TEST_F(WintunTest, CreationPassesNameTunnelTypeAndRingAndReportsTheMTU) {
  struct Case {
    int mtu;
    int want;
  };
  for (const Case& c : {Case{0, 1420}, Case{-1, 1420}, Case{1280, 1280}}) {
    SCOPED_TRACE(c.mtu);
    auto created = CreateTUN("BrenSkalVPN", c.mtu);
    ASSERT_TRUE(created.ok()) << created.error().message();
    auto d = std::move(*created);
    WCHAR name[128] = {}, type[128] = {};
    standin.lastAdapter(name, type, 128);
    EXPECT_STREQ(name, L"BrenSkalVPN");
    EXPECT_STREQ(type, L"WireGuard");
    EXPECT_EQ(standin.get("guid_given"), 0);
    EXPECT_EQ(standin.get("capacity"), 0x800000);
    EXPECT_EQ(d->MTU().value_or(0), c.want);
    EXPECT_EQ(d->BatchSize(), 1);
    EXPECT_EQ(d->Name(), "BrenSkalVPN");
    EXPECT_EQ(standin.get("adapters"), 1);
    EXPECT_FALSE(d->Close());
    EXPECT_EQ(standin.get("adapters"), 0);
  }
  const GUID guid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  auto d = CreateTUNWithRequestedGUID("BrenSkalVPN", &guid, 0);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(standin.get("guid_given"), 1);
}

TEST_F(WintunTest, TheLibraryComesFromTheExecutablesFolder) {
  auto d = CreateTUN("BrenSkalVPN", 0);
  ASSERT_TRUE(d.ok()) << d.error().message();
  wchar_t lib[MAX_PATH], exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(GetModuleHandleW(L"wintun.dll"), lib, MAX_PATH), 0u);
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  std::wstring libDir(lib), exeDir(exe);
  libDir.resize(libDir.find_last_of(L"\\/"));
  exeDir.resize(exeDir.find_last_of(L"\\/"));
  EXPECT_EQ(_wcsicmp(libDir.c_str(), exeDir.c_str()), 0);
  EXPECT_EQ(standin.get("has_logger"), 1) << "the logger is set right after loading";
}

// Each failure of creation, with its texts nested as callers see them and
// nothing left behind.
TEST_F(WintunTest, CreationFailuresNestTheirCauses) {
  struct Case {
    const char* name;
    const wchar_t* file;  // library file; null for the process's wintun.dll
    const char* hook;     // stand-in hook and the Windows error it sets
    DWORD code;
    std::vector<std::string> texts;  // the message of each error along the chain
    DWORD innerCode;                 // the code of the innermost cause
  };
  const std::string notFound = wintun::WindowsError(ERROR_MOD_NOT_FOUND).message();
  const std::string noProc = wintun::WindowsError(ERROR_PROC_NOT_FOUND).message();
  const std::string denied = wintun::WindowsError(ERROR_ACCESS_DENIED).message();
  const std::string general = wintun::WindowsError(ERROR_GEN_FAILURE).message();
  // A missing library is named, with where it was looked for.
  const std::string missing = "bt-no-such-wintun.dll was not found beside " + platform::ExecutablePath() +
                              " or in the system folder: " + notFound;
  const Case cases[] = {
      {"no library",
       L"bt-no-such-wintun.dll",
       nullptr,
       0,
       {"Error creating interface: Error loading bt-no-such-wintun.dll DLL: Unable to load library: " + missing,
        "Error loading bt-no-such-wintun.dll DLL: Unable to load library: " + missing,
        "Unable to load library: " + missing, missing, notFound},
       ERROR_MOD_NOT_FOUND},
      {"adapter refused",
       nullptr,
       "fail_create",
       ERROR_ACCESS_DENIED,
       {"Error creating interface: " + denied, denied},
       ERROR_ACCESS_DENIED},
      {"session refused",
       nullptr,
       "fail_start_session",
       ERROR_GEN_FAILURE,
       {"Error starting session: " + general, general},
       ERROR_GEN_FAILURE},
      {"no WintunCreateAdapter",
       L"wintun_no_create.dll",
       nullptr,
       0,
       {"Error creating interface: Error getting WintunCreateAdapter address: " + noProc,
        "Error getting WintunCreateAdapter address: " + noProc, noProc},
       ERROR_PROC_NOT_FOUND},
      {"no WintunStartSession",
       L"wintun_no_start.dll",
       nullptr,
       0,
       {"Error starting session: Error getting WintunStartSession address: " + noProc,
        "Error getting WintunStartSession address: " + noProc, noProc},
       ERROR_PROC_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin.reset();
    if (c.hook) ASSERT_EQ(standin.set(c.hook, c.code), 0);
    wintun::Library& lib = c.file ? LibraryFile(c.file) : wintun::DefaultLibrary();
    auto d = NewNativeTun(lib, "BrenSkalVPN", nullptr, 0, RealClock());
    ASSERT_FALSE(d.ok());
    const Error err = d.error();
    std::vector<std::string> chain;
    Error inner;
    for (Error e = err; e; e = e.cause()) {
      chain.push_back(e.message());
      inner = e;
    }
    EXPECT_EQ(chain, c.texts);
    EXPECT_EQ(inner.code(), std::optional<int64_t>(c.innerCode));
    EXPECT_TRUE(err.Is(inner)) << "the cause is kept through the wrapping";
    standin.reset();
    EXPECT_EQ(standin.get("adapters"), 0);
    if (c.file && std::wstring(c.file) == L"wintun_no_start.dll") {
      // That library made an adapter before the session failed: it is gone.
      Standin other(c.file);
      ASSERT_NE(other.get, nullptr);
      EXPECT_EQ(other.get("adapters"), 0);
    }
  }
}

TEST_F(WintunTest, LibraryMessagesGoToTheProcessLog) {
  testutil::TempDir dir;
  const std::string path = dir.File("debug.log");
  ASSERT_TRUE(ProcessLog::Get().OpenPath(path));
  Create();
  standin.log(L"caf\u00e9 \u2713 message from the library");
  tun.reset();
  ProcessLog::Get().Close();
  const std::string log = testutil::ReadWholeFile(path);
  EXPECT_NE(log.find("Created adapter bt-test (tunnel type WireGuard)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" caf\xc3\xa9 \xe2\x9c\x93 message from the library\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Removed adapter bt-test\n"), std::string::npos) << log;
}

// --- packets --------------------------------------------------------------------

TEST_F(WintunTest, ReadCopiesEachPacketAtTheOffsetAndCutsItToFit) {
  Create();
  struct Case {
    size_t packet, buffer, offset;
    int want;
  };
  for (const Case& c : {Case{60, 2016, 16, 60}, Case{2000, 2016, 16, 2000}, Case{2001, 2016, 16, 2000},
                        Case{9000, 2016, 16, 2000}, Case{1, 100, 0, 1}, Case{300, 16, 16, 0}}) {
    SCOPED_TRACE(c.packet);
    const auto p = Packet(c.packet, static_cast<uint8_t>(c.packet));
    ASSERT_EQ(standin.inject(p.data(), static_cast<DWORD>(p.size())), 0);
    std::vector<uint8_t> buf(c.buffer, 0xEE);
    int size = -1;
    IOResult r = ReadOne(buf, size, c.offset);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.n, 1);
    EXPECT_EQ(size, c.want);
    EXPECT_TRUE(std::equal(buf.begin() + c.offset, buf.begin() + c.offset + c.want, p.begin()));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + c.offset, [](uint8_t b) { return b == 0xEE; }));
  }
}

TEST_F(WintunTest, WriteHandsEachBufferFromTheOffsetToTheHostInOrder) {
  Create();
  std::vector<std::vector<uint8_t>> packets;
  for (size_t n : {17u, 100u, 1436u, 2016u}) packets.push_back(Packet(n, static_cast<uint8_t>(n)));
  packets.push_back(std::vector<uint8_t>(16));  // nothing after the offset: no packet, still handled
  IOResult r = WriteAll(packets);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 5);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(TakeSent(), std::vector<uint8_t>(packets[i].begin() + 16, packets[i].end())) << i;
  }
  EXPECT_EQ(standin.get("sent"), 4);
}

// A full send ring is no error: the packets that do not fit are dropped and
// Write reports every buffer handled; once the host drains the ring, packets
// flow again.
TEST_F(WintunTest, FullSendRingDropsPacketsWithoutAnError) {
  Create();
  ASSERT_EQ(standin.set("hold_send", 1), 0);
  std::vector<std::vector<uint8_t>> batch(64, Packet(1516, 3));
  int batches = 0;
  while (standin.get("overflows") < 100) {
    ASSERT_LT(++batches, 1000) << "the 8 MiB ring never filled";
    IOResult r = WriteAll(batch);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.n, 64);
  }
  const int64_t kept = standin.get("sent");
  EXPECT_GT(kept, (8 << 20) / 1600);
  EXPECT_LT(kept, (8 << 20) / 1500);
  ASSERT_EQ(standin.set("hold_send", 0), 0);
  for (int64_t i = 0; i < kept; i++) ASSERT_EQ(TakeSent().size(), 1500u) << i;
  EXPECT_TRUE(TakeSent(0).empty()) << "a dropped packet reached the host";
  IOResult r = WriteAll({Packet(116, 9)});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(TakeSent().size(), 100u);
}

// What the library reports, and what Read and Write make of it; reads are
// asleep on the read event when the trouble comes.
TEST_F(WintunTest, LibraryErrorsOnReadAndWrite) {
  struct Case {
    const char* name;
    const char* hook;
    int64_t value;
    std::string readText;   // "" when Read is not affected
    std::string writeText;  // "" when Write is not affected
    bool fileClosed;        // the errors are ErrFileClosed
  };
  const std::string general = wintun::WindowsError(ERROR_GEN_FAILURE).message();
  const std::string memory = wintun::WindowsError(ERROR_NOT_ENOUGH_MEMORY).message();
  const Case cases[] = {
      {"adapter gone", "remove_adapter", 1, "file already closed", "file already closed", true},
      {"receive fails", "fail_receive", ERROR_GEN_FAILURE, "Read failed: " + general, "", false},
      {"corrupt ring", "corrupt_receive", 1, "Send ring corrupt", "", false},
      {"allocation fails", "fail_allocate", ERROR_NOT_ENOUGH_MEMORY, "", "Write failed: " + memory, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin.reset();
    Create();
    if (!c.readText.empty()) {
      IOResult got;
      std::thread reader([&] {
        std::vector<uint8_t> buf(2016);
        int size;
        got = ReadOne(buf, size);
      });
      ASSERT_TRUE(WaitFor([&] { return standin.get("empty_receives") >= 1; }));
      ASSERT_EQ(standin.set(c.hook, c.value), 0);
      if (std::string(c.hook) == "fail_receive") {
        // Nothing wakes the reader but a packet.
        const auto p = Packet(40, 1);
        ASSERT_EQ(standin.inject(p.data(), 40), 0);
      }
      reader.join();
      EXPECT_EQ(got.n, 0);
      EXPECT_EQ(got.err.message(), c.readText);
      EXPECT_EQ(got.err.Is(ErrFileClosed()), c.fileClosed);
    } else {
      ASSERT_EQ(standin.set(c.hook, c.value), 0);
    }
    IOResult w = WriteAll({Packet(100, 1), Packet(100, 2)});
    if (c.writeText.empty()) {
      EXPECT_FALSE(w.err) << w.err.message();
      EXPECT_EQ(w.n, 2);
    } else {
      EXPECT_EQ(w.n, 0);
      EXPECT_EQ(w.err.message(), c.writeText);
      EXPECT_EQ(w.err.Is(ErrFileClosed()), c.fileClosed);
      if (!c.fileClosed) EXPECT_EQ(w.err.cause().code(), std::optional<int64_t>(ERROR_NOT_ENOUGH_MEMORY));
    }
    tun.reset();
  }
}

// --- close ----------------------------------------------------------------------

TEST_F(WintunTest, CloseWakesASleepingReadAndEndsEverything) {
  Create();
  std::atomic<bool> eventReturned{false};
  bool eventResult = true;
  std::thread events([&] {
    uint32_t ev;
    eventResult = tun->NextEvent(ev);
    eventReturned = true;
  });
  IOResult got;
  std::thread reader([&] {
    std::vector<uint8_t> buf(2016);
    int size;
    got = ReadOne(buf, size);
  });
  ASSERT_TRUE(WaitFor([&] { return standin.get("empty_receives") >= 1; }));
  EXPECT_FALSE(eventReturned) << "the event queue delivered something before Close";
  EXPECT_FALSE(tun->Close());
  reader.join();
  events.join();
  EXPECT_TRUE(got.err.Is(ErrFileClosed())) << got.err.message();
  EXPECT_FALSE(eventResult);
  EXPECT_EQ(standin.get("sessions"), 0);
  EXPECT_EQ(standin.get("adapters"), 0);

  EXPECT_FALSE(tun->Close()) << "a second Close";
  std::vector<uint8_t> buf(2016);
  int size;
  EXPECT_TRUE(ReadOne(buf, size).err.Is(ErrFileClosed()));
  IOResult w = WriteAll({Packet(100, 1)});
  EXPECT_EQ(w.n, 0);
  EXPECT_TRUE(w.err.Is(ErrFileClosed()));
}

// Close while writers and a reader are busy: every call leaves before the
// session ends (the stand-in frees its rings then, so a late call would
// touch freed memory), and each ends with ErrFileClosed.
TEST_F(WintunTest, CloseWaitsForCallsInFlight) {
  Create();
  std::atomic<int> closedWriters{0};
  std::vector<std::thread> writers;
  std::atomic<int64_t> writes{0};
  for (int i = 0; i < 4; i++) {
    writers.emplace_back([&, i] {
      std::vector<std::vector<uint8_t>> batch(8, Packet(200, static_cast<uint8_t>(i)));
      for (;;) {
        IOResult r = WriteAll(batch);
        writes++;
        if (r.err) {
          if (r.err.Is(ErrFileClosed())) closedWriters++;
          return;
        }
      }
    });
  }
  IOResult got;
  std::thread reader([&] {
    std::vector<uint8_t> buf(2016);
    int size;
    for (;;) {
      got = ReadOne(buf, size);
      if (got.err) return;
    }
  });
  std::thread host([&] {
    std::vector<uint8_t> b(2000);
    while (standin.takeSent(b.data(), 2000, 50) >= 0 || standin.get("sessions") > 0) {
      const auto p = Packet(64, 5);
      standin.inject(p.data(), 64);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return writes.load() > 100 && standin.get("receives") > 20; }));
  EXPECT_FALSE(tun->Close());
  for (auto& w : writers) w.join();
  reader.join();
  host.join();
  EXPECT_EQ(closedWriters.load(), 4);
  EXPECT_TRUE(got.err.Is(ErrFileClosed())) << got.err.message();
}

// --- the spin rule ----------------------------------------------------------------

// Below 800 Mbit/s, or with a rate older than a second, an empty ring sends
// the reader to sleep at once: one empty receive, then the packet that woke it.
TEST_F(WintunTest, ReaderSleepsAtOnceWithoutHeavyTraffic) {
  struct Case {
    const char* name;
    uint64_t bytesPerHalfSecond;  // traffic in the window the meter closed
    Duration sinceWindow;         // from the window's close to the read
  };
  const Case cases[] = {
      {"no traffic", 0, Duration{}},
      {"just below the rate", 49'999'999, Duration{}},
      {"heavy but stale", 100'000'000, Duration(1'000'000'001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin.reset();
    ManualClock clock;
    Create(0, clock);
    // The meter's first window closes on its first update; the next one is
    // the measured half second.
    native().rate().Update(0, clock.Now());
    clock.Advance(500 * kMillisecond);
    native().rate().Update(c.bytesPerHalfSecond, clock.Now());
    clock.Advance(c.sinceWindow);
    IOResult got;
    int size = 0;
    std::thread reader([&] {
      std::vector<uint8_t> buf(2016);
      got = ReadOne(buf, size);
    });
    ASSERT_TRUE(WaitFor([&] { return standin.get("empty_receives") >= 1; }));
    const auto p = Packet(80, 1);
    ASSERT_EQ(standin.inject(p.data(), 80), 0);
    reader.join();
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(size, 80);
    // With the clock standing still a spinning reader would never stop.
    EXPECT_EQ(standin.get("empty_receives"), 1);
    EXPECT_EQ(standin.get("receives"), 2);
    tun.reset();
  }
}

// At 800 Mbit/s and more, measured within the last second, the reader polls
// the empty ring for 12.5 µs before it sleeps. The clock moves 1 µs per
// reading, so the reader polls about a dozen times and then sleeps.
TEST_F(WintunTest, ReaderSpinsUnderHeavyTrafficThenSleeps) {
  SteppingClock clock(kMicrosecond);
  Create(0, clock);
  native().rate().Update(0, clock.Now());
  native().rate().Update(50'000'000, clock.Now() + Duration(499'999'000));  // 100,000,000 bytes/s
  ASSERT_GE(native().rate().current.load(), 100'000'000u);
  IOResult got;
  int size = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buf(2016);
    got = ReadOne(buf, size);
  });
  ASSERT_TRUE(WaitFor([&] { return standin.get("empty_receives") >= 2; })) << "the reader did not spin";
  ASSERT_TRUE(WaitFor([&] { return standin.get("empty_receives") >= 12; }));
  const auto p = Packet(80, 1);
  ASSERT_EQ(standin.inject(p.data(), 80), 0);
  reader.join();
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(size, 80);
  EXPECT_LE(standin.get("empty_receives"), 15) << "the reader spun past 12.5 µs";
}

}  // namespace
}  // namespace bt::tun
