/*
 * Windows console: standard streams go through raw handles with ReadFile and WriteFile, input is
 * gathered with AppendWiping and the read buffer wiped afterwards, and arguments are rebuilt as
 * UTF-8 from the wide command line by SplitWindowsCommandLine, with argv as the fallback.
 */
#include <windows.h>

#include <algorithm>

#include "base/format.h"
#include "base/wipe.h"
#include "main/console.h"
#include "main/win_util.h"

namespace bt::mainpkg {

namespace {

// Raw handle I/O: the C runtime's text mode would turn line feeds into
// CR LF and stop at a Ctrl-Z byte, which corrupts protected blobs.
void WriteHandle(DWORD which, std::string_view data) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!data.empty()) {
    // Each WriteFile call carries at most 1 MiB (1 << 20 bytes), so the count always fits its
    // DWORD; a 3 MiB write takes three calls or more.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    DWORD written = 0;
    // A failed or zero-byte write ends the loop, so a broken handle cannot spin it; the rest of
    // the data is dropped.
    if (!WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) return;
    data.remove_prefix(written);
  }
}

class WindowsConsole final : public Console {
 public:
  Error ReadAllStdin(std::string* out) override {
    out->clear();
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return Error::New("read stdin: no standard input");
    char buf[16384];
    Error err;
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
        const DWORD e = GetLastError();
        // The writer closing its end of a pipe is the end of the input.
        if (e != ERROR_BROKEN_PIPE && e != ERROR_HANDLE_EOF) err = Errorf("read stdin: %s", WindowsErrorText(e));
        break;
      }
      // A successful read of zero bytes is the end of input too.
      if (got == 0) break;
      AppendWiping(out, std::string_view(buf, got));
    }
    SecureZero(buf, sizeof buf);
    return err;
  }
  void WriteStdout(std::string_view data) override { WriteHandle(STD_OUTPUT_HANDLE, data); }
  void WriteStderr(std::string_view data) override { WriteHandle(STD_ERROR_HANDLE, data); }
};

}  // namespace

Console& SystemConsole() {
  static WindowsConsole console;
  return console;
}

bool ServiceInForeground() { return false; }

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  const wchar_t* wide = GetCommandLineW();
  if (wide != nullptr) {
    // With length -1 the text is read up to its terminator, and the size returned counts the
    // terminator.
    const int len = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (len > 0) {
      std::string line(static_cast<size_t>(len), '\0');
      WideCharToMultiByte(CP_UTF8, 0, wide, -1, line.data(), len, nullptr, nullptr);
      line.resize(static_cast<size_t>(len - 1));  // drop the terminator
      std::vector<std::string> args = SplitWindowsCommandLine(line);
      if (!args.empty()) return args;
    }
  }
  // Reached when there is no command line or its conversion fails.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return args;
}

}  // namespace bt::mainpkg
