// The named-pipe control endpoint with real clients on the pipe: the
// configuration protocol served over it, concurrent clients, clients that
// leave at once, and closing while an accept waits.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <future>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/sync.h"
#include "device/device.h"
#include "device/uapi.h"
#include "fixtures/fake_bind.h"
#include "fixtures/fake_tun.h"
#include "fixtures/log_capture.h"
#include "ipc/namedpipe/namedpipe.h"
#include "ipc/uapi.h"
#include "ipc/uapi_windows.h"
#include "main/show.h"
#include "test_util.h"
#include "tun/tun.h"

namespace bt::ipc {
namespace {

std::wstring Widen(const std::string& s) { return std::filesystem::path(s).wstring(); }

// A name no other test (or run) uses.
std::string UniqueName(const char* what) {
  static std::atomic<int> n{0};
  return Sprintf("bt-test-%s-%d-%d", what, static_cast<int>(GetCurrentProcessId()), n.fetch_add(1));
}

// A client on the pipe: synchronous reads and writes.
class Client {
 public:
  explicit Client(const std::string& path) {
    const std::wstring w = Widen(path);
    for (int attempt = 0; attempt < 100; attempt++) {
      h_ = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h_ != INVALID_HANDLE_VALUE) return;
      err_ = GetLastError();
      if (err_ != ERROR_PIPE_BUSY) return;
      // Every instance is taken: wait until the server offers another. The
      // bound only turns a hang into a failure.
      WaitNamedPipeW(w.c_str(), 10000);
    }
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  DWORD err() const { return err_; }
  void Close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

  bool Write(const std::string& s) {
    DWORD n = 0;
    return WriteFile(h_, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) && n == s.size();
  }
  // Up to and including the next "errno=N\n\n", or to the end of the pipe.
  std::string Reply() {
    std::string got;
    char c;
    DWORD n;
    while (ReadFile(h_, &c, 1, &n, nullptr) && n == 1) {
      got.push_back(c);
      const size_t at = got.rfind("errno=");
      if (at != std::string::npos && (at == 0 || got[at - 1] == '\n') && got.size() > at + 7 &&
          got.compare(got.size() - 2, 2, "\n\n") == 0) {
        break;
      }
    }
    return got;
  }
  std::string ReadExact(size_t n) {
    std::string got(n, '\0');
    size_t done = 0;
    while (done < n) {
      DWORD k = 0;
      if (!ReadFile(h_, got.data() + done, static_cast<DWORD>(n - done), &k, nullptr) || k == 0) break;
      done += k;
    }
    got.resize(done);
    return got;
  }
  // Whether the server has closed its end (a read sees the end of the pipe).
  bool SeesEnd() {
    char c;
    DWORD n = 0;
    BOOL ok = ReadFile(h_, &c, 1, &n, nullptr);
    return !ok ? (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED) : n == 0;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
  DWORD err_ = 0;
};

// A device served on a control pipe the way the service does it: an accept
// loop and one handler task per connection.
class PipeServer {
 public:
  PipeServer() {
    device::DeviceOptions o;
    o.clock = &clock_;
    o.workers = 1;
    bind_ = net_.NewBind();
    dev_ = device::NewDevice(&tun_, bind_.get(), log_.logger(), o);
    name_ = UniqueName("uapi");
    auto l = UAPIListen(name_);
    EXPECT_FALSE(l.error()) << l.error().message();
    if (l.ok()) listener_ = std::move(*l);
    if (listener_) accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~PipeServer() {
    (void)Close();
    for (auto& h : handlers_) h.join();
    dev_.reset();
  }

  std::string path() const { return PipePath(name_); }
  const std::string& name() const { return name_; }
  testing::LogCapture& log() { return log_; }
  // Closes the listener and waits for the accept loop; returns the error
  // that ended it.
  Error Close() {
    if (listener_) {
      EXPECT_FALSE(listener_->Close());
    }
    if (accept_.joinable()) accept_.join();
    return acceptErr_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto c = listener_->Accept();
      if (c.error()) {
        acceptErr_ = c.error();
        return;
      }
      std::shared_ptr<Conn> conn(std::move(*c));
      handlers_.emplace_back([this, conn] { device::IpcHandle(*dev_, *conn); });
    }
  }

