// Many streamed answers relayed at once: every stream open together, every byte in order.
// The 1,000-stream figures (time, peak memory) come from bench/forwarder_streams_bench.

#include <gtest/gtest.h>

#include "fixtures/fake_upstream.hpp"
#include "forwarder_harness.hpp"

namespace corvane::itest {
namespace {

TEST(ForwardStreamLoad, TwoHundredConcurrentStreamsArriveWhole) {
  fixtures::FakeUpstream up;
  Gateway gw({}, 2);
  const StreamLoadResult r = RunStreamLoad(gw, up, 200, 20);
  EXPECT_EQ(r.ok, 200) << r.first_failure;
  EXPECT_EQ(r.failed, 0) << r.first_failure;
  EXPECT_TRUE(gw.WaitSeen(200));
}

}  // namespace
}  // namespace corvane::itest
