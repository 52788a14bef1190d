// 1,000 concurrent streamed chat answers relayed through the gateway (real server, Forward,
// upstream client) from the fake upstream, all open at once; checks every stream byte for byte
// and prints the time taken and the process's peak resident memory. The client, the gateway
// and the fake upstream share the process, so the memory figure is an upper bound.
//
//   forwarder_streams_bench [streams=1000] [events=20]

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "fixtures/fake_upstream.hpp"
#include "forwarder_harness.hpp"

namespace {

long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int events = argc > 2 ? std::atoi(argv[2]) : 20;
  if (streams <= 0 || events < 2) {
    std::fprintf(stderr, "usage: %s [streams>0] [events>=2]\n", argv[0]);
    return 2;
  }
  corvane::fixtures::FakeUpstream up;
  corvane::itest::Gateway gw({}, 2);
  const long rss_before = peakRssKiB();
  const auto r = corvane::itest::RunStreamLoad(gw, up, streams, events);
  gw.WaitSeen(static_cast<size_t>(streams));
  std::printf("streams: %d ok, %d failed%s%s\n", r.ok, r.failed,
              r.first_failure.empty() ? "" : "; first failure: ", r.first_failure.c_str());
  std::printf("events per stream: %d (%zu bytes)\n", events + 1, r.bytes_per_stream);
  std::printf("time: %.3f s (all streams open after %.3f s)\n", r.elapsed.count(),
              r.all_open.count());
  std::printf("peak RSS: %.1f MiB (%.1f MiB before the streams)\n", peakRssKiB() / 1024.0,
              rss_before / 1024.0);
  return r.failed == 0 && r.ok == streams ? 0 : 1;
}