  testing::LogCapture log_;
  testing::FakeNetwork net_;
  testing::FakeTun tun_;
  std::unique_ptr<testing::FakeBind> bind_;
  ManualClock clock_;
  std::unique_ptr<device::Device> dev_;
  std::string name_;
  std::unique_ptr<UAPIListener> listener_;
  std::thread accept_;
  std::list<std::thread> handlers_;
  Error acceptErr_;
};

TEST(UapiPipeTest, PathAndDescriptor) {
  EXPECT_EQ(PipePath("BrenSkalVPN"), R"(\\.\pipe\ProtectedPrefix\Administrators\Quillmesh\BrenSkalVPN)");
  PSECURITY_DESCRIPTOR sd = UAPISecurityDescriptor();
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(UAPISecurityDescriptor(), sd);
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
  EXPECT_EQ(std::wstring(text), L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)");
  LocalFree(text);
  // The integrity label, read from the system access list itself (Wine
  // leaves labels out of the text form).
  BOOL present = FALSE, defaulted = FALSE;
  PACL sacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(sacl, nullptr);
  ASSERT_EQ(sacl->AceCount, 1);
  ACE_HEADER* ace = nullptr;
  ASSERT_TRUE(GetAce(sacl, 0, reinterpret_cast<void**>(&ace)));
  ASSERT_EQ(ace->AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  auto* label = reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
  EXPECT_EQ(label->Mask,
            static_cast<ACCESS_MASK>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP | SYSTEM_MANDATORY_LABEL_NO_READ_UP |
                                     SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP));
  LPWSTR sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<PSID>(&label->SidStart), &sid));
  EXPECT_EQ(std::wstring(sid), L"S-1-16-12288");  // high integrity
  LocalFree(sid);
}

TEST(UapiPipeTest, GetAndSetOverThePipe) {
  PipeServer s;
  Client c(s.path());
  ASSERT_TRUE(c.ok()) << c.err();
  ASSERT_TRUE(c.Write("set=1\njc=3\ns4=12\nh4=1000-2000\n\nget=1\n\nset=1\njc=0\n\n"));
  EXPECT_EQ(c.Reply(), "errno=0\n\n");
  EXPECT_EQ(c.Reply(), "jc=3\ns4=12\nh1=1\nh2=2\nh3=3\nh4=1000-2000\nerrno=0\n\n");
  EXPECT_EQ(c.Reply(), "errno=-22\n\n");
  // An operation the protocol does not know: the handler closes the
  // connection without a reply and the client sees the end of the pipe.
  ASSERT_TRUE(c.Write("bogus=1\n"));
  EXPECT_TRUE(c.SeesEnd());

  Client again(s.path());
  ASSERT_TRUE(again.ok()) << again.err();
  ASSERT_TRUE(again.Write("get=1\n\n"));
  EXPECT_EQ(again.Reply(), "jc=3\ns4=12\nh1=1\nh2=2\nh3=3\nh4=1000-2000\nerrno=0\n\n");
  again.Close();
  EXPECT_TRUE(s.Close().Is(ipc::ErrListenerClosed));
  EXPECT_EQ(s.log().Count("IPC error -22: jc must be a positive value"), 2);
}

// The client's end as `show` uses it: a dialed connection speaks the
// protocol both ways, and a name nobody serves is reported as such.
TEST(UapiPipeTest, DialedClientAndShow) {
  PipeServer s;
  {
    Result<std::unique_ptr<Conn>> c = UAPIDial(s.name());
    ASSERT_TRUE(c.ok()) << c.error().message();
    const std::string set =
        "set=1\nprivate_key=70076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c6a\njc=3\n"
        "public_key=de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f\n"
        "allowed_ip=10.0.0.2/32\n\n";
    ConnResult w = (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(set.data()), set.size()));
    ASSERT_FALSE(w.err) << w.err.message();
    std::string reply;
    uint8_t buf[64];
    while (reply.find("\n\n") == std::string::npos) {
      ConnResult r = (*c)->Read(buf);
      ASSERT_FALSE(r.err) << r.err.message();
      reply.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_EQ(reply, "errno=0\n\n");
    EXPECT_FALSE((*c)->Close());
  }

  ManualClock clock;
  Result<std::string> shown = mainpkg::ShowTunnel(s.name(), UAPIDial, clock);
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  EXPECT_EQ(*shown, "interface: " + s.name() +
                        "\n"
                        "  public key: hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\n"
                        "  obfuscation: jc=3 jmin=0 jmax=0 s1=0 s2=0 s3=0 s4=0 h1=1 h2=2 h3=3 h4=4\n"
                        "\n"
                        "peer: 3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=\n"
                        "  allowed ips: 10.0.0.2/32\n"
                        "  latest handshake: (none)\n"
                        "  transfer: 0 B received, 0 B sent\n");

  const std::string missing = UniqueName("missing");
  Result<std::unique_ptr<Conn>> none = UAPIDial(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrEndpointNotFound)) << none.error().message();
  Result<std::string> notRunning = mainpkg::ShowTunnel(missing, UAPIDial, clock);
  ASSERT_FALSE(notRunning.ok());
  EXPECT_EQ(notRunning.error().message(), "the tunnel " + missing + " is not running");
}

