/*
 * Turns YAML text into a checked Config. Parse hands the parsed document to the decoder, which
 * walks the top-level mapping and passes each known section to a method of its own; that method
 * matches keys and lets the scalar readers convert and range-check the values. The first failure
 * stops the walk and becomes an error with file, line and key path, while unknown keys are
 * skipped. Defaults are filled in only after decoding succeeds, because the readers store empty or
 * 0 for values left blank and that is what marks a field as unset.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>

#include "common/files.hpp"
#include "common/text.hpp"

namespace corvane::config {
namespace {

// Decodes one document; each failure names the file, the 1-based line and the key path.
class Decoder {
 public:
  // Keeps only a view of the name, so the caller's string has to outlive the decoder.
  explicit Decoder(std::string_view name) : name_(name) {}

  Error fail(const YAML::Node& node, std::string_view key, std::string_view what) const {
    std::string m(name_);
    // yaml-cpp counts lines from 0 and uses a negative line for a node without a position.
    if (node.Mark().line >= 0) m += ": line " + std::to_string(node.Mark().line + 1);
    m += ": ";
    if (!key.empty()) m.append(key).append(": ");
    m.append(what);
    return Error::Invalid(std::move(m));
  }

  // Each caller returns on a null node first, so the default branch is left with scalars to quote.
  std::string describe(const YAML::Node& node) const {
    switch (node.Type()) {
      case YAML::NodeType::Map:
        return "a mapping";
      case YAML::NodeType::Sequence:
        return "a sequence";
      default:
        return common::QuoteText(node.Scalar());
    }
  }

  // Plain (unquoted) scalars carry the non-specific tag "?"; quoted ones "!".
  static bool isPlain(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }

  // Calls fn(key, value, path) for each entry of a mapping; a repeated key is an error.
  template <class Fn>
  Result<void> eachEntry(const YAML::Node& map, std::string_view prefix, Fn&& fn) const {
    // Maps each key to the line where it first appeared, so the error for a repeat can point back
    // to it.
    std::map<std::string, int, std::less<>> seen;
    for (const auto& kv : map) {
      // Keys that are null, sequences or mappings can't match a setting name, so the entry is
      // passed over with its value unread.
      if (!kv.first.IsScalar()) continue;
      const std::string key = kv.first.Scalar();
      const std::string path = prefix.empty() ? key : std::string(prefix) + "." + key;
      const int line = kv.first.Mark().line + 1;
      // Checked before fn runs, so the second value of a repeated key is never decoded. This
      // covers unknown keys too.
      if (auto [it, fresh] = seen.emplace(key, line); !fresh) {
        return Fail(
            fail(kv.first, path, "key already defined at line " + std::to_string(it->second)));
      }
      if (auto r = fn(key, kv.second, path); !r) return r;
    }
    return Ok();
  }

  // Takes plain and quoted scalars alike, so an unquoted 123 is read as the text "123". An empty
  // value and "" give the same result.
  Result<void> text(const YAML::Node& node, std::string_view path, std::string& out) const {
    if (node.IsNull()) {
      out.clear();
      return Ok();
    }
    if (!node.IsScalar())
      return Fail(fail(node, path, "cannot read " + describe(node) + " as text"));
    out = node.Scalar();
    return Ok();
  }

  // Null yields 0 without a look at min and max. On failure out is left untouched.
  Result<void> integer(const YAML::Node& node, std::string_view path, int64_t min, int64_t max,
                       int64_t& out) const {
    if (node.IsNull()) {
      out = 0;
      return Ok();
    }
    auto bad = [&] {
      return Fail(fail(node, path, "cannot read " + describe(node) + " as an integer"));
    };
    // A quoted number is text, not an integer, and is refused here.
    if (!node.IsScalar() || !isPlain(node)) return bad();
    std::string_view s = node.Scalar();
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts neither + nor - for an unsigned
    // type. That also makes a doubled sign such as "--5" fail.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    // The size test asks for at least one digit after the prefix; a bare "0x" stays decimal and is
    // refused at the x. A leading zero alone doesn't mean octal: "010" is 10, "0o10" is 8.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
      base = 8;
      s.remove_prefix(2);
    }
    uint64_t mag = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
    // Overflow isn't handled here: from_chars still consumes all the digits then, so a number that
    // is too long gets the range message below, while "12abc" stops early and is not an integer.
    if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) return bad();
    // Capping the magnitude at the int64_t maximum keeps the cast and the negation below within
    // range. The lowest int64_t value is refused as a result, since its magnitude is one larger.
    const bool overflow = ec == std::errc::result_out_of_range ||
                          mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const int64_t v =
        overflow ? 0 : (negative ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag));
    // Quotes the scalar as written, because v is only a placeholder 0 after an overflow.
    if (overflow || v < min || v > max) {
      return Fail(fail(node, path,
                       common::QuoteText(node.Scalar()) + " is out of range (" +
                           std::to_string(min) + " to " + std::to_string(max) + ")"));
    }
    out = v;
    return Ok();
  }

  // The range check happens in the 64-bit overload, so the narrowing cast loses nothing as long as
  // min and max themselves fit an int.
  Result<void> integer(const YAML::Node& node, std::string_view path, int64_t min, int64_t max,
                       int& out) const {
    int64_t v = 0;
    if (auto r = integer(node, path, min, max, v); !r) return r;
    out = static_cast<int>(v);
    return Ok();
  }

  // true/false, and the older yes/no and on/off spellings.
  Result<void> boolean(const YAML::Node& node, std::string_view path,
                       std::optional<bool>& out) const {
    // Null leaves the optional empty, so the caller decides what a blank value means: false for
    // metrics.public and webui.enabled, true for admin.trust_loopback.
    if (node.IsNull()) {
      out.reset();
      return Ok();
    }
    if (node.IsScalar() && isPlain(node)) {
      std::string s = node.Scalar();
      // Any letter case is accepted, such as "Yes" or "OFF". The unsigned char cast is needed
      // because tolower is undefined for negative values.
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (s == "true" || s == "yes" || s == "on") {
        out = true;
        return Ok();
      }
      if (s == "false" || s == "no" || s == "off") {
        out = false;
        return Ok();
      }
    }
    return Fail(fail(node, path, "cannot read " + describe(node) + " as a boolean"));
  }

  // A whole number of seconds, at most a year.
  Result<void> seconds(const YAML::Node& node, std::string_view path,
                       std::chrono::seconds& out) const {
    int64_t secs = 0;
    if (auto r = integer(node, path, 0, 86400 * 365, secs); !r) return r;
    out = std::chrono::seconds(secs);
    return Ok();
  }

  // A section that is absent or empty keeps its defaults; anything but a mapping is an error.
  Result<bool> section(const YAML::Node& node, std::string_view path) const {
    // False tells root to skip the section without an error.
    if (node.IsNull()) return false;
    if (!node.IsMap())
      return Fail(fail(node, path, "cannot read " + describe(node) + " as a mapping"));
    return true;
  }

  // Zero is within every numeric range here; for most of these fields ApplyDefaults later reads it
  // as unset, so "port: 0" ends up as the default port.
  Result<void> server(const YAML::Node& node, ServerConfig& s) const {
    return eachEntry(
        node, "server",
        [&](const std::string& key, const YAML::Node& v, const std::string& path) -> Result<void> {
          if (key == "host") return text(v, path, s.host);
          if (key == "port") return integer(v, path, 0, 65535, s.port);
          if (key == "tls_enabled") return boolean(v, path, s.tls_enabled);
          if (key == "cert_file") return text(v, path, s.cert_file);
          if (key == "key_file") return text(v, path, s.key_file);
          if (key == "read_header_timeout") return seconds(v, path, s.read_header_timeout);
          if (key == "idle_timeout") return seconds(v, path, s.idle_timeout);
          if (key == "read_body_timeout") return seconds(v, path, s.read_body_timeout);
          if (key == "write_timeout") return seconds(v, path, s.write_timeout);
          if (key == "read_request_timeout") return seconds(v, path, s.read_request_timeout);
          if (key == "read_body_min_rate") {
            // With this upper bound only negative numbers and int64_t overflow are refused.
            return integer(v, path, 0, std::numeric_limits<int64_t>::max(), s.read_body_min_rate);
          }
          if (key == "max_connections_per_ip") {
            return integer(v, path, 0, 1000000, s.max_connections_per_ip);
          }
          if (key == "max_connections") {
            return integer(v, path, 0, 1000000, s.max_connections);
          }
          if (key == "max_body_bytes") {
            return integer(v, path, 0, std::numeric_limits<int64_t>::max(), s.max_body_bytes);
          }
          if (key == "http2_max_concurrent_streams") {
            return integer(v, path, 0, 10000, s.http2_max_concurrent_streams);
          }
          if (key == "workers") return integer(v, path, 0, 1024, s.workers);
          return Ok();
        });
  }

  Result<void> database(const YAML::Node& node, DatabaseConfig& d) const {
    return eachEntry(
        node, "database",
        [&](const std::string& key, const YAML::Node& v, const std::string& path) -> Result<void> {
          if (key == "path") return text(v, path, d.path);
          if (key == "url") return text(v, path, d.url);
          if (key == "pool_size") return integer(v, path, 0, 64, d.pool_size);
          if (key == "driver") {
            if (auto r = text(v, path, d.driver); !r) return r;
            // The match is exact, including letter case. Empty passes because ApplyDefaults turns
            // it into SQLite.
            if (d.driver.empty() || d.driver == kDriverSQLite || d.driver == kDriverPostgres) {
              return Ok();
            }
            return Fail(fail(v, path, "unknown driver \"" + d.driver + "\" (sqlite or postgres)"));
          }
          // Empty keeps the default; 0 is a value of its own (keep everything).
          if (key == "retention_days" && !v.IsNull()) {
            return integer(v, path, 0, 100000, d.retention_days);
          }
          return Ok();
        });
  }

  Result<void> redis(const YAML::Node& node, RedisConfig& r) const {
    return eachEntry(
        node, "redis",
        [&](const std::string& key, const YAML::Node& v, const std::string& path) -> Result<void> {
          if (key == "url") {
            // This reader fails only on a mapping or sequence and then names just the kind of
            // node, so its message doesn't reveal the value either.
            if (auto t = text(v, path, r.url); !t) return t;
            // The URL is read in full at start-up; only its scheme is checked here, and the
            // message never repeats the value (it may hold a password).
            if (r.url.empty() || r.url.starts_with("redis://")) return Ok();
            if (r.url.starts_with("rediss://")) {
              return Fail(fail(v, path, "TLS to Redis (rediss://) is not supported"));
            }
            return Fail(fail(v, path, "must start with redis://"));
          }
          if (key == "timeout_ms") return integer(v, path, 0, 60000, r.timeout_ms);
          return Ok();
        });
  }

  Result<void> metrics(const YAML::Node& node, MetricsConfig& m) const {
    return eachEntry(
        node, "metrics",
        [&](const std::string& key, const YAML::Node& v, const std::string& path) -> Result<void> {
          if (key != "public") return Ok();
          std::optional<bool> b;
          if (auto r = boolean(v, path, b); !r) return r;
          m.is_public = b.value_or(false);
          return Ok();
        });
  }

  Result<void> admin(const YAML::Node& node, AdminConfig& a) const {
    return eachEntry(
        node, "admin",
        [&](const std::string& key, const YAML::Node& v, const std::string& path) -> Result<void> {
          if (key != "trust_loopback") return Ok();
          std::optional<bool> b;
          if (auto r = boolean(v, path, b); !r) return r;
          a.trust_loopback = b.value_or(true);  // empty keeps the default
          return Ok();
        });
  }

  Result<void> webui(const YAML::Node& node, WebUIConfig& w) const {
    return eachEntry(
        node, "webui",
        [&](const std::string& key, const YAML::Node& v, const std::string& path) -> Result<void> {
          if (key == "enabled") {
            std::optional<bool> b;
            if (auto r = boolean(v, path, b); !r) return r;
            w.enabled = b.value_or(false);
            return Ok();
          }
          if (key == "python") return text(v, path, w.python);
          if (key == "port") return integer(v, path, 0, 65535, w.port);
          return Ok();
        });
  }

  // An empty document is valid and gives a Config with its initial values.
  Result<Config> root(const YAML::Node& doc) const {
    Config cfg;
    if (doc.IsNull()) return cfg;
    if (!doc.IsMap()) return Fail(fail(doc, "", "cannot read " + describe(doc) + " as a mapping"));
    auto r = eachEntry(
        doc, "",
        [&](const std::string& key, const YAML::Node& v, const std::string& path) -> Result<void> {
          // Unknown sections are dropped before their shape is checked, so a list under an unknown
          // key is no error. A new section has to be added both here and to the dispatch below,
          // where webui takes whatever is left.
          if (key != "server" && key != "database" && key != "webui" && key != "metrics" &&
              key != "admin" && key != "redis") {
            return Ok();
          }
          // Two separate answers: !present means the node has the wrong shape, !*present that the
          // section is empty.
          auto present = section(v, path);
          if (!present) return Fail(present.error());
          if (!*present) return Ok();
          if (key == "server") return server(v, cfg.server);
          if (key == "database") return database(v, cfg.database);
          if (key == "metrics") return metrics(v, cfg.metrics);
          if (key == "admin") return admin(v, cfg.admin);
          if (key == "redis") return redis(v, cfg.redis);
          return webui(v, cfg.webui);
        });
    // The partly filled cfg is discarded on failure.
    if (!r) return Fail(r.error());
    return cfg;
  }

 private:
  std::string_view name_;
};

}  // namespace

// Treats empty text and 0 as unset, so a written 0 counts the same as a missing key. Fields not
// handled here keep what was decoded, such as retention_days, where 0 has its own meaning.
void ApplyDefaults(Config& cfg) {
  auto& s = cfg.server;
  if (s.host.empty()) s.host = kDefaultHost;
  if (s.port == 0) s.port = kDefaultPort;
  if (s.cert_file.empty()) s.cert_file = kDefaultCertFile;
  if (s.key_file.empty()) s.key_file = kDefaultKeyFile;
  if (s.read_header_timeout.count() == 0) s.read_header_timeout = kDefaultReadHeaderTimeout;
  if (s.idle_timeout.count() == 0) s.idle_timeout = kDefaultIdleTimeout;
  if (s.read_body_timeout.count() == 0) s.read_body_timeout = kDefaultReadBodyTimeout;
  if (s.write_timeout.count() == 0) s.write_timeout = kDefaultWriteTimeout;
  if (s.read_request_timeout.count() == 0) s.read_request_timeout = kDefaultReadRequestTimeout;
  if (s.read_body_min_rate == 0) s.read_body_min_rate = kDefaultReadBodyMinRate;
  // Has to come before the per-IP limit, which is derived from it.
  if (s.max_connections == 0) s.max_connections = kDefaultMaxConnections;
  if (s.max_connections_per_ip == 0) {
    // A quarter of the total, but at least 1: 100 connections give 25 per address, while 3 would
    // give 0 by integer division and is raised to 1.
    s.max_connections_per_ip = std::max<int64_t>(1, s.max_connections / 4);
  }
  if (s.max_body_bytes == 0) s.max_body_bytes = kDefaultMaxBodyBytes;
  if (s.http2_max_concurrent_streams == 0) {
    s.http2_max_concurrent_streams = kDefaultHttp2MaxStreams;
  }
  if (cfg.database.path.empty()) cfg.database.path = kDefaultDatabasePath;
  if (cfg.database.driver.empty()) cfg.database.driver = kDriverSQLite;
  if (cfg.database.pool_size == 0) cfg.database.pool_size = kDefaultPostgresPoolSize;
  if (cfg.redis.timeout_ms == 0) cfg.redis.timeout_ms = kDefaultRedisTimeoutMs;
  if (cfg.webui.python.empty()) cfg.webui.python = kDefaultPython;
}

// Turns yaml-cpp's exceptions into error results. The name is used only in messages.
Result<Config> Parse(std::string_view text, std::string_view name) {
  const Decoder dec(name);
  Result<Config> cfg;
  try {
    // Only the first document counts; a file with several is read like its first.
    const YAML::Node doc = YAML::Load(std::string(text));
    cfg = dec.root(doc);
  } catch (const YAML::Exception& e) {
    // Same layout as the decoder's messages, without a key path. It takes e.msg because what()
    // already contains the position and would repeat it.
    std::string m(name);
    if (e.mark.line >= 0) m += ": line " + std::to_string(e.mark.line + 1);
    m += ": " + e.msg;
    return Fail(Error::Invalid(std::move(m)));
  } catch (const std::exception& e) {
    // YAML::Exception derives from std::runtime_error, so this broader handler must stay after the
    // one above.
    return Fail(Error::Invalid(std::string(name) + ": " + e.what()));
  }
  if (cfg) ApplyDefaults(*cfg);
  return cfg;
}

// The path doubles as the name shown in error messages.
Result<Config> Load(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) return Fail(text.error());
  return Parse(*text, path);
}

}  // namespace corvane::config
