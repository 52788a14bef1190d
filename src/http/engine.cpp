/*
 * Routes a request by method and path, then runs it through a chain of middleware that ends in the
 * route's handler. Registration fills one segment tree per method and records mistakes as text,
 * which Validate reports. The first Serve call assembles the chains and closes registration, so
 * routes, global middleware and the NoRoute handler must all be in place by then. A chain runs by
 * passing a Next from step to step: a step that doesn't call it ends the request there. The body
 * is read by a step of its own, after the leading head checks. Recovery turns exceptions from
 * later steps into a log entry and, where still possible, a 500.
 */
#include "http/engine.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <system_error>

namespace corvane::http {

struct Engine::Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> param_names;
  // Held by pointer so that a step's address stays the same when the vector grows; `chain` keeps
  // raw pointers to these objects.
  std::vector<std::unique_ptr<Middleware>> own;  // the route's checks, then its handler
  std::vector<const Middleware*> chain;          // globals + own, assembled once
};

// One position in a route tree, reached by the segments before it. `route` is null when no pattern
// ends here, as for "/a" when just "/a/b" is registered. It points into `routes_`, so the elements
// there must keep their addresses.
struct Engine::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> fixed;
  std::unique_ptr<Node> param;
  const Route* route = nullptr;
};

struct Engine::MethodTree {
  std::string method;
  std::unique_ptr<Node> root;
};

