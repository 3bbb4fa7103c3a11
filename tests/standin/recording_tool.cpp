// A stand-in for the system tools the service runs (netsh, route), built
// from this tree for the tests: it appends its arguments to the file named
// by BT_STANDIN_LOG, or else by the first line of "bt_standin.cfg" beside
// the stand-in (a service does not get its starter's environment), one line
// per run: the program's base name, then each argument in brackets, so
// blanks and quotes inside arguments stay visible
// and answers the two queries the service reads with fixed tables:
//
//   route print 0.0.0.0            a default route through 192.168.1.1
//   netsh interface ip show interface  "BrenSkalVPN" with index 17, after
//                                      "BrenSkalVPN (old)" with index 9
//
// A command whose recorded line (as above) is a line of "bt_standin.fail"
// beside the stand-in fails: it prints "The object already exists." and
// ends with status 1, as the tools do for a route that is there already.
//
// Test-only modes (first argument):
//   --echo ARGS...    prints each argument on a line of its own, bracketed
//   --flood N         writes N bytes to standard output and N to standard error
//   --exit N          ends with status N after printing "exiting"
//   --hang FILE       starts a copy of itself that sleeps with the output
//                     open, writes that copy's process id to FILE, prints
//                     "started" and sleeps; both end on their own after 60 s
//   --sleep           sleeps 60 s
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string BaseName(const char* path) {
  std::string p = path;
  const size_t slash = p.find_last_of("/\\");
  if (slash != std::string::npos) p = p.substr(slash + 1);
  const size_t dot = p.rfind('.');
  if (dot != std::string::npos) p = p.substr(0, dot);
  for (char& c : p) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return p;
}

const char kRoutePrint[] =
    "===========================================================================\r\n"
    "Interface List\r\n"
    " 11...00 15 5d 01 02 03 ......Ethernet Adapter\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n"
    "===========================================================================\r\n"
    "Persistent Routes:\r\n"
    "  None\r\n";

const char kShowInterface[] =
    "\r\n"
    "Idx     Met         MTU          State                Name\r\n"
    "---  ----------  ----------  ------------  ---------------------------\r\n"
    "  1          75  4294967295  connected     Loopback Pseudo-Interface 1\r\n"
    " 11          25        1500  connected     Ethernet\r\n"
    "  9          25        1420  disconnected  BrenSkalVPN (old)\r\n"
    " 17           5        1420  connected     BrenSkalVPN\r\n";

std::string OwnFolder() {
  char buf[4096];
#ifdef _WIN32
  const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  std::string p(buf, n < sizeof buf ? n : 0);
#else
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
#endif
  const size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string LogPath() {
  if (const char* log = std::getenv("BT_STANDIN_LOG"); log != nullptr && *log) return log;
  std::string path;
  if (FILE* f = std::fopen((OwnFolder() + "/bt_standin.cfg").c_str(), "rb")) {
    char line[4096];
    if (std::fgets(line, sizeof line, f)) path = line;
    std::fclose(f);
  }
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

void SleepSeconds(unsigned s) {
#ifdef _WIN32
  Sleep(s * 1000);
#else
  sleep(s);
#endif
}

// A copy of this program in "--sleep" mode that shares the standard output;
// its process id, or 0 when it could not be started.
unsigned long StartSleeper(const char* self) {
#ifdef _WIN32
  (void)self;
  wchar_t path[4096];
  const DWORD n = GetModuleFileNameW(nullptr, path, 4096);
  if (n == 0 || n >= 4096) return 0;
  std::wstring line = L"\"" + std::wstring(path, n) + L"\" --sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return 0;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
#else
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "--sleep", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid > 0 ? static_cast<unsigned long>(pid) : 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--echo") == 0) {
    for (int i = 2; i < argc; i++) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--flood") == 0) {
    const long n = std::atol(argv[2]);
    std::string block(4096, 'x');
    for (long left = n; left > 0; left -= static_cast<long>(block.size())) {
      const size_t k = left < static_cast<long>(block.size()) ? static_cast<size_t>(left) : block.size();
      std::fwrite(block.data(), 1, k, stdout);
      std::fwrite(block.data(), 1, k, stderr);
    }
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--sleep") == 0) {
    SleepSeconds(60);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--hang") == 0) {
    const unsigned long child = StartSleeper(argv[0]);
    if (FILE* f = std::fopen(argv[2], "wb")) {
      std::fprintf(f, "%lu\n", child);
      std::fclose(f);
    }
    std::printf("started\n");
    std::fflush(stdout);
    SleepSeconds(60);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--exit") == 0) {
    std::printf("exiting\n");
    return std::atoi(argv[2]);
  }

  const std::string name = BaseName(argv[0]);
  std::string recorded = name;
  for (int i = 1; i < argc; i++) recorded += std::string(" [") + argv[i] + "]";
  if (const std::string log = LogPath(); !log.empty()) {
    const std::string line = recorded + "\n";
    if (FILE* f = std::fopen(log.c_str(), "ab")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  }
  if (FILE* f = std::fopen((OwnFolder() + "/bt_standin.fail").c_str(), "rb")) {
    char buf[4096];
    bool fails = false;
    while (!fails && std::fgets(buf, sizeof buf, f)) {
      std::string line = buf;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      fails = line == recorded;
    }
    std::fclose(f);
    if (fails) {
      std::puts("The object already exists.");
      return 1;
    }
  }
  std::string args;
  for (int i = 1; i < argc; i++) args += std::string(i > 1 ? " " : "") + argv[i];
  if (name == "route" && args == "print 0.0.0.0") std::fputs(kRoutePrint, stdout);
  else if (name == "netsh" && args == "interface ip show interface") std::fputs(kShowInterface, stdout);
  else std::puts("Ok.");
  return 0;
}
