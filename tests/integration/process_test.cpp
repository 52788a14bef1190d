// Runs the corvane binary in a scratch working directory and talks to it over loopback.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "gateway_process.hpp"
#include "loopback_util.hpp"

namespace {

using namespace corvane::itest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n ") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// One client with a connection it keeps alive between requests.
class Client {
 public:
  // `ca`: the certificate the server must present (HTTPS), verified for 127.0.0.1.
  explicit Client(std::string ca = {}) : curl_(curl_easy_init()), ca_(std::move(ca)) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response Do(const std::string& method, const std::string& url) {
    Response r;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, AppendTo);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    if (!ca_.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    const CURLcode rc = curl_easy_perform(curl_);
    EXPECT_EQ(rc, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(rc);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }

 private:
  CURL* curl_;
  std::string ca_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvane::fixtures::MakeTempDir("process");
    port_ = FreeLoopbackPort();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeConfig(std::string_view text) const { std::ofstream(dir_ / "config.yaml") << text; }
  std::string serverConfig(std::string_view extra = "") const {
    return "server:\n  host: 127.0.0.1\n  port: " + std::to_string(port_) + "\n" +
           std::string(extra);
  }
  static mode_t mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  // status code -> number of request-log rows with it.
  static std::map<int, int> loggedStatuses(const fs::path& db) {
    std::map<int, int> out;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(conn, "SELECT status_code, COUNT(*) FROM request_logs GROUP BY 1", -1, &st,
                         nullptr);
      while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        out[sqlite3_column_int(st, 0)] = sqlite3_column_int(st, 1);
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return out;
  }

  fs::path dir_;
  int port_ = 0;
};

TEST_F(ProcessTest, UnreadableConfigEndsWithStatusOne) {
  struct Case {
    std::optional<std::string> config;
    std::string stderrText;
  };
  const Case cases[] = {
      {std::nullopt, "failed to load config: open config.yaml: no such file or directory\n"},
      {"server:\n  port: abc\n",
       "failed to load config: config.yaml: line 2: server.port: cannot read \"abc\" as an "
       "integer\n"},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "config.yaml");
    if (c.config) writeConfig(*c.config);
    Gateway gw(dir_);
    EXPECT_EQ(gw.WaitExit(30s), std::optional<int>(1));
    EXPECT_EQ(gw.Stderr(), c.stderrText);
    EXPECT_FALSE(fs::exists(dir_ / "data"));
  }
}

TEST_F(ProcessTest, EmptyConfigServesHTTPSOnAllInterfacesPort8080) {
  writeConfig("");
  Gateway gw(dir_);
  // Port 8080 may be taken on this machine; the banner and the start-up log show the defaults
  // either way.
  ASSERT_TRUE(gw.WaitStderr("\"addr\":\"0.0.0.0:8080\"")) << gw.Stderr();
  const std::string err = gw.Stderr();
  EXPECT_NE(err.find("All services on one port:\x1b[0m  \x1b[32mhttps://localhost:8080\x1b[0m"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("server starting with TLS"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "data/corvane.db"));
  EXPECT_TRUE(fs::exists(dir_ / "data/cert.pem"));
  EXPECT_EQ(mode(dir_ / "data/key.pem"), 0600u);
  gw.Signal(SIGKILL);
}

TEST_F(ProcessTest, ServesHTTPSAndStopsOnSIGTERM) {
  writeConfig(serverConfig());
  Gateway gw(dir_);
  ASSERT_TRUE(gw.WaitListening(port_)) << gw.Stderr();

  EXPECT_TRUE(fs::exists(dir_ / "data/corvane.db"));
  EXPECT_TRUE(FileText(dir_ / "data/cert.pem").starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(FileText(dir_ / "data/key.pem").starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ(mode(dir_ / "data/key.pem"), 0600u);

  // The self-signed certificate verifies for 127.0.0.1.
  Client client((dir_ / "data/cert.pem").string());
  const std::string base = "https://127.0.0.1:" + std::to_string(port_);

  auto root = client.Do("GET", base + "/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.headers["location"], "/admin/dashboard");
  EXPECT_EQ(root.headers["access-control-allow-origin"], "*");

  auto missing = client.Do("GET", base + "/favicon.ico");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"not found"})");
  EXPECT_TRUE(missing.headers["content-type"].starts_with("application/json"));

  for (const std::string path : {"/v1/chat/completions", "/no/such/path"}) {
    auto pre = client.Do("OPTIONS", base + path);
    EXPECT_EQ(pre.status, 204) << path;
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(pre.headers["access-control-allow-methods"], "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(pre.headers["access-control-allow-headers"],
              "Authorization, Content-Type, X-Request-ID");
  }

  // The client's keep-alive connection is idle: it must not hold up the shutdown.
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(5s), std::optional<int>(0)) << gw.Stderr();
  EXPECT_NE(gw.Stderr().find("shutting down..."), std::string::npos);

  // The 404 left its row before the process ended; the root redirect and preflights are not
  // logged.
  EXPECT_EQ(loggedStatuses(dir_ / "data/corvane.db"), (std::map<int, int>{{404, 1}}));
}

// Runs the curl command-line program with `args`; its standard output.
std::string runCurl(std::vector<std::string> args) {
  int out[2];
  if (::pipe(out) != 0) return {};
  args.insert(args.begin(), "curl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

TEST_F(ProcessTest, CurlGetsHTTP2OverTLS) {
  writeConfig(serverConfig());
  Gateway gw(dir_);
  ASSERT_TRUE(gw.WaitListening(port_)) << gw.Stderr();
  const std::string base = "https://127.0.0.1:" + std::to_string(port_);
  const std::string ca = (dir_ / "data/cert.pem").string();
  std::string password = FileText(dir_ / "data/password.txt");
  password.erase(password.find_last_not_of("\r\n ") + 1);

  const std::string token = runCurl(
      {"-s", "--http2", "--cacert", ca, "--noproxy", "*", "-H", "Content-Type: application/json",
       "--data", R"({"name":"h2","password":")" + password + R"("})", base + "/api/genToken"});
  const size_t at = token.find(R"("key_value":")");
  ASSERT_NE(at, std::string::npos) << token;
  const std::string key = token.substr(at + 13, token.find('"', at + 13) - at - 13);

  const std::string models = runCurl({"-s", "-i", "--http2", "--cacert", ca, "--noproxy", "*", "-H",
                                      "Authorization: Bearer " + key, base + "/v1/models"});
  EXPECT_TRUE(models.starts_with("HTTP/2 200")) << models;
  EXPECT_NE(models.find(R"("object":"list")"), std::string::npos) << models;
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(10s), std::optional<int>(0)) << gw.Stderr();
}

TEST_F(ProcessTest, TheDataDirectoryAndTheDatabaseAreTheOwnersOnly) {
  writeConfig(serverConfig("  tls_enabled: false\n"));
  const std::vector<std::string> db_files = {"data/corvane.db", "data/corvane.db-wal",
                                             "data/corvane.db-shm"};
  {
    Gateway gw(dir_);
    ASSERT_TRUE(gw.WaitListening(port_)) << gw.Stderr();
    EXPECT_EQ(mode(dir_ / "data"), 0700u);
    for (const auto& f : db_files) EXPECT_EQ(mode(dir_ / f), 0600u) << f;
    // Left wider by hand (or by an older version) while running: narrowed at the next start.
    for (const auto& f : db_files) fs::permissions(dir_ / f, fs::perms(0644));
    gw.Signal(SIGTERM);
    EXPECT_EQ(gw.WaitExit(10s), std::optional<int>(0)) << gw.Stderr();
  }
  Gateway gw(dir_);
  ASSERT_TRUE(gw.WaitListening(port_)) << gw.Stderr();
  for (const auto& f : db_files) EXPECT_EQ(mode(dir_ / f), 0600u) << f;
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.WaitExit(10s), std::optional<int>(0)) << gw.Stderr();
}

TEST_F(ProcessTest, PlainHTTPNeverTouchesCertificates) {
  writeConfig(serverConfig("  tls_enabled: false\n"));
  Gateway gw(dir_);
  ASSERT_TRUE(gw.WaitListening(port_)) << gw.Stderr();

  Client client;
  auto root = client.Do("GET", "http://127.0.0.1:" + std::to_string(port_) + "/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.headers["location"], "/admin/dashboard");

  const std::string err = gw.Stderr();
  EXPECT_NE(err.find("\x1b[32mhttp://127.0.0.1:" + std::to_string(port_) + "\x1b[0m"),
            std::string::npos);
  EXPECT_NE(err.find("\"msg\":\"server starting\""), std::string::npos) << err;
  EXPECT_EQ(err.find("TLS"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "data/cert.pem"));
  EXPECT_FALSE(fs::exists(dir_ / "data/key.pem"));

  gw.Signal(SIGINT);
  EXPECT_EQ(gw.WaitExit(5s), std::optional<int>(0)) << gw.Stderr();
}

TEST_F(ProcessTest, SecondSignalDoesNotCutTheShutdownShort) {
  writeConfig(serverConfig("  tls_enabled: false\n"));
  Gateway gw(dir_);
  ASSERT_TRUE(gw.WaitListening(port_)) << gw.Stderr();

  // A request in flight: its header is in, its body not yet complete. The server's
  // "100 Continue" shows it has read the header and is reading the body.
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
      "Expect: 100-continue\r\n\r\n";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << answer;
    answer.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 100 Continue")) << answer;
  ASSERT_EQ(::write(fd, "ab", 2), 2);

  gw.Signal(SIGTERM);
  ASSERT_TRUE(gw.WaitStderr("shutting down...")) << gw.Stderr();
  gw.Signal(SIGTERM);
  gw.Signal(SIGINT);
  EXPECT_FALSE(gw.WaitExit(500ms)) << "the request in flight was cut off";

  // The request completes and gets its answer; then the process ends normally.
  ASSERT_EQ(::write(fd, "cd", 2), 2);
  answer.clear();
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    answer.append(buf, static_cast<size_t>(n));
    if (answer.find(R"({"error":"not found"})") != std::string::npos) break;
  }
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
  EXPECT_EQ(gw.WaitExit(15s), std::optional<int>(0)) << gw.Stderr();
}

TEST_F(ProcessTest, ListenFailuresAreFatalServerErrorsAfterTheBanner) {
  const int busy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);

  struct Case {
    std::string name, config, error;
  };
  const std::string port = std::to_string(port_);
  const Case cases[] = {
      {"port in use", serverConfig(), "address already in use"},
      {"IPv6 host without brackets",
       "server:\n  host: \"::1\"\n  port: " + port + "\n  tls_enabled: false\n",
       "listen tcp ::1:" + port},
      // Files that exist are used as they are, so broken ones fail when the listener reads them.
      {"unreadable certificate",
       "server:\n  host: 127.0.0.1\n  port: " + std::to_string(FreeLoopbackPort()) +
           "\n  cert_file: bad-cert.pem\n  key_file: bad-key.pem\n",
       "bad-cert.pem"},
  };
  std::ofstream(dir_ / "bad-cert.pem") << "not a certificate";
  std::ofstream(dir_ / "bad-key.pem") << "not a key";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.config);
    Gateway gw(dir_);
    EXPECT_EQ(gw.WaitExit(30s), std::optional<int>(1));
    const std::string err = gw.Stderr();
    const auto banner = err.find("All services on one port:");
    const auto fatal = err.find("\"msg\":\"server error\"");
    ASSERT_NE(banner, std::string::npos) << err;
    ASSERT_NE(fatal, std::string::npos) << err;
    EXPECT_LT(banner, fatal);
    EXPECT_NE(err.find(c.error, fatal), std::string::npos) << err;
  }
  ::close(busy);
}

TEST_F(ProcessTest, UnusableDatabasePathIsFatal) {
  std::ofstream(dir_ / "blocker") << "a file where a directory is needed";
  writeConfig(serverConfig("database:\n  path: blocker/corvane.db\n"));
  Gateway gw(dir_);
  EXPECT_EQ(gw.WaitExit(30s), std::optional<int>(1));
  const std::string err = gw.Stderr();
  EXPECT_NE(err.find("\"msg\":\"failed to init database\""), std::string::npos) << err;
  EXPECT_EQ(err.find("All services on one port:"), std::string::npos);
}

}  // namespace
