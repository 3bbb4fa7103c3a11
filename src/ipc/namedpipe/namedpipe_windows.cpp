#include "ipc/namedpipe/namedpipe.h"

#include <winternl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/logger.h"
#include "base/sync.h"
#include "base/winerror.h"

extern "C" {
NTSTATUS NTAPI NtCreateNamedPipeFile(PHANDLE file, ULONG access, POBJECT_ATTRIBUTES attrs, PIO_STATUS_BLOCK iosb,
                                     ULONG share, ULONG disposition, ULONG options, ULONG pipeType, ULONG readMode,
                                     ULONG completionMode, ULONG maxInstances, ULONG inboundQuota, ULONG outboundQuota,
                                     PLARGE_INTEGER timeout);
NTSTATUS NTAPI RtlDosPathNameToNtPathName_U_WithStatus(PCWSTR dosName, PUNICODE_STRING ntName, PCWSTR* filePart,
                                                       PVOID reserved);
ULONG NTAPI RtlNtStatusToDosErrorNoTeb(NTSTATUS status);
void NTAPI RtlGetNtVersionNumbers(ULONG* major, ULONG* minor, ULONG* build);
}

namespace bt::ipc::namedpipe {

namespace {

constexpr ULONG kFilePipeMessageType = 1;
constexpr ULONG kFilePipeRejectRemoteClients = 2;
constexpr ULONG kFileCreate = 2;
constexpr ULONG kFileOpen = 1;
constexpr ULONG kObjCaseInsensitive = 0x40;
// A client finding every instance busy waits for a free one this often.
constexpr int kDialBusyAttempts = 10;
constexpr DWORD kDialBusyWaitMs = 1000;

std::function<void(const std::string&)>& BeforeConnectHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

std::function<Error()>& InstanceFailureHook() {
  static std::function<Error()> hook;
  return hook;
}

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// ---- The process-wide completion port --------------------------------------

// One overlapped operation. The OVERLAPPED record comes first: its address,
// returned by the port, identifies the operation. The waiter and, while the
// operation is pending, the completion task each hold a reference.
struct ioOperation {
  OVERLAPPED o{};
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  DWORD bytes GUARDED_BY(mu) = 0;
  DWORD err GUARDED_BY(mu) = 0;
  std::atomic<int> refs{2};

  void Release() {
    if (refs.fetch_sub(1) == 1) delete this;
  }
};
static_assert(offsetof(ioOperation, o) == 0);

[[noreturn]] void StopPortFailed(DWORD e) {
  std::string msg = Sprintf("named pipe completion port failed: %v", WindowsError(e));
  ProcessLog::Get().Print(msg);
  platform::WriteStderr(msg + "\n");
  std::abort();
}

void CompletionRoutine(HANDLE port) {
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* o = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &o, INFINITE);
    DWORD e = ok ? 0 : GetLastError();
    // Without a record the port itself failed: no operation can complete
    // any more, so no pipe can work.
    if (o == nullptr) StopPortFailed(e);
    auto* op = reinterpret_cast<ioOperation*>(o);
    {
      MutexLock g(op->mu);
      op->bytes = bytes;
      op->err = e;
      op->done = true;
      op->cv.NotifyOne();
    }
    op->Release();
  }
}

// The port, made (and its task started) on first use.
Result<HANDLE> CompletionPort() {
  static HANDLE port = nullptr;
  static DWORD err = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (port == nullptr) {
      err = GetLastError();
      return;
    }
    // Lives as long as the process, like the port.
    std::thread(CompletionRoutine, port).detach();
  });
  if (port == nullptr) return WindowsError(err);
  return port;
}

// ---- One pipe instance in use -----------------------------------------------

struct ioResult {
  DWORD bytes = 0;
  DWORD code = 0;  // the Windows error, 0 for success
  Error err;       // set when code is, or when closing turned it into ErrConnClosed
};

class file {
 public:
  explicit file(HANDLE h) : handle_(h) {}
  ~file() { closeHandle(); }
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  HANDLE handle() const { return handle_; }

  // Registers one I/O; fails with ErrConnClosed once closing has begun.
  Result<ioOperation*> prepareIo() {
    ReaderLock l(ioLock_);
    if (closing_.load()) return ErrConnClosed;
    inFlight_.Add(1);
    return new ioOperation;
  }

