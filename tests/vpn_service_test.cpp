// The service run loop against fake adapter, transport, device, control
// endpoint and host network: the outcome of each failing step, the statuses
// reported, the order of the teardown and the handling of the temporary
// configuration copy.
#include "main/vpn_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "base/sync.h"
#include "fixtures/fake_bind.h"
#include "fixtures/fake_resolver.h"
#include "fixtures/fake_tun.h"
#include "fixtures/log_capture.h"
#include "ipc/uapi.h"
#include "main/hooks.h"
#include "main/hostnet.h"
#include "test_util.h"

namespace bt::mainpkg {
namespace {

using testing::LogCapture;
using namespace std::chrono_literals;

constexpr char kConfig[] =
    "[Interface]\n"
    "PrivateKey = oK56DE9Ue9zK76rAc8pBl6opph+1v36lm7cXXsQKrQM=\n"
    "Address = 10.8.0.2/24\n"
    "[Peer]\n"
    "PublicKey = GtL7fZc/bLnqZldpVofMCD6hDjrK28SsdLxevJ+qtKU=\n"
    "Endpoint = 198.51.100.7:443\n"
    "AllowedIPs = 0.0.0.0/0\n";

// In-memory byte stream in one direction; Close of either end wakes readers.
struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<uint8_t> data;
  bool eof = false;  // the writer is done

  void Put(std::string_view s) {
    std::lock_guard<std::mutex> g(mu);
    data.insert(data.end(), s.begin(), s.end());
    cv.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> g(mu);
    eof = true;
    cv.notify_all();
  }
};

class FakeConn final : public ipc::Conn {
 public:
  FakeConn(std::shared_ptr<Stream> in, std::shared_ptr<Stream> out) : in_(in), out_(out) {}
  ipc::ConnResult Read(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> l(in_->mu);
    in_->cv.wait(l, [&] { return closed_ || !in_->data.empty() || in_->eof; });
    if (closed_) return {0, ipc::ErrConnClosed};
    if (in_->data.empty()) return {0, ipc::ErrEOF};
    size_t n = std::min(buf.size(), in_->data.size());
    std::copy_n(in_->data.begin(), n, buf.begin());
    in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<long>(n));
    return {n, {}};
  }
  ipc::ConnResult Write(std::span<const uint8_t> buf) override {
    out_->Put(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
    return {buf.size(), {}};
  }
  Error Close() override {
    {
      std::lock_guard<std::mutex> g(in_->mu);
      closed_ = true;
      in_->cv.notify_all();
    }
    out_->End();
    return {};
  }

 private:
  std::shared_ptr<Stream> in_, out_;
  bool closed_ = false;  // guarded by in_->mu
};

class FakeListener final : public ipc::UAPIListener {
 public:
  // The first `failures` calls of Accept fail with `failure`, as the
  // listener does while the process is out of descriptors.
  explicit FakeListener(int failures = 0, Error failure = {}, std::atomic<int>* closes = nullptr)
      : pending_(8), failures_(failures), failure_(std::move(failure)), closes_(closes) {}
  // A client: returns the streams (client to server, server to client).
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> Connect() {
    auto c2s = std::make_shared<Stream>(), s2c = std::make_shared<Stream>();
    pending_.Put(std::make_shared<FakeConn>(c2s, s2c));
    return {c2s, s2c};
  }
  Result<std::unique_ptr<ipc::Conn>> Accept() override {
    if (failures_.fetch_sub(1) > 0) return failure_;
    std::shared_ptr<FakeConn> c;
    if (!pending_.Take(c)) return ipc::ErrListenerClosed;
    return std::unique_ptr<ipc::Conn>(std::make_unique<Forward>(c));
  }
  Error Close() override {
    pending_.Close();
    if (closes_ && !closed_.Fired()) closes_->fetch_add(1);
    closed_.Fire();
    return {};
  }
  ~FakeListener() override { (void)Close(); }
  std::string Addr() const override { return "fake"; }
  ::bt::Event closed_;

