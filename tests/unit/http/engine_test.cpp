/*
 * Runs requests through an Engine in memory and checks routing, chain order, body reading,
 * registration errors and fault handling. Each request goes through Serve with a fresh context and
 * a recording writer, so status, body, headers and abort state can be read once the coroutine has
 * finished. Order is observed through a shared trace vector: test middlewares and handlers append
 * their names as control enters and leaves them, and the tests compare the resulting sequence.
 * Routes and middlewares are registered before the first Serve call.
 */
#include "http/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/run_coroutine.hpp"

namespace corvane::http {
namespace {

// The assertions read the writer and trace straight after this call, so it must not return before
// the coroutine is done. Callers also pass locals to Serve by reference, which have to stay alive
// that long.
void runSync(Awaitable<void> a) { fixtures::Run(std::move(a)); }

// The path is taken as already decoded: a case may hold a literal space, as in
// "/admin/api/providers/a b".
Request makeRequest(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  // The question mark is added only for a non-empty query, so "/v1/models" with "x=1" gives
  // "/v1/models?x=1" and without a query stays "/v1/models".
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  return r;
}

// A handler that answers with its own name and the parameters it sees.
Handler named(std::string name) {
  // The name is captured by value because the handler runs long after this function has returned.
  // The captures live in the closure, not in the coroutine frame, so the closure must outlive the
  // running coroutine.
  return [name](Request& req, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
    std::string body = name;
    // The fixed order makes the answer predictable, and empty parameters are left out: keys route
    // 7/9 yields "GetProviderKey id=7 keyId=9", a plain route just its name.
    for (const char* p : {"id", "keyId"}) {
      if (!req.Param(p).empty()) body += " " + std::string(p) + "=" + std::string(req.Param(p));
    }
    w.Text(200, body);
    co_return;
  };
}

// A middleware that appends its name to a trace, before and after the rest of the chain.
Middleware traced(std::vector<std::string>& trace, std::string name) {
  // The trace is held by reference, so it must still exist whenever the engine serves a request.
  return [&trace, name](Request&, RequestContext&, ResponseWriter&, Next next) -> Awaitable<void> {
    trace.push_back(name);
    co_await next();
    // Reached only when the rest of the chain returns normally; an exception from next() would
    // skip this entry.
    trace.push_back("/" + name);
  };
}

// Answers without calling Next, so nothing further down the chain runs. It leaves a single trace
// entry, with no closing one.
Middleware stopWith(std::vector<std::string>& trace, std::string name, int status) {
  return [&trace, name, status](Request&, RequestContext&, ResponseWriter& w,
                                Next) -> Awaitable<void> {
    trace.push_back(name);
    w.Json(status, R"({"error":"refused"})");
    co_return;
  };
}

class EngineRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    // This entry in the trace is how the routing test tells whether middlewares ran at all.
    engine.Use(traced(trace, "global"));
    engine.GET("/", named("root"));
    engine.GET("/v1/models", named("ListModels"));
    engine.POST("/v1/chat/completions", named("ChatCompletions"));
    auto admin = engine.Group("/admin/api");
    admin.GET("/providers", named("ListProviders"));
    admin.POST("/providers", named("CreateProvider"));
    admin.GET("/providers/:id", named("GetProvider"));
    admin.PUT("/providers/:id", named("UpdateProvider"));
    // Registered after "/providers/:id", so the export case also shows that a fixed segment wins
    // regardless of registration order.
    admin.GET("/providers/export", named("ExportProviders"));
    admin.POST("/providers/test", named("TestProvider"));
    admin.POST("/providers/fetch-models", named("FetchProviderModels"));
    admin.GET("/providers/:id/keys", named("ListProviderKeys"));
    admin.GET("/providers/:id/keys/:keyId", named("GetProviderKey"));
    admin.POST("/keys", named("CreateApiKey"));
    admin.DELETE("/keys/:id", named("DeleteApiKey"));
    // Registration calls return nothing to check here; mistakes surface in Validate. A fatal
    // failure in SetUp keeps the test body from running against a broken table.
    ASSERT_TRUE(engine.Validate().has_value());
  }

  Engine engine;
  std::vector<std::string> trace;
};

