// Child processes on Windows: CreateProcessW with a command line quoted so
// that each argument reaches the tool unchanged, no shell in between. The
// program is found the way CreateProcessW finds it (the executable's own
// folder first, then the system folders and the search path).
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "base/format.h"
#include "base/sync.h"
#include "main/hooks.h"
#include "main/host_journal.h"
#include "main/hostnet.h"
#include "main/hostnet_netsh.h"
#include "main/tunnel_control.h"
#include "main/win_util.h"

namespace bt::mainpkg {

namespace {

// Output beyond this is read and dropped: the tools say little, and a
// runaway one must not grow the service without bound.
constexpr size_t kMaxOutput = 1 << 20;

class HandleGuard {
 public:
  explicit HandleGuard(HANDLE h = nullptr) : h_(h) {}
  ~HandleGuard() { Reset(); }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HANDLE get() const { return h_; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset(HANDLE h = nullptr) {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// The tool's output, read on a thread of its own so that the wait for the
// tool can end at its limit. Whoever finishes last frees it: a reader still
// blocked on a pipe that some escaped program holds open is left behind
// without pointing into a returned frame.
struct PipeReader {
  explicit PipeReader(HANDLE p) : pipe(p) {}
  HANDLE pipe;
  Mutex mu;
  std::string output GUARDED_BY(mu);
  std::atomic<int> refs{2};

  void Release() {
    if (refs.fetch_sub(1) == 1) {
      ::CloseHandle(pipe);
      delete this;
    }
  }
  std::string Output() {
    MutexLock g(mu);
    return output;
  }
};

DWORD WINAPI ReadToEnd(void* arg) {
  auto* r = static_cast<PipeReader*>(arg);
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(r->pipe, buf, sizeof buf, &got, nullptr) || got == 0) break;
    MutexLock g(r->mu);
    const size_t room = kMaxOutput - std::min(kMaxOutput, r->output.size());
    r->output.append(buf, std::min<size_t>(room, got));
  }
  r->Release();
  return 0;
}

DWORD Millis(Duration d) {
  return static_cast<DWORD>(std::clamp<int64_t>((d + kMillisecond - Duration(1)) / kMillisecond, 0, 0x7fffffff));
}

class WindowsCommandRunner final : public CommandRunner {
 public:
  explicit WindowsCommandRunner(Duration limit) : limit_(limit) {}

  // No tool run on Windows reads its standard input.
  CommandResult RunWithInput(const std::string& program, const std::vector<std::string>&, const std::string&,
                             bool) override {
    return {"", Errorf("exec: %q: standard input is not supported", program)};
  }

  CommandResult Run(const std::string& program, const std::vector<std::string>& args, bool withStderr) override {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunLine(program, Widen(JoinWindowsCommandLine(argv)), withStderr);
  }

  // A command line as it is, for programs that read it their own way (cmd).
  CommandResult RunLine(const std::string& program, std::wstring line, bool withStderr) {
    auto fail = [&](const char* what) {
      return CommandResult{"", Errorf("exec: %q: %s: %v", program, what, LastWindowsError())};
    };

    // One pipe for both streams: reading it to its end while the tool runs
    // can never leave the tool blocked on a second, full one.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!CreatePipe(&rd, &wr, &inherit, 0)) return fail("CreatePipe");
    HandleGuard readEnd(rd), writeEnd(wr);
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    HandleGuard null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
    if (null.get() == INVALID_HANDLE_VALUE) return fail("open NUL");

    // Only these handles go to the child, whatever else is inheritable.
    HANDLE handles[2] = {wr, null.get()};
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::string attrBuf(attrSize, '\0');
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    bool haveList = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                              nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null.get();
    si.StartupInfo.hStdOutput = wr;
    si.StartupInfo.hStdError = withStderr ? wr : null.get();
    // Suspended until it is in the job, so that nothing it starts escapes.
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (haveList) {
      si.lpAttributeList = attrs;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION pi{};
    const BOOL ok =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi);
    const DWORD createErr = GetLastError();
    if (haveList) DeleteProcThreadAttributeList(attrs);
    writeEnd.Reset();  // the child holds the only write end now
    if (!ok) return {"", Errorf("exec: %q: %v", program, WindowsError(createErr))};
    HandleGuard process(pi.hProcess), thread(pi.hThread);

    // A job holds the tool and whatever it starts (`cmd /c` and its tool),
    // so that one past its limit is ended with all of them. Without a job
    // (the service already in one that forbids another) the tool alone is.
    HandleGuard job(CreateJobObjectW(nullptr, nullptr));
    const bool inJob = job.get() != nullptr && AssignProcessToJobObject(job.get(), pi.hProcess);
    ResumeThread(pi.hThread);

    auto* reader = new PipeReader(readEnd.Release());
    HandleGuard readerThread(CreateThread(nullptr, 64 << 10, ReadToEnd, reader, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                          nullptr));
    if (readerThread.get() == nullptr) {
      const Error e = LastWindowsError();
      if (inJob) TerminateJobObject(job.get(), 1);
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, INFINITE);
      reader->Release();
      reader->Release();
      return {"", Errorf("exec: %q: CreateThread: %v", program, e)};
    }

