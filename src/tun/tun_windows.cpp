// Neither side of the session takes a lock: the one reader owns the receive
// ring's head and the library serialises concurrent writers. Calls in flight
// are counted instead, and Close waits for them to leave before it ends the
// session, so no call ever reaches a session that is gone.
#include "tun/tun_windows.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace bt::tun {

std::string WintunTunnelType = "WireGuard";
std::optional<GUID> WintunStaticRequestedGUID;

namespace {

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

NativeTun::Call::Call(NativeTun& t) : t(t) { t.running_.fetch_add(1); }

NativeTun::Call::~Call() {
  // Close sets close_ before it looks at the count and this leaves the count
  // before it looks at close_, so at least one of the two sees the other.
  if (t.running_.fetch_sub(1) == 1 && t.close_.load()) {
    MutexLock g(t.runningMu_);
    t.runningCv_.NotifyAll();
  }
}

NativeTun::NativeTun(wintun::Library& lib, wintun::Adapter wt, std::string name, int mtu, const Clock& clock)
    : lib_(lib), clock_(clock), wt_(wt), name_(std::move(name)), forcedMTU_(mtu > 0 ? mtu : kDefaultNativeMTU) {}

NativeTun::~NativeTun() { (void)Close(); }

IOResult NativeTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) {
  Call call(*this);
  if (bufs.empty() || sizes.empty()) return {};
  const std::span<uint8_t> b = bufs[0];
  for (;;) {
    if (Closing()) return {0, ErrFileClosed()};
    const MonoTime start = clock_.Now();
    const bool maySpin = rate_.MaySpin(start);
    for (;;) {
      if (Closing()) return {0, ErrFileClosed()};
      wintun::Library::Received r = lib_.ReceivePacket(session_);
      if (r.err) return {0, Errorf("Read failed: %w", r.err)};
      if (r.packet != nullptr) {
        const size_t room = b.size() > offset ? b.size() - offset : 0;
        const size_t n = std::min<size_t>(r.size, room);
        if (n > 0) std::memcpy(b.data() + offset, r.packet, n);
        sizes[0] = static_cast<int>(n);
        Error relErr = lib_.ReleaseReceivePacket(session_, r.packet);
        if (relErr) return {0, Errorf("Read failed: %w", relErr)};
        rate_.Update(n, clock_.Now());
        return {1, {}};
      }
      if (r.code == ERROR_NO_MORE_ITEMS) {
        if (!maySpin || clock_.Now() - start >= kSpinDuration) {
          WaitForSingleObject(readWait_, INFINITE);
          break;  // look at close_ again, then at the ring
        }
        YieldProcessor();
        continue;
      }
      if (r.code == ERROR_HANDLE_EOF) return {0, ErrFileClosed()};
      if (r.code == ERROR_INVALID_DATA) return {0, Error::New("Send ring corrupt")};
      return {0, Errorf("Read failed: %w", wintun::WindowsError(r.code))};
    }
  }
}

IOResult NativeTun::Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  Call call(*this);
  if (Closing()) return {0, ErrFileClosed()};
  int i = 0;
  for (const auto& b : bufs) {
    // A buffer with nothing after the offset holds no packet; it counts as
    // handled, as the library would refuse an empty one.
    if (b.size() > offset) {
      const size_t n = b.size() - offset;
      rate_.Update(n, clock_.Now());
      wintun::Library::Allocated a = lib_.AllocateSendPacket(session_, static_cast<DWORD>(n));
      if (a.err) return {i, Errorf("Write failed: %w", a.err)};
      if (a.packet != nullptr) {
        std::memcpy(a.packet, b.data() + offset, n);
        if (Error err = lib_.SendPacket(session_, a.packet)) return {i, Errorf("Write failed: %w", err)};
      } else if (a.code == ERROR_HANDLE_EOF) {
        return {i, ErrFileClosed()};
      } else if (a.code != ERROR_BUFFER_OVERFLOW) {
        // A full ring drops the packet without a word, as a congested link
        // would; anything else is a failure.
        return {i, Errorf("Write failed: %w", wintun::WindowsError(a.code))};
      }
    }
    i++;
  }
  return {i, {}};
}

bool NativeTun::NextEvent(uint32_t& event) { return events_.Take(event); }

Error NativeTun::Close() {
  std::call_once(closeOnce_, [this] {
    close_.store(true);
    if (readWait_ != nullptr) SetEvent(readWait_);
    {
      MutexLock l(runningMu_);
      while (running_.load() != 0) runningCv_.Wait(runningMu_);
    }
    // A library that cannot be reached leaves nothing to end; closing
    // goes on either way.
    if (session_ != nullptr) (void)lib_.EndSession(session_);
    if (wt_ != nullptr) (void)lib_.CloseAdapter(wt_);
    events_.Close();
  });
  return {};
}

Result<std::unique_ptr<Device>> NewNativeTun(wintun::Library& lib, const std::string& name, const GUID* requestedGUID,
                                             int mtu, const Clock& clock) {
  Result<wintun::Adapter> wt = lib.CreateAdapter(Wide(name), Wide(WintunTunnelType), requestedGUID);
  if (!wt.ok()) return Errorf("Error creating interface: %w", wt.error());
  std::unique_ptr<NativeTun> tun(new NativeTun(lib, *wt, name, mtu, clock));
  Result<wintun::Session> session = lib.StartSession(*wt, kRingCapacity);
  if (!session.ok()) {
    // The session error is the one reported; closing is best effort.
    (void)lib.CloseAdapter(*wt);
    tun->wt_ = nullptr;
    tun->events_.Close();
    return Errorf("Error starting session: %w", session.error());
  }
  tun->session_ = *session;
  Result<HANDLE> readWait = lib.GetReadWaitEvent(*session);
  if (!readWait.ok()) {
    // Without the event the reader could never sleep; the device is taken
    // down whole rather than left half-made. Close reports nothing.
    (void)tun->Close();
    return Errorf("Error starting session: %w", readWait.error());
  }
  tun->readWait_ = *readWait;
  return std::unique_ptr<Device>(std::move(tun));
}

Result<std::unique_ptr<Device>> CreateTUNWithRequestedGUID(const std::string& name, const GUID* requestedGUID,
                                                           int mtu) {
  return NewNativeTun(wintun::DefaultLibrary(), name, requestedGUID, mtu, RealClock());
}

Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, int mtu) {
  return CreateTUNWithRequestedGUID(name, WintunStaticRequestedGUID ? &*WintunStaticRequestedGUID : nullptr, mtu);
}

}  // namespace bt::tun