  // Completes an operation whose Windows call returned `ok` (with `bytes`
  // and, on failure, the thread's last error `e`) and unregisters it.
  ioResult asyncIo(ioOperation* op, BOOL ok, DWORD bytes, DWORD e) {
    ioResult r;
    if (ok || e != ERROR_IO_PENDING) {
      // Final at once; by the notification modes nothing reaches the port.
      op->Release();
      r.bytes = bytes;
      r.code = ok ? 0 : e;
    } else {
      if (closing_.load()) CancelIoEx(handle_, &op->o);
      MutexLock l(op->mu);
      while (!op->done) op->cv.Wait(op->mu);
      r.bytes = op->bytes;
      r.code = op->err;
    }
    op->Release();
    if (r.code == ERROR_OPERATION_ABORTED && closing_.load()) {
      r.err = ErrConnClosed;
    } else if (r.code != 0) {
      r.err = WindowsError(r.code);
    }
    inFlight_.Done();
    return r;
  }

  ioResult Read(std::span<uint8_t> buf) {
    Result<ioOperation*> op = prepareIo();
    if (!op.ok()) return {0, 0, op.error()};
    DWORD n = 0;
    BOOL ok = ReadFile(handle_, buf.data(), static_cast<DWORD>(buf.size()), &n, &(*op)->o);
    return asyncIo(*op, ok, n, ok ? 0 : GetLastError());
  }

  ioResult Write(std::span<const uint8_t> buf) {
    Result<ioOperation*> op = prepareIo();
    if (!op.ok()) return {0, 0, op.error()};
    DWORD n = 0;
    BOOL ok = WriteFile(handle_, buf.data(), static_cast<DWORD>(buf.size()), &n, &(*op)->o);
    return asyncIo(*op, ok, n, ok ? 0 : GetLastError());
  }

  ioResult Connect() {
    Result<ioOperation*> op = prepareIo();
    if (!op.ok()) return {0, 0, op.error()};
    BOOL ok = ConnectNamedPipe(handle_, &(*op)->o);
    ioResult r = asyncIo(*op, ok, 0, ok ? 0 : GetLastError());
    // A client that connected before the call is as good as one after it.
    if (r.code == ERROR_PIPE_CONNECTED) r = {};
    return r;
  }