    // A tool that hangs (a stuck netsh, a route waiting on the stack) must
    // not hang the start or the stop with it: past the limit it is ended.
    // Reading stops then too, as a program it started may still hold the
    // pipe open.
    const MonoTime deadline = RealClock().Now() + limit_;
    auto left = [&] { return Millis(std::max(Duration::zero(), deadline - RealClock().Now())); };
    bool timedOut = WaitForSingleObject(readerThread.get(), left()) != WAIT_OBJECT_0 ||
                    WaitForSingleObject(pi.hProcess, left()) != WAIT_OBJECT_0;
    if (timedOut) {
      if (inJob) TerminateJobObject(job.get(), 1);
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, kGrace);
      if (WaitForSingleObject(readerThread.get(), kGrace) != WAIT_OBJECT_0) {
        // Some writer outside the job: the read is abandoned, not waited for.
        CancelSynchronousIo(readerThread.get());
        WaitForSingleObject(readerThread.get(), kGrace);
      }
    }

    CommandResult r;
    r.output = reader->Output();
    reader->Release();
    DWORD code = 0;
    if (timedOut) {
      r.err = Errorf("no answer within %d ms: killed", limit_ / kMillisecond);
    } else if (!GetExitCodeProcess(pi.hProcess, &code)) {
      r.err = Errorf("wait: %v", LastWindowsError());
    } else if (code != 0) {
      r.err = Errorf("exit status %d", static_cast<uint64_t>(code));
    }
    return r;
  }

 private:
  // How long an ended tool and its reader get to go away.
  static constexpr DWORD kGrace = 2000;
  const Duration limit_;
};

}  // namespace

std::unique_ptr<CommandRunner> NewCommandRunner(Duration limit) {
  return std::make_unique<WindowsCommandRunner>(limit);
}

// cmd takes the rest of its line as the command: with /S, less the first
// and the last quote, whatever is between them. /D leaves out the AutoRun
// commands of the registry, which are not the hook's.
CommandResult RunShellCommand(const std::string& command, Duration limit) {
  WindowsCommandRunner runner(limit);
  return runner.RunLine("cmd", Widen("cmd.exe /D /S /C \"" + command + "\""), true);
}

CommandRunner& SystemCommandRunner() {
  static WindowsCommandRunner runner(kToolTimeLimit);
  return runner;
}

std::unique_ptr<HostNetwork> NewSystemHostNetwork(const Logger& log, const std::string& adapter) {
  NetshHostNetworkOptions o;
  o.adapterName = adapter;
  Result<std::string> dir = HostStateDir();
  if (dir.ok()) {
    o.stateDir = *dir;
  } else {
    o.stateDirError = dir.error();
  }
  return NewNetshHostNetwork(SystemCommandRunner(), log, std::move(o));
}

}  // namespace bt::mainpkg
