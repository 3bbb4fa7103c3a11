// Closing a descriptor does not wake a thread blocked on it, so every
// descriptor here is non-blocking and waiters sleep in poll on it and on an
// eventfd that Close signals. Calls in flight are counted; Close waits for
// them to leave before the descriptor is closed, so its number is never used
// after the kernel hands it out again.
#include "ipc/uapi_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/call_gate.h"
#include "base/errno_posix.h"
#include "base/format.h"
#include "base/wake_posix.h"

namespace bt::ipc {

namespace {

Error OpenError(const std::string& path, const Error& cause) { return Errorf("open %s: %w", path, cause); }

// A descriptor that blocking calls wait on and that Close can wake.
class WakeableFd {
 public:
  // Takes ownership of fd (even on failure).
  Error Init(int fd) {
    fd_ = fd;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return ErrnoError(errno);
    return {};
  }
  ~WakeableFd() {
    if (fd_ >= 0) close(fd_);
    if (wake_ >= 0) close(wake_);
  }

  int fd() const { return fd_; }
  // Calls register here for their duration (CallScope).
  CallGate& gate() { return gate_; }

  // Waits until fd is ready for `events`; false when woken by Close.
  bool Wait(short events) { return WaitReadyOrWoken(fd_, events, wake_) == WakeWait::kReady; }

  // First call: marks closed, wakes waiters, waits for calls in flight and
  // closes the descriptor. Returns whether this call did it.
  bool Close() {
    if (!gate_.BeginClose()) return false;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    gate_.WaitIdle();
    close(fd_);
    fd_ = -1;
    return true;
  }

 private:
  int fd_ = -1;
  int wake_ = -1;
  CallGate gate_;
};

class UnixConn final : public Conn {
 public:
  explicit UnixConn(int fd) {
    if (Error err = w_.Init(fd)) initErr_ = err;
  }
  ~UnixConn() override { (void)Close(); }
  bool ok() const { return !initErr_; }
  const Error& initError() const { return initErr_; }

  ConnResult Read(std::span<uint8_t> buf) override {
    CallScope g(w_.gate());
    if (!g.ok()) return {0, ErrConnClosed};
    if (buf.empty()) return {};
    for (;;) {
      ssize_t n = read(w_.fd(), buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, ErrEOF};
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return {0, ErrEOF};
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, Errorf("read: %w", ErrnoError(errno))};
      if (!w_.Wait(POLLIN)) return {0, ErrConnClosed};
    }
  }

  ConnResult Write(std::span<const uint8_t> buf) override {
    CallScope g(w_.gate());
    if (!g.ok()) return {0, ErrConnClosed};
    size_t done = 0;
    while (done < buf.size()) {
      // MSG_NOSIGNAL: a client gone away must not raise SIGPIPE in the service.
      ssize_t n = send(w_.fd(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!w_.Wait(POLLOUT)) return {done, ErrConnClosed};
        continue;
      }
      return {done, Errorf("write: %w", ErrnoError(errno))};
    }
    return {done, {}};
  }

  Error Close() override {
    w_.Close();
    return {};
  }

 private:
  WakeableFd w_;
  Error initErr_;
};

class UnixListener final : public UAPIListener {
 public:
  UnixListener(std::string path, dev_t dev, ino_t ino) : path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~UnixListener() override { (void)Close(); }

  Error Init(int fd) { return w_.Init(fd); }

  Result<std::unique_ptr<Conn>> Accept() override {
    CallScope g(w_.gate());
    if (!g.ok()) return ErrListenerClosed;
    for (;;) {
      int c = accept4(w_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        auto conn = std::make_unique<UnixConn>(c);
        if (!conn->ok()) continue;  // out of descriptors: drop this client
        return std::unique_ptr<Conn>(std::move(conn));
      }
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (!w_.Wait(POLLIN)) return ErrListenerClosed;
        continue;
      }
      // EMFILE and the like: the listener stays usable once descriptors are
      // free again, so report it as a passing failure rather than the end.
      return Errorf("accept %s: %w", path_, ErrnoError(e));
    }
  }

  Error Close() override {
    if (w_.Close()) {
      // Only our own socket file: a later instance may have replaced it.
      struct stat st {};
      if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
        unlink(path_.c_str());
      }
    }
    return {};
  }

  std::string Addr() const override { return path_; }

 private:
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  WakeableFd w_;
};

// Whether a server answers on the socket at `addr`. A server between its
// bind and its listen refuses too; instances guard that window by opening
// their endpoint before anything else of theirs exists.
bool SocketIsLive(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return live;
}

