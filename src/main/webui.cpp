#include "main/webui.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/files.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

extern char** environ;

namespace corvane::main {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultDir = "webui";
constexpr std::string_view kScript = "app.py";
constexpr auto kStopGrace = 500ms;

// The program's path: as given when it names a path, else the first executable of that name
// on PATH.
std::optional<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// What a failed child reports through its pipe before it exits.
struct SpawnFailure {
  int stage;  // 0: chdir, 1: exec
  int err;
};

// Forks and execs `cmd`. Only async-signal-safe calls run in the child (the gateway has threads):
// every string is prepared before the fork.
Result<pid_t> spawn(const WebUICommand& cmd) {
  const auto path = lookPath(cmd.program);
  if (!path) return std::unexpected(Error("exec: \"" + cmd.program + "\": not found on PATH"));
  std::vector<std::string> argv_s{cmd.program};
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> env_s = cmd.env;
  const std::vector<char*> argv = cStrings(argv_s);
  const std::vector<char*> envp = cStrings(env_s);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0)
    return std::unexpected(Error("pipe: " + common::ErrnoText(errno)));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return std::unexpected(Error("fork: " + common::ErrnoText(err)));
  }
  if (pid == 0) {
    // Default handling of every signal and an empty mask: the gateway blocks SIGINT and SIGTERM
    // and ignores SIGPIPE, and both would otherwise carry over into the child.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Should the gateway end without stopping it (a fatal error), the child ends too.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    SpawnFailure f{0, 0};
    if (::chdir(cmd.dir.c_str()) != 0) {
      f.err = errno;
    } else {
      ::execve(path->c_str(), argv.data(), envp.data());
      f = {1, errno};
    }
    [[maybe_unused]] const ssize_t n = ::write(pipefd[1], &f, sizeof f);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  SpawnFailure f{};
  ssize_t n;
  do {
    n = ::read(pipefd[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (n != static_cast<ssize_t>(sizeof f)) return pid;  // the exec closed the pipe: started
  ::waitpid(pid, nullptr, 0);
  if (f.stage == 0)
    return std::unexpected(Error("chdir " + cmd.dir + ": " + common::ErrnoText(f.err)));
  return std::unexpected(Error("fork/exec " + *path + ": " + common::ErrnoText(f.err)));
}

std::string exitText(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return "exit status " + std::to_string(info.si_status);
    case CLD_KILLED:
    case CLD_DUMPED:
      return std::string("signal: ") + ::strsignal(info.si_status);
    default:
      return "ended";
  }
}

// Hop-by-hop and framing fields: each side of the proxy frames its own messages.
bool isHopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length",
                             "Trailer", "TE", "Upgrade", "Proxy-Connection"}) {
    if (http::EqualsIgnoreCase(name, h)) return true;
  }
  return false;
}

bool isURLSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

void appendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The query as received, with only the bytes that cannot stand in a URL (which a well-formed
// request never has) escaped.
std::string urlQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (const unsigned char c : query) {
    if (c <= 0x20 || c >= 0x7f || c == '#' || c == '"' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      appendEscaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

WebUIChild::WebUIChild(pid_t pid, common::Logger& logger)
    : pid_(pid), logger_(logger), watcher_([this] { watch(); }) {}

WebUIChild::~WebUIChild() {
  killProcess(*this);
  if (watcher_.joinable()) watcher_.join();
}

void WebUIChild::watch() {
  siginfo_t info{};
  // WNOWAIT leaves the exit to be collected by killProcess: until then the pid stays ours.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return;
  }
  if (!stopping_.load()) {
    logger_.Warn("flask web ui exited",
                 {{"pid", static_cast<int64_t>(pid_)}, {"status", exitText(info)}});
  }
}

std::string findWebUIDir() {
  for (const char* dir : {"webui", "../webui", "./webui"}) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(dir) / kScript, ec)) return dir;
  }
  return std::string(kDefaultDir);
}

int findAvailablePort() {
  for (int port = kWebUIFirstPort; port <= kWebUILastPort; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open =
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    if (open) return port;
  }
  return kWebUIFirstPort;
}

WebUICommand webUICommand(const config::Config& cfg, int port, std::string dir,
                          const std::vector<std::string>& inherited_env) {
  const std::vector<std::pair<std::string, std::string>> own = {
      {"FLASK_PORT", std::to_string(port)},
      {"FLASK_DEBUG", "0"},
      {"API_BASE", std::string(cfg.server.IsTLSEnabled() ? "https" : "http") +
                       "://127.0.0.1:" + std::to_string(cfg.server.port) + "/admin/api"},
      {"CORVANE_PORT", std::to_string(cfg.server.port)},
  };
  WebUICommand cmd;
  cmd.program = cfg.webui.python.empty() ? std::string(config::kDefaultPython) : cfg.webui.python;
  cmd.args = {std::string(kScript)};
  cmd.dir = std::move(dir);
  for (const auto& entry : inherited_env) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : own) replaced = replaced || name == n;
    if (!replaced) cmd.env.push_back(entry);
  }
  for (const auto& [n, v] : own) cmd.env.push_back(n + "=" + v);
  return cmd;
}