TEST_F(EngineRouting, RoutesRedirectsAndNoRoute) {
  struct Case {
    std::string method, path, query;
    int status;
    std::string body;      // for answers
    // Empty means the case expects an answer and its body is compared; otherwise the Location
    // header is compared and the body must be empty.
    std::string location;  // for redirects
    bool middlewares_ran;
  };
  // Matching depends on the method as well as the path. "/providers/export" is fixed for GET only,
  // so PUT falls back to ":id" and sees id=export. Redirect targets are encoded again, turning the
  // space in "a b" into "%20".
  const std::vector<Case> cases = {
      {"GET", "/", "", 200, "root", "", true},
      {"GET", "/v1/models", "x=1", 200, "ListModels", "", true},
      {"POST", "/v1/chat/completions", "", 200, "ChatCompletions", "", true},
      // A fixed segment wins over a parameter.
      {"GET", "/admin/api/providers/export", "", 200, "ExportProviders", "", true},
      {"POST", "/admin/api/providers/test", "", 200, "TestProvider", "", true},
      {"POST", "/admin/api/providers/fetch-models", "", 200, "FetchProviderModels", "", true},
      {"GET", "/admin/api/providers/42", "", 200, "GetProvider id=42", "", true},
      {"PUT", "/admin/api/providers/export", "", 200, "UpdateProvider id=export", "", true},
      {"GET", "/admin/api/providers/7/keys/9", "", 200, "GetProviderKey id=7 keyId=9", "", true},
      // The parameter still matches when the fixed branch leads nowhere.
      {"GET", "/admin/api/providers/export/keys", "", 200, "ListProviderKeys id=export", "", true},
      {"GET", "/admin/api/providers/a b", "", 200, "GetProvider id=a b", "", true},
      // No route: the globals and NoRoute run; no 405 for a known path with another method.
      {"GET", "/v1/chat/completions", "", 404, R"({"error":"not found"})", "", true},
      {"HEAD", "/v1/models", "", 404, R"({"error":"not found"})", "", true},
      {"OPTIONS", "/v1/chat/completions", "", 404, R"({"error":"not found"})", "", true},
      {"GET", "/V1/models", "", 404, R"({"error":"not found"})", "", true},
      {"GET", "/admin/api/providers//keys", "", 404, R"({"error":"not found"})", "", true},
      {"GET", "/favicon.ico", "", 404, R"({"error":"not found"})", "", true},
      // Trailing slash: 301 for GET, 307 otherwise, query kept, before any middleware.
      {"GET", "/v1/models/", "a=b", 301, "", "/v1/models?a=b", false},
      {"POST", "/v1/chat/completions/", "", 307, "", "/v1/chat/completions", false},
      {"GET", "/admin/api/providers/42/", "", 301, "", "/admin/api/providers/42", false},
      {"GET", "/admin/api/providers/a b/", "", 301, "", "/admin/api/providers/a%20b", false},
      {"POST", "/admin/api/keys/", "", 307, "", "/admin/api/keys", false},
      // Only when the other form has a route for the same method.
      {"DELETE", "/admin/api/keys/", "", 404, R"({"error":"not found"})", "", true},
      {"PUT", "/v1/models/", "", 404, R"({"error":"not found"})", "", true},
      // "/" is never redirected.
      {"POST", "/", "", 404, R"({"error":"not found"})", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The fixture's engine and trace serve all the cases, so entries from the previous request
    // must go first.
    trace.clear();
    Request req = makeRequest(c.method, c.path, c.query);
    RequestContext ctx;
    RecordingResponseWriter w;
    runSync(engine.Serve(req, ctx, w));
    EXPECT_EQ(w.status(), c.status);
    if (c.location.empty()) {
      EXPECT_EQ(w.body(), c.body);
    } else {
      EXPECT_EQ(w.headers().Get("Location"), c.location);
      EXPECT_EQ(w.body(), "");
    }
    EXPECT_EQ(!trace.empty(), c.middlewares_ran);
  }
}

// Dropping the slash from "//evil.example/" would leave "//evil.example", which a browser reads as
// a URL on another host rather than a path.
TEST(Engine, RedirectNeverPointsToAnotherHost) {
  Engine engine;
  // Without this route the slashless form would not match anything, and the 404 below would come
  // about even if such redirects were allowed.
  engine.GET("//evil.example", named("odd"));
  Request req = makeRequest("GET", "//evil.example/");
  RequestContext ctx;
  RecordingResponseWriter w;
  runSync(engine.Serve(req, ctx, w));
  EXPECT_EQ(w.status(), 404);
  EXPECT_FALSE(w.headers().Has("Location"));
}

TEST(Engine, ChainRunsGlobalsThenChecksThenHandler) {
  std::vector<std::string> trace;
  Engine engine;
  engine.Use(traced(trace, "g1"));
  engine.Use(traced(trace, "g2"));
  auto group = engine.Group("/admin/api", {traced(trace, "login")});
  // Added after the group was created with "login", so it runs second among the group's checks but
  // still before the route's own.
  group.Use(traced(trace, "admin"));
  group.GET("/stats",
            [&trace](Request&, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
              trace.push_back("handler");
              w.Json(200, "{}");
              co_return;
            },
            {traced(trace, "route")});
  engine.NoRoute([&trace](Request&, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
    trace.push_back("noroute");
    w.Json(404, "{}");
    co_return;
  });

  // Returns only the status; the trace is left filled for the caller to compare before the next
  // call clears it.
  auto serve = [&](std::string method, std::string path) {
    trace.clear();
    Request req = makeRequest(std::move(method), std::move(path));
    RequestContext ctx;
    RecordingResponseWriter w;
    runSync(engine.Serve(req, ctx, w));
    return w.status();
  };

  EXPECT_EQ(serve("GET", "/admin/api/stats"), 200);
  EXPECT_EQ(trace, (std::vector<std::string>{"g1", "g2", "login", "admin", "route", "handler",
                                             "/route", "/admin", "/login", "/g2", "/g1"}));

  // The path exists for GET only, so the request counts as unrouted: the globals wrap the NoRoute
  // handler, while "login" and "admin" stay out of the trace.
  EXPECT_EQ(serve("POST", "/admin/api/stats"), 404);
  EXPECT_EQ(trace, (std::vector<std::string>{"g1", "g2", "noroute", "/g2", "/g1"}));
}

TEST(Engine, CheckThatAnswersStopsTheChain) {
  std::vector<std::string> trace;
  Engine engine;
  engine.Use(traced(trace, "global"));
  // The handler writes no trace entry, so this flag is what shows whether it was reached.
  bool handler_ran = false;
  engine.GET("/v1/models",
             [&](Request&, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
               handler_ran = true;
               w.Json(200, "{}");
               co_return;
             },
             {stopWith(trace, "auth", 401), traced(trace, "never")});

  Request req = makeRequest("GET", "/v1/models");
  RequestContext ctx;
  RecordingResponseWriter w;
  runSync(engine.Serve(req, ctx, w));
  EXPECT_FALSE(handler_ran);
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), R"({"error":"refused"})");
  // The global middleware still sees the chain return.
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "auth", "/global"}));
}

