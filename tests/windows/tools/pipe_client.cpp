// A client of the control pipe for end-to-end tests: sends its standard
// input as one request to \\.\pipe\ProtectedPrefix\Administrators\Quillmesh\NAME
// and copies the reply to standard output, up to and including the reply's
// "errno=N" line and the empty line after it (or the end of the stream).
//
//   bt_pipe_client.exe [NAME [WAIT_SECONDS]]
//
// NAME defaults to "BrenSkalVPN". While the pipe does not exist yet or all
// its instances are busy it retries for WAIT_SECONDS (default 10; 0 tries
// once). Status: 0 for a complete reply, 3 when there is no such pipe, 2 for
// any other failure. Nothing but the reply is printed on standard output.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool CompleteReply(const std::string& r) {
  // "...errno=N\n\n" with the errno line at the start of the reply or a line.
  if (r.size() < 9 || r.compare(r.size() - 2, 2, "\n\n") != 0) return false;
  const size_t lineStart = r.rfind('\n', r.size() - 3);
  const size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
  return r.compare(from, 6, "errno=") == 0;
}

bool WriteAll(HANDLE h, const char* p, size_t n) {
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(h, p, static_cast<DWORD>(n), &done, nullptr)) return false;
    p += done;
    n -= done;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "BrenSkalVPN";
  const int waitSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::wstring path =
      L"\\\\.\\pipe\\ProtectedPrefix\\Administrators\\Quillmesh\\" + std::wstring(name.begin(), name.end());

  std::string request;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  for (char buf[4096];;) {
    DWORD n = 0;
    if (!ReadFile(in, buf, sizeof buf, &n, nullptr) || n == 0) break;
    request.append(buf, n);
  }

  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(waitSeconds) * 1000;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  for (;;) {
    pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) break;
    err = GetLastError();
    const bool retry = err == ERROR_FILE_NOT_FOUND || err == ERROR_PIPE_BUSY;
    if (!retry || GetTickCount64() >= deadline) break;
    if (err == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(path.c_str(), 200);
    } else {
      Sleep(100);  // the pipe is not there yet: nothing to wait on but time
    }
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "bt_pipe_client: cannot open the pipe: error %lu\n", err);
    return err == ERROR_FILE_NOT_FOUND ? 3 : 2;
  }

  if (!WriteAll(pipe, request.data(), request.size())) {
    std::fprintf(stderr, "bt_pipe_client: write: error %lu\n", GetLastError());
    CloseHandle(pipe);
    return 2;
  }
  std::string reply;
  bool complete = false;
  for (char buf[65536];;) {
    DWORD n = 0;
    if (!ReadFile(pipe, buf, sizeof buf, &n, nullptr)) {
      err = GetLastError();
      if (err != ERROR_MORE_DATA) break;  // ERROR_BROKEN_PIPE: the server closed
    }
    if (n == 0 && err != ERROR_MORE_DATA) break;
    reply.append(buf, n);
    err = 0;
    if (CompleteReply(reply)) {
      complete = true;
      break;
    }
  }
  CloseHandle(pipe);
  if (!WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), reply.data(), reply.size())) return 2;
  if (!complete) {
    std::fprintf(stderr, "bt_pipe_client: the reply ended without an errno line (%zu bytes)\n", reply.size());
    return 2;
  }
  return 0;
}