std::unique_ptr<WebUIChild> startFlask(config::Config& cfg, common::Logger& logger) {
  const int port = cfg.webui.port != 0 ? cfg.webui.port : findAvailablePort();
  std::string dir = findWebUIDir();
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  const WebUICommand cmd = webUICommand(cfg, port, dir, env);
  auto pid = spawn(cmd);
  if (!pid) {
    logger.Warn("failed to start flask web ui", {{"error", pid.error()}});
    return nullptr;
  }
  logger.Info("flask web ui started", {{"port", static_cast<int64_t>(port)}, {"dir", dir}});
  cfg.webui.port = port;
  return std::make_unique<WebUIChild>(*pid, logger);
}

void killProcess(WebUIChild& child) {
  if (child.reaped_) return;
  child.stopping_.store(true);
  ::kill(child.pid_, SIGINT);
  std::this_thread::sleep_for(kStopGrace);
  ::kill(child.pid_, SIGKILL);
  while (::waitpid(child.pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  child.reaped_ = true;
  if (child.watcher_.joinable()) child.watcher_.join();
}

std::string encodeURLPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  size_t seg_start = 0;
  while (seg_start <= path.size()) {
    size_t seg_end = path.find('/', seg_start);
    if (seg_end == std::string_view::npos) seg_end = path.size();
    const std::string_view seg = path.substr(seg_start, seg_end - seg_start);
    if (seg == "." || seg == "..") {
      // A client would otherwise resolve them and reach a path the session check never saw.
      for (size_t i = 0; i < seg.size(); ++i) out += "%2E";
    } else {
      for (const unsigned char c : seg) {
        if (isURLSafe(c) && c != '/') {
          out += static_cast<char>(c);
        } else {
          appendEscaped(out, c);
        }
      }
    }
    if (seg_end == path.size()) break;
    out += '/';
    seg_start = seg_end + 1;
  }
  return out;
}

http::Client webUIClient() {
  // The browser follows the web UI's redirects itself, through the gateway's checks; followed
  // here, a redirect would reach a page the session check never judged.
  return http::Client(http::ClientOptions{.timeout = std::chrono::seconds(0), .max_redirects = 0});
}

http::Awaitable<void> serveAdminPage(http::Request& req, http::RequestContext& ctx,
                                     http::ResponseWriter& w, const middleware::AdminAccess& access,
                                     int port, const http::Client& client) {
  if (const auto d = access.Decide(req, middleware::AdminArea::kPage);
      d != middleware::AdminDecision::kAllow) {
    middleware::AdminAccess::Refuse(d, w);
    co_return;
  }
  co_await proxyToFlask(req, ctx, w, port, client);
}

http::Awaitable<void> proxyToFlask(http::Request& req, http::RequestContext& ctx,
                                   http::ResponseWriter& w, int port, const http::Client& client) {
  if (port == 0) {
    w.Text(404, "web ui not available");
    co_return;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + encodeURLPath(req.path);
  if (!req.raw_query.empty()) url += "?" + urlQuery(req.raw_query);

  http::HeaderList headers;
  headers.reserve(req.headers.size());
  for (const auto& f : req.headers) {
    // The Host is the target's; the body is framed anew and any 100-continue was answered here.
    // Credentials meant for the gateway stay with it.
    if (http::EqualsIgnoreCase(f.name, "Host") || http::EqualsIgnoreCase(f.name, "Expect") ||
        http::EqualsIgnoreCase(f.name, "Authorization") || isHopByHop(f.name)) {
      continue;
    }
    headers.emplace_back(f.name, f.value);
  }

  auto resp = co_await client.Send(
      http::UpstreamRequest(req.method, std::move(url), std::move(headers), req.body),
      &ctx.cancellation);
  if (!resp) {
    if (resp.error().kind == ErrorKind::kInvalidInput) {
      w.Send(502);
    } else {
      w.Text(502, "web ui error: " + resp.error().message);
    }
    co_return;
  }
  // A page that arrived whole goes out whole, with its length; anything else as it arrives.
  auto first = co_await resp->body.Read();
  if (!first) {
    w.Text(502, "web ui error: " + first.error().message);
    co_return;
  }
  for (const auto& [name, value] : resp->headers) {
    if (!isHopByHop(name)) w.AddHeader(name, value);
  }
  if (first->empty() || resp->body.Finished()) {
    w.Send(resp->status, std::move(*first));
    co_return;
  }
  if (!co_await w.BeginStream(resp->status, *first)) co_return;
  while (true) {
    auto chunk = co_await resp->body.Read();
    if (!chunk) {
      // The web UI broke off: so does the answer, rather than end as if complete.
      w.Abort();
      co_return;
    }
    if (chunk->empty()) break;
    if (!co_await w.Write(*chunk)) co_return;
  }
  co_await w.End();
}

}  // namespace corvane::main