// A request body still to come: reading it is traced, and fails with 413 when told to.
class TracedBody final : public BodySource {
 public:
  TracedBody(std::vector<std::string>& trace, bool ok) : trace_(trace), ok_(ok) {}
  // The result tells the engine whether to go on. True means the request body is filled in; false
  // means an answer has already been written and the rest of the chain must not run.
  Awaitable<bool> Read(Request& req, ResponseWriter& w) override {
    trace_.push_back("body");
    if (!ok_) {
      w.Json(413, R"({"error":"request body too large"})");
      co_return false;
    }
    // Handlers append the body to their trace entry, so "handler:payload" proves the body was in
    // place before they ran.
    req.body = "payload";
    co_return true;
  }

 private:
  std::vector<std::string>& trace_;
  bool ok_;
};

// Head checks at the front of a route's list run before the body is read, which lets a request be
// refused without reading it. The first ordinary check, or the handler if there is none, triggers
// the read.
TEST(Engine, BodyIsReadAfterTheHeadChecksAndBeforeEverythingElse) {
  std::vector<std::string> trace;
  Engine engine;
  engine.Use(traced(trace, "g"));
  auto handler = [&trace](Request& req, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
    trace.push_back("handler:" + req.body);
    w.Json(200, "{}");
    co_return;
  };
  engine.POST("/keyed", handler, {HeadCheck(traced(trace, "key")), traced(trace, "origin")});
  engine.POST("/refused", handler, {HeadCheck(stopWith(trace, "key", 401)), traced(trace, "x")});
  // A head check after a check that needs the body runs after the body, like that one.
  engine.POST("/late", handler, {traced(trace, "origin"), HeadCheck(traced(trace, "key"))});
  // Unrouted requests have their body read too, after the globals and before this handler.
  engine.NoRoute([&trace](Request& req, RequestContext&, ResponseWriter& w) -> Awaitable<void> {
    trace.push_back("noroute:" + req.body);
    w.Json(404, "{}");
    co_return;
  });

  struct Case {
    std::string path;
    bool body_ok;
    int status;
    std::vector<std::string> trace;
  };
  // When the body fails on "/keyed", "origin" and the handler are skipped, but "key" and "g" were
  // already entered and still unwind, giving "/key" and "/g".
  const std::vector<Case> cases = {
      {"/keyed",
       true,
       200,
       {"g", "key", "body", "origin", "handler:payload", "/origin", "/key", "/g"}},
      {"/keyed", false, 413, {"g", "key", "body", "/key", "/g"}},
      {"/refused", true, 401, {"g", "key", "/g"}},
      {"/late",
       true,
       200,
       {"g", "body", "origin", "key", "handler:payload", "/key", "/origin", "/g"}},
      {"/nowhere", true, 404, {"g", "body", "noroute:payload", "/g"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    trace.clear();
    TracedBody body(trace, c.body_ok);
    Request req = makeRequest("POST", c.path);
    // A plain pointer to a local, which must outlive Serve. The engine resets it to null once it
    // has tried the read, even if that read failed with 413.
    req.body_source = &body;
    RequestContext ctx;
    RecordingResponseWriter w;
    runSync(engine.Serve(req, ctx, w));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(trace, c.trace);
    // Read at most once: a request refused on its head keeps its source for the server to see.
    EXPECT_EQ(req.body_source == nullptr, c.path != "/refused");
  }
}

TEST(Engine, RegistrationMistakesAreReported) {
  struct Case {
    std::string path;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"/a", "registered twice"},
      {"no-slash", "beginning with"},
      {"/p/:/x", "parameter names"},
      {"/p/:id/q/:id", "parameter names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Engine engine;
    // Valid on its own; it is what makes the "/a" case a duplicate. The other cases fail because
    // of their own path: no leading slash, a parameter without a name, or the same name used
    // twice.
    engine.GET("/a", named("a"));
    engine.GET(c.path, named("b"));
    auto r = engine.Validate();
    // Fatal, since error() below may only be used when the result holds no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
  }
}

// Recovery ---------------------------------------------------------------------------------

struct RecoveryCase {
  std::string name;
  // Takes the writer first and no request, unlike an engine handler; the route registered below
  // adapts the order.
  std::function<Awaitable<void>(ResponseWriter&, RequestContext&)> handler;
  int status;
  std::string body;
  // Whether the connection must be cut because the answer had begun but could not be finished.
  bool aborted;
};

TEST(Recovery, TurnsFaultsIntoAnswersWhenNothingWasSent) {
  const std::vector<RecoveryCase> cases = {
      {"throws before answering",
       [](ResponseWriter&, RequestContext&) -> Awaitable<void> {
         throw std::runtime_error("boom");
         // Unreachable, but it makes the lambda a coroutine, so the exception surfaces when the
         // result is awaited instead of at the call.
         co_return;
       },
       500, "", false},
      {"throws something that is not an exception",
       [](ResponseWriter&, RequestContext&) -> Awaitable<void> {
         // An int does not derive from std::exception, so a handler catching only that type would
         // let it through.
         throw 42;
         co_return;
       },
       500, "", false},
      {"throws after a whole answer",
       [](ResponseWriter& w, RequestContext&) -> Awaitable<void> {
         w.Json(201, "{}");
         // With no coroutine keyword in it, this lambda is an ordinary function and throws during
         // the call itself. The complete 201 answer has to stand, without an abort.
         throw std::runtime_error("late");
       },
       201, "{}", false},
      {"throws mid-stream",
       [](ResponseWriter& w, RequestContext&) -> Awaitable<void> {
         co_await w.BeginStream(200);
         // Once streaming has started the status can no longer become 500. What was written stays,
         // and the abort is the remaining way to tell the client that the stream is incomplete.
         co_await w.Write("data: 1\n\n");
         throw std::runtime_error("mid");
       },
       200, "data: 1\n\n", true},
      {"throws after the client went away",
       [](ResponseWriter&, RequestContext& ctx) -> Awaitable<void> {
         // Cancelled before the throw, so there is nobody left to answer: the expected 200 with
         // empty output means that no 500 was written.
         ctx.cancellation.Cancel();
         throw std::runtime_error("gone");
       },
       200, "", false},
      {"broken pipe",
       [](ResponseWriter&, RequestContext&) -> Awaitable<void> {
         // Treated like a departed client on the strength of the error code alone, as the
         // cancellation is not set here.
         throw std::system_error(std::make_error_code(std::errc::broken_pipe));
         co_return;
       },
       200, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    // Must come first so that it wraps the later middleware and the handler; it can only catch
    // what is thrown inside its own next() call.
    engine.Use(Recovery());
    engine.Use([](Request&, RequestContext&, ResponseWriter& w, Next next) -> Awaitable<void> {
      // Set before the handler throws, so the last check can show that the header survives into
      // whatever answer results, including the 500.
      w.SetHeader("X-Request-ID", "abc");
      co_await next();
    });
    // Capturing the case by reference is sound because the engine is rebuilt in each iteration and
    // does not outlive it.
    engine.GET(
        "/x", [&c](Request&, RequestContext& ctx, ResponseWriter& w) { return c.handler(w, ctx); });
    Request req = makeRequest("GET", "/x");
    RequestContext ctx;
    RecordingResponseWriter w;
    // An exception that gets past Recovery would come out of Serve and fail here, before the state
    // of the writer is examined.
    ASSERT_NO_THROW(runSync(engine.Serve(req, ctx, w)));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Output(), c.body);
    EXPECT_EQ(w.aborted(), c.aborted);
    EXPECT_EQ(w.headers().Get("X-Request-ID"), "abc");
  }
}

}  // namespace
}  // namespace corvane::http
