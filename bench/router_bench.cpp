// Model lookup cost over a table of 100 providers with 20 models each, loaded from a real store,
// for hits in each pass and for a miss; plus the cost of a Refresh of that table.
// Reports allocations per lookup: a successful lookup should make none.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "db/sqlite_store.hpp"
#include "db/wait.hpp"
#include "proxy/router.hpp"

namespace {

// Times model lookups and refreshes of one router through Google Benchmark while replaced global
// allocation functions count heap use in this process-wide counter. Each table shape is built
// once, on first use: providers go into a temporary SQLite store, then a refresh loads them into
// the router. The lookup benchmarks share one loop that checks every result and turns the
// counter's growth into allocations per iteration. Setup stays out of both time and count because
// the table is obtained before the loop starts.
std::atomic<int64_t> g_allocs{0};

}  // namespace

// Out of line, so the compiler does not pair the inlined bodies against each other.
[[gnu::noinline]] void* operator new(std::size_t n) {
  // Relaxed order is enough, since only the total matters and it orders no other memory.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both the plain and the sized form must hand it to free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using corvane::db::SQLiteStore;
using corvane::models::ModelConfig;
using corvane::models::Provider;
using corvane::proxy::Router;

constexpr int kProviders = 100;
constexpr int kModels = 20;

// Zero padding gives every name the same width, so 7 becomes "07" and no model name is a prefix of
// another, as "model-5-1" would be of "model-5-10".
std::string twoDigits(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// One store and router per table shape; the database lives in a temporary directory.
class Table {
 public:
  explicit Table(bool with_wildcard) {
    // mkdtemp overwrites the X characters in place, so the template must be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto store = corvane::db::New(dir_ + "/bench.db");
    if (!store) {
      std::fprintf(stderr, "open store: %s\n", store.error().message.c_str());
      std::exit(1);
    }
    store_ = std::move(*store);
    (void)store_->Run(
        [](corvane::db::Connection& c) { return c.ExecScript("PRAGMA synchronous = OFF"); });
    for (int i = 0; i < kProviders; ++i) {
      Provider p;
      p.name = "prov-" + twoDigits(i);
      p.provider_type = "openai";
      p.base_url = "http://127.0.0.1:1/v1";
      p.keys.emplace(2);
      (*p.keys)[0].key_value = "sk-a-" + twoDigits(i);
      (*p.keys)[1].key_value = "sk-b-" + twoDigits(i);
      p.models.emplace();
      for (int m = 0; m < kModels; ++m) {
        ModelConfig mc;
        mc.name = "model-" + twoDigits(i) + "-" + twoDigits(m);
        mc.display_name = "Model " + twoDigits(i) + "/" + twoDigits(m);
        p.models->push_back(std::move(mc));
      }
      // Only the last provider gets the catch-all, as its 21st model.
      if (with_wildcard && i == kProviders - 1) {
        ModelConfig any;
        any.name = "*";
        p.models->push_back(std::move(any));
      }
      if (auto id = corvane::db::Wait(store_->CreateProvider(p)); !id) {
        std::fprintf(stderr, "create provider: %s\n", id.error().message.c_str());
        std::exit(1);
      }
    }
    router_ = std::make_unique<Router>(*store_);
    if (auto r = corvane::db::Wait(router_->Refresh()); !r) {
      std::fprintf(stderr, "refresh: %s\n", r.error().message.c_str());
      std::exit(1);
    }
  }
  ~Table() {
    // Members would otherwise outlive this body, and the directory would be removed with the
    // database still open. The router goes first because it was built on the store.
    router_.reset();
    store_.reset();
    std::error_code ec;
    // The error_code overload reports failure without throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }

  Router& router() { return *router_; }

 private:
  std::string dir_;
  std::unique_ptr<SQLiteStore> store_;
  std::unique_ptr<Router> router_;
};

Table& wildcardTable() {
  // Initialisation of a local static is thread-safe, so concurrent benchmark threads get one fully
  // built table.
  static Table t(true);
  return t;
}

Table& plainTable() {
  static Table t(false);
  return t;
}

void lookup(benchmark::State& state, Table& table, const std::string& model, bool want_found) {
  Router& router = table.router();
  const int64_t allocs_before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto found = router.FindProvider(model);
    if (found.has_value() != want_found) {
      state.SkipWithError("unexpected lookup result");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  // Every thread sees all threads' allocations: thread 0 alone reports them.
  if (state.thread_index() != 0) return;
  // kAvgIterations divides by the iteration count: 500 allocations in 1,000 single-threaded
  // iterations show as 0.5.
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocs.load(std::memory_order_relaxed) - allocs_before),
      benchmark::Counter::kAvgIterations);
}

void BM_ExactHitEarly(benchmark::State& s) { lookup(s, plainTable(), "model-00-00", true); }
// Provider 99, model 19 is the last of the 2,000 models stored.
void BM_ExactHitLate(benchmark::State& s) { lookup(s, plainTable(), "model-99-19", true); }
void BM_DisplayNameHitLate(benchmark::State& s) { lookup(s, plainTable(), "Model 99/19", true); }
void BM_QualifiedHit(benchmark::State& s) { lookup(s, plainTable(), "prov-50.model-50-07", true); }
void BM_PrefixHit(benchmark::State& s) { lookup(s, plainTable(), "model-50-07-2024-08", true); }
// The same name misses in the plain table, hence the separate table with "*".
void BM_Wildcard(benchmark::State& s) { lookup(s, wildcardTable(), "unlisted-model", true); }
void BM_Miss(benchmark::State& s) { lookup(s, plainTable(), "unlisted-model", false); }

void BM_Refresh(benchmark::State& state) {
  Router& router = plainTable().router();
  for (auto _ : state) {
    if (!corvane::db::Wait(router.Refresh())) {
      state.SkipWithError("refresh failed");
      break;
    }
  }
}

BENCHMARK(BM_ExactHitEarly)->ThreadRange(1, 2);
BENCHMARK(BM_ExactHitLate)->ThreadRange(1, 2);
BENCHMARK(BM_DisplayNameHitLate);
BENCHMARK(BM_QualifiedHit);
BENCHMARK(BM_PrefixHit);
BENCHMARK(BM_Wildcard);
BENCHMARK(BM_Miss);
BENCHMARK(BM_Refresh)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();  // the work runs on the store thread

}  // namespace

BENCHMARK_MAIN();
