// Key material must not be left behind in memory handed back to the heap:
// a later allocation (or a core dump) would carry it. This file replaces the
// global operator new and delete of the test binary with ones that, while a
// test has armed them, look through every block given back for the texts of
// a key before it is freed. From the start of such a test every block is
// also zeroed as it is freed, so that what a scan finds was written while it
// was armed and not left over from the test's own setting up.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <malloc.h>

#include "base/base64.h"
#include "base/format.h"
#include "crypto/secret_string.h"
#include "device/uapi.h"
#include "fixtures/device_harness.h"
#include "main/config_conversion.h"
#include "main/console.h"
#include "test_util.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// 0: plain free; 1: zero each block as it is freed; 2: scan it, then zero.
std::atomic<int> g_mode{0};
// Set before arming and not touched while armed, so scanning allocates
// nothing and sees a stable list.
const std::vector<std::string>* g_needles = nullptr;
std::atomic<int> g_hits{0};

size_t UsableSize(void* p) {
#ifdef _WIN32
  return _msize(p);
#else
  return malloc_usable_size(p);
#endif
}

void ScanFreed(void* p) {
  const int mode = g_mode.load(std::memory_order_acquire);
  if (p == nullptr || mode == 0) return;
  char* block = static_cast<char*>(p);
  const size_t n = UsableSize(p);
  if (mode == 2) {
    bool hit = false;
    for (const std::string& needle : *g_needles) {
      for (size_t i = 0; !hit && needle.size() <= n && i + needle.size() <= n; i++) {
        hit = block[i] == needle[0] && std::memcmp(block + i, needle.data(), needle.size()) == 0;
      }
    }
    if (hit) g_hits.fetch_add(1);
  }
  std::memset(block, 0, n);
}