 private:
  struct Forward final : ipc::Conn {
    explicit Forward(std::shared_ptr<FakeConn> c) : c(std::move(c)) {}
    ipc::ConnResult Read(std::span<uint8_t> b) override { return c->Read(b); }
    ipc::ConnResult Write(std::span<const uint8_t> b) override { return c->Write(b); }
    Error Close() override { return c->Close(); }
    std::shared_ptr<FakeConn> c;
  };
  BoundedQueue<std::shared_ptr<FakeConn>> pending_;
  std::atomic<int> failures_;
  Error failure_;
  std::atomic<int>* closes_;
};

class FakeDevice final : public ServiceDevice {
 public:
  FakeDevice(tun::Device& tun, const Logger& log, Error ipcErr, Error upErr, std::atomic<int>* closes)
      : tun_(tun), log_(log), ipcErr_(ipcErr), upErr_(upErr), closes_(closes) {}
  Error IpcSet(const std::string& uapi) override {
    log_.Verbosef("fake: IpcSet %d bytes", uapi.size());
    // The texts that set a peer's endpoint carry no key material.
    if (uapi.find("update_only=true") != std::string::npos) {
      std::string flat = uapi;
      std::replace(flat.begin(), flat.end(), '\n', ' ');
      log_.Verbosef("fake: set %s", flat);
    }
    return ipcErr_;
  }
  Error Up() override {
    if (upErr_) log_.Verbosef("Unable to update bind: %v", upErr_);
    return upErr_;
  }
  void Close() override {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_.Fired()) return;
    log_.Verbosef("Device closing");
    (void)tun_.Close();
    log_.Verbosef("Device closed");
    closes_->fetch_add(1);
    closed_.Fire();
  }
  void WaitClosed() override { closed_.Wait(); }
  // Answers each "get=1" transaction with a fixed reply until the end.
  void IpcHandle(ipc::Conn& c) override {
    std::string got;
    uint8_t buf[64];
    for (;;) {
      auto r = c.Read(buf);
      if (r.err) return;
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (got.find("\n\n") != std::string::npos) {
        static constexpr char kReply[] = "listen_port=51820\nerrno=0\n\n";
        c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kReply), sizeof kReply - 1));
        got.clear();
      }
    }
  }
  bool closed() { return closed_.Fired(); }

 private:
  tun::Device& tun_;
  Logger log_;
  Error ipcErr_, upErr_;
  std::atomic<int>* closes_;
  std::mutex mu_;
  ::bt::Event closed_;
};

class FakeHostNetwork final : public HostNetwork {
 public:
  explicit FakeHostNetwork(const Logger& log) : log_(log) {}
  std::string getDefaultGateway() override { return "192.168.1.1"; }
  void UndoLeftChanges() override { log_.Verbosef("fake: UndoLeftChanges"); }
  Error configureNetwork(const parsedConfig& cfg, const std::string& gw) override {
    log_.Verbosef("fake: configureNetwork %s via %s", cfg.address, gw);
    return configureErr;
  }
  void cleanupRoutes(const parsedConfig& cfg, const std::string& gw) override {
    log_.Verbosef("fake: cleanupRoutes %s", cfg.endpointHost);
  }

  Error configureErr;

 private:
  Logger log_;
};

class FakePlatform final : public ServicePlatform {
 public:
  explicit FakePlatform(const Logger& log) : net_(log), log_(log) {}

  Result<std::unique_ptr<tun::Device>> CreateTUN(const std::string& name, int mtu) override {
    tunCalls++;
    tunName = name;
    tunMTU = mtu;
    log_.Verbosef("fake: CreateTUN %s", name);
    if (tunErr) return tunErr;
    auto t = std::make_unique<testing::FakeTun>();
    tun = t.get();
    return std::unique_ptr<tun::Device>(std::move(t));
  }
  std::unique_ptr<conn::Bind> NewBind() override { return std::make_unique<testing::FakeBind>(network_, 1); }
  std::unique_ptr<ServiceDevice> NewDevice(tun::Device& t, conn::Bind&, const Logger& log) override {
    auto d = std::make_unique<FakeDevice>(t, log, ipcErr, upErr, &deviceCloses);
    device = d.get();
    return d;
  }
  Result<std::unique_ptr<ipc::UAPIListener>> UAPIListen(const std::string& name) override {
    listenCalls++;
    listenName = name;
    if (listenErr) return listenErr;
    auto l = std::make_unique<FakeListener>(acceptFailures, acceptFailure, &listenerCloses);
    listener = l.get();
    return std::unique_ptr<ipc::UAPIListener>(std::move(l));
  }
  HostNetwork& Network() override { return net_; }
  FakeHostNetwork& fakeNet() { return net_; }
  std::shared_ptr<NameResolver> Resolver() override {
    return resolver ? resolver : ServicePlatform::Resolver();
  }
  std::shared_ptr<testing::FakeResolver> resolver;

  std::string tunName, listenName;  // what the last adapter and endpoint were called
  // Hooks run nothing: each is logged, and the ones in `failingHooks` fail.
  CommandResult RunHook(const std::string& command, Duration limit) override {
    log_.Verbosef("fake: hook %s", command);
    hookLimits.push_back(limit);
    if (failingHooks.count(command) != 0) return {"it went wrong\n", Error::New("exit status 3")};
    return {"done\n", Error()};
  }
  Error CheckHookFile(const std::string& path) override {
    log_.Verbosef("fake: CheckHookFile %s", path);
    return hookFileErr;
  }

