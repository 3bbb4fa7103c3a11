#include "ipc/uapi_windows.h"

#include <sddl.h>

#include <cstdlib>
#include <thread>

#include "base/logger.h"
#include "base/sync.h"
#include "base/winerror.h"
#include "ipc/namedpipe/namedpipe.h"
#include "ipc/uapi.h"

namespace bt::ipc {

PSECURITY_DESCRIPTOR UAPISecurityDescriptor() {
  static PSECURITY_DESCRIPTOR sd = [] {
    PSECURITY_DESCRIPTOR d = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kUAPISecurityDescriptorText, SDDL_REVISION_1, &d,
                                                              nullptr)) {
      // Serving the configuration protocol without its protection is not an
      // option, and a fixed text that does not convert will never do so.
      std::string msg = Sprintf("UAPI security descriptor: %v", WindowsError(GetLastError()));
      ProcessLog::Get().Print(msg);
      platform::WriteStderr(msg + "\n");
      std::abort();
    }
    return d;
  }();
  return sd;
}

namespace {

// Accepts in a task of its own and hands connections over one at a time.
// A failed accept (an instance the system could not make or connect) is
// handed over once like a connection, and accepting goes on: only the
// listener's close ends it, so that one failure does not cost the control
// endpoint for the rest of the run.
class PipeUAPIListener final : public UAPIListener {
 public:
  explicit PipeUAPIListener(std::unique_ptr<namedpipe::Listener> l) : listener_(std::move(l)) {
    task_ = std::thread([this] { AcceptRoutine(); });
  }

  ~PipeUAPIListener() override {
    (void)Close();
    task_.join();
  }

  Result<std::unique_ptr<Conn>> Accept() override {
    MutexLock l(mu_);
    while (connNew_ == nullptr && !connErr_ && !endErr_) cv_.Wait(mu_);
    if (connNew_) {
      std::unique_ptr<Conn> c = std::move(connNew_);
      cv_.NotifyAll();
      return c;
    }
    if (connErr_) {
      Error err = std::move(connErr_);
      connErr_ = {};
      cv_.NotifyAll();
      return err;
    }
    // The end stays: every later Accept returns it too.
    return endErr_;
  }

  Error Close() override {
    {
      MutexLock l(mu_);
      closed_ = true;
      cv_.NotifyAll();
    }
    return listener_->Close();
  }

  std::string Addr() const override { return listener_->Addr(); }

 private:
  void AcceptRoutine() {
    for (;;) {
      auto c = listener_->Accept();
      MutexLock l(mu_);
      if (!c.ok() && IsClosed(c.error())) {
        endErr_ = c.error();
        cv_.NotifyAll();
        return;
      }
      // One connection or failure waits at a time. Once closed, nobody may
      // come for it: a connection never handed out is closed here, and the
      // listener's next Accept reports the close.
      while ((connNew_ != nullptr || connErr_) && !closed_) cv_.Wait(mu_);
      if (closed_) {
        l.Unlock();
        if (c.ok()) (void)(*c)->Close();  // never fails
        continue;
      }
      if (c.ok()) {
        connNew_ = std::move(*c);
      } else {
        connErr_ = c.error();
      }
      cv_.NotifyAll();
    }
  }

  std::unique_ptr<namedpipe::Listener> listener_;
  std::thread task_;
  Mutex mu_;
  CondVar cv_;
  std::unique_ptr<Conn> connNew_ GUARDED_BY(mu_);  // capacity one, shared with connErr_
  Error connErr_ GUARDED_BY(mu_);                  // a failed accept, handed over once
  Error endErr_ GUARDED_BY(mu_);                   // the listener's end, kept once set
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> UAPIDial(const std::string& name) {
  auto c = namedpipe::Dial(PipePath(name));
  if (c.ok()) return std::unique_ptr<Conn>(std::move(*c));
  const Error& err = c.error();
  switch (err.code().value_or(0)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Error::Wrap(err.message(), ErrEndpointNotFound);
    case ERROR_ACCESS_DENIED:
      return Error::Wrap(err.message(), ErrEndpointDenied);
    default:
      return err;
  }
}

Result<std::unique_ptr<UAPIListener>> UAPIListen(const std::string& name) {
  namedpipe::ListenConfig c;
  c.SecurityDescriptor = UAPISecurityDescriptor();
  c.MessageMode = false;
  c.InputBufferSize = 0;
  c.OutputBufferSize = 0;
  auto l = namedpipe::Listen(c, PipePath(name));
  if (!l.ok()) return l.error();
  return std::unique_ptr<UAPIListener>(std::make_unique<PipeUAPIListener>(std::move(*l)));
}

}  // namespace bt::ipc
