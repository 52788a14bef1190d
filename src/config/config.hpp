#pragma once
// The process configuration, read once at start-up from config.yaml and read-only afterwards
// (except WebUI.port, which the web UI start fills in before serving begins).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace corvane::config {

struct ServerConfig {
  std::string host;                             // "host"; default "0.0.0.0"
  int port = 0;                                 // "port"; default 8080
  std::optional<bool> tls_enabled;              // "tls_enabled"; absent means on
  std::string cert_file;                        // "cert_file"; default "data/cert.pem"
  std::string key_file;                         // "key_file"; default "data/key.pem"
  std::chrono::seconds read_header_timeout{0};  // "read_header_timeout"; default 60 s
  std::chrono::seconds idle_timeout{0};         // "idle_timeout"; default 120 s
  std::chrono::seconds read_body_timeout{0};    // "read_body_timeout"; default 60 s
  // "read_body_min_rate": bytes a second a body must keep coming at for progress to extend
  // read_body_timeout (one second per this many bytes); default 500
  int64_t read_body_min_rate = 0;
  std::chrono::seconds read_request_timeout{0};  // "read_request_timeout"; head and body; 300 s
  std::chrono::seconds write_timeout{0};         // "write_timeout"; default 60 s
  int64_t max_connections = 0;                   // "max_connections"; default 10,000
  // "max_connections_per_ip": open connections from one peer address; default a quarter of
  // max_connections (at least 1)
  int64_t max_connections_per_ip = 0;
  int64_t max_body_bytes = 0;                // "max_body_bytes"; default 64 MiB
  int64_t http2_max_concurrent_streams = 0;  // "http2_max_concurrent_streams"; default 100
  int workers = 0;                           // "workers"; 0 means one event loop per core

  // Only an explicit false turns TLS off.
  bool IsTLSEnabled() const { return tls_enabled.value_or(true); }
};

struct DatabaseConfig {
  std::string driver;  // "driver": "sqlite" (default) or "postgres"
  std::string path;    // "path" (sqlite); default "data/corvane.db"
  // "url" (postgres): a libpq connection URI, "postgresql://user:password@host:port/db"; it may
  // carry a password, so it is never logged.
  std::string url;
  // "pool_size" (postgres): connections per process for store work; default 4.
  int64_t pool_size = 0;
  // "retention_days": request-log rows older than this many days are deleted; 0 keeps all.
  int64_t retention_days = 90;
};

struct RedisConfig {
  // "url": "redis://[[user]:password@]host[:port][/db]"; empty (the default) keeps limits and
  // key rotation in this process alone. It may carry a password, so it is never logged.
  std::string url;
  // "timeout_ms": time limit of each Redis call, connecting included; default 50. Past it the
  // request goes on with this process's own counters.
  int64_t timeout_ms = 0;
};

struct MetricsConfig {
  bool is_public = false;  // "public": GET /metrics without the admin checks
};

struct AdminConfig {
  // "trust_loopback": a client on this machine (loopback peer and Host, no foreign Origin, no
  // forwarding header) reaches the administration API and /metrics without a session.
  bool trust_loopback = true;
};

struct WebUIConfig {
  bool enabled = false;  // "enabled"
  std::string python;    // "python"; default "python"
  int port = 0;          // "port"; 0 until the web UI picks a free port
};

struct Config {
  ServerConfig server;
  DatabaseConfig database;
  RedisConfig redis;
  WebUIConfig webui;
  MetricsConfig metrics;
  AdminConfig admin;
};

inline constexpr std::string_view kDefaultHost = "0.0.0.0";
inline constexpr int kDefaultPort = 8080;
inline constexpr std::string_view kDefaultCertFile = "data/cert.pem";
inline constexpr std::string_view kDefaultKeyFile = "data/key.pem";
inline constexpr std::string_view kDefaultDatabasePath = "data/corvane.db";
inline constexpr std::string_view kDriverSQLite = "sqlite";
inline constexpr std::string_view kDriverPostgres = "postgres";
inline constexpr int64_t kDefaultPostgresPoolSize = 4;
inline constexpr int64_t kDefaultRedisTimeoutMs = 50;
inline constexpr std::string_view kDefaultPython = "python";
inline constexpr std::chrono::seconds kDefaultReadHeaderTimeout{60};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};
inline constexpr std::chrono::seconds kDefaultReadBodyTimeout{60};
inline constexpr std::chrono::seconds kDefaultReadRequestTimeout{300};
inline constexpr int64_t kDefaultReadBodyMinRate = 500;
inline constexpr std::chrono::seconds kDefaultWriteTimeout{60};
inline constexpr int64_t kDefaultMaxConnections = 10000;
inline constexpr int64_t kDefaultMaxBodyBytes = int64_t{64} << 20;
inline constexpr int64_t kDefaultHttp2MaxStreams = 100;

// Reads and decodes the file at `path`. A read failure is returned as is ("open config.yaml: no
// such file or directory"); a value of the wrong type names the file, the line and the key. An
// empty file gives every default; unknown keys are ignored.
Result<Config> Load(const std::string& path);

// Decodes YAML text; `name` is the file name used in error messages.
Result<Config> Parse(std::string_view text, std::string_view name);

// Replaces every absent, empty or zero value that has a default by that default.
void ApplyDefaults(Config& cfg);

}  // namespace corvane::config