void* Allocate(std::size_t n) {
  if (n == 0) n = 1;
  void* p = std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept {
  ScanFreed(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  ScanFreed(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  ScanFreed(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  ScanFreed(p);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  ScanFreed(p);
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  ScanFreed(p);
  std::free(p);
}

namespace bt {
namespace {

// Zeroes every freed block for as long as it lives: a test's first line.
class ZeroOnFree {
 public:
  ZeroOnFree() { g_mode.store(1, std::memory_order_release); }
  ~ZeroOnFree() { g_mode.store(0, std::memory_order_release); }
};

// Arms the scan for the texts given for as long as it lives; Disarm returns
// the number of freed blocks that held one of them.
class FreedMemoryScan {
 public:
  explicit FreedMemoryScan(const std::vector<std::string>& needles) : needles_(needles) {
    g_hits.store(0);
    g_needles = &needles_;
    g_mode.store(2, std::memory_order_release);
  }
  ~FreedMemoryScan() { Disarm(); }
  int Disarm() {
    g_mode.store(1, std::memory_order_release);
    return g_hits.load();
  }

 private:
  const std::vector<std::string>& needles_;
};

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  AppendHex(s, b);
  return s;
}

// A stream over text that it does not copy (a copy would be freed with the
// key in it while the scan is armed).
class TextBuf : public std::streambuf {
 public:
  explicit TextBuf(const std::string& s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// The process's standard input taken from a file for as long as it lives.
class StdinFromFile {
 public:
  explicit StdinFromFile(const std::string& path) {
#ifdef _WIN32
    saved_ = GetStdHandle(STD_INPUT_HANDLE);
    file_ = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file_, INVALID_HANDLE_VALUE);
    SetStdHandle(STD_INPUT_HANDLE, file_);
#else
    saved_ = dup(0);
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    dup2(fd, 0);
    close(fd);
#endif
  }
  ~StdinFromFile() {
#ifdef _WIN32
    SetStdHandle(STD_INPUT_HANDLE, saved_);
    CloseHandle(file_);
#else
    dup2(saved_, 0);
    close(saved_);
#endif
  }

 private:
#ifdef _WIN32
  HANDLE saved_ = nullptr;
  HANDLE file_ = nullptr;
#else
  int saved_ = -1;
#endif
};

// The allocator the buffers rely on: a block is zero before it is freed.
TEST(SecretsInFreedMemoryTest, WipingAllocatorWipesEveryBlockItGivesUp) {
  ZeroOnFree zero;
  const std::string key(64, 'k');
  const std::vector<std::string> needles = {key.substr(0, 32)};
  crypto::SecretString s;
  FreedMemoryScan scan(needles);
  for (int i = 0; i < 200; i++) s += key;  // many reallocations
  s = crypto::SecretString();
  EXPECT_EQ(scan.Disarm(), 0);
}

// The scan itself catches what an ordinary growing string leaves behind.
TEST(SecretsInFreedMemoryTest, ScanSeesAKeyLeftInAFreedBlock) {
  ZeroOnFree zero;
  const std::string key(64, 'k');
  const std::vector<std::string> needles = {key.substr(0, 32)};
  std::string* s = new std::string(key);
  FreedMemoryScan scan(needles);
  delete s;
  EXPECT_EQ(scan.Disarm(), 1);
}

// A get reply that grows over many reallocations, a set transaction, and
// the conversion of a configuration file from a stream and from a file:
// none gives back a block holding the private key in any of its forms.
TEST(SecretsInFreedMemoryTest, ConfigurationPathsLeaveNoKeyInFreedMemory) {
  ZeroOnFree zero;
  device::NoisePrivateKey sk;
  ASSERT_FALSE(device::NoisePrivateKey::NewPrivateKey(&sk));
  const std::string hex = Hex(sk.span());
  const std::string b64 = Base64Encode(std::string_view(reinterpret_cast<const char*>(sk.data()), 32));
  std::string b64Lower = b64;
  for (char& c : b64Lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<std::string> needles = {hex.substr(0, 32), hex.substr(32), b64.substr(0, 24),
                                            b64Lower.substr(0, 24)};

  testing::DeviceHarness h;
  {
    // Enough peers that the reply outgrows any buffer an earlier get left in
    // the pool, so it reallocates after the key line is written.
    std::string body = "private_key=" + hex + "\n";
    for (int i = 1; i <= 400; i++) {
      body += "public_key=" + Hex(testing::DeviceHarness::KeyFromSeed(i).span()) + "\n";
      body += Sprintf("allowed_ip=10.%d.%d.0/24\n", i / 256, i % 256);
    }
    body += "\n";
    ASSERT_FALSE(device::IpcSet(*h.dev, body));
  }

  class Discard final : public ByteWriter {
   public:
    StreamResult Write(std::span<const uint8_t> buf) override {
      bytes += buf.size();
      return {buf.size(), {}};
    }
    size_t bytes = 0;
  };

  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::string setBody = "private_key=" + hex + "\nlisten_port=0\n\n";
  const std::string conf = "[Interface]\nPrivateKey = " + b64 +
                           "\nAddress = 10.9.0.2/24\n[Peer]\nPublicKey = GtL7fZc/bLnqZldpVofMCD6hDjrK28SsdLxevJ+qtKU=\n"
                           "AllowedIPs = 0.0.0.0/0\n";
  testutil::TempDir dir;
  const std::string confPath = dir.File("tunnel.conf");
  ASSERT_TRUE(testutil::WriteWholeFile(confPath, conf));
  // Standard input grows its buffer many times after the key has arrived.
  const std::string bigPath = dir.File("big.conf");
  std::string comments;
  for (int i = 0; i < 5000; i++) comments += "# " + std::string(58, 'c') + "\n";
  ASSERT_TRUE(testutil::WriteWholeFile(bigPath, conf + comments));
  const Logger quiet;
  Discard out;
  const Case cases[] = {
      {"get", [&] { ASSERT_FALSE(device::IpcGetOperation(*h.dev, out)); }},
      {"set", [&] { ASSERT_FALSE(device::IpcSet(*h.dev, setBody)); }},
      {"conversion of a stream",
       [&] {
         TextBuf text(conf);
         std::istream in(&text);
         mainpkg::parsedConfig cfg;
         ASSERT_FALSE(mainpkg::parseWgQuickReaderToUAPI(in, "tunnel.conf", &cfg, &quiet));
         EXPECT_NE(cfg.uapi.find(hex), std::string::npos);
       }},
      {"standard input (start-stdin, dpapi-encrypt), then its check",
       [&] {
         StdinFromFile redirect(bigPath);
         std::string in;
         ASSERT_FALSE(mainpkg::SystemConsole().ReadAllStdin(&in));
         EXPECT_EQ(in.size(), conf.size() + comments.size());
         mainpkg::parsedConfig cfg;
         EXPECT_TRUE(mainpkg::CheckWgQuickText(in, "<stdin>", &cfg).ok());
         EXPECT_NE(cfg.uapi.find(hex), std::string::npos);
         SecureZero(in);  // as the entry does with what it read
       }},
      {"conversion of a file",
       [&] {
         mainpkg::parsedConfig cfg;
         ASSERT_FALSE(mainpkg::parseWgQuickToUAPI(confPath, &cfg, &quiet));
         EXPECT_NE(cfg.uapi.find(hex), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreedMemoryScan scan(needles);
    c.run();
    EXPECT_EQ(scan.Disarm(), 0) << "freed blocks held the private key";
  }
  EXPECT_GT(out.bytes, 100000u);
}

}  // namespace
}  // namespace bt
