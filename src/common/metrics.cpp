/*
 * Counts gateway events in per-thread shards and prints their sums as Prometheus text. A recording
 * call gets its thread's shard from shard(), finds or adds the series for a family and label text,
 * and raises that series' cell; the histograms and the open-stream figure sit in the shard itself.
 * Label text is escaped before the lookup, so it serves both as the key and, unchanged, as output.
 * Render merges the shards by label text under the mutex and builds the output after releasing it.
 */
#include "common/metrics.hpp"

#include <bit>
#include <charconv>
#include <map>
#include <unordered_map>
#include <utility>

#include "common/utf8.hpp"

namespace corvane::common {
namespace {

std::atomic<uint64_t> g_next_id{1};  // tells Metrics objects apart in the thread-local cache

// A counter written by one thread and read by any: relaxed load and store, never an RMW.
struct Cell {
  std::atomic<uint64_t> v{0};
  void Add(uint64_t n) {
    // Load and store are two steps, so a second writer could lose an addition. This holds only
    // because a cell belongs to one shard and a shard to one thread.
    v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t Get() const { return v.load(std::memory_order_relaxed); }
  // The same cell holding a double's bits (families of fractional figures).
  void AddDouble(double d) {
    // A new cell's zero bits read as 0.0, so a double series needs no setup. A cell must stay with
    // one reading: Add on a cell holding a double would corrupt its bits.
    const double now = std::bit_cast<double>(v.load(std::memory_order_relaxed));
    v.store(std::bit_cast<uint64_t>(now + d), std::memory_order_relaxed);
  }
  double GetDouble() const { return std::bit_cast<double>(Get()); }
};

// Written by the shard's owner thread through Observe and read by Render at any time, which is why
// every member is atomic.
struct Histogram {
  std::array<Cell, Metrics::kDurationBuckets.size()> buckets;  // non-cumulative
  Cell count;
  std::atomic<double> sum{0};

  void Observe(double s) {
    // Bounds are inclusive and only the first that fits is raised: 0.3 s passes 0.25 and lands in
    // the 0.5 bucket. A value above the last bound, such as 400 s, lands in none and shows only in
    // count, which Render prints as the +Inf bucket.
    for (size_t i = 0; i < Metrics::kDurationBuckets.size(); ++i) {
      if (s <= Metrics::kDurationBuckets[i]) {
        buckets[i].Add(1);
        break;
      }
    }
    count.Add(1);
    sum.store(sum.load(std::memory_order_relaxed) + s, std::memory_order_relaxed);
  }
};

// The values index kFamilyInfo and Render's series array, and form the last character of a shard's
// lookup key. kFamilies must stay last, since it sizes those arrays.
enum Family : int {
  kRequests,
  kAttempts,
  kRotations,
  kPromptTokens,
  kCompletionTokens,
  kRedisFallbacks,
  kKeyRefusals,
  kCost,  // cells hold doubles
  kFamilies,
};

struct FamilyInfo {
  std::string_view name, help;
};

// Rows follow the order of Family: kRotations is 2, so its row is the third. A family added
// without a row still compiles and gets an empty name.
constexpr std::array<FamilyInfo, kFamilies> kFamilyInfo = {{
    {"corvane_requests_total", "Client requests answered, by dialect, model, provider and status."},
    {"corvane_upstream_attempts_total", "Requests sent upstream, by provider and outcome."},
    {"corvane_key_rotations_total", "Switches to a provider's next key after a 429."},
    {"corvane_prompt_tokens_total", "Prompt tokens of answered requests, by model."},
    {"corvane_completion_tokens_total", "Completion tokens of answered requests, by model."},
    {"corvane_redis_fallbacks_total",
     "Requests that used this instance's own limits or key state because Redis was slow or down."},
    {"corvane_key_refusals_total", "Client requests refused by their key's limits, by reason."},
    {"corvane_cost_usd_total", "Cost in USD of answered requests at the models' prices, by model."},
}};

// Label values as the text format wants them: backslash, double quote and line feed escaped,
// and cut to kMaxLabelValueBytes so that no value can grow a scrape without bound.
void appendLabel(std::string& out, std::string_view name, std::string_view value) {
  // A comma goes before every label but the first, so `out` must hold nothing but the labels of
  // this one series.
  if (!out.empty()) out.push_back(',');
  out.append(name).append("=\"");
  constexpr std::string_view kCut = "...";
  const bool cut = value.size() > Metrics::kMaxLabelValueBytes;
  // PrefixWithin stops at a whole UTF-8 character, so a cut never splits one. Of 200 ASCII bytes,
  // 125 stay and the three dots bring it to 128. Long values that agree in the part kept share one
  // series.
  if (cut)
    value = value.substr(0, utf8::PrefixWithin(value, Metrics::kMaxLabelValueBytes - kCut.size()));
  // Runs without a character to escape go in whole.
  while (!value.empty()) {
    size_t special = 0;
    while (special < value.size() && value[special] != '\\' && value[special] != '"' &&
           value[special] != '\n') {
      ++special;
    }
    // For a"b the first pass copies a and writes the escaped quote, and the second copies b and
    // ends the loop.
    out.append(value.substr(0, special));
    if (special == value.size()) break;
    const char c = value[special];
    out.append(c == '\n' ? std::string_view("\\n") : c == '"' ? "\\\"" : "\\\\");
    value.remove_prefix(special + 1);
  }
  if (cut) out.append(kCut);
  out.push_back('"');
}

void appendNumber(std::string& out, double v) {
  char buf[32];
  // to_chars gives the shortest text that reads back as the same double, with a dot whatever the
  // locale: 0.025 prints as 0.025 and 300 as 300.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec == std::errc()) out.append(buf, end);
}

void appendNumber(std::string& out, uint64_t v) { out.append(std::to_string(v)); }
// Without this overload an int64_t argument would be ambiguous between the double and uint64_t
// ones.
void appendNumber(std::string& out, int64_t v) { out.append(std::to_string(v)); }

}  // namespace

struct Metrics::Shard {
  struct Series {
    int family;
    std::string labels;
    Cell cell;
    Series* next = nullptr;
  };

