// Statistics on a large request log: fills a database with rows spread over 90 days (bulk
// insert through the store's batch insert, rollups included), then times the statistics answer
// for windows of 1 hour, 24 hours, 30 days and 90 days ending at the newest row, the client key
// list (call counts and costs of 20 keys) and one key's usage. Also measures
// the logger's write rate (rows/s through the request-log writer) with the rollups and with
// plain row inserts, on a fresh database.
//
// Environment: BENCH_ROWS (default 10,000,000), BENCH_WRITER_ROWS (default 300,000), BENCH_DB
// (default a file in the temporary directory, removed afterwards; an existing file of that name is
// reused as it is). Run from a Release build: build/release/bin/stats_bench

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/logger.hpp"
#include "db/request_log_writer.hpp"
#include "db/sqlite.hpp"
#include "db/sqlite_store.hpp"
#include "db/wait.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int64_t kDays = 90;
constexpr int64_t kInsertBatch = 20'000;
constexpr int64_t kKeys = 20;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Rows in time order from `first`, `step_ns` apart: five models, 3 % errors, LLM-like latencies.
class RowSource {
 public:
  RowSource(common::Time first, int64_t step_ns) : first_(first), step_ns_(step_ns) {}

  models::RequestLog Next() {
    models::RequestLog r;
    static const char* kModels[] = {"gpt-4o", "gpt-4o-mini", "claude-sonnet", "gemini-pro",
                                    "llama-70b"};
    r.request_id = "req-" + std::to_string(n_);
    r.model = kModels[rng_() % 5];
    r.request_type = "chat";
    r.status_code = rng_() % 100 < 3 ? 502 : 200;
    r.is_error = r.status_code >= 400;
    r.latency_ms = static_cast<int64_t>(std::exp(std::normal_distribution<>(7, 1)(rng_)));
    r.prompt_tokens = static_cast<int64_t>(rng_() % 2000);
    r.completion_tokens = static_cast<int64_t>(rng_() % 800);
    r.input_cache_tokens = static_cast<int64_t>(rng_() % 100);
    // One of kKeys client keys for nine rows in ten; a price for most models.
    if (rng_() % 10 != 0) r.api_key_id = 1 + static_cast<int64_t>(rng_() % kKeys);
    if (r.model != std::string_view("llama-70b")) {
      r.cost_usd = (static_cast<double>(r.prompt_tokens) * 2.5 +
                    static_cast<double>(r.completion_tokens) * 10) /
                   1e6;
    }
    const int64_t at_ns = n_ * step_ns_;
    r.created_at = common::Time{first_.unix_sec + at_ns / 1'000'000'000,
                                static_cast<int32_t>(at_ns % 1'000'000'000), 0};
    ++n_;
    return r;
  }

 private:
  common::Time first_;
  int64_t step_ns_;
  int64_t n_ = 0;
  std::mt19937_64 rng_{42};
};

bool fill(db::SQLiteStore& store, int64_t rows, common::Time first) {
  for (int64_t k = 1; k <= kKeys; ++k) {
    if (auto key = db::Wait(store.CreateApiKey("bench-" + std::to_string(k), 0)); !key) {
      std::fprintf(stderr, "create key: %s\n", key.error().message.c_str());
      return false;
    }
  }
  RowSource src(first, kDays * 86400 * 1'000'000'000 / rows);
  std::vector<models::RequestLog> batch;
  const auto t0 = Clock::now();
  for (int64_t done = 0; done < rows;) {
    batch.clear();
    for (int64_t i = 0; i < kInsertBatch && done < rows; ++i, ++done) batch.push_back(src.Next());
    auto r = store.Run([&](db::Connection& c) { return db::InsertRequestLogBatch(c, batch); });
    if (!r) {
      std::fprintf(stderr, "insert: %s\n", r.error().message.c_str());
      return false;
    }
    if (done % 1'000'000 == 0) {
      std::printf("  %lld rows, %.0f s\n", static_cast<long long>(done), secondsSince(t0));
      std::fflush(stdout);
    }
  }
  std::printf("bulk insert: %lld rows in %.1f s (%.0f rows/s)\n", static_cast<long long>(rows),
              secondsSince(t0), static_cast<double>(rows) / secondsSince(t0));
  return true;
}

void timeStats(db::SQLiteStore& store, common::Time end) {
  struct Window {
    const char* name;
    int64_t hours;
  };
  for (const Window w :
       {Window{"1h", 1}, Window{"24h", 24}, Window{"30d", 30 * 24}, Window{"90d", 90 * 24}}) {
    const common::Time start{end.unix_sec - w.hours * 3600, end.nsec, 0};
    std::vector<double> ms;
    int64_t total = 0;
    for (int i = 0; i < 7; ++i) {
      const auto t0 = Clock::now();
      auto s = db::Wait(store.GetStats(start, end, i % 2 == 0 ? "" : "gpt-4o"));
      ms.push_back(secondsSince(t0) * 1000);
      if (!s) {
        std::fprintf(stderr, "stats: %s\n", s.error().message.c_str());
        return;
      }
      if (i == 0) total = s->total_requests;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("stats %-4s %9lld rows: median %7.2f ms, max %7.2f ms\n", w.name,
                static_cast<long long>(total), ms[ms.size() / 2], ms.back());
  }
  for (const char* model : {"", "gpt-4o"}) {
    const auto t0 = Clock::now();
    auto logs = db::Wait(
        store.GetModelLogs(model, common::Time{end.unix_sec - kDays * 86400, 0, 0}, end, 1000));
    std::printf("logs 90d, model \"%s\", %zu rows: %.2f ms\n", model, logs ? logs->size() : 0,
                secondsSince(t0) * 1000);
  }
}

// The key list (what the keys page loads) and one key's usage over 24 hours and 30 days.
void timeKeys(db::SQLiteStore& store, common::Time end) {
  std::vector<double> ms;
  int64_t calls = 0;
  for (int i = 0; i < 7; ++i) {
    const auto t0 = Clock::now();
    auto keys = db::Wait(store.ListApiKeys());
    ms.push_back(secondsSince(t0) * 1000);
    if (!keys) {
      std::fprintf(stderr, "keys: %s\n", keys.error().message.c_str());
      return;
    }
    calls = 0;
    for (const auto& k : *keys) calls += k.call_count;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("key list, %lld calls counted: median %7.2f ms, max %7.2f ms\n",
              static_cast<long long>(calls), ms[ms.size() / 2], ms.back());
  for (const int64_t hours : {int64_t{24}, int64_t{30 * 24}}) {
    const auto t0 = Clock::now();
    auto usage =
        db::Wait(store.GetKeyUsage(1, common::Time{end.unix_sec - hours * 3600, end.nsec, 0}, end));
    std::printf("key usage %lld h, %lld requests: %.2f ms\n", static_cast<long long>(hours),
                static_cast<long long>(usage ? usage->requests : -1), secondsSince(t0) * 1000);
  }
}

// Rows/s through the request-log writer into a fresh database.
double writerRate(const std::string& path, bool plain, int64_t rows) {
  fs::remove(path);
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  auto store = db::New(path);
  if (!store) return 0;
  common::Logger logger;
  db::RequestLogWriter::BatchSink sink;
  if (plain) {
    // The rows alone, as they were written before the rollups.
    sink = [&](std::span<const models::RequestLog> batch) {
      return (*store)->Run([&](db::Connection& c) -> Result<void> {
        if (auto r = c.Exec("BEGIN"); !r) return r;
        for (const auto& l : batch) {
          auto r = c.Exec(
              "INSERT INTO request_logs (request_id, api_key_id, api_key_name, provider_id, "
              "provider_key_index, model, request_type, prompt_tokens, completion_tokens, "
              "input_cache_tokens, latency_ms, status_code, is_error, request_summary, "
              "response_summary, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
              "?, ?)",
              l.request_id, l.api_key_id, l.api_key_name, l.provider_id, l.provider_key_index,
              l.model, l.request_type, l.prompt_tokens, l.completion_tokens, l.input_cache_tokens,
              l.latency_ms, l.status_code, l.is_error, l.request_summary, l.response_summary,
              common::FormatUTCTimestamp(l.created_at));
          if (!r) {
            (void)c.Exec("ROLLBACK");
            return r;
          }
        }
        return c.Exec("COMMIT");
      });
    };
  } else {
    sink = [&](std::span<const models::RequestLog> batch) {
      return (*store)->Run([&](db::Connection& c) { return db::InsertRequestLogBatch(c, batch); });
    };
  }
  db::RequestLogWriter writer(std::move(sink), logger, {});
  RowSource src(common::Now(), 1'000'000);  // rows as they arrive: now, 1 ms apart
  std::vector<models::RequestLog> made;
  made.reserve(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) made.push_back(src.Next());
  const auto t0 = Clock::now();
  // In steps the queue holds (100,000 rows): a full queue drops rows instead of writing them.
  for (size_t at = 0; at < made.size(); at += 50'000) {
    for (size_t i = at; i < std::min(made.size(), at + 50'000); ++i) {
      writer.Enqueue(std::move(made[i]));
    }
    writer.Flush();
  }
  if (writer.counters().dropped != 0) std::fprintf(stderr, "rows dropped\n");
  const double rate = static_cast<double>(rows) / secondsSince(t0);
  writer.Close();
  (*store)->Close();
  return rate;
}

}  // namespace

int main() {
  const char* rows_env = std::getenv("BENCH_ROWS");
  const int64_t rows = rows_env != nullptr ? std::atoll(rows_env) : 10'000'000;
  const char* db_env = std::getenv("BENCH_DB");
  // A scratch directory of this run's own: two checkouts may run the bench at the same time.
  std::string scratch = (fs::temp_directory_path() / "corvane-stats-bench.XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = db_env != nullptr ? db_env : scratch + "/stats.db";
  const bool reuse = db_env != nullptr && fs::exists(path);
  if (!reuse) fs::remove(path);

  const common::Time now = common::Now();
  const common::Time first{now.unix_sec - kDays * 86400, 0, 0};
  {
    auto store = db::New(path);
    if (!store) {
      std::fprintf(stderr, "open: %s\n", store.error().message.c_str());
      return 1;
    }
    if (!reuse && !fill(**store, rows, first)) return 1;
    timeStats(**store, now);
    timeKeys(**store, now);
    (*store)->Close();
  }
  if (db_env == nullptr) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  }

  const std::string wpath = scratch + "/writer.db";
  const char* writer_env = std::getenv("BENCH_WRITER_ROWS");
  const int64_t kWriterRows = writer_env != nullptr ? std::atoll(writer_env) : 300'000;
  for (int round = 0; round < 2; ++round) {
    const double plain = writerRate(wpath, true, kWriterRows);
    const double rolled = writerRate(wpath, false, kWriterRows);
    std::printf("logger writes: %.0f rows/s with rollups, %.0f rows/s rows only (%+.1f %%)\n",
                rolled, plain, (rolled / plain - 1) * 100);
  }
  fs::remove_all(scratch);
  return 0;
}
