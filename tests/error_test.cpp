#include <gtest/gtest.h>

#include "base/error.h"
#include "base/format.h"

namespace bt {
namespace {

TEST(ErrorTest, IdentitySurvivesWrappingAndJoining) {
  const Error base = Error::New("use of closed network connection");
  const Error other = Error::New("other");
  const Error lookalike = Error::New("use of closed network connection");

  const Error lvl1 = Errorf("read udp: %w", base);
  const Error lvl2 = Error::Wrap(Sprintf("receive: %v", lvl1), lvl1);
  const Error joined = Error::Join({other, Error(), lvl2});
  const Error top = Errorf("bind: %w", joined);

  for (const Error& e : {lvl1, lvl2, joined, top}) {
    EXPECT_TRUE(e.Is(base)) << e.message();
    EXPECT_FALSE(e.Is(lookalike)) << "identity is the record, not the text";
  }
  EXPECT_TRUE(top.Is(other));
  EXPECT_FALSE(lvl2.Is(other));
  EXPECT_FALSE(base.Is(lvl1)) << "a cause does not match its wrapper";

  EXPECT_EQ(lvl1.message(), "read udp: use of closed network connection");
  EXPECT_EQ(top.message(), "bind: other\nreceive: read udp: use of closed network connection");
  EXPECT_EQ(lvl1.cause(), base);
  const Error copy = top;
  EXPECT_EQ(copy, top);
  EXPECT_TRUE(copy.Is(top));
}

TEST(ErrorTest, OnlyPercentWWraps) {
  const Error base = Error::New("base");
  EXPECT_FALSE(Errorf("x: %v", base).Is(base));
  EXPECT_FALSE(Errorf("x: %s %d", "a", 1).cause());
  // The cause is the argument that belongs to %w, counted past other verbs,
  // escaped percent signs and widths.
  const Error a = Error::New("a"), b = Error::New("b");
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
  EXPECT_TRUE(nil.Is(Error()));
  EXPECT_FALSE(Error::New("x").Is(nil));
  EXPECT_FALSE(nil.Is(Error::New("x")));
  EXPECT_TRUE(Error::Join({}).ok());
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());

  const Error coded = Error::WithCode("invalid argument", -22);
  EXPECT_EQ(coded.code(), -22);
  EXPECT_FALSE(Error::New("plain").code().has_value());
  const Error wrapped = Error::WrapWithCode("set: invalid argument", -5, coded);
  EXPECT_EQ(wrapped.code(), -5);
  EXPECT_EQ(wrapped.cause().code(), -22);
  EXPECT_TRUE(wrapped.Is(coded));
  // A wrapper without a code of its own does not borrow its cause's.
  EXPECT_FALSE(Errorf("x: %w", coded).code().has_value());
}

}  // namespace
}  // namespace bt