// The first client stays connected and silent while a second one is served
// on its own instance; then the first is served too.
TEST(UapiPipeTest, TwoClientsAtOnce) {
  PipeServer s;
  Client first(s.path());
  ASSERT_TRUE(first.ok()) << first.err();
  Client second(s.path());
  ASSERT_TRUE(second.ok()) << second.err();
  ASSERT_TRUE(second.Write("set=1\ns1=5\n\n"));
  EXPECT_EQ(second.Reply(), "errno=0\n\n");
  ASSERT_TRUE(first.Write("get=1\n\n"));
  EXPECT_EQ(first.Reply(), "s1=5\nh1=1\nh2=2\nh3=3\nh4=4\nerrno=0\n\n");
}

// Clients that connect and leave at once, whether before or after the
// server waits on their instance, do not end accepting.
TEST(UapiPipeTest, ClientsThatLeaveAtOnce) {
  PipeServer s;
  for (int i = 0; i < 20; i++) {
    Client c(s.path());
    ASSERT_TRUE(c.ok()) << c.err();
  }
  Client c(s.path());
  ASSERT_TRUE(c.ok()) << c.err();
  ASSERT_TRUE(c.Write("get=1\n\n"));
  EXPECT_EQ(c.Reply(), "h1=1\nh2=2\nh3=3\nh4=4\nerrno=0\n\n");
}

// An accept that fails (the system could not make the pipe instance) is
// reported once and accepting goes on: the service's accept loop pauses
// and asks again, and a later client is served. One failure must not cost
// the control endpoint for the rest of the run.
TEST(UapiPipeTest, FailedAcceptIsReportedOnceAndAcceptingGoesOn) {
  std::atomic<int> failures{2};
  const Error injected = Error::WithCode("Not enough memory resources are available", ERROR_NOT_ENOUGH_MEMORY);
  namedpipe::SetInstanceFailureForTest([&]() -> Error { return failures.fetch_sub(1) > 0 ? injected : Error{}; });
  const std::string name = UniqueName("failing");
  auto l = UAPIListen(name);
  ASSERT_FALSE(l.error()) << l.error().message();
  for (int i = 0; i < 2; i++) {
    auto r = (*l)->Accept();
    ASSERT_TRUE(r.error());
    EXPECT_TRUE(r.error() == injected) << r.error().message();
  }
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  Client c(PipePath(name));
  ASSERT_TRUE(c.ok()) << c.err();
  auto conn = accepted.get();
  ASSERT_FALSE(conn.error()) << conn.error().message();
  // The pipe has no buffer of its own: the client's write waits for the read.
  std::vector<uint8_t> buf(1);
  auto reading = std::async(std::launch::async, [&] { return (*conn)->Read(buf); });
  ASSERT_TRUE(c.Write("x"));
  ConnResult r = reading.get();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(buf[0], 'x');
  (void)(*conn)->Close();
  EXPECT_FALSE((*l)->Close());
  EXPECT_TRUE((*l)->Accept().error().Is(ipc::ErrListenerClosed));
  namedpipe::SetInstanceFailureForTest(nullptr);
}

