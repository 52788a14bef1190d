#include "db/sqlite_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "db/key_rollup.hpp"
#include "db/request_log_rollup.hpp"

namespace corvane::db {
namespace {

// Schema statements in the order migrate runs them. The first kCoreStatements must succeed;
// the rest add what later releases introduced and fail harmlessly where it already exists.
constexpr size_t kCoreStatements = 7;
constexpr std::array<std::string_view, 22> kSchema = {
    "CREATE TABLE IF NOT EXISTS providers ( id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT "
    "NULL, provider_type TEXT NOT NULL DEFAULT 'openai', base_url TEXT NOT NULL, api_key TEXT NOT "
    "NULL DEFAULT '', models_json TEXT NOT NULL DEFAULT '[]', is_active INTEGER NOT NULL DEFAULT "
    "1, priority INTEGER NOT NULL DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP )",
    "CREATE TABLE IF NOT EXISTS provider_keys ( id INTEGER PRIMARY KEY AUTOINCREMENT, provider_id "
    "INTEGER NOT NULL, key_value TEXT NOT NULL, is_active INTEGER NOT NULL DEFAULT 1, created_at "
    "DATETIME DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (provider_id) REFERENCES providers(id) ON "
    "DELETE CASCADE )",
    "CREATE TABLE IF NOT EXISTS api_keys ( id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT "
    "NULL, key_prefix TEXT NOT NULL, key_hash TEXT NOT NULL UNIQUE, is_active INTEGER NOT NULL "
    "DEFAULT 1, rate_limit_rpm INTEGER NOT NULL DEFAULT 0, created_at DATETIME DEFAULT "
    "CURRENT_TIMESTAMP )",
    "CREATE TABLE IF NOT EXISTS request_logs ( id INTEGER PRIMARY KEY AUTOINCREMENT, request_id "
    "TEXT NOT NULL, api_key_id INTEGER, provider_id INTEGER, model TEXT NOT NULL DEFAULT '', "
    "request_type TEXT NOT NULL DEFAULT 'chat', prompt_tokens INTEGER NOT NULL DEFAULT 0, "
    "completion_tokens INTEGER NOT NULL DEFAULT 0, latency_ms INTEGER NOT NULL DEFAULT 0, "
    "status_code INTEGER NOT NULL DEFAULT 200, is_error INTEGER NOT NULL DEFAULT 0, created_at "
    "DATETIME DEFAULT CURRENT_TIMESTAMP )",
    "CREATE INDEX IF NOT EXISTS idx_request_logs_created ON request_logs(created_at)",
    // No statement looks rows up by provider, and every logged row paid for this index.
    "DROP INDEX IF EXISTS idx_request_logs_provider",
    // Model and time together: one model's rows of a window, newest first, without sorting.
    "CREATE INDEX IF NOT EXISTS idx_request_logs_model_created ON request_logs(model, "
    "created_at)",
    "ALTER TABLE request_logs ADD COLUMN input_cache_tokens INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE request_logs ADD COLUMN request_summary TEXT DEFAULT ''",
    "ALTER TABLE request_logs ADD COLUMN response_summary TEXT DEFAULT ''",
    "ALTER TABLE request_logs ADD COLUMN api_key_name TEXT DEFAULT ''",
    "ALTER TABLE request_logs ADD COLUMN provider_key_index INTEGER NOT NULL DEFAULT 0",
    // NULL: no price was known (rows from before costs were kept have none either).
    "ALTER TABLE request_logs ADD COLUMN cost_usd REAL",
    "ALTER TABLE api_keys ADD COLUMN key_value TEXT DEFAULT ''",
    // Replaced by idx_request_logs_model_created, which serves every lookup it served.
    "DROP INDEX IF EXISTS idx_request_logs_model",
    // Fails, leaving names without a unique index, while two keys share a name.
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_api_keys_name ON api_keys(name)",
    "CREATE TABLE IF NOT EXISTS training_records ( id INTEGER PRIMARY KEY AUTOINCREMENT, tool "
    "TEXT NOT NULL DEFAULT 'pelvic_floor', started_at INTEGER NOT NULL, ended_at INTEGER, "
    "duration_seconds INTEGER NOT NULL DEFAULT 0, note TEXT DEFAULT '' )",
    // Client key limits; a key made before them has none.
    "ALTER TABLE api_keys ADD COLUMN rate_limit_tpm INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE api_keys ADD COLUMN allowed_models TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE api_keys ADD COLUMN expires_at TEXT",
    "ALTER TABLE api_keys ADD COLUMN budget_usd REAL NOT NULL DEFAULT 0",
    "ALTER TABLE api_keys ADD COLUMN budget_period TEXT NOT NULL DEFAULT 'monthly'",
};

// The database file and its journals hold every upstream and client key: owner only. A missing
// database file is created 0600 before SQLite opens it (its journals then take its mode); files
// left with wider modes by an earlier version are narrowed.
Result<void> makePrivate(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return Ok();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return Fail(Error("create " + path + ": " + common::ErrnoText(errno)));
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0 && ::chmod(file.c_str(), st.st_mode & 0600) != 0) {
      return Fail(Error("chmod " + file + ": " + common::ErrnoText(errno)));
    }
  }
  return Ok();
}

}  // namespace

