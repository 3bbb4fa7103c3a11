// StdNetBind: the transport over ordinary UDP sockets of the OS, one IPv4
// socket and one IPv6-only socket on the same port. Used where Registered
// I/O is unavailable, and on Linux.
#pragma once

#include <memory>
#include <vector>

#include "base/sync.h"
#include "conn/bind.h"

namespace bt::conn {

class UDPSocket;

class StdNetBind final : public Bind {
 public:
  StdNetBind();
  ~StdNetBind() override;
  StdNetBind(const StdNetBind&) = delete;
  StdNetBind& operator=(const StdNetBind&) = delete;

  // Many datagrams per call on Linux, one on Windows (UDPBatchSize).
  int BatchSize() override;
  Error Close() override;
  Result<OpenedBind> Open(uint16_t port) override;
  Result<EndpointPtr> ParseEndpoint(std::string_view s) override;
  Error Send(std::span<const ConstBytes> bufs, const EndpointPtr& ep) override;
  // On Linux the sockets' SO_MARK, so that the host's rules can route the
  // tunnel's own datagrams apart from what goes into it; nothing elsewhere.
  Error SetMark(uint32_t mark) override;

 private:
  Mutex mu_;
  std::shared_ptr<UDPSocket> ipv4_ GUARDED_BY(mu_);
  std::shared_ptr<UDPSocket> ipv6_ GUARDED_BY(mu_);
};

std::unique_ptr<Bind> NewStdNetBind();

}  // namespace bt::conn