  // Once per instance: stops new I/O, cancels what is in flight, waits for
  // it to leave and only then closes the handle.
  void closeHandle() {
    {
      WriterLock l(ioLock_);
      if (closing_.load()) return;
      closing_.store(true);
    }
    CancelIoEx(handle_, nullptr);
    inFlight_.Wait();
    CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
  WaitGroup inFlight_;  // I/O in flight
  SharedMutex ioLock_;  // orders registrations against closing_
  std::atomic<bool> closing_{false};
};

// Attaches an instance to the process-wide port; closes it on failure.
Result<std::unique_ptr<file>> makeFile(HANDLE h) {
  Result<HANDLE> port = CompletionPort();
  if (!port.ok()) {
    CloseHandle(h);
    return port.error();
  }
  if (CreateIoCompletionPort(h, *port, 0, 0) == nullptr ||
      !SetFileCompletionNotificationModes(h, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    return WindowsError(e);
  }
  return std::make_unique<file>(h);
}

Result<HANDLE> makeServerPipeHandle(const std::string& path, PSECURITY_DESCRIPTOR sd, const ListenConfig& c,
                                    bool first) {
  auto fail = [&](const Error& cause) { return Result<HANDLE>(Errorf("open %s: %w", path, cause)); };
  std::wstring wpath = Wide(path);
  UNICODE_STRING nt{};
  NTSTATUS st = RtlDosPathNameToNtPathName_U_WithStatus(wpath.c_str(), &nt, nullptr, nullptr);
  if (st < 0) return fail(WindowsError(RtlNtStatusToDosErrorNoTeb(st)));

  OBJECT_ATTRIBUTES oa{};
  oa.Length = sizeof oa;
  oa.ObjectName = &nt;
  // Pipe names are matched without regard to case on Windows anyway; Wine
  // looks the "pipe" part of the NT path up by case unless asked not to.
  oa.Attributes = kObjCaseInsensitive;
  if (first) oa.SecurityDescriptor = sd;

  ULONG access = first ? SYNCHRONIZE : (GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE);
  ULONG disposition = first ? kFileCreate : kFileOpen;
  ULONG type = kFilePipeRejectRemoteClients | (c.MessageMode ? kFilePipeMessageType : 0);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -500000;  // 50 ms, relative
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  st = NtCreateNamedPipeFile(&h, access, &oa, &iosb, FILE_SHARE_READ | FILE_SHARE_WRITE, disposition, 0, type, 0, 0,
                             0xFFFFFFFF, static_cast<ULONG>(c.InputBufferSize), static_cast<ULONG>(c.OutputBufferSize),
                             &timeout);
  LocalFree(nt.Buffer);
  if (st < 0) return fail(WindowsError(RtlNtStatusToDosErrorNoTeb(st)));
  return h;
}

class pipe final : public PipeConn {
 public:
  pipe(std::unique_ptr<file> f, std::string path) : f_(std::move(f)), path_(std::move(path)) {}
  ~pipe() override { f_->closeHandle(); }

  ConnResult Read(std::span<uint8_t> buf) override {
    ioResult r = f_->Read(buf);
    if (r.code == ERROR_BROKEN_PIPE) return {0, ErrEOF};
    if (r.err) return {r.bytes, r.err};
    if (r.bytes == 0 && !buf.empty()) return {0, ErrEOF};
    return {r.bytes, Error{}};
  }

  ConnResult Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    do {
      ioResult r = f_->Write(buf.subspan(done));
      done += r.bytes;
      if (r.err) return {done, r.err};
      if (r.bytes == 0 && done < buf.size()) return {done, WindowsError(ERROR_WRITE_FAULT)};
    } while (done < buf.size());
    return {done, Error{}};
  }

  Error Close() override {
    f_->closeHandle();
    return {};
  }

  pipeAddress LocalAddr() const override { return {path_}; }

 private:
  std::unique_ptr<file> f_;
  std::string path_;
};

class pipeListener final : public Listener {
 public:
  pipeListener(HANDLE first, std::string path, const ListenConfig& c)
      : firstHandle_(first), path_(std::move(path)), config_(c) {}

  ~pipeListener() override { (void)Close(); }

  void Start() {
    task_ = std::thread([this] { listenerRoutine(); });
  }

  Result<std::unique_ptr<PipeConn>> Accept() override {
    acceptReply reply;
    {
      MutexLock l(mu_);
      while (!done_ && acceptReq_ != nullptr) cv_.Wait(mu_);
      if (done_) return ErrListenerClosed;
      acceptReq_ = &reply;
      cv_.NotifyAll();
      while (!reply.taken && !done_) cv_.Wait(mu_);
      if (!reply.taken) {
        if (acceptReq_ == &reply) acceptReq_ = nullptr;
        return ErrListenerClosed;
      }
      // A request the task took always gets its answer.
      while (!reply.ready) cv_.Wait(mu_);
    }
    if (reply.err) return reply.err;
    return std::unique_ptr<PipeConn>(std::make_unique<pipe>(std::move(reply.f), path_));
  }

  Error Close() override {
    {
      MutexLock l(mu_);
      if (!done_) {
        closeReq_ = true;
        cv_.NotifyAll();
        while (!done_) cv_.Wait(mu_);
      }
    }
    std::call_once(joined_, [&] {
      if (task_.joinable()) task_.join();
    });
    return {};
  }

  std::string Addr() const override { return path_; }

 private:
  // Lives on an Accept's stack; its fields are read and written under the
  // listener's mu_ (the analysis cannot name that lock from here).
  struct acceptReply {
    bool taken = false;
    bool ready = false;
    std::unique_ptr<file> f;
    Error err;
  };

  void listenerRoutine() {
    for (;;) {
      acceptReply* r;
      {
        MutexLock l(mu_);
        while (!closeReq_ && acceptReq_ == nullptr) cv_.Wait(mu_);
        if (closeReq_) break;
        r = acceptReq_;
        acceptReq_ = nullptr;
        r->taken = true;
        cv_.NotifyAll();
      }
      Result<std::unique_ptr<file>> made = makeConnectedServerPipe();
      // The client had already closed its end: wait for the next one.
      while (made.error().code() == ERROR_NO_DATA) made = makeConnectedServerPipe();
      const bool closed = IsClosed(made.error());
      {
        MutexLock l(mu_);
        if (made.ok()) r->f = std::move(*made);
        r->err = made.error();
        r->ready = true;
        cv_.NotifyAll();
      }
      if (closed) break;
    }
    CloseHandle(firstHandle_);
    firstHandle_ = nullptr;
    MutexLock l(mu_);
    done_ = true;
    cv_.NotifyAll();
  }