  Error tunErr, ipcErr, upErr, listenErr, hookFileErr;
  std::set<std::string> failingHooks;
  std::vector<Duration> hookLimits;
  int tunMTU = -1;
  int acceptFailures = 0;
  Error acceptFailure;
  int tunCalls = 0;
  int listenCalls = 0;
  std::atomic<int> deviceCloses{0};    // Close calls that closed the device
  std::atomic<int> listenerCloses{0};  // Close calls that closed the listener
  testing::FakeTun* tun = nullptr;     // valid while Execute runs
  FakeDevice* device = nullptr;        // valid while Execute runs
  FakeListener* listener = nullptr;    // valid while Execute runs

 private:
  testing::FakeNetwork network_;
  FakeHostNetwork net_;
  Logger log_;
};

class Statuses final : public StatusReporter {
 public:
  void Report(const ServiceStatus& s) override {
    std::lock_guard<std::mutex> g(mu_);
    all_.push_back(s);
    cv_.notify_all();
  }
  void RecordFailure(const std::string& reason) override {
    std::lock_guard<std::mutex> g(mu_);
    failures_.push_back(reason);
  }
  std::vector<std::string> Failures() {
    std::lock_guard<std::mutex> g(mu_);
    return failures_;
  }
  bool WaitFor(uint32_t state) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(
        l, 10s, [&] { return std::any_of(all_.begin(), all_.end(), [&](auto& s) { return s.state == state; }); });
  }
  std::vector<uint32_t> States() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<uint32_t> out;
    for (auto& s : all_) out.push_back(s.state);
    return out;
  }
  std::vector<ServiceStatus> All() {
    std::lock_guard<std::mutex> g(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> all_;
  std::vector<std::string> failures_;
};

struct Fixture {
  testutil::TempDir dir;
  LogCapture log;
  FakePlatform platform{log.logger()};
  ServiceRequests requests;
  Statuses statuses;
  TunnelNames names;

  std::string Write(const std::string& name, const std::string& text = kConfig) {
    std::string p = dir.File(name);
    EXPECT_TRUE(testutil::WriteWholeFile(p, text));
    return p;
  }
  ExecuteResult Run(const std::string& path) {
    vpnService svc{path, names};
    return svc.Execute({}, requests, statuses, platform, log.logger());
  }
  std::future<ExecuteResult> Start(const std::string& path) {
    auto f = std::async(std::launch::async, [this, path] { return Run(path); });
    EXPECT_TRUE(statuses.WaitFor(kServiceRunning));
    return f;
  }
  void Post(uint32_t cmd, ServiceStatus current = {}) {
    ChangeRequest r;
    r.cmd = cmd;
    r.currentStatus = current;
    requests.Post(r);
  }
  // Index of the first line equal to (or, with prefix, starting with) text.
  size_t IndexOf(const std::string& text, bool prefix = false) {
    auto t = log.Texts();
    for (size_t i = 0; i < t.size(); i++) {
      if (prefix ? t[i].rfind(text, 0) == 0 : t[i] == text) return i;
    }
    ADD_FAILURE() << "no log line " << text;
    return SIZE_MAX;
  }
};

TEST(VpnServiceTest, ParseErrorEndsWithoutAdapter) {
  Fixture f;
  ExecuteResult r = f.Run(f.dir.File("missing.conf"));
  EXPECT_FALSE(r.serviceSpecific);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(f.platform.tunCalls, 0);
  EXPECT_EQ(f.log.Matching("vpnService: parse error: ").size(), 1u);
  EXPECT_EQ(f.statuses.States(), std::vector<uint32_t>{kServiceStartPending});

  // A file with errors: each on a line of its own, nothing built.
  Fixture bad;
  const std::string path = bad.Write("bad.conf", "[Interface]\nPrivateKey = x\n[Peer]\n");
  EXPECT_EQ(bad.Run(path).exitCode, 1u);
  EXPECT_EQ(bad.platform.tunCalls, 0);
  EXPECT_EQ(bad.log.Matching("vpnService: parse error: "),
            (std::vector<std::string>{"vpnService: parse error: " + path + ":2: PrivateKey: not valid Base64",
                                      "vpnService: parse error: " + path + ":3: [Peer]: no PublicKey"}));
}

TEST(VpnServiceTest, AdapterFailureEndsWithExitOne) {
  Fixture f;
  f.platform.tunErr = Error::New("no adapter");
  EXPECT_EQ(f.Run(f.Write("user.conf")).exitCode, 1u);
  EXPECT_TRUE(f.log.Has("vpnService: CreateTUN error: no adapter"));
  EXPECT_TRUE(f.log.Matching("fake: configureNetwork").empty());
}

TEST(VpnServiceTest, RejectedConfigurationClosesDevice) {
  Fixture f;
  f.platform.ipcErr = Error::New("IPC error -22: invalid jc");
  const std::string path = f.Write("bsvpn_77.conf");
  ExecuteResult r = f.Run(path);
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_TRUE(f.log.Has("vpnService: IpcSet error: IPC error -22: invalid jc"));
  EXPECT_LT(f.IndexOf("vpnService: IpcSet error: ", true), f.IndexOf("Device closed"));
  // The adapter is gone again, no route was touched, and the temporary copy
  // stays deleted.
  EXPECT_TRUE(f.log.Matching("fake: configureNetwork").empty());
  EXPECT_TRUE(f.log.Matching("fake: cleanupRoutes").empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(f.statuses.States(), std::vector<uint32_t>{kServiceStartPending});
}

TEST(VpnServiceTest, TempConfigDeletedOthersKept) {
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {"bsvpn_1734567.conf", true}, {"bsvpn_0.conf", true},    {"bsvpn_.conf", false},   {"bsvpn_12a.conf", false},
      {"bsvpn_12.conf.bak", false}, {"xbsvpn_12.conf", false}, {"BSVPN_12.conf", false}, {"wg0.conf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTempConfigPath(std::string("/tmp/x/") + c.name), c.temp);
    Fixture f;
    f.platform.tunErr = Error::New("stop here");
    const std::string path = f.Write(c.name);
    EXPECT_EQ(f.Run(path).exitCode, 1u);
    EXPECT_EQ(std::filesystem::exists(path), !c.temp);
    EXPECT_EQ(f.log.Has("vpnService: temp config deleted"), c.temp);
  }
  EXPECT_TRUE(IsTempConfigPath("C:\\Users\\u\\AppData\\Local\\Temp\\bsvpn_9.conf"));
  EXPECT_FALSE(IsTempConfigPath("bsvpn_9.conf/"));
}

TEST(VpnServiceTest, StopRequestTearsDownInOrder) {
  Fixture f;
  auto done = f.Start(f.Write("user.conf"));

  // An interrogate request is answered with the status it carries; other
  // controls are ignored.
  ServiceStatus running;
  running.state = kServiceRunning;
  running.accepts = kAcceptStop | kAcceptShutdown;
  f.Post(kControlInterrogate, running);
  f.Post(2 /* pause */);
  f.Post(kControlStop);
  ExecuteResult r = done.get();
  EXPECT_EQ(r.exitCode, 0u);

  std::vector<ServiceStatus> st = f.statuses.All();
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[0].state, kServiceStartPending);
  EXPECT_EQ(st[0].accepts, 0u);
  EXPECT_EQ(st[1], running);
  EXPECT_EQ(st[2], running);
  EXPECT_EQ(st[3].state, kServiceStopPending);
  EXPECT_EQ(st[3].accepts, 0u);

  std::vector<size_t> order = {f.IndexOf("vpnService: config=", true),
                               f.IndexOf("fake: IpcSet", true),
                               f.IndexOf("vpnService: device UP"),
                               f.IndexOf("fake: configureNetwork 10.8.0.2/24 via 192.168.1.1"),
                               f.IndexOf("vpnService: RUNNING"),
                               f.IndexOf("vpnService: stopping"),
                               f.IndexOf("fake: cleanupRoutes 198.51.100.7"),
                               f.IndexOf("Device closing"),
                               f.IndexOf("Device closed")};
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_TRUE(std::filesystem::exists(f.dir.File("user.conf")));
}

// The host network code has undone its own steps; the service closes the
// control endpoint and the device (and with it the adapter) and fails.
TEST(VpnServiceTest, HostNetworkFailureEndsStart) {
  Fixture f;
  f.platform.fakeNet().configureErr =
      Error::New("cannot add route 0.0.0.0/1 dev BrenSkalVPN: ip: exit status 2: RTNETLINK answers: File exists");
  ExecuteResult r = f.Run(f.Write("user.conf"));
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_TRUE(
      f.log.Has("vpnService: configureNetwork error: cannot add route 0.0.0.0/1 dev BrenSkalVPN: ip: exit status 2: "
                "RTNETLINK answers: File exists"));
  std::vector<size_t> order = {f.IndexOf("fake: UndoLeftChanges"), f.IndexOf("fake: configureNetwork", true),
                               f.IndexOf("vpnService: configureNetwork error: ", true), f.IndexOf("Device closed")};
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_TRUE(f.log.Matching("vpnService: RUNNING").empty());
  EXPECT_EQ(f.statuses.States(), std::vector<uint32_t>{kServiceStartPending});
}

TEST(VpnServiceTest, DeviceClosingItselfEndsRun) {
  Fixture f;
  auto done = f.Start(f.Write("user.conf"));
  f.platform.device->Close();  // as when the adapter fails
  EXPECT_EQ(done.get().exitCode, 0u);
  EXPECT_LT(f.IndexOf("Device closed"), f.IndexOf("vpnService: device closed"));
  EXPECT_LT(f.IndexOf("vpnService: device closed"), f.IndexOf("fake: cleanupRoutes", true));
  EXPECT_TRUE(f.log.Matching("vpnService: stopping").empty());
  EXPECT_EQ(f.statuses.States(), (std::vector<uint32_t>{kServiceStartPending, kServiceRunning}));
}

TEST(VpnServiceTest, ControlEndpointServesAndStops) {
  Fixture f;
  auto done = f.Start(f.Write("user.conf"));
  FakeListener* l = f.platform.listener;
  ASSERT_NE(l, nullptr);

  // A client that sends one transaction and closes its end gets the reply
  // and then the end of the stream.
  auto [c2s, s2c] = l->Connect();
  c2s->Put("get=1\n\n");
  c2s->End();
  {
    std::unique_lock<std::mutex> g(s2c->mu);
    ASSERT_TRUE(s2c->cv.wait_for(g, 10s, [&] { return s2c->eof; }));
    EXPECT_EQ(std::string(s2c->data.begin(), s2c->data.end()), "listen_port=51820\nerrno=0\n\n");
  }
  // A client that stays silent does not hold up the stop.
  auto idle = l->Connect();
  f.Post(kControlStop);
  EXPECT_EQ(done.get().exitCode, 0u);
  std::unique_lock<std::mutex> g(idle.second->mu);
  EXPECT_TRUE(idle.second->eof);
}

// The adapter and the control endpoint are the tunnel's own: a named one
// never takes the unnamed tunnel's, nor another name's.
TEST(VpnServiceTest, AdapterAndEndpointFollowTheTunnelsName) {
  for (const std::string name : {"", "wg0", "office"}) {
    Fixture f;
    if (!name.empty()) f.names = MakeTunnelNames(name).value();
    auto done = f.Start(f.Write("user.conf"));
    f.Post(kControlStop);
    EXPECT_EQ(done.get().exitCode, 0u);
    const std::string want = name.empty() ? "BrenSkalVPN" : name;
    EXPECT_EQ(f.platform.tunName, want);
    EXPECT_EQ(f.platform.listenName, want);
  }
}

// A start that cannot give a working tunnel fails: whatever step fails,
// what was made before it goes again (the listener, the device with its
// adapter), no host setting is touched, running is never reported, and the
// step's own line goes to whoever started the service.
TEST(VpnServiceTest, FailedStartUndoesWhatItMadeAndTellsWhy) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> setup;
    std::string reason;
    int listens, tuns, deviceCloses;
  };
  const std::vector<Case> cases = {
      {"another instance answers on the control socket",
       [](FakePlatform& p) {
         p.listenErr = Error::New("another tunnel BrenSkalVPN is running (control socket /x/BrenSkalVPN.sock answers)");
       },
       "vpnService: UAPIListen error: another tunnel BrenSkalVPN is running (control socket /x/BrenSkalVPN.sock "
       "answers)",
       1, 0, 0},
      {"no adapter", [](FakePlatform& p) { p.tunErr = Error::New("wintun.dll was not found"); },
       "vpnService: CreateTUN error: wintun.dll was not found", 1, 1, 0},
      {"configuration refused", [](FakePlatform& p) { p.ipcErr = Error::New("IPC error -22: invalid jc"); },
       "vpnService: IpcSet error: IPC error -22: invalid jc", 1, 1, 1},
      {"listening port taken",
       [](FakePlatform& p) { p.upErr = Error::New("listen udp4 0.0.0.0:51820: address already in use"); },
       "vpnService: Up error: listen udp4 0.0.0.0:51820: address already in use", 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f.platform);
    ExecuteResult r = f.Run(f.Write("user.conf"));
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(f.statuses.Failures(), std::vector<std::string>{c.reason});
    EXPECT_TRUE(f.log.Has(c.reason));
    EXPECT_EQ(f.platform.listenCalls, c.listens);
    EXPECT_EQ(f.platform.tunCalls, c.tuns);
    EXPECT_EQ(f.platform.deviceCloses.load(), c.deviceCloses);
    EXPECT_EQ(f.platform.listenerCloses.load(), c.listens - (f.platform.listenErr ? 1 : 0));
    EXPECT_TRUE(f.log.Matching("fake: configureNetwork").empty());
    EXPECT_TRUE(f.log.Matching("vpnService: RUNNING").empty());
    EXPECT_TRUE(f.log.Matching("vpnService: device UP").empty());
    EXPECT_EQ(f.statuses.States(), std::vector<uint32_t>{kServiceStartPending});
  }
  // A file that cannot be read: nothing is made at all.
  Fixture f;
  EXPECT_EQ(f.Run(f.dir.File("missing.conf")).exitCode, 1u);
  ASSERT_EQ(f.statuses.Failures().size(), 1u);
  EXPECT_EQ(f.statuses.Failures()[0].rfind("vpnService: parse error: ", 0), 0u) << f.statuses.Failures()[0];
  EXPECT_EQ(f.platform.listenCalls, 0);
}

