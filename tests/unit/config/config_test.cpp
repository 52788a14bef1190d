/*
 * Checks the YAML settings loader through its two entrances: Load, which reads a file by path, and
 * Parse, which takes the text itself plus the name to put at the front of error messages. Both
 * give either filled settings or an error with a message, so most tests assert success before they
 * read fields. The cases cover defaults, explicit values, the difference between zero, empty and
 * absent, and the wording of refusals. No state is shared between tests, and those that need the
 * disk make a temporary directory of their own.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixtures/temp_dir.hpp"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

// The string returned by write goes straight into Load, so it has to be the path of the file just
// written.
struct TempDir : fixtures::TempDir {
  TempDir() : fixtures::TempDir("config") {}
  std::string write(std::string_view name, std::string_view text) const {
    return Write(name, text);
  }
};

TEST(ConfigLoad, EmptyFileGivesEveryDefault) {
  TempDir dir;
  // Three texts that hold no settings: zero bytes, a lone comment, and a document marker with
  // nothing after it. All must load as a success rather than be refused for lacking a mapping at
  // the top.
  for (std::string_view text : {"", "# only a comment\n", "---\n"}) {
    auto cfg = Load(dir.write("config.yaml", text));
    ASSERT_TRUE(cfg) << cfg.error().message;
    EXPECT_EQ(cfg->server.host, "0.0.0.0");
    EXPECT_EQ(cfg->server.port, 8080);
    // The field is optional so that "not said" stays distinct from false. IsTLSEnabled turns the
    // unset state into true.
    EXPECT_FALSE(cfg->server.tls_enabled.has_value());
    EXPECT_TRUE(cfg->server.IsTLSEnabled());
    EXPECT_EQ(cfg->server.cert_file, "data/cert.pem");
    EXPECT_EQ(cfg->server.key_file, "data/key.pem");
    EXPECT_EQ(cfg->server.read_header_timeout, std::chrono::seconds(60));
    EXPECT_EQ(cfg->server.idle_timeout, std::chrono::seconds(120));
    EXPECT_EQ(cfg->server.read_request_timeout, std::chrono::seconds(300));
    EXPECT_EQ(cfg->server.read_body_min_rate, 500);
    EXPECT_EQ(cfg->server.max_connections_per_ip, 2500);  // a quarter of max_connections
    // 64 << 20 is 67108864 bytes, or 64 MiB.
    EXPECT_EQ(cfg->server.max_body_bytes, 64 << 20);
    EXPECT_EQ(cfg->server.http2_max_concurrent_streams, 100);
    // Zero is a value of its own here and for webui.port, while a server.port of 0 is replaced by
    // 8080.
    EXPECT_EQ(cfg->server.workers, 0);
    EXPECT_EQ(cfg->database.path, "data/corvane.db");
    EXPECT_FALSE(cfg->webui.enabled);
    EXPECT_EQ(cfg->webui.python, "python");
    EXPECT_EQ(cfg->webui.port, 0);
    EXPECT_TRUE(cfg->admin.trust_loopback);
  }
}

TEST(ConfigLoad, ReadsEveryKeyAndIgnoresUnknownOnes) {
  // The values differ from the defaults, so a key that is dropped on the way shows up as a failed
  // check. Two unknown things are mixed in, a key inside a known section and a whole logging
  // section, and neither may cause an error. The word yes has to read as true.
  auto cfg = Parse(R"(
server:
  host: 127.0.0.1
  port: 9443
  tls_enabled: true
  cert_file: /etc/corvane/cert.pem
  key_file: /etc/corvane/key.pem
  read_header_timeout: 5
  idle_timeout: 30
  read_request_timeout: 120
  read_body_min_rate: 2000
  max_connections_per_ip: 64
  max_body_bytes: 1048576
  http2_max_concurrent_streams: 250
  workers: 3
  shiny_new_option: [1, 2]
database:
  path: /var/lib/corvane/db.sqlite
  retention_days: 30
metrics:
  public: true
admin:
  trust_loopback: false
webui:
  enabled: yes
  python: /usr/bin/python3
  port: 5001
logging:
  level: debug
)",
                   "config.yaml");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->server.host, "127.0.0.1");
  EXPECT_EQ(cfg->server.port, 9443);
  EXPECT_EQ(cfg->server.tls_enabled, std::optional<bool>(true));
  EXPECT_EQ(cfg->server.cert_file, "/etc/corvane/cert.pem");
  EXPECT_EQ(cfg->server.key_file, "/etc/corvane/key.pem");
  // Plain numbers in the text are whole seconds, so 5 becomes seconds(5).
  EXPECT_EQ(cfg->server.read_header_timeout, std::chrono::seconds(5));
  EXPECT_EQ(cfg->server.idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(cfg->server.read_request_timeout, std::chrono::seconds(120));
  EXPECT_EQ(cfg->server.read_body_min_rate, 2000);
  // A cap that is given stands as written and is not worked out from max_connections.
  EXPECT_EQ(cfg->server.max_connections_per_ip, 64);
  EXPECT_EQ(cfg->server.max_body_bytes, 1048576);
  EXPECT_EQ(cfg->server.http2_max_concurrent_streams, 250);
  EXPECT_EQ(cfg->server.workers, 3);
  EXPECT_EQ(cfg->database.path, "/var/lib/corvane/db.sqlite");
  EXPECT_EQ(cfg->database.retention_days, 30);
  EXPECT_TRUE(cfg->metrics.is_public);
  EXPECT_FALSE(cfg->admin.trust_loopback);
  EXPECT_TRUE(cfg->webui.enabled);
  EXPECT_EQ(cfg->webui.python, "/usr/bin/python3");
  EXPECT_EQ(cfg->webui.port, 5001);
}

TEST(ConfigLoad, RetentionOfZeroKeepsEverythingAndEmptyKeepsTheDefault) {
  // Zero is a real setting for this key and must reach the field. A key with nothing after its
  // colon counts as not given and leaves 90. A negative number is refused, not clamped to zero.
  EXPECT_EQ(Parse("database:\n  retention_days: 0\n", "c.yaml")->database.retention_days, 0);
  EXPECT_EQ(Parse("database:\n  retention_days:\n", "c.yaml")->database.retention_days, 90);
  EXPECT_FALSE(Parse("database:\n  retention_days: -1\n", "c.yaml"));
}

TEST(ConfigLoad, DatabaseDriver) {
  auto def = Parse("", "c.yaml");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->database.driver, "sqlite");
  EXPECT_EQ(def->database.pool_size, 4);
  auto pg = Parse("database:\n  driver: postgres\n  url: postgresql://u:p@h/db\n  pool_size: 8\n",
                  "c.yaml");
  ASSERT_TRUE(pg) << pg.error().message;
  EXPECT_EQ(pg->database.driver, "postgres");
  EXPECT_EQ(pg->database.url, "postgresql://u:p@h/db");
  EXPECT_EQ(pg->database.pool_size, 8);
  // The driver name is checked while parsing, so a wrong one fails here and not later when a
  // database is opened. The message quotes the name found.
  auto bad = Parse("database:\n  driver: mysql\n", "c.yaml");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("unknown driver \"mysql\""), std::string::npos);
  // A pool of 8 passes above and 100 does not, so the size has an upper limit between them.
  EXPECT_FALSE(Parse("database:\n  pool_size: 100\n", "c.yaml"));
}

TEST(ConfigLoad, Redis) {
  auto def = Parse("", "c.yaml");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->redis.url, "");  // off
  EXPECT_EQ(def->redis.timeout_ms, 50);
  auto on = Parse("redis:\n  url: redis://:pw@10.0.0.5:6380/1\n  timeout_ms: 20\n", "c.yaml");
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(on->redis.url, "redis://:pw@10.0.0.5:6380/1");
  EXPECT_EQ(on->redis.timeout_ms, 20);
  struct Bad {
    std::string yaml, message;
  };
  // Each text is paired with a fragment that its message must contain. The two timeouts fall on
  // either side of the accepted range, in which 20 and the default 50 lie.
  for (const Bad& b : {Bad{"redis:\n  url: rediss://:pw@h:6380\n", "TLS"},
                       Bad{"redis:\n  url: http://:pw@h\n", "redis://"},
                       Bad{"redis:\n  timeout_ms: -5\n", "timeout_ms"},
                       Bad{"redis:\n  timeout_ms: 600000\n", "timeout_ms"}}) {
    auto r = Parse(b.yaml, "c.yaml");
    ASSERT_FALSE(r) << b.yaml;
    EXPECT_NE(r.error().message.find(b.message), std::string::npos) << r.error().message;
    // The first two urls carry the password "pw". A message about a bad url therefore cannot quote
    // the value, as the type errors for other keys do, or the password would travel with the
    // error.
    EXPECT_EQ(r.error().message.find("pw"), std::string::npos) << r.error().message;
  }
}

TEST(ConfigLoad, ZeroAndEmptyValuesFallBackToDefaults) {
  // Covers several forms of "not given": a quoted empty text, a zero port, a key without a value,
  // a section without a body (database) and a section left out (metrics). A bare "database:" is
  // accepted, although a text in the same place is refused as not being a mapping.
  auto cfg = Parse(
      "server:\n  host: \"\"\n  port: 0\n  cert_file:\ndatabase:\nwebui:\n  port: 0\n"
      "admin:\n  trust_loopback:\n",
      "config.yaml");
  ASSERT_TRUE(cfg) << cfg.error().message;
  EXPECT_EQ(cfg->server.host, "0.0.0.0");
  EXPECT_EQ(cfg->server.port, 8080);
  EXPECT_EQ(cfg->database.retention_days, 90);
  EXPECT_FALSE(cfg->metrics.is_public);
  EXPECT_EQ(cfg->server.cert_file, "data/cert.pem");
  EXPECT_EQ(cfg->database.path, "data/corvane.db");
  EXPECT_EQ(cfg->webui.port, 0);
  EXPECT_TRUE(cfg->admin.trust_loopback);  // empty keeps the default, not false
}

TEST(ConfigLoad, PerAddressConnectionCapFollowsTheConnectionCap) {
  // The cap is a quarter of max_connections in whole numbers: 30 / 4 gives 7. For 2 the division
  // gives 0, which is raised to 1.
  EXPECT_EQ(Parse("server:\n  max_connections: 30\n", "c.yaml")->server.max_connections_per_ip, 7);
  EXPECT_EQ(Parse("server:\n  max_connections: 2\n", "c.yaml")->server.max_connections_per_ip, 1);
  EXPECT_FALSE(Parse("server:\n  max_connections_per_ip: -1\n", "c.yaml"));
  EXPECT_FALSE(Parse("server:\n  read_body_min_rate: fast\n", "c.yaml"));
}

TEST(ConfigLoad, TLSIsOnUnlessExplicitlyFalse) {
  // The field stored is what the optional must hold, and on is what IsTLSEnabled must answer. They
  // differ in the first two rows, where nothing is stored and the answer is still true.
  struct Case {
    std::string yaml;
    std::optional<bool> stored;
    bool on;
  };
  const Case cases[] = {
      {"server:\n  port: 1\n", std::nullopt, true},
      {"server:\n  tls_enabled:\n", std::nullopt, true},
      {"server:\n  tls_enabled: true\n", true, true},
      {"server:\n  tls_enabled: false\n", false, false},
      {"server:\n  tls_enabled: off\n", false, false},
      {"server:\n  tls_enabled: False\n", false, false},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.yaml, "config.yaml");
    ASSERT_TRUE(cfg) << c.yaml << cfg.error().message;
    EXPECT_EQ(cfg->server.tls_enabled, c.stored) << c.yaml;
    EXPECT_EQ(cfg->server.IsTLSEnabled(), c.on) << c.yaml;
  }
}

TEST(ConfigLoad, WrongTypesNameTheKeyAndLine) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const Case cases[] = {
      {"# comment\nserver:\n  port: abc\n",
       R"(config.yaml: line 3: server.port: cannot read "abc" as an integer)"},
      {"server:\n  port: \"8080\"\n",
       R"(config.yaml: line 2: server.port: cannot read "8080" as an integer)"},
      {"server:\n  port: 80.5\n",
       R"(config.yaml: line 2: server.port: cannot read "80.5" as an integer)"},
      {"server:\n  port: 70000\n",
       R"(config.yaml: line 2: server.port: "70000" is out of range (0 to 65535))"},
      {"server:\n  port: -1\n",
       R"(config.yaml: line 2: server.port: "-1" is out of range (0 to 65535))"},
      {"server:\n  tls_enabled: maybe\n",
       R"(config.yaml: line 2: server.tls_enabled: cannot read "maybe" as a boolean)"},
      {"server:\n  host:\n    name: x\n",
       "config.yaml: line 3: server.host: cannot read a mapping as text"},
      {"admin:\n  trust_loopback: 0\n",
       R"(config.yaml: line 2: admin.trust_loopback: cannot read "0" as a boolean)"},
      {"webui:\n  enabled: [true]\n",
       "config.yaml: line 2: webui.enabled: cannot read a sequence as a boolean"},
      {"database: data/x.db\n",
       R"(config.yaml: line 1: database: cannot read "data/x.db" as a mapping)"},
      {"server:\n  workers: -2\n",
       R"(config.yaml: line 2: server.workers: "-2" is out of range (0 to 1024))"},
      {"server:\n  port: 1\n  port: 2\n",
       "config.yaml: line 3: server.port: key already defined at line 2"},
      {"just text\n", R"(config.yaml: line 1: cannot read "just text" as a mapping)"},
  };
  for (const auto& c : cases) {
    auto cfg = Parse(c.yaml, "config.yaml");
    ASSERT_FALSE(cfg) << c.yaml;
    // Whole messages are compared, so a change of wording, quoting or range limits in the loader
    // has to be matched in the table.
    EXPECT_EQ(cfg.error().message, c.message);
  }
}

TEST(ConfigLoad, SyntaxErrorNamesTheLine) {
  auto cfg = Parse("server:\n  port: 1\n  host: [unclosed\n", "config.yaml");
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message.starts_with("config.yaml: line ")) << cfg.error().message;
}

TEST(ConfigLoad, ReadErrorsAreReturnedAsTheyAre) {
  TempDir dir;
  // The directory is new and nothing is written to it, so the path is sure to be missing.
  const auto missing = (dir.path() / "config.yaml").string();
  auto cfg = Load(missing);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message, "open " + missing + ": no such file or directory");

  // A directory gets past the open step and fails on reading, hence "read" here and "open" above.
  // Neither message has a line number, because parsing never began.
  auto d = Load(dir.path().string());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "read " + dir.path().string() + ": is a directory");
}

}  // namespace
}  // namespace corvane::config