  Result<std::unique_ptr<file>> makeConnectedServerPipe() {
    if (auto& fail = InstanceFailureHook()) {
      if (Error err = fail()) return err;
    }
    Result<HANDLE> h = makeServerPipeHandle(path_, nullptr, config_, false);
    if (!h.ok()) return h.error();
    Result<std::unique_ptr<file>> made = makeFile(*h);
    if (!made.ok()) return made.error();
    std::unique_ptr<file> f = std::move(*made);
    if (auto& hook = BeforeConnectHook()) hook(path_);

    bool connectDone = false;
    Error connectErr;
    std::thread connectTask([&, fp = f.get()] {
      ioResult r = fp->Connect();
      MutexLock l(mu_);
      connectDone = true;
      connectErr = r.err;
      cv_.NotifyAll();
    });
    bool closeRequested;
    {
      MutexLock l(mu_);
      while (!connectDone && !closeReq_) cv_.Wait(mu_);
      closeRequested = !connectDone;
    }
    if (closeRequested) {
      // Closing the instance cancels the pending connect.
      f->closeHandle();
      connectTask.join();
      return ErrListenerClosed;
    }
    connectTask.join();
    if (connectErr) {
      f->closeHandle();
      return connectErr;
    }
    return f;
  }

  HANDLE firstHandle_;
  const std::string path_;
  const ListenConfig config_;
  std::thread task_;
  std::once_flag joined_;

  // The hand-over between Accept, Close and the listener task.
  Mutex mu_;
  CondVar cv_;
  acceptReply* acceptReq_ GUARDED_BY(mu_) = nullptr;  // offered by an Accept, not yet taken
  bool closeReq_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;  // the listener task has ended
};

}  // namespace

void SetBeforeConnectHookForTest(std::function<void(const std::string& path)> hook) {
  BeforeConnectHook() = std::move(hook);
}

void SetInstanceFailureForTest(std::function<Error()> hook) { InstanceFailureHook() = std::move(hook); }

Result<std::unique_ptr<PipeConn>> Dial(const std::string& path) {
  const std::wstring wpath = Wide(path);
  // Identification only: whoever serves the name learns who we are but
  // cannot act as us.
  constexpr DWORD kFlags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  for (int attempt = 1;; attempt++) {
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, kFlags, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      Result<std::unique_ptr<file>> f = makeFile(h);
      if (!f.ok()) return Errorf("connect %s: %w", path, f.error());
      return std::unique_ptr<PipeConn>(std::make_unique<pipe>(std::move(*f), path));
    }
    const DWORD e = GetLastError();
    // Every instance is taken until the server makes its next one; the
    // wait ends as soon as one is free.
    if (e != ERROR_PIPE_BUSY || attempt == kDialBusyAttempts) {
      return Error::WrapWithCode(Sprintf("connect %s: %v", path, WindowsError(e)), e, WindowsError(e));
    }
    WaitNamedPipeW(wpath.c_str(), kDialBusyWaitMs);
  }
}

Result<std::unique_ptr<Listener>> Listen(const ListenConfig& config, const std::string& path) {
  Result<HANDLE> first = makeServerPipeHandle(path, config.SecurityDescriptor, config, true);
  if (!first.ok()) return first.error();
  auto l = std::make_unique<pipeListener>(*first, path, config);

  // Before Windows 10 the first instance would take the first client itself
  // and never serve it; a client that connects and leaves at once uses it up.
  ULONG major = 0, minor = 0, build = 0;
  RtlGetNtVersionNumbers(&major, &minor, &build);
  if (major < 6 || (major == 6 && minor < 4)) {
    HANDLE h = CreateFileW(Wide(path).c_str(), 0, 0, nullptr, OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  l->Start();
  return std::unique_ptr<Listener>(std::move(l));
}

}  // namespace bt::ipc::namedpipe
