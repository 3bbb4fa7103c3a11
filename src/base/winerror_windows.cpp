/*
 * Maps a Windows or Winsock error code to a message in the program's style: lower case first
 * letter, no final period. A fixed table covers the socket and pipe codes the transports report.
 * Any other code takes the system's own text from FormatMessageA, trimmed and lowercased.
 * WindowsError pairs that text with the code in an Error.
 */
#include "base/winerror.h"

#include <winsock2.h>
#include <windows.h>

#include "base/format.h"

namespace bt {

// The table is checked first, so these codes read the same whatever the system's message tables
// hold; only the default branch asks the system.
std::string WindowsErrorText(uint32_t e) {
  switch (e) {
    case WSAEADDRINUSE: return "address already in use";
    case WSAEAFNOSUPPORT: return "address family not supported by protocol";
    case WSAEMSGSIZE: return "message too long";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAENETRESET: return "network dropped connection on reset";
    case WSAEINTR: return "interrupted function call";
    case WSAENOTSOCK: return "socket operation on non-socket";
    case WSAEINVAL: return "invalid argument";
    case WSAEACCES: return "permission denied";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAENOBUFS: return "no buffer space available";
    case WSAEWOULDBLOCK: return "resource temporarily unavailable";
    case WSAESHUTDOWN: return "cannot send after socket shutdown";
    case WSANOTINITIALISED: return "winsock is not initialised";
    case WSAEOPNOTSUPP: return "operation not supported";
    case WSAHOST_NOT_FOUND: return "no such host is known";
    case WSATYPE_NOT_FOUND: return "the specified class was not found";
    case ERROR_OPERATION_ABORTED: return "the I/O operation has been aborted";
    case ERROR_INVALID_ADDRESS: return "attempt to access invalid address";
    case ERROR_BROKEN_PIPE: return "the pipe has been ended";
    case ERROR_NO_DATA: return "the pipe is being closed";
    case ERROR_PIPE_BUSY: return "all pipe instances are busy";
    case ERROR_PIPE_CONNECTED: return "there is a process on other end of the pipe";
    case ERROR_ALREADY_EXISTS: return "cannot create a file when that file already exists";
    case ERROR_ACCESS_DENIED: return "access is denied";
    default: break;
  }
  // FormatMessageA returns 0 when the code has no text or the text does not fit these 256 bytes,
  // and that case falls to the numeric form below; language 0 lets the system pick the language.
  char buf[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(e),
                           0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) n--;
  // A code with no system text, or one whose text was all trimmed characters, reads as "windows
  // error" followed by the number.
  if (n == 0) return Sprintf("windows error %d", e);
  // For example, "The system cannot find the file specified.\r\n" has its line break and period
  // trimmed above and becomes "the system cannot find the file specified".
  std::string text(buf, n);
  // Only an ASCII capital is lowered; text is never empty here because n > 0.
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The code is kept as the Error's code so callers can test for it without parsing the text.
Error WindowsError(uint32_t code) { return Error::WithCode(WindowsErrorText(code), code); }

}  // namespace bt
