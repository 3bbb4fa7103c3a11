/*
 * Defines the adapter's shared errors, each built once on first use and returned by reference.
 */
#include "tun/tun.h"

namespace bt::tun {

const Error& ErrFileClosed() {
  static const Error e = Error::New("file already closed", ErrorKind::kClosed);
  return e;
}

const Error& ErrTooManySegments() {
  static const Error e = Error::New("too many segments");
  return e;
}

}  // namespace bt::tun
