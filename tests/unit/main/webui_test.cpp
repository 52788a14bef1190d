#include "main/webui.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.hpp"

namespace corvane::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listener on 127.0.0.1:port held for the test's life; -1 when the port is taken by another.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

 private:
  int fd_ = -1;
};

// A scratch directory that is the working directory while the test runs.
class WebUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fixtures::MakeTempDir("webui");
    fs::create_directories(root_ / "work");
    old_cwd_ = fs::current_path();
    fs::current_path(root_ / "work");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // webui/app.py as a shell script (the interpreter is "sh" in these tests).
  void writeApp(const fs::path& dir, std::string_view script) const {
    fs::create_directories(dir);
    std::ofstream(dir / "app.py") << script;
  }

  std::string logText() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return ready();
  }
  static std::string fileText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  fs::path old_cwd_;
  std::mutex mu_;
  std::string log_;
  common::Logger logger_{[this](std::string_view line) {
                           std::lock_guard lock(mu_);
                           log_.append(line);
                         },
                         false};
};

TEST_F(WebUITest, FindsTheDirectoryHoldingAppPy) {
  struct Case {
    std::vector<std::string> apps;  // directories, relative to root/work, that get an app.py
    std::vector<std::string> dirs;  // directories made without one
    std::string want;
  };
  const Case cases[] = {
      {{"webui"}, {}, "webui"},
      {{"../webui"}, {"webui"}, "../webui"},
      {{"webui", "../webui"}, {}, "webui"},
      {{}, {"webui"}, "webui"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    fs::remove_all(root_ / "webui");
    fs::remove_all(root_ / "work/webui");
    for (const auto& d : c.dirs) fs::create_directories(d);
    for (const auto& d : c.apps) writeApp(d, "");
    EXPECT_EQ(findWebUIDir(), c.want);
  }
}

TEST_F(WebUITest, PortSearchSkipsTakenPorts) {
  const HeldPort a(kWebUIFirstPort), b(kWebUIFirstPort + 1);
  const int port = findAvailablePort();
  EXPECT_GE(port, kWebUIFirstPort + 2);
  EXPECT_LE(port, kWebUILastPort);
  // The port found is free right now.
  const HeldPort check(port);
}

TEST_F(WebUITest, ChildEnvironmentReplacesInheritedEntries) {
  config::Config cfg;
  cfg.server.port = 8443;
  const std::vector<std::string> inherited = {"PATH=/bin",      "FLASK_PORT=1",
                                              "FLASK_DEBUG=1",  "API_BASE=http://elsewhere",
                                              "CORVANE_PORT=9", "FLASK_PORTS=kept"};
  auto cmd = webUICommand(cfg, 5123, "../webui", inherited);
  EXPECT_EQ(cmd.program, "python");
  EXPECT_EQ(cmd.args, std::vector<std::string>{"app.py"});
  EXPECT_EQ(cmd.dir, "../webui");
  EXPECT_EQ(cmd.env, (std::vector<std::string>{
                         "PATH=/bin", "FLASK_PORTS=kept", "FLASK_PORT=5123", "FLASK_DEBUG=0",
                         "API_BASE=https://127.0.0.1:8443/admin/api", "CORVANE_PORT=8443"}));

  cfg.server.tls_enabled = false;
  cfg.webui.python = "python3";
  cmd = webUICommand(cfg, 5100, "webui", {});
  EXPECT_EQ(cmd.program, "python3");
  EXPECT_NE(std::find(cmd.env.begin(), cmd.env.end(), "API_BASE=http://127.0.0.1:8443/admin/api"),
            cmd.env.end());
}

TEST_F(WebUITest, StartsTheChildOnTheConfiguredPortWithDefaultSignalsAndStopsIt) {
  // The script records what it was given, then ignores SIGINT, so only the SIGKILL ends it.
  writeApp("webui",
           "echo \"$FLASK_PORT $FLASK_DEBUG $CORVANE_PORT $API_BASE $0\" > seen.txt\n"
           "pwd >> seen.txt\n"
           "grep -E '^Sig(Blk|Ign)' /proc/self/status >> seen.txt\n"
           "echo $$ > pid.txt\n"
           "trap '' INT\n"
           "while :; do sleep 1; done\n");
  // As the gateway runs: shutdown signals blocked, SIGPIPE ignored.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);

  // A configured port is used as it is, even though it is taken.
  const HeldPort held(kWebUILastPort);
  config::Config cfg;
  cfg.server.port = 9000;
  cfg.server.tls_enabled = false;
  cfg.webui.python = "sh";
  cfg.webui.port = kWebUILastPort;
  auto child = startFlask(cfg, logger_);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ASSERT_NE(child, nullptr) << logText();
  EXPECT_EQ(cfg.webui.port, kWebUILastPort);
  EXPECT_NE(logText().find(R"("msg":"flask web ui started","port":5199,"dir":"webui")"),
            std::string::npos)
      << logText();

  ASSERT_TRUE(waitFor([&] { return fs::exists("webui/pid.txt"); }));
  const std::string seen = fileText("webui/seen.txt");
  EXPECT_NE(seen.find("5199 0 9000 http://127.0.0.1:9000/admin/api app.py\n" +
                      (root_ / "work/webui").string() + "\n"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("SigBlk:\t0000000000000000"), std::string::npos) << seen;
  // Signals 1-31 at their defaults. Above them, glibc keeps two real-time signals for itself
  // (its sigaction refuses them), so their state is whatever the environment left.
  const size_t ign = seen.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << seen;
  EXPECT_EQ(std::stoull(seen.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << seen;

  const pid_t pid = child->pid();
  killProcess(*child);
  EXPECT_EQ(::kill(pid, 0), -1);  // gone and collected
  killProcess(*child);            // a second stop does nothing
  EXPECT_EQ(logText().find("flask web ui exited"), std::string::npos) << logText();
}

TEST_F(WebUITest, AChildThatEndsOnItsOwnIsReported) {
  writeApp("webui", "exit 3\n");
  config::Config cfg;
  cfg.webui.python = "sh";
  auto child = startFlask(cfg, logger_);
  ASSERT_NE(child, nullptr) << logText();
  EXPECT_TRUE(waitFor([&] { return logText().find("flask web ui exited") != std::string::npos; }))
      << logText();
  EXPECT_NE(logText().find(R"("status":"exit status 3")"), std::string::npos) << logText();
}

TEST_F(WebUITest, AFailedStartIsAWarningAndLeavesThePortUnset) {
  struct Case {
    std::string python;
    bool make_dir;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/python3", true, "fork/exec /nonexistent/python3: no such file or directory"},
      {"no-such-python-here", true, R"(exec: \"no-such-python-here\": not found on PATH)"},
      {"sh", false, "chdir webui: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.python);
    fs::remove_all("webui");
    if (c.make_dir) writeApp("webui", "");
    {
      std::lock_guard lock(mu_);
      log_.clear();
    }
    config::Config cfg;
    cfg.webui.python = c.python;
    EXPECT_EQ(startFlask(cfg, logger_), nullptr);
    EXPECT_EQ(cfg.webui.port, 0);
    const std::string log = logText();
    EXPECT_NE(log.find(R"("level":"warn")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("msg":"failed to start flask web ui","error":")" + c.error),
              std::string::npos)
        << log;
  }
}

TEST(EncodeURLPath, KeepsThePathTheSessionCheckSaw) {
  const std::pair<std::string, std::string> cases[] = {
      {"/admin/dashboard", "/admin/dashboard"},
      {"/admin/a b?c#d%e", "/admin/a%20b%3Fc%23d%25e"},
      {"/admin/static/../dashboard", "/admin/static/%2E%2E/dashboard"},
      {"/admin/./x/.", "/admin/%2E/x/%2E"},
      {"/admin/.../x.y", "/admin/.../x.y"},
      {"/admin/caf\xc3\xa9", "/admin/caf%C3%A9"},
      {"/admin/a:b@c,d;e=f", "/admin/a:b@c,d;e=f"},
      {"/admin//x/", "/admin//x/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(encodeURLPath(in), want) << in;
}

}  // namespace
}  // namespace corvane::main