Error ClosedError() { return Error("sql: database is closed", ErrorKind::kUnavailable); }

Result<std::unique_ptr<SQLiteStore>> New(const std::string& path) {
  if (auto r = common::MakeDirs(common::DirOf(path)); !r)
    return std::unexpected(r.error().Wrap("create db dir"));
  if (auto r = makePrivate(path); !r) return std::unexpected(r.error().Wrap("open db"));

  std::unique_ptr<SQLiteStore> store(new SQLiteStore());
  std::promise<Result<void>> done;
  auto result = done.get_future();
  store->worker_.Post([&] {
    if (auto r = store->open(path); !r) {
      done.set_value(std::unexpected(r.error().Wrap("open db")));
      return;
    }
    if (auto r = store->migrate(); !r) {
      done.set_value(std::unexpected(r.error().Wrap("migrate")));
      return;
    }
    done.set_value(Ok());
  });
  if (auto r = result.get(); !r) {
    store->Close();
    return std::unexpected(r.error());
  }
  // Reads get a connection of their own where another connection can see the same database.
  if (path != ":memory:" && !path.empty() && !path.starts_with("file:")) {
    if (auto reader = ConnectionThread::OpenReadOnly(path)) store->reader_ = std::move(*reader);
  }
  return store;
}

SQLiteStore::SQLiteStore() = default;

SQLiteStore::~SQLiteStore() { Close(); }

void SQLiteStore::Close() {
  {
    std::lock_guard lock(tick_mu_);
    tick_stop_ = true;
  }
  tick_cv_.notify_all();
  if (!worker_.OnThread()) {
    std::lock_guard lock(join_mu_);
    if (ticker_.joinable()) ticker_.join();
    if (reader_) reader_->Close();
  }
  // Called from posted work, the thread finishes the queue and closes on its own.
  worker_.Close();
}

Result<void> SQLiteStore::open(const std::string& path) {
  auto conn = Connection::Open(path);
  if (!conn) return Fail(conn.error());
  // journal_mode gives a row; reading it through a statement also makes SQLite touch the
  // file, so a file that is not a database is reported here. Under WAL, synchronous=NORMAL
  // keeps every committed transaction through a crash of the process and syncs at
  // checkpoints instead of on each commit (only a crash of the machine may lose the last ones).
  for (std::string_view pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL",
                                  "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    auto st = (*conn)->Prepare(pragma);
    if (!st) return Fail(st.error());
    if (auto r = st->Exec(); !r) return r;
  }
  worker_.connection() = std::move(*conn);
  return Ok();
}

Result<void> SQLiteStore::migrate() {
  for (size_t i = 0; i < kSchema.size(); ++i) {
    auto r = worker_.connection()->ExecScript(kSchema[i]);
    if (!r && i < kCoreStatements) return r;
  }
  convertToUTC();
  return MigrateRollups(*worker_.connection());
}

