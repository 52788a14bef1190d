// Per-request cost of the request logger: a request through a chain with and without it (entry
// and id, header, a trivial handler, the log line, the row built and queued). The difference of
// the two is the logger's own cost. Rows go to a writer whose batches are discarded, or to a
// real SQLite store, where the writer thread competes for the same cores.
// Reports allocations per request as well.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "db/request_log_writer.hpp"
#include "db/sqlite_store.hpp"
#include "http/engine.hpp"
#include "middleware/request_logger.hpp"
#include "models/request_facts.hpp"

namespace {

// Counts allocations of the whole process, whichever thread makes them.
std::atomic<int64_t> g_allocs{0};

}  // namespace

// Replaces the global operator new; the default array form calls it too, so arrays are counted.
// Asking for 0 bytes becomes 1, because malloc(0) may return null, which would look like a failure
// here.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Has to match the malloc above, in the sized form as well.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace corvane;

enum class Sink { kNone, kDiscard, kSQLite };

http::Awaitable<void> handler(http::Request&, http::RequestContext& ctx, http::ResponseWriter& w) {
  // The entry may be null, as the same handler also runs in a chain without the logger.
  if (ctx.log_entry) ctx.log_entry->model = "gpt-4o-mini";
  models::RequestFacts& facts = models::FactsOf(ctx);
  facts.provider_id = 3;
  facts.provider_key_index = 1;
  facts.prompt_tokens = 120;
  facts.completion_tokens = 48;
  facts.request_summary = "Summarise the following text in one sentence";
  facts.response_summary = "The text argues that small benchmarks mislead";
  w.Json(200, R"({"ok":true})");
  co_return;
}

void runChain(benchmark::State& state, Sink sink) {
  common::Logger logger([](std::string_view) {}, false);  // lines are formatted, then dropped
  std::string dir;
  // Declared before the writer, so it is destroyed after the writer that refers to it.
  std::unique_ptr<db::SQLiteStore> store;
  std::unique_ptr<db::RequestLogWriter> writer;
  if (sink == Sink::kSQLite) {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto s = db::New(dir + "/bench.db");
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    store = std::move(*s);
    writer = std::make_unique<db::RequestLogWriter>(*store, logger);
  } else {
    writer = std::make_unique<db::RequestLogWriter>(
        [](std::span<const models::RequestLog> rows) {
          benchmark::DoNotOptimize(rows.data());
          return Ok();
        },
        logger, db::RequestLogWriter::Options{});
  }

  http::Engine engine;
  // Without the logger the writer still exists but gets no rows from the chain.
  if (sink != Sink::kNone) engine.Use(middleware::RequestLogger(logger, *writer));
  engine.POST("/v1/chat/completions", handler);

  http::Request req;
  req.method = "POST";
  req.path = req.target = "/v1/chat/completions";
  req.headers.Add("Content-Type", "application/json");

  int64_t allocs = 0;
  boost::asio::io_context ioc;
  // One coroutine runs all iterations, so starting it and the io_context is not part of the cost
  // per request. It captures locals by reference, which holds because run() returns only after it
  // has finished.
  boost::asio::co_spawn(
      ioc,
      [&]() -> http::Awaitable<void> {
        for (auto _ : state) {
          // Taken before the context and response writer are built, so their allocations count
          // towards the request. Whatever a writer thread allocates in the meantime is included
          // too.
          const int64_t before = g_allocs.load(std::memory_order_relaxed);
          http::RequestContext ctx;
          http::RecordingResponseWriter w;
          co_await engine.Serve(req, ctx, w);
          benchmark::DoNotOptimize(w.status());
          allocs += g_allocs.load(std::memory_order_relaxed) - before;
        }
      },
      boost::asio::detached);
  ioc.run();

  // Closed before its counters are read and before the store beneath it is closed.
  writer->Close();
  const auto c = writer->counters();
  // The average over all iterations: 42,000 allocations in 1,000 requests show as 42.
  state.counters["allocs/req"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.counters["written"] = static_cast<double>(c.written);
  state.counters["dropped"] = static_cast<double>(c.dropped);
  if (store) store->Close();
  if (!dir.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the benchmark.
    std::filesystem::remove_all(dir, ec);
  }
}

void BM_ChainWithoutLogger(benchmark::State& state) { runChain(state, Sink::kNone); }
void BM_ChainWithLogger(benchmark::State& state) { runChain(state, Sink::kDiscard); }
void BM_ChainWithLoggerIntoSQLite(benchmark::State& state) { runChain(state, Sink::kSQLite); }

BENCHMARK(BM_ChainWithoutLogger);
BENCHMARK(BM_ChainWithLogger);
BENCHMARK(BM_ChainWithLoggerIntoSQLite);

}  // namespace

BENCHMARK_MAIN();
