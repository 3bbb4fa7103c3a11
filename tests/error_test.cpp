/*
 * Checks error values: `Is` matches by record identity through `%w` wrapping, `Wrap` and `Join`,
 * while kinds such as closed, end-of-stream and temporary carry through the same wrapping. It also
 * checks the propagation macros with `Result`, the nil `Error`, and numeric codes. Wrapped and
 * joined errors are built bottom-up from a base, and each layer is then queried for the base, its
 * kind and its text.
 */
#include <gtest/gtest.h>

#include "base/bytestream.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "conn/bind.h"
#include "fixtures/error_matchers.h"
#include "ipc/uapi.h"
#include "tun/tun.h"

namespace bt {
namespace {

TEST(ErrorTest, IdentitySurvivesWrappingAndJoining) {
  const Error base = Error::New("use of closed network connection");
  const Error other = Error::New("other");
  const Error lookalike = Error::New("use of closed network connection");

  const Error lvl1 = Errorf("read udp: %w", base);
  // `Wrap` takes the full message and the cause separately, so the text can include the cause's
  // rendering while the chain still links to `lvl1`.
  const Error lvl2 = Error::Wrap(Sprintf("receive: %v", lvl1), lvl1);
  // The nil member is left out of the join, so it adds no line to the message.
  const Error joined = Error::Join({other, Error(), lvl2});
  const Error top = Errorf("bind: %w", joined);

  for (const Error& e : {lvl1, lvl2, joined, top}) {
    EXPECT_TRUE(e.Is(base)) << e.message();
    EXPECT_FALSE(e.Is(lookalike)) << "identity is the record, not the text";
  }
  EXPECT_TRUE(top.Is(other));
  // `lvl2`'s chain holds only `lvl1` and `base`, so a join sibling is not reachable from it.
  EXPECT_FALSE(lvl2.Is(other));
  EXPECT_FALSE(base.Is(lvl1)) << "a cause does not match its wrapper";

  EXPECT_EQ(lvl1.message(), "read udp: use of closed network connection");
  // A joined message puts each non-nil member's message on its own line, and the outer `%w` prefix
  // lands only before the first line.
  EXPECT_EQ(top.message(), "bind: other\nreceive: read udp: use of closed network connection");
  EXPECT_EQ(lvl1.cause(), base);
  const Error copy = top;
  EXPECT_EQ(copy, top);
  EXPECT_TRUE(copy.Is(top));
}

// A caller acts on "closed" whichever layer said it, through any wrapping,
// while identities stay apart.
TEST(ErrorTest, KindsSurviveWrappingAndJoining) {
  using testing::HasErrorKind;
  struct Case {
    const char* name;
    Error err;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"socket", conn::ErrNetClosed, ErrorKind::kClosed},
      {"adapter", tun::ErrFileClosed(), ErrorKind::kClosed},
      {"listener", ipc::ErrListenerClosed, ErrorKind::kClosed},
      {"connection", ipc::ErrConnClosed, ErrorKind::kClosed},
      {"end of stream", ErrEOF, ErrorKind::kEndOfStream},
      {"temporary socket error", conn::NewNetError("sendmsg: no buffer space", 105, true), ErrorKind::kTemporary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two levels of `%w`, so the kind has to pass through two wrappers before the join.
    const Error wrapped = Errorf("outer: %w", Errorf("inner: %w", c.err));
    const Error joined = Error::Join({Error::New("other"), wrapped});
    for (const Error& e : {c.err, wrapped, joined}) {
      EXPECT_THAT(e, HasErrorKind(c.kind));
      for (ErrorKind k : {ErrorKind::kClosed, ErrorKind::kEndOfStream, ErrorKind::kTemporary}) {
        // An error carries only its own kind, so each of the other kinds must be absent.
        if (k != c.kind) EXPECT_FALSE(e.HasKind(k)) << static_cast<int>(k);
      }
    }
    EXPECT_FALSE(Errorf("outer: %v", c.err).HasKind(c.kind)) << "only %w carries the cause, and its kind";
  }
  // The same constructor with `false` as its last argument gives no temporary kind.
  EXPECT_FALSE(conn::NewNetError("sendmsg: broken pipe", 32, false).HasKind(ErrorKind::kTemporary));
  EXPECT_FALSE(Error().HasKind(ErrorKind::kClosed));
  EXPECT_FALSE(ipc::ErrListenerClosed.Is(conn::ErrNetClosed)) << "same kind, same text, another identity";
  EXPECT_TRUE(IsClosed(Errorf("accept: %w", ipc::ErrListenerClosed)));
}

// Counts calls so the test can tell whether a later step ran.
Error Step(Error e, int* ran) {
  ++*ran;
  return e;
}
// Fails on odd input with the message "odd: v", otherwise halves.
Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("odd: %d", v);
  return v / 2;
}
Error TwoSteps(Error first, Error second, int* ran) {
  // If the step returns a non-nil error, the macro returns it at once and the second step never
  // runs.
  BT_RETURN_IF_ERROR(Step(first, ran));
  BT_RETURN_IF_ERROR(Step(second, ran));
  return {};
}
Result<int> Quarter(int v) {
  // For example, `Quarter(12)`: `Half(12)` gives 6, then `Half(6)` gives 3. For `Quarter(6)` the
  // second `Half(3)` fails with "odd: 3". For `Quarter(5)` the first call fails with "odd: 5".
  BT_ASSIGN_OR_RETURN(int half, Half(v));
  BT_ASSIGN_OR_RETURN(const int quarter, Half(half));
  return quarter;
}

TEST(ErrorTest, PropagationHelpers) {
  using testing::ErrorIs;
  using testing::IsOk;
  const Error a = Error::New("a");
  int ran = 0;
  EXPECT_THAT(TwoSteps(a, Error::New("b"), &ran), ErrorIs(a));
  EXPECT_EQ(ran, 1) << "stops at the first error";
  ran = 0;
  EXPECT_THAT(TwoSteps({}, {}, &ran), IsOk());
  EXPECT_EQ(ran, 2);
  Result<int> q = Quarter(12);
  ASSERT_THAT(q, IsOk());
  EXPECT_EQ(*q, 3);
  EXPECT_EQ(Quarter(6).error().message(), "odd: 3");
  EXPECT_EQ(Quarter(5).error().message(), "odd: 5");
  // The matchers say what failed.
  ::testing::StringMatchResultListener why;
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), Quarter(5), &why));
  // The `IsOk` matcher explains a failure as "failed with: " followed by the error's message.
  EXPECT_EQ(why.str(), "failed with: odd: 5");
}

