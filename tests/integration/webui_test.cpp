// The gateway's side of the web UI, through the real binary: the child it starts (a stand-in
// web UI that echoes what it receives), the session check in front of the pages, and what the
// proxy passes through in both directions.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "gateway_process.hpp"
#include "loopback_util.hpp"

namespace {

using namespace corvane::itest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One answer as the curl callbacks fill it in. The status stays 0 when no response came, so a
// failed transfer cannot match an expected code.
struct Page {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // every field, in order
  std::string body;
  // Set only when body data arrives; for an empty body both keep their default and their
  // difference is zero.
  Clock::time_point first_byte{}, last_byte{};

  // HTTP field names ignore case, so the comparison does too. Repeated fields stay separate values
  // in order of arrival, which the checks on two Set-Cookie fields rely on.
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) out.push_back(v);
    }
    return out;
  }
  // An absent field and a field with an empty value both give an empty string; use All to tell
  // them apart.
  std::string Header(std::string_view name) const {
    auto all = All(name);
    return all.empty() ? std::string() : all.front();
  }
};

// libcurl calls this once per header line, the status line and the closing blank line included.
// Returning anything but the full byte count would abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto* page = static_cast<Page*>(out);
  // Each response block starts with its own status line. Clearing here drops the fields of an
  // interim answer such as 100 Continue, so only the final one's remain.
  if (line.starts_with("HTTP/")) page->headers.clear();
  if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // With nothing but the line ending left, find_last_not_of gives npos, and npos + 1 wraps to 0,
    // so the value becomes empty instead of keeping "\r\n".
    value.erase(value.find_last_not_of("\r\n ") + 1);
    page->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* out) {
  auto* page = static_cast<Page*>(out);
  // The body is still empty only at the first chunk, so first_byte is set once while last_byte
  // moves with each chunk. The streaming check measures the distance between them.
  if (page->body.empty()) page->first_byte = Clock::now();
  page->last_byte = Clock::now();
  page->body.append(data, size * n);
  return size * n;
}

// A request names only what differs from a plain GET. Designated initializers must follow this
// member order, so .path comes before .cookie and .headers.
struct Req {
  std::string method = "GET";
  std::string path{};
  std::string cookie{};
  std::vector<std::string> headers{};
  std::string body{};
};

// Runs one request on a fresh handle, so no cookie or connection carries over from an earlier
// call. Redirects are not followed, curl's default, which lets tests see the 302 itself. A
// transport error is recorded as a test failure, but the page is still returned.
Page fetch(const std::string& base, const Req& r, const std::string& ca = {}) {
  Page page;
  CURL* c = curl_easy_init();
  const std::string url = base + r.path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Replaces only the method word. A body still goes out through POSTFIELDS, which is how a PUT
  // can carry "hello=1".
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  // libcurl keeps the pointer and measures the body with strlen: r has to outlive the transfer,
  // and a body with a NUL byte would be cut there.
  if (!r.body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.c_str());
  // The handle refers to this list without copying it, so it is freed only after the transfer.
  // Without extra headers it stays null, which curl accepts.
  curl_slist* list = nullptr;
  for (const auto& h : r.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (!r.cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, r.cookie.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &page);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &page);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  // Ignores proxy settings from the environment, which could otherwise send these loopback
  // requests elsewhere.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // dot segments reach the gateway as written
  // Certificate checking stays on; this file tells curl which certificate to accept for the
  // gateway's https address.
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  const CURLcode rc = curl_easy_perform(c);
  EXPECT_EQ(rc, CURLE_OK) << r.method << " " << url << ": " << curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &page.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return page;
}

// A listener held on 127.0.0.1:port while it lives (nothing when the port is taken already).
class HeldPort {
 public:
  explicit HeldPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      // Marks that there is nothing to close, so the destructor does not close the same descriptor
      // number a second time.
      fd_ = -1;
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Each test gets its own directory tree and port. The order is fixed: writeConfig, then start the
// Gateway in dir_, then wait until it listens before calling login.
class WebUIProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = corvane::fixtures::MakeTempDir("webui");
    // One level below root_, so that "../webui" seen from the gateway's directory still lies
    // inside the temporary tree and is removed with it.
    dir_ = root_ / "gw";
    fs::create_directories(dir_);
    port_ = FreeLoopbackPort();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The extra text follows the server section directly: a line indented by two spaces, like "
  // tls_enabled: false", still belongs to server, while one at column 0 opens a new section. The
  // temporary stream closes at the end of the statement, so the file is complete before a gateway
  // starts.
  void writeConfig(std::string_view extra) const {
    std::ofstream(dir_ / "config.yaml")
        << "server:\n  host: 127.0.0.1\n  port: " << port_ << "\n  workers: 1\n"
        << extra;
  }

