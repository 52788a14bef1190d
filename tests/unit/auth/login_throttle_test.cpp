/*
 * Checks how LoginThrottle turns failed logins into waiting times for each key, with the time read
 * from a clock moved by hand. Failure adds to a key's count, Wait tells how long that key must
 * still hold off, and Success clears the count. The clock must outlive the throttle, which reads
 * it through a lambda.
 */
#include "auth/login_throttle.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::auth {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  LoginThrottle::TimePoint t{std::chrono::hours(1)};
  auto fn() {
    return [this] { return t; };
  }
};

TEST(LoginThrottle, WaitsGrowFromTheFifthFailureAndASuccessForgets) {
  FakeClock clock;
  LoginThrottle th(clock.fn());
  for (int i = 0; i < 4; ++i) {
    th.Failure("1.2.3.4");
    EXPECT_EQ(th.Wait("1.2.3.4"), 0s) << i;
  }
  // 1 s, then twice as long after each further failure.
  for (const auto want : {1s, 2s, 4s, 8s}) {
    th.Failure("1.2.3.4");
    EXPECT_EQ(th.Wait("1.2.3.4"), want);
    EXPECT_EQ(th.Wait("5.6.7.8"), 0s);
    clock.t += want;
    EXPECT_EQ(th.Wait("1.2.3.4"), 0s);
  }
  th.Success("1.2.3.4");
  th.Failure("1.2.3.4");
  EXPECT_EQ(th.Wait("1.2.3.4"), 0s);
}

TEST(LoginThrottle, TheWaitStopsAtAQuarterOfAnHourAndQuietTimeForgives) {
  FakeClock clock;
  LoginThrottle th(clock.fn());
  // Failures 5 to 14 give 1 s up to 512 s; the 15th would give 1024 s and meets the 900 s limit.
  for (int i = 0; i < 30; ++i) {
    th.Failure("a");
    clock.t += th.Wait("a");
  }
  th.Failure("a");
  EXPECT_EQ(th.Wait("a"), std::chrono::seconds(15 * 60));
  clock.t += 16min;
  th.Failure("a");  // the first of a new count
  EXPECT_EQ(th.Wait("a"), 0s);
}

TEST(LoginThrottle, TheTableIsBounded) {
  FakeClock clock;
  LoginThrottle th(clock.fn(), 3);
  for (int i = 0; i < 5; ++i) th.Failure("blocked");
  // Eleven keys compete for three places.
  for (int i = 0; i < 10; ++i) {
    clock.t += 1ms;
    th.Failure("other" + std::to_string(i));
  }
  EXPECT_EQ(th.size(), 3u);
  EXPECT_EQ(th.Wait("blocked"), 0s);  // the oldest made room
}

}  // namespace
}  // namespace corvane::auth
