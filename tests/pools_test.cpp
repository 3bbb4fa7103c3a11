#include <gtest/gtest.h>

#include "device/device.h"
#include "fixtures/fake_bind.h"
#include "fixtures/fake_tun.h"

namespace bt::device {
namespace {

TEST(PoolsTest, Builds) {
  testing::FakeTun tun;
  testing::FakeNetwork net;
  auto bind = net.NewBind();
  auto d = NewDevice(&tun, bind.get(), Logger::Discard());
  d->Close();
}

}  // namespace
}  // namespace bt::device