  // Logs in with the generated password; the "session" cookie as a Cookie header value.
  std::string login(const std::string& ca = {}) const {
    const std::string password = FileText(dir_ / "data/password.txt");
    Page p = fetch(base_,
                   {.method = "POST",
                    .path = "/admin/api/login",
                    .headers = {"Content-Type: application/json"},
                    .body = R"({"password":")" + password + R"("})"},
                   ca);
    EXPECT_EQ(p.status, 200) << p.body;
    const std::string set = p.Header("Set-Cookie");
    // Cuts the attributes off: "session=abc; Path=/" becomes "session=abc". Without a semicolon,
    // find gives npos and the whole value is kept.
    return set.substr(0, set.find(';'));
  }

  fs::path root_, dir_;
  int port_ = 0;
  std::string base_;
};

TEST_F(WebUIProcessTest, ServesPagesFromTheChildItStarted) {
  // The script sits only in ../webui; ports 5100 and 5101 are taken.
  fs::create_directories(root_ / "webui");
  fs::copy_file(CORVANE_FAKE_WEBUI, root_ / "webui/app.py");
  writeConfig(std::string("  tls_enabled: false\nwebui:\n  enabled: true\n  python: ") +
              CORVANE_TEST_PYTHON + "\n");
  // Optional, so that the gateway can be started inside the block that holds the ports and live on
  // after it.
  std::optional<Gateway> gw;
  {
    // Both ports stay held until the log reports the child as started. Released earlier, 5100
    // could be free again when the port is chosen.
    const HeldPort a(5100), b(5101);
    gw.emplace(dir_);
    ASSERT_TRUE(gw->WaitStderr("\"msg\":\"flask web ui started\"")) << gw->Stderr();
  }
  std::smatch m;
  // A named copy, because the match results point into this string and are read later.
  const std::string err = gw->Stderr();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"("port":(\d+),"dir":"\.\./webui")"))) << err;
  const int webPort = std::stoi(m[1]);
  // A lower bound rather than 5102 exactly, as some other program may hold that port as well.
  EXPECT_GE(webPort, 5102);
  ASSERT_TRUE(gw->WaitListening(port_)) << gw->Stderr();

  // The login page and static files need no session; the child may still be starting.
  Page loginPage;
  // Up to 200 tries with 50 ms between them, so about ten seconds of waiting plus the time of the
  // requests.
  for (int i = 0; i < 200 && loginPage.status != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    loginPage = fetch(base_, {.path = "/admin/login"});
  }
  ASSERT_EQ(loginPage.status, 200) << loginPage.body;
  EXPECT_EQ(fetch(base_, {.path = "/admin/static/app.css"}).status, 200);
  // Paths that a resolver would turn into another page than the one judged are refused, raw or
  // percent-encoded, with or without a session.
  for (const std::string path :
       {"/admin/static//../dashboard", "/admin/static/../dashboard",
        "/admin/static/%2E%2E/dashboard", "/admin/static/%2e%2e%2fdashboard", "/admin//dashboard",
        "/admin/./dashboard", "/admin/static/%2F%2Fx"}) {
    // Taken by its prefix, "/admin/static/../dashboard" looks like a static file that needs no
    // session; resolved, it is "/admin/dashboard".
    const Page p = fetch(base_, {.path = path});
    EXPECT_EQ(p.status, 400) << path;
    EXPECT_EQ(p.body, R"({"error":"invalid path"})") << path;
  }

  // Everything else without a session: to the login page, also API paths without a route.
  for (const std::string path : {"/admin", "/admin/dashboard", "/administrator",
                                 "/admin/api/no-such-route", "/admin/static"}) {
    // "/administrator" shows that the prefix counts without a following slash, and "/admin/static"
    // that the exemption for static files needs one.
    const Page p = fetch(base_, {.path = path});
    EXPECT_EQ(p.status, 302) << path;
    EXPECT_EQ(p.Header("Location"), "/admin/login") << path;
  }

  const std::string cookie = login();
  // An encoded slash, a plus, an encoded percent sign and an empty value would be likely to change
  // if the query were decoded and rebuilt, so the echoed target is compared as written.
  const Page echo = fetch(base_, {.path = "/admin/echo?q=a%2Fb+c&x=%25&e=",
                                  .cookie = cookie,
                                  .headers = {"X-Test: one", "X-Test: two",
                                              "Authorization: Bearer sk-for-the-gateway"}});
  ASSERT_EQ(echo.status, 200) << echo.body;
  const std::string& e = echo.body;
  EXPECT_NE(e.find(R"("target": "/admin/echo?q=a%2Fb+c&x=%25&e=")"), std::string::npos) << e;
  EXPECT_NE(e.find(R"(["X-Test", "one"], ["X-Test", "two"])"), std::string::npos) << e;
  EXPECT_EQ(e.find("sk-for-the-gateway"), std::string::npos) << e;  // credentials stay here
  // The child sees its own address as Host, not the gateway's port.
  EXPECT_NE(e.find(R"(["Host", "127.0.0.1:)" + std::to_string(webPort) + "\"]"), std::string::npos)
      << e;
  // Canonical, because the temporary directory may be reached through a symlink while a process
  // reports its resolved working directory.
  EXPECT_NE(e.find(R"("cwd": ")" + fs::canonical(root_ / "webui").string() + "\""),
            std::string::npos)
      << e;
  EXPECT_NE(e.find(R"("argv": ["app.py"])"), std::string::npos) << e;
  EXPECT_NE(
      e.find(R"("env": {"FLASK_PORT": ")" + std::to_string(webPort) +
             R"(", "FLASK_DEBUG": "0", "API_BASE": "http://127.0.0.1:)" + std::to_string(port_) +
             R"(/admin/api", "CORVANE_PORT": ")" + std::to_string(port_) + "\"}"),
      std::string::npos)
      << e;
  // Comparing the whole list also shows that the gateway neither joins the two cookies nor adds
  // one of its own.
  EXPECT_EQ(echo.All("Set-Cookie"),
            (std::vector<std::string>{"a=1; Path=/admin", "b=2; Path=/admin"}));
  EXPECT_EQ(echo.All("X-Multi"), (std::vector<std::string>{"one", "two"}));

  // Method and body pass; redirects go to the browser as they are, to come back through the
  // checks; every "/admin..." path is a page.
  const Page post = fetch(base_, {.method = "PUT",
                                  .path = "/admin/echo",
                                  .cookie = cookie,
                                  .headers = {"Content-Type: text/plain"},
                                  .body = "hello=1"});
  EXPECT_NE(post.body.find(R"("method": "PUT")"), std::string::npos) << post.body;
  EXPECT_NE(post.body.find(R"("body": "hello=1")"), std::string::npos) << post.body;
  const Page redirected = fetch(base_, {.path = "/admin/redirect", .cookie = cookie});
  EXPECT_EQ(redirected.status, 302);
  EXPECT_EQ(redirected.Header("Location"), "/admin/echo?from=redirect");
  for (const std::string path : {"/admin/static//../dashboard", "/admin/%2E%2E/admin/dashboard"}) {
    EXPECT_EQ(fetch(base_, {.path = path, .cookie = cookie}).status, 400) << path;
  }
  // The same paths that led to the login page above now reach the child.
  for (const std::string path : {"/administrator", "/admin/api/no-such-route"}) {
    const Page p = fetch(base_, {.path = path, .cookie = cookie});
    EXPECT_EQ(p.status, 200) << path;
    EXPECT_NE(p.body.find(R"("target": ")" + path + "\""), std::string::npos) << p.body;
  }

  // A page that arrives slowly is passed on as it arrives.
  const Page stream = fetch(base_, {.path = "/admin/stream", .cookie = cookie});
  EXPECT_EQ(stream.body, "part1part2");
  // If the gateway collected the page before sending it, both parts would arrive together and the
  // gap would be close to zero.
  EXPECT_GE(stream.last_byte - stream.first_byte, 500ms);

  // The shutdown stops the child.
  const std::smatch pid = [&] {
    std::smatch s;
    std::regex_search(e, s, std::regex(R"("pid": (\d+))"));
    return s;
  }();
  ASSERT_FALSE(pid.empty());
  gw->Signal(SIGTERM);
  EXPECT_EQ(gw->WaitExit(15s), std::optional<int>(0)) << gw->Stderr();
  // Signal 0 delivers nothing and only asks whether the process exists. An unreaped child would
  // still be found, so -1 means that it is gone entirely.
  EXPECT_EQ(::kill(std::stoi(pid[1]), 0), -1);
  EXPECT_EQ(gw->Stderr().find("flask web ui exited"), std::string::npos);
}

