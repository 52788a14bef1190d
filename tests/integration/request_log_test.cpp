// Every logged request leaves exactly one row, also when the gateway is stopped right after the
// last answer: the rows still queued for the database are written during the shutdown.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_util.hpp"
#include "fixtures/temp_dir.hpp"

namespace {

using namespace corvane::itest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bare connection is enough: nothing is sent and the descriptor is closed at once, so
// waitListening can poll this without adding requests to the ones a test counts.
bool accepts(int port) {
  const int fd = ConnectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The X-Request-ID value of a block of answer headers, "" when absent.
std::string requestIdOf(const std::string& headers) {
  std::istringstream in(headers);
  for (std::string line; std::getline(in, line);) {
    // The name and its colon are 13 characters, compared without regard to case because HTTP
    // header names have none. Requiring more than 13 keeps substr(13) from an empty rest.
    if (line.size() > 13 && strncasecmp(line.c_str(), "x-request-id:", 13) == 0) {
      std::string v = line.substr(13);
      v.erase(0, v.find_first_not_of(' '));
      // getline splits at \n and leaves the \r of the header line, which would otherwise become
      // part of the id and break the comparison with the stored ids.
      v.erase(v.find_last_not_of("\r ") + 1);
      return v;
    }
  }
  return {};
}

// A scrape in the Prometheus text format (0.0.4), checked line by line: every sample belongs to
// a family declared by # TYPE before it, label values are quoted with valid escapes, values are
// numbers, histogram buckets grow and end in +Inf equal to _count. Gives sample -> value.
std::map<std::string, double> parseExposition(const std::string& text) {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::istringstream in(text);
  std::map<std::string, double> last_bucket;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line.starts_with("# TYPE ")) {
      std::istringstream f(line.substr(7));
      std::string name, type;
      f >> name >> type;
      EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << line;
      EXPECT_FALSE(types.contains(name)) << "declared twice: " << name;
      types[name] = type;
      continue;
    }
    if (line.starts_with("#")) {
      EXPECT_TRUE(line.starts_with("# HELP ")) << line;
      continue;
    }
    const size_t brace = line.find('{');
    // Searched from the end because a quoted label value may itself contain spaces; the value is
    // what follows the last one.
    const size_t space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    if (space == std::string::npos) continue;
    const std::string series = line.substr(0, space);
    // Without labels brace is npos, the largest size_t, so min picks the space and the whole
    // series is the name.
    const std::string name = line.substr(0, std::min(brace, space));
    if (brace != std::string::npos) {
      // name="value" pairs, comma separated, values with \\, \" and \n escapes only.
      const std::string labels = line.substr(brace + 1, line.rfind('}', space) - brace - 1);
      // For a="1",b="2" the first round finds eq = 1, starts the value at 3 and stops at the quote
      // at 4; i becomes 5, the comma there is checked, and the next pair starts at 6.
      for (size_t i = 0; i < labels.size();) {
        const size_t eq = labels.find("=\"", i);
        EXPECT_NE(eq, std::string::npos) << line;
        if (eq == std::string::npos) break;
        size_t j = eq + 2;
        for (; j < labels.size() && labels[j] != '"'; ++j) {
          if (labels[j] == '\\') {
            // Steps over the escaped character too, so that an escaped quote does not end the
            // value.
            ++j;
            EXPECT_TRUE(labels[j] == '\\' || labels[j] == '"' || labels[j] == 'n') << line;
          }
        }
        EXPECT_LT(j, labels.size()) << line;
        i = j + 1;
        if (i < labels.size()) {
          EXPECT_EQ(labels[i], ',') << line;
          ++i;
        }
      }
    }
    std::string family = name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      // The suffix is stripped only while the name itself is undeclared: a counter declared as
      // x_count stays its own family, while x_count of a histogram declared as x is traced back to
      // x.
      if (!types.contains(family) && name.ends_with(suffix)) {
        family = name.substr(0, name.size() - std::string(suffix).size());
      }
    }
    EXPECT_TRUE(types.contains(family)) << "undeclared: " << line;
    char* end = nullptr;
    const std::string value = line.substr(space + 1);
    const double v = std::strtod(value.c_str(), &end);
    // strtod must have consumed something and stopped at the end of the string, which rejects both
    // an empty value and trailing text such as 12abc. It also reads the +Inf and NaN spellings.
    EXPECT_TRUE(end != value.c_str() && *end == '\0') << line;
    if (name.ends_with("_bucket")) {
      // A family's first bucket is compared with 0, the value operator[] creates for a new key.
      EXPECT_GE(v, last_bucket[family]) << line;
      last_bucket[family] = v;
    }
    samples[series] = v;
  }
  for (const auto& [name, type] : types) {
    if (type != "histogram") continue;
    EXPECT_EQ(samples[name + "_bucket{le=\"+Inf\"}"], samples[name + "_count"]) << name;
  }
  return samples;
}

