// The Windows control endpoint: the named pipe
// \\.\pipe\ProtectedPrefix\Administrators\Quillmesh\<name>, open to the local
// system account and elevated administrators only (Windows build only).
#pragma once

#include <windows.h>

#include <string>

namespace bt::ipc {

inline constexpr char kPipePrefix[] = R"(\\.\pipe\ProtectedPrefix\Administrators\Quillmesh\)";

// The security descriptor of the control pipe, made once: owner the local
// system; a protected access list granting all access to the local system
// and the built-in Administrators and to no one else; a high mandatory
// integrity label that refuses writing, reading and executing from below.
// The process stops if the system cannot build it.
PSECURITY_DESCRIPTOR UAPISecurityDescriptor();
inline constexpr wchar_t kUAPISecurityDescriptorText[] = L"O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NWNRNX;;;HI)";

inline std::string PipePath(const std::string& name) { return kPipePrefix + name; }

}  // namespace bt::ipc