TEST_F(WebUIProcessTest, WithoutAWebUIPagesAnswer404Or502) {
  struct Case {
    std::string name, webui;
    long status;
    std::string body;
  };
  // The configured port decides the answer, not the enabled flag: without one there is nowhere to
  // forward to and the answer is 404; with one the gateway tries to connect, fails and answers
  // 502.
  const Case cases[] = {
      {"disabled, no port", "webui:\n  enabled: false\n", 404, "web ui not available"},
      // A web UI started by other means would be reached there; nothing listens.
      {"disabled, port set",
       "webui:\n  enabled: false\n  port: " + std::to_string(FreeLoopbackPort()) + "\n", 502,
       "web ui error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TLS on, the default.
    base_ = "https://127.0.0.1:" + std::to_string(port_);
    writeConfig(c.webui);
    Gateway gw(dir_);
    ASSERT_TRUE(gw.WaitListening(port_)) << gw.Stderr();
    const std::string ca = (dir_ / "data/cert.pem").string();
    const Page p = fetch(base_, {.path = "/admin/dashboard", .cookie = login(ca)}, ca);
    EXPECT_EQ(p.status, c.status);
    EXPECT_TRUE(p.body.starts_with(c.body)) << p.body;
    EXPECT_TRUE(p.Header("Content-Type").starts_with("text/plain")) << p.Header("Content-Type");
    // The next round uses the same port and directory, so this gateway has to be gone before
    // another one starts.
    gw.Signal(SIGTERM);
    EXPECT_EQ(gw.WaitExit(15s), std::optional<int>(0)) << gw.Stderr();
  }
}

}  // namespace
