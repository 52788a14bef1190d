#pragma once
// Metrics: the gateway's counters and histograms, written in the Prometheus text format
// (version 0.0.4) on a scrape.
//
// Every thread that records gets a shard of its own (in practice one per reactor). A shard is
// written only by its thread, with plain relaxed loads and stores: no lock and no shared atomic
// read-modify-write on the request path. New label sets are appended to the shard's list,
// published with a release store of the list's head; a scrape walks every shard's list and sums.
// Shards live as long as the Metrics object, so counts of a thread that ended still add up.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

class Metrics {
 public:
  // Upper bounds, in seconds, of the duration buckets: LLM calls take from milliseconds to
  // minutes.
  static constexpr std::array<double, 16> kDurationBuckets = {
      0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60, 120, 180, 300};

  // The longest label value kept, in bytes before escaping; a longer one keeps its start and
  // ends with "...".
  static constexpr size_t kMaxLabelValueBytes = 128;

  // Figures owned elsewhere, read on a scrape.
  struct Gauges {
    int64_t open_connections = 0;
    int64_t open_http2_streams = 0;
    uint64_t log_queue_depth = 0;
    uint64_t log_rows_written = 0;
    uint64_t log_rows_dropped = 0;  // refused by the queue or lost with a failed batch
  };

  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One finished client request. `model` is the configured model name the request resolved to
  // ("unknown" when none, or empty), never the client's text: clients must not add series at will.
  void Request(std::string_view dialect, std::string_view model, std::string_view provider,
               int status, double seconds, int64_t prompt_tokens, int64_t completion_tokens);
  // The cost in USD of one finished request, under the same model label as Request.
  void Cost(std::string_view model, double usd);
  // One upstream attempt: outcome "ok", "429", "503", "send_failure", or "error" for other
  // statuses from 400 on.
  void Attempt(std::string_view provider, std::string_view outcome);
  void KeyRotation(std::string_view provider);
  // A request that went on with this process's own state because Redis did not answer in
  // time or at all; `use` is what it was asked for ("limits", "keys").
  void RedisFallback(std::string_view use);
  // A client request refused by its key's limits: reason "rpm", "tpm", "model" or "budget".
  void KeyRefusal(std::string_view reason);
  // Time from the request's arrival to the first byte of a streamed answer.
  void FirstByte(double seconds);
  void StreamOpened();
  void StreamClosed();

  // The text exposition of everything recorded plus the gauges given.
  std::string Render(const Gauges& gauges) const;

  struct Shard;

 private:
  Shard& shard();

  const uint64_t id_;
  mutable std::mutex mu_;  // guards shards_ (scrapes, a thread's first use)
  std::vector<std::unique_ptr<Shard>> shards_;
};

// The dialect a client path speaks, for the requests counter.
std::string_view DialectOfPath(std::string_view path);

}  // namespace corvane::common