namespace {

Awaitable<void> done() { co_return; }

// The callable a HeadCheck wraps; the engine tells head checks apart by it.
struct OnHead {
  // Marks by its type alone: the call goes straight through to `check`.
  Middleware check;
  Awaitable<void> operator()(Request& req, RequestContext& ctx, ResponseWriter& w,
                             Next next) const {
    return check(req, ctx, w, next);
  }
};

// target() matches the exact stored type, so a head check wrapped in another lambda counts as an
// ordinary check and runs after the body has been read.
bool isHeadCheck(const Middleware& m) { return m.target<OnHead>() != nullptr; }

// The chain's step between the head checks and what needs the body.
Awaitable<void> readBody(Request& req, RequestContext&, ResponseWriter& w, Next next) {
  // The source is taken out of the request, so it is read at most once; null means there is
  // nothing left to read.
  if (BodySource* source = std::exchange(req.body_source, nullptr)) {
    // A false result ends the chain here: later checks and the handler don't run.
    if (!co_await source->Read(req, w)) co_return;
  }
  co_await next();
}

const Middleware& readBodyStep() {
  // Static because the chains of all routes keep a pointer to this one object.
  static const Middleware step = readBody;
  return step;
}

Awaitable<void> notFound(Request&, RequestContext&, ResponseWriter& w) {
  w.Json(404, R"({"error":"not found"})");
  co_return;
}

// Escapes a decoded path for a Location header: everything outside the characters a path may
// hold as they are becomes %XX.
std::string escapePath(std::string_view path) {
  // '%', '?' and '#' are left out, so a decoded one can't be taken for an escape, a query or a
  // fragment; line breaks are escaped too.
  static constexpr std::string_view kKeep =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (kKeep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      // Through unsigned char, since a negative char would give an index outside kHex. Byte 0xC3
      // gives 12 and 3, hence "%C3".
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

}  // namespace

// Walks the tree segment by segment; `pos` is just past a '/'. A fixed segment is tried before
// a parameter, and the parameter still gets its turn when the fixed branch leads nowhere.
const Engine::Route* Engine::matchNode(const Node* node, std::string_view path, size_t pos,
                                       Spans& spans, size_t& count) {
  // For "/a/b" at pos 1 the slash is at 2 and the segment is "a"; the recursion goes on at 3. A
  // trailing slash leaves an empty last segment, so "/a/" and "/a" are different paths.
  const size_t slash = path.find('/', pos);
  const bool last = slash == std::string_view::npos;
  const std::string_view seg = path.substr(pos, last ? std::string_view::npos : slash - pos);
  for (const auto& [name, child] : node->fixed) {
    if (name != seg) continue;
    if (last) {
      if (child->route) return child->route;
    } else if (const auto* r = matchNode(child.get(), path, slash + 1, spans, count)) {
      return r;
    }
    // Handle keeps the names within a node distinct, so no later sibling can match. With "/a/b"
    // and "/:x/c" registered, "/a/c" fails under "a" and is then found through the parameter.
    break;
  }
  // A parameter never takes an empty segment: "/users/" doesn't match "/users/:id".
  if (node->param && !seg.empty() && count < spans.size()) {
    spans[count++] = {static_cast<uint32_t>(pos), static_cast<uint32_t>(seg.size())};
    if (last) {
      if (node->param->route) return node->param->route;
    } else if (const auto* r = matchNode(node->param.get(), path, slash + 1, spans, count)) {
      return r;
    }
    // Takes back this segment's span, so a failed branch leaves no trace in the caller's count.
    --count;
  }
  return nullptr;
}

Awaitable<void> Next::operator()() const {
  // A last step that still calls next() gets an awaitable that completes at once.
  if (pos_ == end_) return done();
  return (**pos_)(*req_, *ctx_, *w_, Next(pos_ + 1, end_, req_, ctx_, w_));
}

RouteGroup& RouteGroup::Use(Middleware check) {
  checks_.push_back(std::move(check));
  return *this;
}

// The group's checks are copied and run before the new ones. A later Use on this group doesn't
// reach subgroups or routes already made from it.
RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> checks) const {
  std::vector<Middleware> all = checks_;
  for (auto& c : checks) all.push_back(std::move(c));
  return RouteGroup(engine_, prefix_ + std::string(prefix), std::move(all));
}

void RouteGroup::Handle(std::string_view method, std::string_view path, Handler handler,
                        std::vector<Middleware> checks) {
  std::vector<Middleware> all = checks_;
  for (auto& c : checks) all.push_back(std::move(c));
  engine_->Handle(method, prefix_ + std::string(path), std::move(handler), std::move(all));
}

Engine::Engine() = default;
Engine::~Engine() = default;

void Engine::Use(Middleware m) {
  if (built_flag_) {
    // Chains are already assembled by now, so an addition would have no effect on them; the
    // mistake is kept for Validate instead of being thrown.
    errors_.push_back("global middleware added after serving began");
    return;
  }
  globals_.push_back(std::make_unique<Middleware>(std::move(m)));
}

void Engine::NoRoute(Handler handler) {
  if (built_flag_) {
    errors_.push_back("NoRoute handler set after serving began");
    return;
  }
  // Given the shape of a middleware so that it can stand last in a chain; its Next is dropped.
  no_route_ = std::make_unique<Middleware>([h = std::move(handler)](Request& r, RequestContext& c,
                                                                    ResponseWriter& w,
                                                                    Next) { return h(r, c, w); });
}

RouteGroup Engine::Group(std::string_view prefix, std::vector<Middleware> checks) {
  return RouteGroup(this, std::string(prefix), std::move(checks));
}

void Engine::Handle(std::string_view method, std::string_view path, Handler handler,
                    std::vector<Middleware> checks) {
  const std::string where = "route " + std::string(method) + " " + std::string(path);
  if (built_flag_) {
    errors_.push_back(where + ": registered after serving began");
    return;
  }
  if (method.empty() || path.empty() || path.front() != '/') {
    errors_.push_back(where + ": a route needs a method and a path beginning with \"/\"");
    return;
  }
  if (!handler) {
    errors_.push_back(where + ": no handler");
    return;
  }

  auto tree = std::find_if(trees_.begin(), trees_.end(),
                           [&](const MethodTree& t) { return t.method == method; });
  if (tree == trees_.end()) {
    trees_.push_back(MethodTree{std::string(method), std::make_unique<Node>()});
    tree = std::prev(trees_.end());
  }

  // Find or make the node of each segment, then check the pattern before touching the route.
  std::vector<std::string> names;
  Node* node = tree->root.get();
  std::string_view rest = path.substr(1);
  // "/users/:id" gives the fixed segment "users", then the parameter "id". The path "/" gives a
  // single empty fixed segment. Nodes made before an early return stay in the tree, but match
  // nothing while their `route` is null.
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (!seg.empty() && seg.front() == ':') {
      const std::string_view name = seg.substr(1);
      if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) {
        errors_.push_back(where + ": parameter names must be present and distinct");
        return;
      }
      if (names.size() == Request::kMaxParams) {
        errors_.push_back(where + ": too many parameters");
        return;
      }
      names.emplace_back(name);
      // A node has one parameter child whatever the name, and the names are kept with the route.
      // "/x/:a/p" and "/x/:b/q" can therefore coexist, while "/x/:a" and "/x/:b" end at the same
      // node and count as registered twice.
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      auto it = std::find_if(node->fixed.begin(), node->fixed.end(),
                             [&](const auto& f) { return f.first == seg; });
      if (it == node->fixed.end()) {
        node->fixed.emplace_back(std::string(seg), std::make_unique<Node>());
        it = std::prev(node->fixed.end());
      }
      node = it->second.get();
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  if (node->route) {
    errors_.push_back(where + ": registered twice");
    return;
  }

  Route& route = routes_.emplace_back();
  route.method = std::string(method);
  route.pattern = std::string(path);
  route.param_names = std::move(names);
  for (auto& c : checks) route.own.push_back(std::make_unique<Middleware>(std::move(c)));
  // The handler goes in last and is never a head check, so build always finds a place for the body
  // step before it.
  route.own.push_back(std::make_unique<Middleware>(
      [h = std::move(handler)](Request& r, RequestContext& c, ResponseWriter& w, Next) {
        return h(r, c, w);
      }));
  node->route = &route;
}

Result<void> Engine::Validate() const {
  // Reports the first mistake alone; later ones may merely follow from it.
  if (!errors_.empty()) return Fail(Error::Invalid(errors_.front()));
  return Ok();
}

void Engine::build() {
  built_flag_ = true;
  if (!no_route_)
    no_route_ = std::make_unique<Middleware>(
        [](Request& r, RequestContext& c, ResponseWriter& w, Next) { return notFound(r, c, w); });
  for (Route& r : routes_) {
    r.chain.clear();
    for (const auto& g : globals_) r.chain.push_back(g.get());
    bool body_read = false;
    // The body step goes in before the first step that isn't a head check. For head check A, check
    // B, head check C and the handler, the order is globals, A, body, B, C, handler: C gains
    // nothing from being a head check there.
    for (const auto& m : r.own) {
      if (!body_read && !isHeadCheck(*m)) {
        r.chain.push_back(&readBodyStep());
        body_read = true;
      }
      r.chain.push_back(m.get());
    }
  }
  no_route_chain_.clear();
  for (const auto& g : globals_) no_route_chain_.push_back(g.get());
  // Globals see unmatched requests as well, and the body is read before the NoRoute handler runs.
  no_route_chain_.push_back(&readBodyStep());
  no_route_chain_.push_back(no_route_.get());
}

const Engine::Route* Engine::find(std::string_view method, std::string_view path,
                                  Request* req) const {
  if (path.empty() || path.front() != '/') return nullptr;
  for (const auto& t : trees_) {
    // There is one tree per method, compared with case, so a miss in it is final.
    if (t.method != method) continue;
    Spans spans{};
    size_t count = 0;
    const Route* r = matchNode(t.root.get(), path, 1, spans, count);
    // Parameters are set on a full match alone; a null `req` makes this a mere lookup.
    if (r && req) req->SetParams(&r->param_names, spans, count);
    return r;
  }
  return nullptr;
}

// The view points into the route's own pattern, so it must not outlive the engine. This works
// before the first Serve, since it needs the trees but not the chains.
std::string_view Engine::Match(std::string_view method, std::string_view path, Request* req) const {
  const Route* r = find(method, path, req);
  return r ? std::string_view(r->pattern) : std::string_view{};
}

Awaitable<void> Engine::Serve(Request& req, RequestContext& ctx, ResponseWriter& w) {
  // Concurrent first requests wait here until one of them has built the chains.
  std::call_once(built_, [this] { build(); });
  // A failed lookup sets no parameters, so old ones would otherwise remain for the NoRoute
  // handler.
  req.ClearParams();
  if (const Route* r = find(req.method, req.path, &req)) {
    const auto* begin = r->chain.data();
    return Next(begin, begin + r->chain.size(), &req, &ctx, &w)();
  }

  // Trailing-slash redirect, before any middleware runs.
  const std::string_view path = req.path;
  // "/" is left out, since cutting its slash would leave an empty path. Otherwise "/a/" tries
  // "/a", and "/a" tries "/a/".
  if (path.size() > 1 && path.front() == '/') {
    std::string other =
        path.back() == '/' ? std::string(path.substr(0, path.size() - 1)) : std::string(path) + "/";
    // "//host" in a Location would send the client to another site.
    if (!other.starts_with("//") && find(req.method, other, nullptr) != nullptr) {
      std::string location = escapePath(other);
      if (!req.raw_query.empty()) location.append("?").append(req.raw_query);
      // 307 makes the client repeat the same method and body, which a 301 doesn't guarantee.
      w.Redirect(req.method == "GET" ? 301 : 307, location);
      return done();
    }
  }

  const auto* begin = no_route_chain_.data();
  return Next(begin, begin + no_route_chain_.size(), &req, &ctx, &w)();
}

Middleware HeadCheck(Middleware check) { return OnHead{std::move(check)}; }

// ---------------------------------------------------------------------------------------------
// Recovery

namespace {

std::string demangle(const char* name) {
  int status = 0;
  // The result is allocated with malloc and must be freed here; a name that can't be demangled is
  // returned as it is.
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

// These are errno values, so the callers check the error category first: the same number in
// another category means something else.
bool isBrokenConnectionCode(int value) {
  return value == EPIPE || value == ECONNRESET || value == ECONNABORTED || value == ENOTCONN ||
         value == ESHUTDOWN;
}

// Classifies a fault; returns its type and message, and whether a broken client connection
// caused it.
struct FaultInfo {
  std::string type;
  std::string what;
  bool broken_connection = false;
};

// Rethrows the fault to learn its type. The two system_error types must be caught before
// std::exception, their base, or their codes would be lost.
FaultInfo describe(const std::exception_ptr& fault) {
  FaultInfo info;
  try {
    std::rethrow_exception(fault);
  } catch (const boost::system::system_error& e) {
    info.type = demangle(typeid(e).name());
    info.what = e.what();
    const auto& cat = e.code().category();
    info.broken_connection =
        (cat == boost::system::system_category() || cat == boost::system::generic_category()) &&
        isBrokenConnectionCode(e.code().value());
  } catch (const std::system_error& e) {
    info.type = demangle(typeid(e).name());
    info.what = e.what();
    const auto& cat = e.code().category();
    info.broken_connection = (cat == std::system_category() || cat == std::generic_category()) &&
                             isBrokenConnectionCode(e.code().value());
  } catch (const std::exception& e) {
    info.type = demangle(typeid(e).name());
    info.what = e.what();
  } catch (...) {
    // Names types outside std::exception too: `throw 42` gives "int".
    const std::type_info* t = abi::__cxa_current_exception_type();
    info.type = t ? demangle(t->name()) : "unknown";
    info.what = "(not a std::exception)";
  }
  return info;
}

// The stack at the point of recovery, at most 32 frames; each line is cut at 240 characters,
// since coroutine and template frames can run to several kilobytes each.
void appendStack(std::string& out) {
  constexpr int kMaxFrames = 32;
  constexpr size_t kMaxLine = 240;
  void* frames[kMaxFrames + 1];
  const int n = backtrace(frames, kMaxFrames + 1);
  // One allocation holds the array and its strings, so a single free releases them; null, on
  // failure, gives "?" lines.
  char** symbols = backtrace_symbols(frames, n);
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    std::string line = symbols ? symbols[i] : "?";
    // "binary(_ZN3foo3barEv+0x1c) [0x...]": demangle the name between '(' and '+'.
    const size_t open = line.find('(');
    const size_t plus = line.find('+', open == std::string::npos ? 0 : open);
    // "bin(_Z1fv+0x1c)" has '(' at 3 and '+' at 9, so "_Z1fv" becomes "f()". An empty name, as in
    // "bin(+0x1c)", is left alone.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      line.replace(open + 1, plus - open - 1, demangle(mangled.c_str()));
    }
    if (line.size() > kMaxLine) line.replace(kMaxLine, std::string::npos, "...");
    out.append("\t").append(line).append("\n");
  }
  std::free(symbols);
}

void report(const Request& req, const FaultInfo& info) {
  char when[32] = "?";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (gmtime_r(&now, &tm)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string out;
  out.append("[recovery] ").append(when).append(" fault recovered while serving ");
  // The path goes in without the query string.
  out.append(req.method).append(" ").append(req.path);
  if (info.broken_connection) out.append(" (client connection broken)");
  out.append("\n").append(info.type).append(": ").append(info.what).append("\n");
  appendStack(out);
  // One write, so concurrent reports do not interleave.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace

// Covers just the steps after it in the chain, so it belongs ahead of whatever it has to guard.
Middleware Recovery() {
  return [](Request& req, RequestContext& ctx, ResponseWriter& w, Next next) -> Awaitable<void> {
    std::exception_ptr fault;
    try {
      co_await next();
    } catch (...) {
      // Keeps the exception alive beyond the catch block, so that describe can rethrow it.
      fault = std::current_exception();
    }
    if (!fault) co_return;
    FaultInfo info = describe(fault);
    // Once the request is cancelled or the client has gone, a fault of whatever type counts as a
    // broken connection: it is still logged, but no answer is attempted.
    if (ctx.cancellation.IsCancelled() || w.client_gone()) info.broken_connection = true;
    report(req, info);
    if (info.broken_connection) co_return;
    // A 500 is possible only while nothing is committed. A stream under way is aborted instead,
    // and a committed answer that isn't streaming is left as it is.
    if (!w.committed()) {
      w.Send(500);
    } else if (w.streaming()) {
      w.Abort();
    }
  };
}

}  // namespace corvane::http
