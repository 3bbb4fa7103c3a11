/*
 * Go-like printf formatting over a span of FmtArg values. FormatArgs scans the format, reads an
 * optional '0' flag and width, and passes each verb with the next argument to AppendValue, which
 * dispatches on the argument's kind: integers go to AppendInt, and texts go to Quote or AppendHex.
 * FirstWrapped walks the same format with the same argument counting to find the error given to
 * %w. Quote uses Utf8SeqLen to decide which high bytes pass through unchanged.
 */
#include "base/format.h"

#include <cstdio>

namespace bt {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else return 0;
  // A sequence that would run past the end of s counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, code points above U+10FFFF and surrogates; for example the bytes C0 80
  // decode to 0 with n=2, which is below 0x80, so 0 is returned.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Writes a backslash, 'x' and two lower-case digits; for example 0x1f becomes \x1f.
void AppendHexByte(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void AppendInt(std::string& out, const FmtArg& a, char verb, int width, bool zero) {
  char buf[64];
  char spec[16];
  // conv is set only for x and X; every other verb prints in decimal.
  const char* conv = verb == 'x' ? "llx" : verb == 'X' ? "llX" : nullptr;
  if (a.kind() == FmtArg::Kind::kInt) {
    int64_t v = a.i();
    if (conv) {
      // Go prints negative numbers in hex as -<magnitude>; the sign counts
      // towards the width, blanks go before it and zeros after it.
      uint64_t mag = v < 0 ? (0 - static_cast<uint64_t>(v)) : static_cast<uint64_t>(v);
      int n = std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(mag));
      int pad = width - n - (v < 0 ? 1 : 0);
      if (pad > 0 && !zero) out.append(static_cast<size_t>(pad), ' ');
      if (v < 0) out += '-';
      if (pad > 0 && zero) out.append(static_cast<size_t>(pad), '0');
    } else {
      // For "%5d" the built spec is "%5lld", so snprintf does the padding.
      std::snprintf(spec, sizeof spec, "%%%s%dlld", zero ? "0" : "", width);
      std::snprintf(buf, sizeof buf, spec, static_cast<long long>(v));
    }
  } else {
    // Unsigned values are printed in hex or decimal, with snprintf doing the padding.
    std::snprintf(spec, sizeof spec, "%%%s%d%s", zero ? "0" : "", width, conv ? conv : "llu");
    std::snprintf(buf, sizeof buf, spec, static_cast<unsigned long long>(a.u()));
  }
  out += buf;
}

void AppendValue(std::string& out, const FmtArg& a, char verb, int width, bool zero) {
  switch (a.kind()) {
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kUint: AppendInt(out, a, verb, width, zero); return;
    case FmtArg::Kind::kBool: out += a.b() ? "true" : "false"; return;
    case FmtArg::Kind::kDouble: {
      char buf[64];
      // Doubles print with %g and ignore width and zero.
      std::snprintf(buf, sizeof buf, "%g", a.d());
      out += buf;
      return;
    }
    case FmtArg::Kind::kError:
      if (verb == 'q') out += Quote(a.err().message());
      else out += a.err().message();
      return;
    case FmtArg::Kind::kList: {
      out += '[';
      bool first = true;
      // Elements are separated by one space and each is quoted under %q: {"a","b c"} prints as
      // ["a" "b c"].
      for (const auto& s : a.list()) {
        if (!first) out += ' ';
        first = false;
        if (verb == 'q') out += Quote(s);
        else out += s;
      }
      out += ']';
      return;
    }
    case FmtArg::Kind::kText:
      if (verb == 'q') {
        out += Quote(a.text());
      } else if (verb == 'x' || verb == 'X') {
        const auto t = a.text();
        // Prints the text's raw bytes in hex; "hi" becomes 6869.
        AppendHex(out, {reinterpret_cast<const uint8_t*>(t.data()), t.size()}, verb == 'X');
      } else {
        // The width left-pads with spaces and the zero flag is ignored; longer text is not cut.
        if (width > 0 && a.text().size() < static_cast<size_t>(width)) out.append(width - a.text().size(), ' ');
        out += a.text();
      }
      return;
  }
}

}  // namespace

// Two digits per byte, high nibble first, with no separator.
void AppendHex(std::string& out, std::span<const uint8_t> bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  // Reserves room for unchanged text plus the two quotes; escapes grow past it.
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SeqLen(s, i);
      if (n == 0) {
        AppendHexByte(out, c);
        i++;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Remaining control bytes and DEL become escapes, so 0x01 becomes \x01.
        if (c < 0x20 || c == 0x7f) AppendHexByte(out, c);
        else out += static_cast<char>(c);
    }
    i++;
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A trailing '%' writes the NOVERB marker and ends formatting.
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool zero = false;
    int width = 0;
    size_t j = i + 1;
    // The zero flag counts only directly after '%'.
    if (fmt[j] == '0') {
      zero = true;
      j++;
    }
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
      width = width * 10 + (fmt[j] - '0');
      // Clamped, so "%100d" pads to 64.
      if (width > 64) width = 64;
      j++;
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[j];
    i = j;
    // "%%" uses no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Sprintf("%d %d", 1) gives "1 %!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    AppendValue(out, args[next++], verb, width, zero);
  }
  return out;
}

Error FirstWrapped(std::string_view fmt, std::span<const FmtArg> args) {
  size_t next = 0;
  // The bound skips a trailing '%', which has no verb.
  for (size_t i = 0; i + 1 < fmt.size(); i++) {
    if (fmt[i] != '%') continue;
    size_t j = i + 1;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') j++;
    if (j >= fmt.size()) break;
    char verb = fmt[j];
    i = j;
    if (verb == '%') continue;
    // Once arguments run out, no later %w can have one.
    if (next >= args.size()) break;
    const FmtArg& a = args[next++];
    if (verb == 'w' && a.kind() == FmtArg::Kind::kError) return a.err();
  }
  // A default Error when no %w received an error argument; a %w given a non-error is passed over.
  return Error();
}

}  // namespace bt
