/*
 * Byte-level helpers for the platform consoles: an append that wipes the old buffer whenever the
 * string must grow, and a splitter that turns a Windows command line into an argument vector.
 */
#include "main/console.h"

#include <algorithm>

#include "base/wipe.h"

namespace bt::mainpkg {

void AppendWiping(std::string* out, std::string_view data) {
  // Growth is done here rather than by append, which would free the old block unwiped; capacity at
  // least doubles, so repeated appends stay amortised linear.
  if (out->size() + data.size() > out->capacity()) {
    std::string grown;
    grown.reserve(std::max(out->capacity() * 2, out->size() + data.size()));
    grown.append(*out);
    SecureZero(*out);
    *out = std::move(grown);
  }
  out->append(data);
}

std::vector<std::string> SplitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  auto blank = [&](size_t k) { return k < n && (line[k] == ' ' || line[k] == '\t'); };

  if (n == 0) return args;
  std::string prog;
  bool quoted = false;
  while (i < n && (quoted || !blank(i))) {
    if (line[i] == '"') quoted = !quoted;
    else prog += line[i];
    ++i;
  }
  args.push_back(std::move(prog));

  for (;;) {
    while (blank(i)) ++i;
    if (i >= n) break;
    std::string arg;
    quoted = false;
    for (;;) {
      size_t backslashes = 0;
      while (i < n && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      bool copy = true;
      if (i < n && line[i] == '"') {
        // Example: three backslashes and a quote leave one backslash and a literal quote; two
        // backslashes and a quote leave one backslash and toggle quoting, the quote dropped.
        if (backslashes % 2 == 0) {
          if (quoted && i + 1 < n && line[i + 1] == '"') {
            ++i;  // "" inside quotes: a literal quote
          } else {
            copy = false;
            quoted = !quoted;
          }
        }
        backslashes /= 2;
      }
      arg.append(backslashes, '\\');
      if (i >= n || (!quoted && blank(i))) break;
      if (copy) arg += line[i];
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace bt::mainpkg
