// Printf-style formatting with the verbs the system's messages use:
//   %v  a value in its natural text form (errors print their message, "<nil>"
//       for none; lists of texts print as "[a b c]"; types with a String()
//       member print that)
//   %w  like %v; Errorf keeps the argument as the wrapped cause
//   %q  a text in double quotes with special characters escaped
//   %d  a decimal integer      %s  a text      %x / %X  hexadecimal
//   %%  a percent sign
// Width and zero flag are honoured for %d and %x (e.g. "%02x", "%5d").
// A verb without an argument prints "%!v(MISSING)"; extra arguments are
// ignored. Formatting never throws.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace bt {

class FmtArg {
 public:
  enum class Kind { kInt, kUint, kText, kError, kList, kBool, kDouble };

  template <typename T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>) FmtArg(T v)
      : kind_(Kind::kInt), i_(v) {}
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) FmtArg(T v)
      : kind_(Kind::kUint), u_(v) {}
  FmtArg(bool v) : kind_(Kind::kBool), b_(v) {}
  FmtArg(double v) : kind_(Kind::kDouble), d_(v) {}
  FmtArg(const char* s) : kind_(Kind::kText), text_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  FmtArg(const Error& e) : kind_(Kind::kError), err_(e) {}
  FmtArg(const std::vector<std::string>& l) : kind_(Kind::kList), list_(&l) {}
  template <typename T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  } &&(!std::is_same_v<std::remove_cvref_t<T>, Error>)FmtArg(const T& v)
      : kind_(Kind::kText), owned_(v.String()), text_(owned_) {
  }
  // Enums format as their underlying number.
  template <typename T>
  requires std::is_enum_v<T> FmtArg(T v) : FmtArg(static_cast<std::underlying_type_t<T>>(v)) {}

  FmtArg(const FmtArg& o) { *this = o; }
  FmtArg& operator=(const FmtArg& o) {
    kind_ = o.kind_;
    i_ = o.i_;
    u_ = o.u_;
    b_ = o.b_;
    d_ = o.d_;
    err_ = o.err_;
    list_ = o.list_;
    owned_ = o.owned_;
    text_ = (o.text_.data() == o.owned_.data()) ? std::string_view(owned_) : o.text_;
    return *this;
  }

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  bool b() const { return b_; }
  double d() const { return d_; }
  std::string_view text() const { return text_; }
  const Error& err() const { return err_; }
  const std::vector<std::string>& list() const { return *list_; }

 private:
  Kind kind_ = Kind::kText;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  bool b_ = false;
  double d_ = 0;
  Error err_;
  const std::vector<std::string>* list_ = nullptr;
  std::string owned_;
  std::string_view text_;
};

std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args);
// The error given to the first %w, if any.
Error FirstWrapped(std::string_view fmt, std::span<const FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  return FormatArgs(fmt, std::span<const FmtArg>(list, sizeof...(Args)));
}

// A new error with the formatted message; the argument of %w, if any, becomes
// its cause.
template <typename... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg("")};
  std::span<const FmtArg> span(list, sizeof...(Args));
  return Error::Wrap(FormatArgs(fmt, span), FirstWrapped(fmt, span));
}

// Appends the bytes as lower-case hexadecimal (or upper-case) to out.
void AppendHex(std::string& out, std::span<const uint8_t> bytes, bool upper = false);

// Go-style quoting of a text: double quotes, \" \\ \n \r \t and \xNN for other
// control bytes; \u escapes are not used, bytes >= 0x80 pass through when they
// form valid UTF-8 and become \xNN otherwise.
std::string Quote(std::string_view s);

}  // namespace bt
