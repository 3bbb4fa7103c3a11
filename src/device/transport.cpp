/*
 * Opens, reopens and closes a UDP bind and runs one receive thread per receive function of the
 * open bind. Update and Close hold the lock exclusively, so they never overlap each other or a
 * SendScope send. Update closes first, then reopens on the stored port and mark. It tells the
 * hooks before the receive threads start. The port and mark setters only store state under the
 * lock, which the next Update uses.
 */
#include "device/transport.h"

#include <utility>

namespace bt::device {

Transport::Transport(conn::Bind* bind, const Logger& log, Hooks hooks)
    : bind_(bind), log_(log), hooks_(std::move(hooks)) {}

Error Transport::CloseLocked() {
  Error err;
  // Closing comes before waiting because each receive function returns only once it sees the bind
  // closed; waiting first would never end.
  if (bind_) err = bind_->Close();
  stopping_.Wait();
  for (auto& t : receivers_) {
    if (t.joinable()) t.join();
  }
  receivers_.clear();
  return err;
}

Error Transport::Close() {
  WriterLock l(mu_);
  return CloseLocked();
}

Error Transport::Update() {
  WriterLock l(mu_);
  // If the close fails, the bind stays closed and no reopen is tried.
  if (Error err = CloseLocked()) return err;
  if (!hooks_.wantOpen()) return {};
  if (bind_ == nullptr) return {};

  Result<conn::OpenedBind> open = bind_->Open(port_);
  if (!open.ok()) {
    port_ = 0;
    return open.error();
  }
  conn::OpenedBind& opened = *open;
  port_ = opened.port;
  netlinkCancel_ = nullptr;

  if (fwmark_ != 0) {
    if (Error err = bind_->SetMark(fwmark_)) return err;
  }

  hooks_.sourcesChanged();

  int r = static_cast<int>(opened.fns.size());
  // The count is raised before any thread starts, so a later Wait covers tasks that have not begun
  // yet.
  stopping_.Add(r);
  hooks_.receiversStarting(r);
  int batchSize = bind_->BatchSize();
  for (auto& fn : opened.fns) {
    // `fn` is copied into each thread because `opened` goes out of scope when Update returns.
    receivers_.emplace_back([this, batchSize, fn] {
      hooks_.receive(batchSize, fn);
      stopping_.Done();
    });
  }
  log_.Verbosef("UDP bind has been updated");
  return {};
}

Error Transport::SetMark(uint32_t mark) {
  WriterLock l(mu_);
  // An unchanged mark skips `sourcesChanged`.
  if (mark == fwmark_) return {};
  fwmark_ = mark;
  if (hooks_.wantOpen() && bind_ != nullptr) {
    if (Error err = bind_->SetMark(mark)) return err;
  }
  hooks_.sourcesChanged();
  return {};
}

void Transport::SetPort(uint16_t port) {
  WriterLock l(mu_);
  port_ = port;
}

uint16_t Transport::Port() {
  ReaderLock l(mu_);
  return port_;
}

uint32_t Transport::Mark() {
  ReaderLock l(mu_);
  return fwmark_;
}

size_t Transport::ReceiverCount() {
  ReaderLock l(mu_);
  return receivers_.size();
}

Result<conn::EndpointPtr> Transport::ParseEndpoint(std::string_view s) const {
  if (bind_ == nullptr) return Error::New("no transport");
  return bind_->ParseEndpoint(s);
}

Error Transport::SendScope::Send(std::span<const conn::ConstBytes> buffers, const conn::EndpointPtr& ep) {
  if (transport_.bind_ == nullptr) return Error::New("no transport");
  return transport_.bind_->Send(buffers, ep);
}

}  // namespace bt::device