namespace {

// Rows per upkeep transaction: small enough that a log batch queued behind one waits only a few
// milliseconds.
constexpr int64_t kBackfillBatch = 5000;
constexpr int64_t kRetentionBatch = 1000;
constexpr auto kRetentionEvery = std::chrono::hours(1);
constexpr int64_t kSecondsPerDay = 86400;

}  // namespace

Result<int64_t> SQLiteStore::BackfillRollups(int64_t batch) {
  return Run([&](Connection& c) -> Result<int64_t> {
    auto rolled = BackfillRollupsStep(c, batch);
    if (!rolled || *rolled > 0) return rolled;
    return BackfillKeyRollupsStep(c, batch);
  });
}

Result<int64_t> SQLiteStore::DeleteRequestLogsBefore(const common::Time& cutoff, int64_t batch) {
  return Run([&](Connection& c) { return db::DeleteRequestLogsBefore(c, cutoff, batch); });
}

void SQLiteStore::StartRequestLogUpkeep(int64_t retention_days, ReportFn report) {
  const bool posted = worker_.Post([this, retention_days, report = std::move(report)]() mutable {
    retention_days_ = retention_days;
    report_ = std::move(report);
    if (!upkeep_running_) {
      upkeep_running_ = true;
      upkeepStep();
    }
  });
  std::lock_guard lock(join_mu_);
  if (posted && retention_days > 0 && !ticker_.joinable()) {
    ticker_ = std::thread([this] {
      NameThisThread("corvane-upkeep");
      upkeepTicks();
    });
  }
}

void SQLiteStore::upkeepStep() {
  const auto next = [this] {
    // Queued behind the work already waiting, so log writes go between two batches.
    if (!worker_.Post([this] { upkeepStep(); })) upkeep_running_ = false;
  };
  const auto failed = [this](std::string_view what, const Error& e) {
    upkeep_running_ = false;
    if (report_) report_(what, e);
  };
  if (!worker_.connection()) {
    upkeep_running_ = false;
    return;
  }
  auto rolled = BackfillRollupsStep(*worker_.connection(), kBackfillBatch);
  if (!rolled) return failed("request log rollup backfill failed", rolled.error());
  if (*rolled > 0) return next();
  auto keyed = BackfillKeyRollupsStep(*worker_.connection(), kBackfillBatch);
  if (!keyed) return failed("request log key rollup backfill failed", keyed.error());
  if (*keyed > 0) return next();
  if (retention_days_ > 0) {
    const common::Time now = common::Now();
    const common::Time cutoff{now.unix_sec - retention_days_ * kSecondsPerDay, now.nsec, 0};
    auto deleted = db::DeleteRequestLogsBefore(*worker_.connection(), cutoff, kRetentionBatch);
    if (!deleted) return failed("request log retention failed", deleted.error());
    if (*deleted == kRetentionBatch) return next();
  }
  upkeep_running_ = false;
}

void SQLiteStore::upkeepTicks() {
  std::unique_lock lock(tick_mu_);
  while (!tick_cv_.wait_for(lock, kRetentionEvery, [this] { return tick_stop_; })) {
    worker_.Post([this] {
      if (upkeep_running_) return;
      upkeep_running_ = true;
      upkeepStep();
    });
  }
}

void SQLiteStore::convertToUTC() {
  std::vector<std::pair<int64_t, std::string>> updates;
  {
    auto st = worker_.connection()->Prepare(
        "SELECT id, created_at FROM request_logs WHERE created_at NOT LIKE '%Z'");
    if (!st) return;
    for (;;) {
      auto row = st->Step();
      if (!row || !*row) break;
      if (st->IsNull(1)) continue;
      auto t = st->Time(1);
      if (!t) continue;
      updates.emplace_back(st->Int(0), common::FormatUTCTimestamp(*t));
    }
  }
  for (const auto& [id, text] : updates) {
    (void)worker_.connection()->Exec("UPDATE request_logs SET created_at = ? WHERE id = ?", text,
                                     id);
  }
}

}  // namespace corvane::db
