// Helpers shared by the tests: where the tests run (native, Wine, as root),
// skipping with a reason, and scratch folders.
//
// Portable tests run twice: natively on Linux and as bt_tests.exe under Wine.
// Under Wine a test skips only the points Wine cannot do (no Registered I/O,
// no `route`, a stub `netsh`, pipe ACLs and first-instance not enforced), and
// says so in the skip reason.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace bt::testutil {

// True when this Windows binary runs under Wine (ntdll exports
// wine_get_version there only); always false on Linux.
inline bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// True for root on Linux (network namespaces, TUN devices); false on Windows,
// where tests that need an administrator are not run.
inline bool IsRoot() {
#ifdef _WIN32
  return false;
#else
  return geteuid() == 0;
#endif
}

// A fresh, empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    static std::atomic<uint64_t> counter{0};
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; attempt++) {
      std::ostringstream name;
      name << "bt-test-" << std::hex << rd() << '-' << counter.fetch_add(1);
      std::error_code ec;
      auto p = base / name.str();
      if (std::filesystem::create_directory(p, ec) && !ec) {
        path_ = p;
        return;
      }
    }
    ADD_FAILURE() << "cannot create a temporary folder under " << base.string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Path of `name` inside the folder, as the text the product's APIs take.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Whole contents of a file ("" when it cannot be read).
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the contents of a file.
inline bool WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

// Polls `cond` until it holds, for state that threads of the code under
// test reach on their own schedule. A passing run returns as soon as `cond`
// holds; `limit` only ends a failing one, so it is generous enough that a
// loaded machine or a sanitizer build does not fail a test by time.
template <typename Cond>
bool WaitUntil(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace bt::testutil

// Skips the current test with a reason when `cond` holds. Use at the top of a
// TEST body (it returns from the function).
#define BT_SKIP_IF(cond, reason)      \
  do {                                \
    if (cond) GTEST_SKIP() << reason; \
  } while (0)

// Skips a point Wine cannot do; `what` names it, e.g. "no Registered I/O".
#define BT_SKIP_UNDER_WINE(what) BT_SKIP_IF(::bt::testutil::RunningUnderWine(), "not supported under Wine: " << what)

// Skips unless running as root (network namespaces, TUN devices).
#define BT_REQUIRE_ROOT(what) BT_SKIP_IF(!::bt::testutil::IsRoot(), "needs root: " << what)