bool SocketAddress(const std::string& path, const std::string& name, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  if (name.empty() || name.find('/') != std::string::npos || path.size() >= sizeof addr->sun_path) return false;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The socket's folder must be this process's own and closed to everyone
// else: whoever can write it can unlink the socket, listen on its path and
// receive the next `set` a root tool sends, private key included. A folder
// of ours that others may write (left so by some other tool) loses their
// write bits, and nothing else (other tools share the folder); one that
// belongs to someone else is refused, since its owner can open it up at
// any time.
Error SecureSocketFolder(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno == ELOOP ? ENOTDIR : errno);
  struct stat st {};
  Error err;
  if (fstat(fd, &st) != 0) {
    err = ErrnoError(errno);
  } else if (st.st_uid != geteuid()) {
    err = Errorf("folder %s belongs to user %d, not to this process's user %d", dir, static_cast<int64_t>(st.st_uid),
                 static_cast<int64_t>(geteuid()));
  } else if ((st.st_mode & 022) != 0 && fchmod(fd, st.st_mode & 0755) != 0) {
    err = Errorf("folder %s is open to other users and cannot be closed: %w", dir, ErrnoError(errno));
  }
  close(fd);
  return err;
}

}  // namespace

bool RemoveStaleSocket(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name + ".sock";
  sockaddr_un addr;
  struct stat st {};
  if (!SocketAddress(path, name, &addr) || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  return !SocketIsLive(addr) && unlink(path.c_str()) == 0;
}

Result<std::unique_ptr<UAPIListener>> UAPIListenIn(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name + ".sock";
  sockaddr_un addr;
  if (!SocketAddress(path, name, &addr)) return OpenError(path, ErrnoError(EINVAL));

  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return OpenError(path, ErrnoError(errno));
  }
  if (Error err = SecureSocketFolder(dir)) return OpenError(path, err);

  // A socket file whose server answers belongs to a running instance; one
  // nobody answers on is left over from an instance that died, and goes.
  struct stat sst {};
  if (lstat(path.c_str(), &sst) == 0) {
    if (SocketIsLive(addr)) {
      return Error::WrapWithCode(Sprintf("another tunnel %s is running (control socket %s answers)", name, path),
                                 EADDRINUSE, ErrnoError(EADDRINUSE));
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return OpenError(path, ErrnoError(errno));
    }
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return OpenError(path, ErrnoError(errno));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    return OpenError(path, ErrnoError(e));
  }
  // Bind takes its mode from the umask, which is process-wide and so cannot
  // be changed safely here; the mode is set before anyone may connect.
  struct stat st {};
  if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 || listen(fd, 128) != 0) {
    int e = errno;
    close(fd);
    unlink(path.c_str());
    return OpenError(path, ErrnoError(e));
  }
  auto l = std::make_unique<UnixListener>(path, st.st_dev, st.st_ino);
  // On failure the listener's destructor closes fd and removes the file.
  if (Error err = l->Init(fd)) return OpenError(path, err);
  return std::unique_ptr<UAPIListener>(std::move(l));
}

Result<std::unique_ptr<UAPIListener>> UAPIListen(const std::string& name) {
  return UAPIListenIn(kSocketDirectory, name);
}

Result<std::unique_ptr<Conn>> UAPIDialIn(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name + ".sock";
  auto fail = [&path](int e) -> Error {
    const std::string message = Sprintf("connect %s: %s", path, ErrnoText(e));
    // Refused: the file of an instance that was killed, nobody listens.
    if (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) return Error::Wrap(message, ErrEndpointNotFound);
    // The socket and its folder are root's alone.
    if (e == EACCES || e == EPERM) return Error::Wrap(message, ErrEndpointDenied);
    return Error::WrapWithCode(message, e, ErrnoError(e));
  };
  sockaddr_un addr;
  if (!SocketAddress(path, name, &addr)) return fail(EINVAL);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // Connected blocking (a full backlog waits rather than fails); the
  // connection then waits in poll like the server's, so Close wakes it.
  if (rc != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    const int e = errno;
    close(fd);
    return fail(e);
  }
  auto c = std::make_unique<UnixConn>(fd);
  if (!c->ok()) return Errorf("connect %s: %w", path, c->initError());
  return std::unique_ptr<Conn>(std::move(c));
}

Result<std::unique_ptr<Conn>> UAPIDial(const std::string& name) { return UAPIDialIn(kSocketDirectory, name); }

}  // namespace bt::ipc