TEST(ErrorTest, OnlyPercentWWraps) {
  const Error base = Error::New("base");
  EXPECT_FALSE(Errorf("x: %v", base).Is(base));
  // Without `%w` there is no cause, and the nil cause converts to false.
  EXPECT_FALSE(Errorf("x: %s %d", "a", 1).cause());
  // The cause is the argument that belongs to %w, counted past other verbs,
  // escaped percent signs and widths.
  const Error a = Error::New("a"), b = Error::New("b");
  // "%%" gives "%", `%v` renders a's text, `%04x` of 7 gives "0007", and `%w` takes the third
  // argument, so `b` becomes the cause.
  const Error e = Errorf("100%% %v %04x then %w", a, 7, b);
  EXPECT_EQ(e.message(), "100% a 0007 then b");
  EXPECT_EQ(e.cause(), b);
  EXPECT_FALSE(e.Is(a));
}

TEST(ErrorTest, NilAndCodes) {
  const Error nil;
  EXPECT_TRUE(nil.ok());
  EXPECT_FALSE(static_cast<bool>(nil));
  EXPECT_EQ(nil.message(), "<nil>");
  EXPECT_EQ(Sprintf("%v", nil), "<nil>");
  EXPECT_FALSE(nil.code().has_value());
  // Nil matches only nil; a nil target never matches a non-nil error, and the reverse holds too.
  EXPECT_TRUE(nil.Is(Error()));
  EXPECT_FALSE(Error::New("x").Is(nil));
  EXPECT_FALSE(nil.Is(Error::New("x")));
  EXPECT_TRUE(Error::Join({}).ok());
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());

  const Error coded = Error::WithCode("invalid argument", -22);
  EXPECT_EQ(coded.code(), -22);
  EXPECT_FALSE(Error::New("plain").code().has_value());
  // The wrapper reports its own code -5 while the cause keeps -22.
  const Error wrapped = Error::WrapWithCode("set: invalid argument", -5, coded);
  EXPECT_EQ(wrapped.code(), -5);
  EXPECT_EQ(wrapped.cause().code(), -22);
  EXPECT_TRUE(wrapped.Is(coded));
  // A wrapper without a code of its own does not borrow its cause's.
  EXPECT_FALSE(Errorf("x: %w", coded).code().has_value());
}

}  // namespace
}  // namespace bt