// Runs the real gateway binary as a child process in its own temporary directory. A test calls
// start(), then waitListening() before any request; waitExit() is for tests that stop the process
// themselves. Both waiting methods may reap the child and record it in exited_, which TearDown
// relies on.
class RequestLogProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvane::fixtures::MakeTempDir("reqlog");
    port_ = FreeLoopbackPort();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before start() can launch a process that reads it.
    std::ofstream(dir_ / "config.yaml")
        << "server:\n  host: 127.0.0.1\n  port: " << port_ << "\n  tls_enabled: false\n";
  }

  void TearDown() override {
    // A pid of -1 would make kill address every process it may signal, and a reaped pid may
    // already belong to another process, so both cases are kept out.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  void start() {
    const std::string err = (dir_ / "stderr.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The binary gets no arguments; the working directory is what ties it to this test's
      // config.yaml and makes its data directory appear under dir_.
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execl(CORVANE_BINARY, CORVANE_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  bool waitListening() {
    for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
      // Checking for an exit first ends the wait at once when the child failed to start, for
      // example with 127 after a failed exec, instead of using up the 30 seconds.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        exited_ = true;
        return false;
      }
      if (accepts(port_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::optional<int> waitExit(Clock::duration limit) {
    for (const auto until = Clock::now() + limit; Clock::now() < until;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        // A death by signal is mapped as shells do it, so SIGKILL (9) gives 137 and cannot be
        // mistaken for a clean 0.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    // The child is still running and not reaped here; exited_ stays false, so TearDown kills it.
    return std::nullopt;
  }

  std::string stderrText() const { return FileText(dir_ / "stderr.log"); }

  // GET path; the status, and the body into `body`.
  long get(const std::string& path, std::string& body) {
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    // Callers reuse one string for several scrapes, and each must be parsed on its own.
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendTo);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // Keeps proxy settings in the environment from diverting loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // ASSERT macros return without a value and cannot be used in a function returning long; after
    // a failed connection the caller gets status 0.
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    return status;
  }

  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
};

TEST_F(RequestLogProcessTest, EveryRequestHasItsRowAfterAGracefulStop) {
  start();
  ASSERT_TRUE(waitListening()) << stderrText();

  // Several keep-alive clients at once, so rows arrive from more than one connection.
  constexpr int kClients = 4;
  constexpr int kPerClient = 50;
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<long> statuses;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // One handle per thread, reused for its 50 requests, lets curl keep the connection open
      // between them.
      CURL* curl = curl_easy_init();
      for (int i = 0; i < kPerClient; ++i) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/no/such/path/" +
                                std::to_string(c) + "/" + std::to_string(i) + "?q=1";
        std::string body, headers;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendTo);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, AppendTo);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // Taken only after the transfer, so the clients' requests really overlap and just the
        // shared results are serialized.
        std::lock_guard lock(mu);
        EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
        statuses.push_back(status);
        ids.insert(requestIdOf(headers));
      }
      curl_easy_cleanup(curl);
    });
  }
  for (auto& t : clients) t.join();
  constexpr int kRequests = kClients * kPerClient;
  // Checks the count and every status in one go: 4 clients times 50 requests must give 200
  // entries, all 404. The order in which threads finished does not matter.
  ASSERT_EQ(statuses, std::vector<long>(kRequests, 404));
  // A set drops duplicates, so 200 entries mean that no two answers shared an id.
  ASSERT_EQ(ids.size(), size_t{kRequests});
  ASSERT_FALSE(ids.contains(""));

  // Stop at once: some rows are still waiting for their batch.
  ::kill(pid_, SIGTERM);
  // Waiting for the exit comes before opening the database, since rows may be written until the
  // process ends.
  ASSERT_EQ(waitExit(15s), std::optional<int>(0)) << stderrText();
  EXPECT_EQ(stderrText().find("failed to write request logs"), std::string::npos);

  sqlite3* db = nullptr;
  // Read-only mode does not create a missing file, so a gateway that never made its database fails
  // here and not later as an empty table.
  ASSERT_EQ(sqlite3_open_v2((dir_ / "data/corvane.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT request_id, status_code, is_error, request_type, model, "
                               "created_at FROM request_logs",
                               -1, &st, nullptr),
            SQLITE_OK);
  std::set<std::string> stored;
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Counted apart from the set, which would hide a request stored twice: 201 rows with 200
    // distinct ids must fail.
    ++rows;
    stored.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    EXPECT_EQ(sqlite3_column_int(st, 1), 404);
    EXPECT_EQ(sqlite3_column_int(st, 2), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)), "chat");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 4)), "");
    const std::string created = reinterpret_cast<const char*>(sqlite3_column_text(st, 5));
    EXPECT_TRUE(created.ends_with("Z")) << created;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(rows, kRequests);
  EXPECT_EQ(stored, ids);  // one row per answer, under the id the client was given
}