  // Owner thread only: finds or appends the series.
  Cell& Get(int family, std::string labels) {
    // The family is part of the key because several families use the same labels: for one model,
    // prompt tokens end in '3', completion tokens in '4' and cost in '7'.
    std::string key = labels;
    key.push_back(static_cast<char>('0' + family));
    if (auto it = index.find(key); it != index.end()) return it->second->cell;
    // The node's next is set before the node is published and not changed afterwards, so a scrape
    // can follow it without a lock. Nodes are freed only with the shard, which keeps the returned
    // reference valid for LastRequest and LastAttempt.
    auto* s = new Series{family, std::move(labels), {}, head.load(std::memory_order_relaxed)};
    head.store(s, std::memory_order_release);  // complete before it is seen
    index.emplace(std::move(key), s);
    return s->cell;
  }

  ~Shard() {
    // exchange moves s on to the next node before the old one is deleted, so no freed node is
    // read.
    for (Series* s = head.load(std::memory_order_acquire); s != nullptr;)
      delete std::exchange(s, s->next);
  }

  std::atomic<Series*> head{nullptr};
  // A scrape must not read this map, since an insert may rehash it at any moment; it walks the
  // list from head instead.
  std::unordered_map<std::string, Series*> index;  // owner thread only
  // The series the last request counted under, owner thread only: most requests repeat the
  // labels of the one before, and then skip building the label text and the lookup.
  struct LastRequest {
    // Own copies, because the views passed to Request need not outlive the call.
    std::string dialect, model, provider;
    int status = 0;
    Cell* requests = nullptr;
    Cell* prompt = nullptr;  // the model's token series, once counted
    Cell* completion = nullptr;
  } last;
  // The same for upstream attempts.
  struct LastAttempt {
    std::string provider, outcome;
    Cell* attempts = nullptr;
  } last_attempt;
  Histogram duration, first_byte;
  // Signed, because a stream may open on one thread and close on another: one shard then holds 1
  // and the other -1, and only the sum over shards means anything.
  std::atomic<int64_t> open_streams{0};
};

Metrics::Metrics() : id_(g_next_id.fetch_add(1)) {}
// Defined here because destroying shards_ needs the complete Shard type, which the header only
// declares.
Metrics::~Metrics() = default;

Metrics::Shard& Metrics::shard() {
  struct Cache {
    uint64_t owner = 0;
    Shard* shard = nullptr;
  };
  thread_local Cache cache;
  // Ids start at 1 and are not reused, so an empty cache (owner 0) never matches, nor does one
  // left from a destroyed Metrics, whose shard pointer is then never followed.
  if (cache.owner == id_) return *cache.shard;
  // A thread's first record (or one of another Metrics object): take a shard of its own.
  std::lock_guard lock(mu_);
  // The vector holds pointers, so its growth does not move a shard that some thread has cached.
  shards_.push_back(std::make_unique<Shard>());
  cache = {id_, shards_.back().get()};
  return *cache.shard;
}

void Metrics::Request(std::string_view dialect, std::string_view model, std::string_view provider,
                      int status, double seconds, int64_t prompt_tokens,
                      int64_t completion_tokens) {
  Shard& s = shard();
  // Replaced before the comparison below, so an empty model and "unknown" share one series and one
  // remembered entry.
  if (model.empty()) model = "unknown";
  Shard::LastRequest& last = s.last;
  if (last.requests == nullptr || last.status != status || last.dialect != dialect ||
      last.model != model || last.provider != provider) {
    std::string labels;
    appendLabel(labels, "dialect", dialect);
    appendLabel(labels, "model", model);
    appendLabel(labels, "provider", provider);
    appendLabel(labels, "status", std::to_string(status));
    last.requests = &s.Get(kRequests, std::move(labels));
    last.dialect = dialect;
    last.model = model;
    last.provider = provider;
    last.status = status;
    // The model may have changed, and the old cells would then credit its tokens to the previous
    // model. They are looked up again when first needed.
    last.prompt = nullptr;
    last.completion = nullptr;
  }
  last.requests->Add(1);
  s.duration.Observe(seconds);
  const auto modelSeries = [&](int family) -> Cell& {
    std::string m;
    appendLabel(m, "model", model);
    return s.Get(family, std::move(m));
  };
  // A zero count creates no series, and a negative one never reaches the cast, where it would wrap
  // to a huge number.
  if (prompt_tokens > 0) {
    if (last.prompt == nullptr) last.prompt = &modelSeries(kPromptTokens);
    last.prompt->Add(static_cast<uint64_t>(prompt_tokens));
  }
  if (completion_tokens > 0) {
    if (last.completion == nullptr) last.completion = &modelSeries(kCompletionTokens);
    last.completion->Add(static_cast<uint64_t>(completion_tokens));
  }
}

void Metrics::Cost(std::string_view model, double usd) {
  if (model.empty()) model = "unknown";
  std::string labels;
  appendLabel(labels, "model", model);
  // Cost cells take AddDouble only, and Render reads this family with GetDouble; the two must
  // change together.
  shard().Get(kCost, std::move(labels)).AddDouble(usd);
}

void Metrics::Attempt(std::string_view provider, std::string_view outcome) {
  Shard& s = shard();
  Shard::LastAttempt& last = s.last_attempt;
  // Works as in Request: a repeat of the last provider and outcome goes straight to the remembered
  // cell.
  if (last.attempts == nullptr || last.provider != provider || last.outcome != outcome) {
    std::string labels;
    appendLabel(labels, "provider", provider);
    appendLabel(labels, "outcome", outcome);
    last.attempts = &s.Get(kAttempts, std::move(labels));
    last.provider = provider;
    last.outcome = outcome;
  }
  last.attempts->Add(1);
}

void Metrics::KeyRotation(std::string_view provider) {
  std::string labels;
  appendLabel(labels, "provider", provider);
  shard().Get(kRotations, std::move(labels)).Add(1);
}

void Metrics::RedisFallback(std::string_view use) {
  std::string labels;
  appendLabel(labels, "use", use);
  shard().Get(kRedisFallbacks, std::move(labels)).Add(1);
}

void Metrics::KeyRefusal(std::string_view reason) {
  std::string labels;
  appendLabel(labels, "reason", reason);
  shard().Get(kKeyRefusals, std::move(labels)).Add(1);
}

void Metrics::FirstByte(double seconds) { shard().first_byte.Observe(seconds); }

void Metrics::StreamOpened() {
  auto& g = shard().open_streams;
  g.store(g.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Metrics::StreamClosed() {
  auto& g = shard().open_streams;
  g.store(g.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

std::string Metrics::Render(const Gauges& gauges) const {
  // Maps keep the series sorted by label text, so their order does not depend on which thread
  // recorded first. Equal labels from different shards merge: 3 requests in one and 4 in another
  // print as 7.
  std::array<std::map<std::string, uint64_t>, kFamilies> series;
  std::map<std::string, double> cost;
  std::array<uint64_t, kDurationBuckets.size()> duration{}, first_byte{};
  uint64_t duration_count = 0, first_byte_count = 0;
  double duration_sum = 0, first_byte_sum = 0;
  int64_t open_streams = 0;
  {
    // The lock keeps the list of shards still, not their cells: threads that already have a shard
    // go on recording during the scrape.
    std::lock_guard lock(mu_);
    for (const auto& s : shards_) {
      // Pairs with the release store in Shard::Get: a head seen here comes with its labels, its
      // next and all older nodes complete.
      for (auto* x = s->head.load(std::memory_order_acquire); x != nullptr; x = x->next) {
        if (x->family == kCost) {
          cost[x->labels] += x->cell.GetDouble();
        } else {
          series[static_cast<size_t>(x->family)][x->labels] += x->cell.Get();
        }
      }
      for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
        duration[i] += s->duration.buckets[i].Get();
        first_byte[i] += s->first_byte.buckets[i].Get();
      }
      duration_count += s->duration.count.Get();
      first_byte_count += s->first_byte.count.Get();
      duration_sum += s->duration.sum.load(std::memory_order_relaxed);
      first_byte_sum += s->first_byte.sum.load(std::memory_order_relaxed);
      open_streams += s->open_streams.load(std::memory_order_relaxed);
    }
  }

  std::string out;
  const auto header = [&](std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  };
  const auto lines = [&](std::string_view name, const auto& values) {
    for (const auto& [labels, v] : values) {
      out.append(name).append("{").append(labels).append("} ");
      appendNumber(out, v);
      out.push_back('\n');
    }
  };
  // A family with no series yet still gets its HELP and TYPE lines.
  for (size_t f = 0; f < kFamilies; ++f) {
    header(kFamilyInfo[f].name, "counter", kFamilyInfo[f].help);
    if (f == kCost) {
      lines(kFamilyInfo[f].name, cost);
    } else {
      lines(kFamilyInfo[f].name, series[f]);
    }
  }
  const auto histogram = [&](std::string_view name, std::string_view help, const auto& buckets,
                             uint64_t count, double sum) {
    header(name, "histogram", help);
    // The format wants each bucket to include the smaller ones, so stored counts 2, 0, 1 print as
    // 2, 2, 3.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
      cumulative += buckets[i];
      out.append(name).append("_bucket{le=\"");
      appendNumber(out, kDurationBuckets[i]);
      out.append("\"} ");
      appendNumber(out, cumulative);
      out.push_back('\n');
    }
    out.append(name).append("_bucket{le=\"+Inf\"} ");
    appendNumber(out, count);
    out.append("\n").append(name).append("_sum ");
    appendNumber(out, sum);
    out.append("\n").append(name).append("_count ");
    appendNumber(out, count);
    out.push_back('\n');
  };
  histogram("corvane_request_duration_seconds", "Time from a request's arrival to its end.",
            duration, duration_count, duration_sum);
  histogram("corvane_stream_first_byte_seconds",
            "Time from a streamed request's arrival to the first byte of its answer.", first_byte,
            first_byte_count, first_byte_sum);
  // Prints one sample without labels. The type is a parameter because the log row totals go
  // through here as counters.
  const auto gauge = [&](std::string_view name, std::string_view type, std::string_view help,
                         auto v) {
    header(name, type, help);
    out.append(name).push_back(' ');
    appendNumber(out, v);
    out.push_back('\n');
  };
  gauge("corvane_open_connections", "gauge", "Open client connections.", gauges.open_connections);
  gauge("corvane_open_http2_streams", "gauge",
        "Open HTTP/2 streams (requests in flight on HTTP/2 connections).",
        gauges.open_http2_streams);
  gauge("corvane_open_streams", "gauge", "Streamed answers being relayed.", open_streams);
  gauge("corvane_request_log_queue_depth", "gauge", "Request-log rows waiting to be written.",
        gauges.log_queue_depth);
  gauge("corvane_request_log_rows_written_total", "counter", "Request-log rows written.",
        gauges.log_rows_written);
  gauge("corvane_request_log_rows_dropped_total", "counter",
        "Request-log rows not written: queue full, writer closed, or a batch failed twice.",
        gauges.log_rows_dropped);
  return out;
}

// Order matters: the specific /v1/ prefixes and the Gemini method names are tested before plain
// /v1/, which would otherwise take them. /v1/models/x:generateContent is thus "gemini" and
// /v1/chat/completions "openai". The views returned point at literals and stay valid.
std::string_view DialectOfPath(std::string_view path) {
  if (path.starts_with("/v1/messages")) return "anthropic";
  if (path.starts_with("/v1/responses")) return "responses";
  if (path.starts_with("/v1beta/") || path.contains(":generateContent") ||
      path.contains(":streamGenerateContent")) {
    return "gemini";
  }
  if (path.starts_with("/v1/")) return "openai";
  return "other";
}

}  // namespace corvane::common
