// The gateway behind a real reverse proxy on the same machine: nginx, started here on a free
// loopback port with its own configuration and scratch directories. Every request nginx passes
// on arrives from 127.0.0.1, so only the forwarding headers it adds tell its visitors apart from
// a program on this machine.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "gateway_process.hpp"
#include "loopback_util.hpp"

namespace {

using namespace corvane::itest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNginx = "/usr/sbin/nginx";

struct Reply {
  long status = 0;
  std::string body;
  std::string set_cookie;  // the first Set-Cookie value
};

size_t keepSetCookie(char* data, size_t size, size_t n, void* out) {
  const std::string line(data, size * n);
  auto* cookie = static_cast<std::string*>(out);
  if (cookie->empty() && line.size() > 11 && strncasecmp(line.c_str(), "set-cookie:", 11) == 0) {
    *cookie = line.substr(11);
    cookie->erase(0, cookie->find_first_not_of(' '));
    cookie->erase(cookie->find(';'));
  }
  return size * n;
}

Reply call(int port, const std::string& path, const std::string& cookie = {},
           const std::string& post = {}) {
  Reply r;
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!post.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.c_str());
  if (!cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendTo);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keepSetCookie);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.set_cookie);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  const CURLcode rc = curl_easy_perform(c);
  EXPECT_EQ(rc, CURLE_OK) << url << ": " << curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

// nginx in the foreground with one process, everything under `dir`; stopped by the destructor.
class Nginx {
 public:
  Nginx(const fs::path& dir, int port, int upstream_port) : dir_(dir) {
    fs::create_directories(dir_ / "logs");
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log warn;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body;\n"
        << "  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n"
        << "  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    location / {\n"
        << "      proxy_pass http://127.0.0.1:" << upstream_port
        << ";\n"
        // The usual reverse-proxy headers.
        << "      proxy_set_header Host $host;\n"
        << "      proxy_set_header X-Real-IP $remote_addr;\n"
        << "      proxy_set_header X-Forwarded-For "
           "$proxy_add_x_forwarded_for;\n"
        << "    }\n"
        // nginx's defaults: no forwarding header, its own Host.
        << "    location /plain/ {\n"
        << "      proxy_pass http://127.0.0.1:" << upstream_port << "/;\n"
        << "    }\n  }\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execl(kNginx, kNginx, "-p", d.c_str(), "-c", (d + "/nginx.conf").c_str(), "-e",
              (d + "/error.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Nginx() {
    ::kill(pid_, SIGQUIT);
    int st = 0;
    for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
  }
  std::string ErrorLog() const { return FileText(dir_ / "error.log"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

class ReverseProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    root_ = corvane::fixtures::MakeTempDir("proxy");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // A gateway on plain HTTP in root_/name with `extra` appended to its configuration.
  std::unique_ptr<Gateway> startGateway(const std::string& name, int port,
                                        const std::string& extra = {}) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "config.yaml") << "server:\n  host: 127.0.0.1\n  port: " << port
                                       << "\n  tls_enabled: false\n  workers: 1\n"
                                       << extra;
    auto gw = std::make_unique<Gateway>(dir);
    EXPECT_TRUE(gw->WaitListening(port)) << gw->Stderr();
    return gw;
  }

  fs::path root_;
};

TEST_F(ReverseProxyTest, VisitorsOfAProxyOnThisMachineNeedASession) {
  const int gw_port = FreeLoopbackPort();
  const auto gw = startGateway("gw", gw_port);
  int proxy_port = FreeLoopbackPort();
  while (proxy_port == gw_port) proxy_port = FreeLoopbackPort();
  const Nginx nginx(root_ / "nginx", proxy_port, gw_port);
  ASSERT_TRUE(gw->WaitListening(proxy_port, 10s)) << nginx.ErrorLog();

  // Through the proxy: no loopback exemption for the API, /metrics or the pages.
  const Reply exported = call(proxy_port, "/admin/api/providers/export");
  EXPECT_EQ(exported.status, 401) << exported.body;
  EXPECT_EQ(exported.body, R"({"error":"login required"})");
  EXPECT_EQ(call(proxy_port, "/admin/api/keys").status, 401);
  EXPECT_EQ(call(proxy_port, "/metrics").status, 302);
  EXPECT_EQ(call(proxy_port, "/admin/dashboard").status, 302);
  // Through a default proxy_pass too: it adds no forwarding header but speaks HTTP/1.0.
  EXPECT_EQ(call(proxy_port, "/plain/admin/api/providers/export").status, 401);

  // A session from a login through the proxy opens them.
  const std::string password = FileText(root_ / "gw/data/password.txt");
  ASSERT_FALSE(password.empty());
  const Reply login =
      call(proxy_port, "/admin/api/login", {}, R"({"password":")" + password + R"("})");
  ASSERT_EQ(login.status, 200) << login.body;
  ASSERT_TRUE(login.set_cookie.starts_with("session=")) << login.set_cookie;
  EXPECT_EQ(call(proxy_port, "/admin/api/providers/export", login.set_cookie).status, 200);
  EXPECT_EQ(call(proxy_port, "/metrics", login.set_cookie).status, 200);

  // A program on this machine talking to the gateway directly still needs nothing.
  EXPECT_EQ(call(gw_port, "/admin/api/providers/export").status, 200);
  EXPECT_EQ(call(gw_port, "/metrics").status, 200);
}

TEST_F(ReverseProxyTest, TrustLoopbackOffAsksLocalProgramsForASessionToo) {
  const int port = FreeLoopbackPort();
  const auto gw = startGateway("gw", port, "admin:\n  trust_loopback: false\n");
  EXPECT_EQ(call(port, "/admin/api/providers/export").status, 401);
  const std::string password = FileText(root_ / "gw/data/password.txt");
  const Reply login = call(port, "/admin/api/login", {}, R"({"password":")" + password + R"("})");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(call(port, "/admin/api/providers/export", login.set_cookie).status, 200);
}

}  // namespace