// A client that takes the new instance and leaves before the server waits
// on it makes the connect fail with "no data"; the listener makes another
// instance and the accept goes on with the next client.
TEST(NamedPipeTest, ClientGoneBeforeConnectIsSkipped) {
  const std::string path = PipePath(UniqueName("gone"));
  std::atomic<int> instances{0};
  std::atomic<bool> left{false};
  Event hookDone;
  namedpipe::SetBeforeConnectHookForTest([&](const std::string& p) {
    if (instances++ != 0) return;
    // One try only: the listener task is held here until it returns.
    HANDLE h = CreateFileW(Widen(p).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      left = true;
    }
    hookDone.Fire();
  });
  auto l = namedpipe::Listen(namedpipe::ListenConfig{}, path);
  ASSERT_FALSE(l.error()) << l.error().message();
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  hookDone.Wait();
  Client real(path);
  ASSERT_TRUE(real.ok()) << real.err();
  auto conn = accepted.get();
  ASSERT_FALSE(conn.error()) << conn.error().message();
  EXPECT_TRUE(left.load()) << "the system let no client onto an instance before its server waited on it";
  EXPECT_EQ(instances.load(), left ? 2 : 1);
  std::vector<uint8_t> buf(8);
  auto reading = std::async(std::launch::async, [&] { return (*conn)->Read(buf); });
  ASSERT_TRUE(real.Write("x"));
  ConnResult r = reading.get();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(buf[0], 'x');
  (void)(*conn)->Close();
  EXPECT_FALSE((*l)->Close());
  namedpipe::SetBeforeConnectHookForTest(nullptr);
}

// Close while an accept waits: Accept fails with ErrListenerClosed, Close returns
// no error, and the pipe's name is gone (the same name can be served anew).
TEST(NamedPipeTest, CloseDuringAcceptRemovesTheName) {
  const std::string name = UniqueName("close");
  const std::string path = PipePath(name);
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    Event instanceMade;
    namedpipe::SetBeforeConnectHookForTest([&](const std::string&) { instanceMade.Fire(); });
    auto l = UAPIListen(name);
    ASSERT_FALSE(l.error()) << l.error().message();
    auto accepted = std::async(std::launch::async, [&, lp = l->get()] { return lp->Accept(); });
    if (round % 2 == 0) instanceMade.Wait();  // odd rounds close without waiting
    EXPECT_FALSE((*l)->Close());
    auto c = accepted.get();
    EXPECT_FALSE(c.ok());
    EXPECT_TRUE(c.error().Is(ipc::ErrListenerClosed)) << c.error().message();
    // Later calls report the same.
    EXPECT_TRUE((*l)->Accept().error().Is(ipc::ErrListenerClosed));
    EXPECT_FALSE((*l)->Close());
    l->reset();
    namedpipe::SetBeforeConnectHookForTest(nullptr);

    HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

// I/O on an accepted connection: the client's end of stream, Close waking a
// blocked Read, and every call after Close.
TEST(NamedPipeTest, ConnectionReadWriteClose) {
  const std::string path = PipePath(UniqueName("conn"));
  auto l = namedpipe::Listen(namedpipe::ListenConfig{}, path);
  ASSERT_FALSE(l.error()) << l.error().message();
  EXPECT_EQ((*l)->Addr(), path);

  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  Client c(path);
  ASSERT_TRUE(c.ok()) << c.err();
  auto conn = accepted.get();
  ASSERT_FALSE(conn.error()) << conn.error().message();
  EXPECT_EQ((*conn)->LocalAddr().Network(), "pipe");
  EXPECT_EQ((*conn)->LocalAddr().String(), path);

  // Read and Write at the same time on one connection.
  std::vector<uint8_t> buf(64);
  auto reading = std::async(std::launch::async, [&] { return (*conn)->Read(buf); });
  const std::string big(100000, 'w');
  auto writing = std::async(std::launch::async, [&] {
    return (*conn)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  });
  ASSERT_TRUE(c.Write("hello"));
  ConnResult r = reading.get();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "hello");
  EXPECT_EQ(c.ReadExact(big.size()), big);
  ConnResult w = writing.get();
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.n, big.size());

  // Close wakes a Read that waits for the client.
  auto blocked = std::async(std::launch::async, [&] { return (*conn)->Read(buf); });
  // The read may not have started yet: Close covers both cases with the
  // same result.
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE(blocked.get().err.Is(ipc::ErrConnClosed));
  EXPECT_TRUE((*conn)->Read(buf).err.Is(ipc::ErrConnClosed));
  EXPECT_TRUE((*conn)->Write(std::span<const uint8_t>(buf.data(), 1)).err.Is(ipc::ErrConnClosed));
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE(c.SeesEnd());

  // The client closes its end: Read reports the end of stream.
  auto second = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  Client d(path);
  ASSERT_TRUE(d.ok()) << d.err();
  auto conn2 = second.get();
  ASSERT_FALSE(conn2.error()) << conn2.error().message();
  // Under Wine a write with the default (zero) quota completes only once
  // the server has read it, so the read is under way first.
  auto zread = std::async(std::launch::async, [&] { return (*conn2)->Read(buf); });
  ASSERT_TRUE(d.Write("z"));
  d.Close();
  ConnResult z = zread.get();
  ASSERT_FALSE(z.err) << z.err.message();
  EXPECT_EQ(z.n, 1u);
  EXPECT_TRUE((*conn2)->Read(buf).err.Is(ErrEOF));
  EXPECT_FALSE((*l)->Close());
}

