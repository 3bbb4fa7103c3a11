#include "conn/bind.h"

#include "base/format.h"

namespace bt::conn {

namespace {

// Hidden causes that mark socket-layer errors; their messages never show
// because a wrapper's message is its own.
const Error& TemporaryMarker() {
  static const Error e = Error::New("temporary network error", ErrorKind::kTemporary);
  return e;
}
const Error& PermanentMarker() {
  static const Error e = Error::New("network error");
  return e;
}

// Code carried by the bt::Error form of ErrUDPGSODisabled; together with the
// message prefix it tells that form apart from errors with OS codes.
constexpr int64_t kGSODisabledCode = -0x47534f44;  // "GSOD"
constexpr std::string_view kGSOPrefix = "disabled UDP GSO on ";
constexpr std::string_view kGSOSuffix =
    ", NIC(s) may not support checksum offload or peer MTU with protocol headers is greater "
    "than path MTU";

bool IsMarker(const Error& e) { return e == TemporaryMarker() || e == PermanentMarker(); }

}  // namespace

std::string ErrUDPGSODisabled::Message() const { return std::string(kGSOPrefix) + onLaddr + std::string(kGSOSuffix); }

Error ErrUDPGSODisabled::ToError() const { return Error::WrapWithCode(Message(), kGSODisabledCode, RetryErr); }

std::optional<ErrUDPGSODisabled> AsUDPGSODisabled(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (e.code() != kGSODisabledCode) continue;
    const std::string& m = e.message();
    if (m.size() < kGSOPrefix.size() + kGSOSuffix.size() || !m.starts_with(kGSOPrefix) || !m.ends_with(kGSOSuffix)) {
      continue;
    }
    return ErrUDPGSODisabled{m.substr(kGSOPrefix.size(), m.size() - kGSOPrefix.size() - kGSOSuffix.size()), e.cause()};
  }
  return std::nullopt;
}

Error NewNetError(std::string message, int64_t os_code, bool temporary) {
  return Error::WrapWithCode(std::move(message), os_code, temporary ? TemporaryMarker() : PermanentMarker());
}

bool IsNetError(const Error& err) { return err.Is(TemporaryMarker()) || err.Is(PermanentMarker()); }

bool IsTemporaryNetError(const Error& err) { return err.Is(TemporaryMarker()); }

std::optional<int64_t> NetErrorCode(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (IsMarker(e.cause())) return e.code();
  }
  return std::nullopt;
}

ReceiveErrorAction ClassifyReceiveError(const Error& err) {
  if (IsClosed(err)) return ReceiveErrorAction::kClosed;
  if (IsNetError(err) && !IsTemporaryNetError(err)) return ReceiveErrorAction::kPermanent;
  return ReceiveErrorAction::kRetry;
}

std::string PrettyName(std::string_view name, const void* address) {
  if (size_t i = name.rfind('/'); i != std::string_view::npos) name = name.substr(i + 1);
  if (size_t i = name.rfind('.'); i != std::string_view::npos) name = name.substr(i + 1);
  if (name.empty()) return Sprintf("0x%x", reinterpret_cast<uintptr_t>(address));
  if (name.ends_with("IPv4")) return "v4";
  if (name.ends_with("IPv6")) return "v6";
  return std::string(name);
}

std::vector<ControlFn>& ControlFns() {
  static std::vector<ControlFn> fns = {
      // Large buffers ride out bursts between two reads of the receive task;
      // the OS may cap or refuse the size, which is fine either way.
      [](std::string_view, std::string_view, RawConn& c) -> Error {
        (void)c.SetSockOptInt(kSolSocket, kSoRcvBuf, kSocketBufferSize);
        (void)c.SetSockOptInt(kSolSocket, kSoSndBuf, kSocketBufferSize);
        return {};
      },
  };
  return fns;
}

}  // namespace bt::conn
