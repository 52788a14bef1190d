#pragma once
// The process configuration, read once at start-up from config.yaml and read-only afterwards
// (except WebUI.Port, which the web UI start fills in before serving begins).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace corvane::config {

struct ServerConfig {
  std::string Host;                           // "host"; default "0.0.0.0"
  int Port = 0;                               // "port"; default 8080
  std::optional<bool> TLSEnabled;             // "tls_enabled"; absent means on
  std::string CertFile;                       // "cert_file"; default "data/cert.pem"
  std::string KeyFile;                        // "key_file"; default "data/key.pem"
  std::chrono::seconds ReadHeaderTimeout{0};  // "read_header_timeout"; default 60 s
  std::chrono::seconds IdleTimeout{0};        // "idle_timeout"; default 120 s
  std::chrono::seconds ReadBodyTimeout{0};    // "read_body_timeout"; default 60 s
  std::chrono::seconds WriteTimeout{0};       // "write_timeout"; default 60 s
  int64_t MaxConnections = 0;                 // "max_connections"; default 10,000
  int64_t MaxBodyBytes = 0;                   // "max_body_bytes"; default 64 MiB
  int64_t Http2MaxStreams = 0;                // "http2_max_concurrent_streams"; default 100
  int Workers = 0;                            // "workers"; 0 means one event loop per core

  // Only an explicit false turns TLS off.
  bool IsTLSEnabled() const { return TLSEnabled.value_or(true); }
};

struct DatabaseConfig {
  std::string Path;  // "path"; default "data/corvane.db"
  // "retention_days": request-log rows older than this many days are deleted; 0 keeps all.
  int64_t RetentionDays = 90;
};

struct MetricsConfig {
  bool Public = false;  // "public": GET /metrics without the admin checks
};

struct WebUIConfig {
  bool Enabled = false;  // "enabled"
  std::string Python;    // "python"; default "python"
  int Port = 0;          // "port"; 0 until the web UI picks a free port
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  WebUIConfig WebUI;
  MetricsConfig Metrics;
};

inline constexpr std::string_view kDefaultHost = "0.0.0.0";
inline constexpr int kDefaultPort = 8080;
inline constexpr std::string_view kDefaultCertFile = "data/cert.pem";
inline constexpr std::string_view kDefaultKeyFile = "data/key.pem";
inline constexpr std::string_view kDefaultDatabasePath = "data/corvane.db";
inline constexpr std::string_view kDefaultPython = "python";
inline constexpr std::chrono::seconds kDefaultReadHeaderTimeout{60};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{120};
inline constexpr std::chrono::seconds kDefaultReadBodyTimeout{60};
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