TEST_F(RequestLogProcessTest, MetricsParseAndCountTheRequestsMade) {
  start();
  ASSERT_TRUE(waitListening()) << stderrText();
  std::string body;
  ASSERT_EQ(get("/metrics", body), 200) << body;  // loopback passes the admin checks
  // Later checks compare differences with this scrape. A series that is not there yet reads as 0
  // through operator[], so its first appearance with 7 still counts as 7.
  auto before = parseExposition(body);
  // The key must match the scraped text exactly, label order included, because parseExposition
  // keeps the series as written.
  const std::string requests =
      R"(corvane_requests_total{dialect="openai",model="unknown",provider="",status="404"})";

  constexpr int kRequests = 7;
  for (int i = 0; i < kRequests; ++i) {
    std::string ignored;
    ASSERT_EQ(get("/v1/no-such-endpoint", ignored), 404);
  }
  // The rows reach the database a few milliseconds after their answers.
  std::map<std::string, double> after;
  // Each round replaces both body and after, so the checks below see the last scrape. On a timeout
  // the loop just ends and the row count check reports the number reached.
  for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
    ASSERT_EQ(get("/metrics", body), 200);
    after = parseExposition(body);
    if (after["corvane_request_log_rows_written_total"] >= kRequests) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(after[requests] - before[requests], kRequests) << body;
  EXPECT_EQ(after["corvane_request_duration_seconds_count"] -
                before["corvane_request_duration_seconds_count"],
            kRequests);
  // An absolute value, not a difference: the process is fresh, so the 7 requests must be its only
  // rows although /metrics was fetched several times.
  EXPECT_EQ(after["corvane_request_log_rows_written_total"], kRequests);  // scrapes are not logged
  EXPECT_EQ(after["corvane_request_log_rows_dropped_total"], 0);
  EXPECT_GE(after["corvane_open_connections"], 1);  // the scrape's own
  EXPECT_EQ(after["corvane_open_streams"], 0);
}

}  // namespace