// Creation of the first instance fails when the name exists. Wine creates
// it anyway, so the check runs on Windows only.
TEST(NamedPipeTest, SecondListenerOnTheSameNameFails) {
  BT_SKIP_UNDER_WINE("first-instance creation (FILE_CREATE) is not enforced for named pipes");
  const std::string name = UniqueName("twice");
  auto l = UAPIListen(name);
  ASSERT_FALSE(l.error()) << l.error().message();
  auto l2 = UAPIListen(name);
  ASSERT_TRUE(l2.error());
  EXPECT_EQ(l2.error().message().rfind("open " + PipePath(name) + ": ", 0), 0u) << l2.error().message();
  EXPECT_FALSE((*l)->Close());
}

// A process without the administrators' rights cannot open the pipe. Wine
// does not check access lists on pipes, so the check runs on Windows only.
TEST(NamedPipeTest, UnprivilegedClientIsRefused) {
  BT_SKIP_UNDER_WINE("named-pipe access lists are not enforced");
  const std::string name = UniqueName("acl");
  auto l = UAPIListen(name);
  ASSERT_FALSE(l.error()) << l.error().message();
  // A token with the Administrators group for deny only and no privileges,
  // as an unelevated administrator's.
  HANDLE token = nullptr, restricted = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
  BYTE adminSid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof adminSid;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminSid, &sidSize));
  BYTE systemSid[SECURITY_MAX_SID_SIZE];
  sidSize = sizeof systemSid;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &sidSize));
  SID_AND_ATTRIBUTES deny[2] = {{adminSid, 0}, {systemSid, 0}};
  ASSERT_TRUE(CreateRestrictedToken(token, DISABLE_MAX_PRIVILEGE, 2, deny, 0, nullptr, 0, nullptr, &restricted));
  ASSERT_TRUE(ImpersonateLoggedOnUser(restricted));
  HANDLE h =
      CreateFileW(Widen(PipePath(name)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD e = GetLastError();
  RevertToSelf();
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(e, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  CloseHandle(restricted);
  CloseHandle(token);
  EXPECT_FALSE((*l)->Close());
}

}  // namespace
}  // namespace bt::ipc
