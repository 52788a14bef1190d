// What the shared limits add to a request: the latency of one SharedLimits::Admit (a model
// limit checked and counted, the provider's key state read, one EVALSHA) against a private
// redis-server on loopback, one call at a time (p50/p99 of the round trip a request waits for)
// and with many requests in flight on the one pipelined connection (calls a second).
//
//   build/release/bin/redis_limits_bench [calls=20000] [in_flight=64]

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "db/redis.hpp"
#include "db/shared_limits.hpp"
#include "fixtures/redis_server.hpp"

namespace asio = boost::asio;
using namespace corvane;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int in_flight = argc > 2 ? std::atoi(argv[2]) : 64;
  fixtures::RedisServer server;
  if (!server.Ready()) {
    std::fprintf(stderr, "skipped: %s\n", server.Why().c_str());
    return 77;
  }
  db::RedisOptions o;
  o.url = *db::ParseRedisURL(server.URL());
  o.timeout = std::chrono::milliseconds(1000);
  db::RedisClient redis(o);
  db::SharedLimits limits(redis);
  // A limit no request reaches, so every call does the full check and count.
  const db::SharedLimit limit{"model", "1", "gpt-4o", 1'000'000'000, 1};
  asio::io_context ioc;

  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(calls));
  int failures = 0;
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < calls; ++i) {
          const auto t0 = Clock::now();
          auto r = co_await limits.Admit(std::span(&limit, 1), 7);
          micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (!r || !r->verdict.allowed) ++failures;
        }
        done = true;
      },
      asio::detached);
  while (!done) ioc.run_one();
  std::sort(micros.begin(), micros.end());
  const auto pct = [&](double p) { return micros[static_cast<size_t>(p * (micros.size() - 1))]; };
  std::printf("one at a time: %d calls, p50 %.1f us, p99 %.1f us, max %.1f us, failures %d\n",
              calls, pct(0.5), pct(0.99), micros.back(), failures);

  int finished = 0;
  failures = 0;
  const auto t0 = Clock::now();
  for (int w = 0; w < in_flight; ++w) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < calls / in_flight; ++i) {
            auto r = co_await limits.Admit(std::span(&limit, 1), 7);
            if (!r) ++failures;
          }
          ++finished;
        },
        asio::detached);
  }
  while (finished < in_flight) ioc.run_one();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const int total = calls / in_flight * in_flight;
  std::printf("%d in flight: %d calls in %.3f s, %.0f calls/s, failures %d\n", in_flight, total,
              secs, total / secs, failures);
  return failures == 0 ? 0 : 1;
}
