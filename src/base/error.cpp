/*
 * Builds Error records and walks them. Every factory allocates a fresh Impl, so each call yields a
 * distinct identity while copies share the pointer. Is compares pointers along the cause chain and
 * through joined errors.
 */
#include "base/error.h"

namespace bt {

namespace {
const std::string& NilText() {
  // A static string, so message() can return a reference even for no error.
  static const std::string nil = "<nil>";
  return nil;
}
}  // namespace

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::New(std::string message, ErrorKind kind) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->kind = kind;
  return Error(std::move(impl));
}

Error Error::WithCodeAndKind(std::string message, int64_t code, ErrorKind kind) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->code = code;
  impl->kind = kind;
  return Error(std::move(impl));
}

Error Error::WithCode(std::string message, int64_t code) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->code = code;
  return Error(std::move(impl));
}

Error Error::Wrap(std::string message, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  // Only the cause pointer is stored; HasKind finds the cause's kind later by walking the chain.
  // Wrapping an empty Error leaves no cause.
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

Error Error::WrapWithCode(std::string message, int64_t code, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->code = code;
  impl->cause = cause.impl_;
  return Error(std::move(impl));
}

Error Error::Join(const std::vector<Error>& errs) {
  auto impl = std::make_shared<Impl>();
  for (const auto& e : errs) {
    // Empty errors are skipped, so an empty or all-empty list gives no error; the errors "a" and
    // "b" give the message "a\nb".
    if (!e) continue;
    if (!impl->message.empty()) impl->message += '\n';
    impl->message += e.message();
    impl->joined.push_back(e.impl_);
  }
  if (impl->joined.empty()) return Error();
  return Error(std::move(impl));
}

const std::string& Error::message() const { return impl_ ? impl_->message : NilText(); }

std::optional<int64_t> Error::code() const {
  if (!impl_) return std::nullopt;
  return impl_->code;
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.impl_) return !impl_;
  // Iterative walk over the cause chain; joined errors recurse (they are rare
  // and shallow).
  const Impl* cur = impl_.get();
  while (cur != nullptr) {
    if (cur == target.impl_.get()) return true;
    // Each joined error is searched together with its own causes before this chain continues.
    for (const auto& j : cur->joined) {
      if (Error(j).Is(target)) return true;
    }
    cur = cur->cause.get();
  }
  return false;
}

bool Error::HasKind(ErrorKind kind) const {
  // Checks the kind on each record of the cause chain, so a Wrap reports its cause's kind; joined
  // members are searched recursively.
  for (const Impl* cur = impl_.get(); cur != nullptr; cur = cur->cause.get()) {
    if (cur->kind == kind) return true;
    for (const auto& j : cur->joined) {
      if (Error(j).HasKind(kind)) return true;
    }
  }
  return false;
}

}  // namespace bt
