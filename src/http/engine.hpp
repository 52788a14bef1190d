#pragma once
// The route engine: global middlewares, routes with per-route checks, groups, and the handler
// for requests that match no route. Chains are assembled once, on the first request; running
// one walks an array of pointers, with no allocation beyond the coroutine frames.
//
// Matching: exact and case-sensitive on the decoded path, the query plays no part. ":name"
// matches one non-empty segment; a fixed segment wins over a parameter (the parameter is still
// tried when the fixed branch leads nowhere). A method without a route for the path is "no
// route": the global middlewares and the NoRoute handler run; there is no 405. A path without a
// route that would have one with a trailing slash added or removed, for the same method, is
// redirected there before any middleware runs: 301 for GET, 307 otherwise; "/" never is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace corvane::http {

class Next;

// A handler answers through the writer.
using Handler = std::function<Awaitable<void>(Request&, RequestContext&, ResponseWriter&)>;
// A middleware (global, group or per-route check) runs the rest of the chain with
// `co_await next()`, or stops it by answering and returning.
using Middleware = std::function<Awaitable<void>(Request&, RequestContext&, ResponseWriter&, Next)>;

// Marks a per-route check that needs only the request head (method, path, headers, peer): it
// runs before the body is read, so a request it refuses never makes the server take its body.
// The leading head checks of a route run on the head; the body is read before the first check
// that is not one, or before the handler. Global middlewares run on the head too, so they must
// not look at the body.
Middleware HeadCheck(Middleware check);

// The rest of a chain, handed to each middleware. Cheap to copy.
class Next {
 public:
  Awaitable<void> operator()() const;

 private:
  friend class Engine;
  Next(const Middleware* const* pos, const Middleware* const* end, Request* req,
       RequestContext* ctx, ResponseWriter* w)
      : pos_(pos), end_(end), req_(req), ctx_(ctx), w_(w) {}

  const Middleware* const* pos_;
  const Middleware* const* end_;
  Request* req_;
  RequestContext* ctx_;
  ResponseWriter* w_;
};

class Engine;

// Routes registered under a common path prefix, each running the group's checks first.
class RouteGroup {
 public:
  // Adds a check for the routes registered through this group afterwards.
  RouteGroup& Use(Middleware check);
  // A nested group: prefix appended, this group's checks first.
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> checks = {}) const;

  void Handle(std::string_view method, std::string_view path, Handler handler,
              std::vector<Middleware> checks = {});
  void GET(std::string_view path, Handler h, std::vector<Middleware> checks = {}) {
    Handle("GET", path, std::move(h), std::move(checks));
  }
  void POST(std::string_view path, Handler h, std::vector<Middleware> checks = {}) {
    Handle("POST", path, std::move(h), std::move(checks));
  }
  void PUT(std::string_view path, Handler h, std::vector<Middleware> checks = {}) {
    Handle("PUT", path, std::move(h), std::move(checks));
  }
  void DELETE(std::string_view path, Handler h, std::vector<Middleware> checks = {}) {
    Handle("DELETE", path, std::move(h), std::move(checks));
  }

 private:
  friend class Engine;
  RouteGroup(Engine* engine, std::string prefix, std::vector<Middleware> checks)
      : engine_(engine), prefix_(std::move(prefix)), checks_(std::move(checks)) {}

  Engine* engine_;
  std::string prefix_;
  std::vector<Middleware> checks_;
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Appends a global middleware; they run in the order added, for every request that is not
  // redirected, matched or not, before its body is read.
  void Use(Middleware m);

  // Registers a route: `path` is "/" followed by segments; ":name" segments are parameters.
  // `checks` run after the global middlewares, before the handler. Registration mistakes
  // (a duplicate route, a malformed pattern) are collected and reported by Validate.
  void Handle(std::string_view method, std::string_view path, Handler handler,
              std::vector<Middleware> checks = {});
  void GET(std::string_view path, Handler h, std::vector<Middleware> checks = {}) {
    Handle("GET", path, std::move(h), std::move(checks));
  }
  void POST(std::string_view path, Handler h, std::vector<Middleware> checks = {}) {
    Handle("POST", path, std::move(h), std::move(checks));
  }
  void PUT(std::string_view path, Handler h, std::vector<Middleware> checks = {}) {
    Handle("PUT", path, std::move(h), std::move(checks));
  }
  void DELETE(std::string_view path, Handler h, std::vector<Middleware> checks = {}) {
    Handle("DELETE", path, std::move(h), std::move(checks));
  }

  RouteGroup Group(std::string_view prefix, std::vector<Middleware> checks = {});

  // The handler for requests that match no route (404 {"error":"not found"} until set).
  void NoRoute(Handler handler);

  // Ok, or the first registration mistake ("route GET /x: registered twice").
  Result<void> Validate() const;

  // Runs one request: redirect, matched route, or no route. Safe to call from many threads
  // at once once registration is over; registering after the first call has no effect.
  Awaitable<void> Serve(Request& req, RequestContext& ctx, ResponseWriter& w);

  // Which route a method and decoded path reach, without running anything: the route's
  // pattern ("/admin/api/providers/:id"), or "" for no route. Fills req's params when given.
  std::string_view Match(std::string_view method, std::string_view path,
                         Request* req = nullptr) const;

 private:
  struct Route;
  struct Node;
  struct MethodTree;

  using Spans = std::array<std::pair<uint32_t, uint32_t>, Request::kMaxParams>;

  const Route* find(std::string_view method, std::string_view path, Request* req) const;
  static const Route* matchNode(const Node* node, std::string_view path, size_t pos, Spans& spans,
                                size_t& count);
  void build();

  std::vector<std::unique_ptr<Middleware>> globals_;
  std::deque<Route> routes_;
  std::vector<MethodTree> trees_;
  std::unique_ptr<Middleware> no_route_;
  std::vector<const Middleware*> no_route_chain_;
  std::vector<std::string> errors_;
  std::once_flag built_;
  bool built_flag_ = false;  // registration is closed
};

// The first global middleware: an exception escaping the rest of the chain is reported on
// standard error (time, method and path, the fault, a stack), and the client gets 500 with an
// empty body if nothing was sent yet. A stream already under way is aborted. A fault caused by
// the client going away is only reported.
Middleware Recovery();

}  // namespace corvane::http