constexpr char kNamedConfig[] =
    "[Interface]\n"
    "PrivateKey = oK56DE9Ue9zK76rAc8pBl6opph+1v36lm7cXXsQKrQM=\n"
    "Address = 10.8.0.2/24\n"
    "[Peer]\n"
    "PublicKey = GtL7fZc/bLnqZldpVofMCD6hDjrK28SsdLxevJ+qtKU=\n"
    "Endpoint = vpn.example.org:443\n"
    "AllowedIPs = 0.0.0.0/0\n";

// An Endpoint's host name is resolved before the adapter is made: the
// engine gets the address and the host route is made for it. A name that
// does not resolve to an address the host can reach fails the start with
// the name, having made nothing but the control endpoint, which goes again.
TEST(VpnServiceTest, EndpointHostNameResolvedAtStart) {
  {
    Fixture f;
    f.platform.resolver = std::make_shared<testing::FakeResolver>();
    f.platform.resolver->Answer("vpn.example.org", "2001:db8::7,198.51.100.9");
    f.platform.resolver->Route("198.51.100.9");
    auto done = f.Start(f.Write("user.conf", kNamedConfig));
    f.Post(kControlStop);
    EXPECT_EQ(done.get().exitCode, 0u);
    std::vector<size_t> order = {
        f.IndexOf("vpnService: Endpoint \"vpn.example.org\" resolved to 198.51.100.9:443"),
        f.IndexOf("fake: IpcSet", true),
        f.IndexOf("fake: set public_key=1ad2fb7d973f6cb9ea6657695687cc083ea10e3acadbc4ac74bc5ebc9faab4a5 "
                  "update_only=true endpoint=198.51.100.9:443 "),
        f.IndexOf("vpnService: device UP"),
        f.IndexOf("fake: configureNetwork 10.8.0.2/24 via 192.168.1.1"),
        f.IndexOf("fake: cleanupRoutes 198.51.100.9"),
    };
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
  struct Case {
    const char* name;
    std::string answer;
    std::string reason;
  } cases[] = {
      {"no such name", "!Name or service not known",
       "vpnService: Endpoint: could not resolve \"vpn.example.org\": Name or service not known"},
      {"no address the host can reach", "2001:db8::7",
       "vpnService: Endpoint: could not resolve \"vpn.example.org\": this host has no route to its address "
       "(2001:db8::7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.platform.resolver = std::make_shared<testing::FakeResolver>();
    f.platform.resolver->Answer("vpn.example.org", c.answer);
    f.platform.resolver->Route("198.51.100.9");
    EXPECT_EQ(f.Run(f.Write("user.conf", kNamedConfig)).exitCode, 1u);
    EXPECT_EQ(f.statuses.Failures(), std::vector<std::string>{c.reason});
    EXPECT_EQ(f.platform.listenCalls, 1);
    EXPECT_EQ(f.platform.listenerCloses.load(), 1);
    EXPECT_EQ(f.platform.tunCalls, 0);
    EXPECT_TRUE(f.log.Matching("fake: configureNetwork").empty());
    EXPECT_EQ(f.statuses.States(), std::vector<uint32_t>{kServiceStartPending});
  }
}

// A start that works records no failure; the device goes once, at the stop.
TEST(VpnServiceTest, WorkingStartRecordsNoFailure) {
  Fixture f;
  auto done = f.Start(f.Write("user.conf"));
  EXPECT_EQ(f.platform.deviceCloses.load(), 0);
  f.Post(kControlStop);
  EXPECT_EQ(done.get().exitCode, 0u);
  EXPECT_TRUE(f.statuses.Failures().empty());
  EXPECT_EQ(f.platform.deviceCloses.load(), 1);
  EXPECT_EQ(f.platform.listenerCloses.load(), 1);
}

// The copy start-stdin wrote is read and deleted before anything else, so
// no copy of the key is left even when the start fails; what the service
// uses is what it read.
TEST(VpnServiceTest, TempConfigIsTakenWhole) {
  Fixture f;
  f.platform.tunErr = Error::New("stop here");
  const std::string path = f.Write("bsvpn_1712345678901234567.conf");
  EXPECT_EQ(f.Run(path).exitCode, 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_LT(f.IndexOf("vpnService: temp config deleted"), f.IndexOf("vpnService: CreateTUN error: stop here"));

  Fixture ok;
  auto done = ok.Start(ok.Write("bsvpn_42.conf"));
  EXPECT_TRUE(ok.log.Has("fake: configureNetwork 10.8.0.2/24 via 192.168.1.1")) << "the text read is the one used";
  ok.Post(kControlStop);
  EXPECT_EQ(done.get().exitCode, 0u);

  Error deleteErr;
  auto missing = ServicePlatform::TakeTempConfigFile(f.dir.File("bsvpn_9.conf"), &deleteErr);
  EXPECT_TRUE(missing.error());
}

// Running out of descriptors makes Accept fail until some are closed; the
// control endpoint must come back afterwards, and a lasting failure must
// neither fill the log nor hold up the stop.
TEST(VpnServiceTest, AcceptFailuresThatPassDoNotEndTheControlEndpoint) {
  const Error emfile = Error::New("accept /var/run/wireguard/BrenSkalVPN.sock: too many open files");
  {
    Fixture f;
    f.platform.acceptFailures = 4;
    f.platform.acceptFailure = emfile;
    auto done = f.Start(f.Write("user.conf"));
    auto [c2s, s2c] = f.platform.listener->Connect();
    c2s->Put("get=1\n\n");
    c2s->End();
    {
      std::unique_lock<std::mutex> g(s2c->mu);
      ASSERT_TRUE(s2c->cv.wait_for(g, 20s, [&] { return s2c->eof; })) << "the client was never served";
      EXPECT_EQ(std::string(s2c->data.begin(), s2c->data.end()), "listen_port=51820\nerrno=0\n\n");
    }
    EXPECT_EQ(f.log.Count("vpnService: UAPI accept error: " + emfile.message()), 1);
    EXPECT_TRUE(f.log.Has("vpnService: UAPI accept recovered after 4 failures"));
    f.Post(kControlStop);
    EXPECT_EQ(done.get().exitCode, 0u);
  }
  {
    Fixture f;
    f.platform.acceptFailures = 1 << 30;
    f.platform.acceptFailure = emfile;
    auto done = f.Start(f.Write("user.conf"));
    f.Post(kControlStop);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(done.get().exitCode, 0u);
    EXPECT_EQ(f.log.Matching("vpnService: UAPI accept error: ").size(), 1u);
  }
}

// Every connection holds a thread and may hold a set body: past the cap
// (16, documented in vpn_service.cpp) connections are closed at once, with
// one log line per run of refusals, and the clients already served go on.
TEST(VpnServiceTest, ControlClientsBeyondTheCapAreClosedAtOnce) {
  constexpr size_t kCap = 16;
  Fixture f;
  auto done = f.Start(f.Write("user.conf"));
  FakeListener* l = f.platform.listener;
  ASSERT_NE(l, nullptr);
  std::vector<std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>>> held;
  for (size_t i = 0; i < kCap; i++) held.push_back(l->Connect());
  std::vector<std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>>> extra;
  for (int i = 0; i < 3; i++) extra.push_back(l->Connect());
  for (auto& [c2s, s2c] : extra) {
    c2s->Put("get=1\n\n");
    std::unique_lock<std::mutex> g(s2c->mu);
    ASSERT_TRUE(s2c->cv.wait_for(g, 20s, [&] { return s2c->eof; })) << "a client past the cap was served";
    EXPECT_TRUE(s2c->data.empty());
  }
  EXPECT_EQ(f.log.Count("vpnService: UAPI client refused: 16 clients connected already"), 1);
  // The clients within the cap are still served.
  auto& [c2s, s2c] = held.back();
  c2s->Put("get=1\n\n");
  {
    std::unique_lock<std::mutex> g(s2c->mu);
    ASSERT_TRUE(s2c->cv.wait_for(g, 20s, [&] { return s2c->data.size() >= 27; }));
    EXPECT_EQ(std::string(s2c->data.begin(), s2c->data.end()), "listen_port=51820\nerrno=0\n\n");
  }
  f.Post(kControlStop);
  EXPECT_EQ(done.get().exitCode, 0u);
}

}  // namespace
}  // namespace bt::mainpkg

namespace bt::mainpkg {
namespace {

const std::string kHooked = std::string(kConfig).insert(std::string(kConfig).find("[Peer]"),
                                                          "MTU = 1280\n"
                                                          "PreUp = echo pre %i\n"
                                                          "PostUp = echo post1 %i\n"
                                                          "PostUp = echo post2 %i%i\n"
                                                          "PreDown = echo down1 %i\n"
                                                          "PostDown = echo down2 %i\n");

// The hooks run at their moments, in file order, with the adapter's name;
// PreDown and PostDown frame the teardown of a stop, and each side shares
// its own time budget.
TEST(VpnServiceTest, HooksRunAroundTheirSteps) {
  Fixture f;
  auto done = f.Start(f.Write("hooked.conf", kHooked));
  EXPECT_EQ(f.platform.tunMTU, 1280);
  EXPECT_EQ(f.log.Matching("vpnService: adapter MTU "),
            std::vector<std::string>{"vpnService: adapter MTU 1280, as configured"});
  f.Post(kControlStop);
  EXPECT_EQ(done.get().exitCode, 0u);

  std::vector<size_t> order = {f.IndexOf("fake: CheckHookFile " + f.dir.File("hooked.conf")),
                               f.IndexOf("fake: hook echo pre BrenSkalVPN"),
                               f.IndexOf("fake: CreateTUN BrenSkalVPN"),
                               f.IndexOf("fake: configureNetwork", true),
                               f.IndexOf("fake: hook echo post1 BrenSkalVPN"),
                               f.IndexOf("fake: hook echo post2 BrenSkalVPNBrenSkalVPN"),
                               f.IndexOf("vpnService: RUNNING"),
                               f.IndexOf("fake: hook echo down1 BrenSkalVPN"),
                               f.IndexOf("fake: cleanupRoutes", true),
                               f.IndexOf("Device closed"),
                               f.IndexOf("fake: hook echo down2 BrenSkalVPN")};
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // Each command, its output and its outcome are logged.
  EXPECT_TRUE(f.log.Has("hook: PreUp: echo pre BrenSkalVPN"));
  EXPECT_TRUE(f.log.Has("hook: PreUp: | done"));
  EXPECT_TRUE(f.log.Has("hook: PreUp -> (err=<nil>)"));
  ASSERT_EQ(f.platform.hookLimits.size(), 5u);
  for (size_t i = 0; i < 3; i++) EXPECT_LE(f.platform.hookLimits[i], kUpHooksBudget);
  for (size_t i = 3; i < 5; i++) EXPECT_LE(f.platform.hookLimits[i], kDownHooksBudget);
}

// A failing hook ends the start with its reason, undoing the steps after
// PreUp: the routes, the control endpoint, the device and its adapter. The
// hooks of the stop do not run for a start that failed.
TEST(VpnServiceTest, FailingHooksEndTheStart) {
  struct Case {
    const char* failing;
    bool adapterMade;
    const char* reason;
  };
  const Case cases[] = {
      {"echo pre BrenSkalVPN", false, "vpnService: hook error: PreUp command 1 failed: exit status 3"},
      {"echo post2 BrenSkalVPNBrenSkalVPN", true, "vpnService: hook error: PostUp command 2 failed: exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Fixture f;
    f.platform.failingHooks.insert(c.failing);
    ExecuteResult r = f.Run(f.Write("hooked.conf", kHooked));
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_EQ(f.statuses.Failures(), std::vector<std::string>{c.reason});
    EXPECT_EQ(f.platform.tunCalls, c.adapterMade ? 1 : 0);
    EXPECT_EQ(f.platform.deviceCloses.load(), c.adapterMade ? 1 : 0);
    EXPECT_EQ(f.platform.listenerCloses.load(), 1);
    EXPECT_TRUE(f.log.Has("hook: " + std::string(c.adapterMade ? "PostUp" : "PreUp") + ": | it went wrong"));
    EXPECT_TRUE(f.log.Matching("fake: hook echo down").empty());
    EXPECT_EQ(f.statuses.States(), std::vector<uint32_t>{kServiceStartPending});
    if (c.adapterMade) {
      EXPECT_LT(f.IndexOf(c.reason), f.IndexOf("fake: cleanupRoutes", true));
      EXPECT_LT(f.IndexOf("fake: cleanupRoutes", true), f.IndexOf("Device closed"));
      // The second PostUp failed; nothing after it ran.
      EXPECT_TRUE(f.log.Has("fake: hook echo post1 BrenSkalVPN"));
    } else {
      EXPECT_TRUE(f.log.Matching("fake: hook echo post").empty());
    }
  }
}

// A file with hooks that others may change is refused before anything is
// made; a temporary copy from start-stdin is its administrator's own and
// is not checked, and a file without hooks needs no check.
TEST(VpnServiceTest, HookFileOthersMayWriteIsRefused) {
  Fixture f;
  f.platform.hookFileErr = Error::New("x.conf has hooks ... writable by every user");
  ExecuteResult r = f.Run(f.Write("x.conf", kHooked));
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_EQ(f.statuses.Failures(),
            std::vector<std::string>{"vpnService: hooks refused: x.conf has hooks ... writable by every user"});
  EXPECT_EQ(f.platform.listenCalls, 0);
  EXPECT_EQ(f.platform.tunCalls, 0);
  EXPECT_TRUE(f.log.Matching("fake: hook ").empty());

  Fixture plain;
  plain.platform.hookFileErr = Error::New("not asked");
  auto done = plain.Start(plain.Write("plain.conf"));
  plain.Post(kControlStop);
  EXPECT_EQ(done.get().exitCode, 0u);
  EXPECT_TRUE(plain.log.Matching("fake: CheckHookFile").empty());
  EXPECT_EQ(plain.platform.tunMTU, 1420);
  EXPECT_EQ(plain.log.Matching("vpnService: adapter MTU "),
            std::vector<std::string>{"vpnService: adapter MTU 1420: 1420 less the transport padding (S4), so "
                                     "messages are not fragmented"});

  Fixture temp;
  temp.platform.hookFileErr = Error::New("not asked");
  auto tempDone = temp.Start(temp.Write("bsvpn_123.conf", kHooked));
  temp.Post(kControlStop);
  EXPECT_EQ(tempDone.get().exitCode, 0u);
  EXPECT_TRUE(temp.log.Matching("fake: CheckHookFile").empty());
  EXPECT_TRUE(temp.log.Has("fake: hook echo pre BrenSkalVPN"));
}

}  // namespace
}  // namespace bt::mainpkg
