#pragma once
// The administration web UI: a Flask program ("app.py") that the gateway starts as a child
// process on a loopback port, and whose pages it serves under "/admin" through its own port.
//
// The child gets the gateway's environment plus FLASK_PORT (its port), FLASK_DEBUG=0, API_BASE
// (the gateway's admin API as seen from this machine) and CORVANE_PORT (the gateway's port),
// the gateway's standard output and error, default signal handling (the gateway blocks
// SIGINT/SIGTERM for its own wait), and SIGTERM should the gateway die without stopping it.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/logger.hpp"
#include "config/config.hpp"
#include "http/client.hpp"
#include "http/engine.hpp"
#include "middleware/admin_access.hpp"

namespace corvane::main {

// Ports tried by findAvailablePort, on 127.0.0.1.
inline constexpr int kWebUIFirstPort = 5100;
inline constexpr int kWebUILastPort = 5199;

// The started child. A thread waits for it and reports an unexpected end in the log; the exit
// is collected only by killProcess, so the pid cannot be reused while the handle lives.
class WebUIChild {
 public:
  WebUIChild(pid_t pid, common::Logger& logger);
  ~WebUIChild();  // stops the child if killProcess was not called
  WebUIChild(const WebUIChild&) = delete;
  WebUIChild& operator=(const WebUIChild&) = delete;

  pid_t pid() const { return pid_; }

 private:
  friend void killProcess(WebUIChild& child);
  void watch();

  pid_t pid_;
  common::Logger& logger_;
  std::atomic<bool> stopping_{false};
  bool reaped_ = false;
  std::thread watcher_;
};

// The first of "webui", "../webui", "./webui" (relative to the working directory) that holds
// "app.py"; "webui" when none does.
std::string findWebUIDir();

// The first port from 5100 to 5199 on which a listener opens on 127.0.0.1 (closed again at
// once); 5100 when none does.
int findAvailablePort();

// What the child is given: program, arguments, directory and the environment entries the
// gateway sets. For startFlask and its tests.
struct WebUICommand {
  std::string program;            // as configured; looked up on PATH without a '/'
  std::vector<std::string> args;  // {"app.py"}
  std::string dir;                // working directory
  std::vector<std::string> env;   // "NAME=value": inherited entries, then the four
};
WebUICommand webUICommand(const config::Config& cfg, int port, std::string dir,
                          const std::vector<std::string>& inherited_env);

// Starts the child (without waiting for it) as configured, on WebUI.Port or, when that is 0, on
// findAvailablePort(). Success: info "flask web ui started" (port, dir), WebUI.Port holds the
// port used, and the handle is returned. Failure (interpreter or directory missing): warning
// "failed to start flask web ui" with the error, WebUI.Port unchanged, null.
std::unique_ptr<WebUIChild> startFlask(config::Config& cfg, common::Logger& logger);

// Stops the child: SIGINT, half a second's grace, SIGKILL, then collects its exit. Takes at
// least half a second; a second call does nothing.
void killProcess(WebUIChild& child);

// The admin page part of the handler for requests without a route (paths "/admin..."): what
// `access` refuses for AdminArea::kPage gets its refusal (without a valid session a 302 to
// "/admin/login", the login page and "/admin/static/" excepted, with no loopback exemption; a
// path with "//" or dot segments 400; a cross-site logout 403), else the page from the web UI
// at `port`.
http::Awaitable<void> serveAdminPage(http::Request& req, http::RequestContext& ctx,
                                     http::ResponseWriter& w, const middleware::AdminAccess& access,
                                     int port, const http::Client& client);

// Answers the request from the web UI at `port`: 404 "web ui not available" for port 0; else the
// same method, path, query, headers (but Authorization) and body to http://127.0.0.1:port, and
// the answer's status, headers and body (streamed) back, redirects included as they are.
// Unreachable: 502 "web ui error: ...".
http::Awaitable<void> proxyToFlask(http::Request& req, http::RequestContext& ctx,
                                   http::ResponseWriter& w, int port, const http::Client& client);

// The client for proxyToFlask: no time limit (pages may stream), no redirects followed.
http::Client webUIClient();

// `path` (decoded) as the path of a URL: bytes that would change the URL's meaning ('?', '#',
// '%', blanks, controls, non-ASCII) percent-encoded, and the dots of "." and ".." segments too,
// so the web UI sees the very path the session check judged.
std::string encodeURLPath(std::string_view path);

}  // namespace corvane::main
