/*
 * Requests go in through Bench, which runs the engine to completion and hands back the recorded
 * answer; Body, Str and Int then read that answer as JSON. Tests can also reach the SQLite store
 * directly to seed rows, bypassing both the handlers and any injected failure. Failures are looked
 * up by operation name on each call, so a test can switch them on or off between requests. The
 * parts of a bench refer to one another, which fixes the order in which they are built and torn
 * down.
 */
#pragma once
// A test bench for the administration handlers: a real SQLite store in a temporary directory
// (optionally behind a wrapper that fails chosen operations), a Router over it, the handler's
// routes on an engine under "/admin/api", and a logger that keeps its lines.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admin/admin_handler.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "db/sqlite_store.hpp"
#include "fixtures/run_coroutine.hpp"
#include "fixtures/temp_dir.hpp"
#include "http/engine.hpp"
#include "proxy/router.hpp"

namespace corvane::api::testing {

// Passes every call to the real store, except the operations named in `failing`, which fail
// with "injected failure"; CreateProvider also fails for the names in `reject_names`.
class FaultyStore final : public db::Store {
 public:
  // Only a reference is kept, so the wrapped store must outlive this object.
  explicit FaultyStore(db::Store& inner) : s_(inner) {}

  // Entries must match the method name exactly, as spelled in the overrides; an unknown name has
  // no effect. Close, UpdateApiKeyValue, VerifyApiKey and InsertRequestLog do not consult this set
  // and forward regardless.
  std::set<std::string> failing;
  // Lets one provider in a batch fail while the others are created, which the operation name alone
  // cannot express.
  std::set<std::string> reject_names;

  void Close() override { s_.Close(); }

  Result<std::vector<models::Provider>> ListProviders() override {
    // The failing branch never reaches the real store, so an injected failure leaves the data as
    // it was. The other overrides that consult the set follow the same pattern.
    return fail("ListProviders") ? err() : s_.ListProviders();
  }
  Result<models::Provider> GetProvider(int64_t id) override {
    return fail("GetProvider") ? err() : s_.GetProvider(id);
  }
  Result<models::Provider> FindProviderByName(std::string_view name) override {
    return fail("FindProviderByName") ? err() : s_.FindProviderByName(name);
  }
  Result<int64_t> CreateProvider(const models::Provider& p) override {
    if (fail("CreateProvider") || reject_names.contains(p.name)) return err();
    return s_.CreateProvider(p);
  }
  Result<void> UpdateProvider(const models::Provider& p) override {
    return fail("UpdateProvider") ? err() : s_.UpdateProvider(p);
  }
  Result<void> DeleteProvider(int64_t id) override {
    return fail("DeleteProvider") ? err() : s_.DeleteProvider(id);
  }
  Result<std::vector<models::ProviderKey>> ListProviderKeys(int64_t id) override {
    return fail("ListProviderKeys") ? err() : s_.ListProviderKeys(id);
  }
  Result<models::ProviderKey> CreateProviderKey(int64_t id, std::string_view v) override {
    return fail("CreateProviderKey") ? err() : s_.CreateProviderKey(id, v);
  }
  Result<void> UpdateProviderKey(int64_t id, std::string_view v, bool active) override {
    return fail("UpdateProviderKey") ? err() : s_.UpdateProviderKey(id, v, active);
  }
  Result<void> DeleteProviderKey(int64_t id) override {
    return fail("DeleteProviderKey") ? err() : s_.DeleteProviderKey(id);
  }
  Result<std::vector<models::ApiKey>> ListApiKeys() override {
    return fail("ListApiKeys") ? err() : s_.ListApiKeys();
  }
  Result<models::ApiKey> GetApiKeyByName(std::string_view name) override {
    return fail("GetApiKeyByName") ? err() : s_.GetApiKeyByName(name);
  }
  // Default arguments are taken from the static type of the call, so the override repeats them for
  // callers that hold a FaultyStore directly.
  Result<models::ApiKey> CreateApiKey(std::string_view name, int64_t rpm,
                                      const models::ApiKeyLimits& limits = {}) override {
    return fail("CreateApiKey") ? err() : s_.CreateApiKey(name, rpm, limits);
  }
  Result<void> UpdateApiKey(int64_t id, std::string_view name, bool active, int64_t rpm,
                            const models::ApiKeyLimitsChange& change = {}) override {
    return fail("UpdateApiKey") ? err() : s_.UpdateApiKey(id, name, active, rpm, change);
  }
  Result<void> UpdateApiKeyValue(int64_t id, std::string_view v) override {
    return s_.UpdateApiKeyValue(id, v);
  }
  Result<void> DeleteApiKey(int64_t id) override {
    return fail("DeleteApiKey") ? err() : s_.DeleteApiKey(id);
  }
  Result<models::ApiKey> VerifyApiKey(std::string_view v) override { return s_.VerifyApiKey(v); }
  Result<void> InsertRequestLog(const models::RequestLog& l) override {
    return s_.InsertRequestLog(l);
  }
  Result<models::StatsResponse> GetStats(const common::Time& a, const common::Time& b,
                                         std::string_view m) override {
    return fail("GetStats") ? err() : s_.GetStats(a, b, m);
  }
  Result<std::vector<models::RequestLog>> GetModelLogs(std::string_view m, const common::Time& a,
                                                       const common::Time& b,
                                                       int64_t limit) override {
    return fail("GetModelLogs") ? err() : s_.GetModelLogs(m, a, b, limit);
  }
  Result<models::KeyUsage> GetKeyUsage(int64_t id, const common::Time& a,
                                       const common::Time& b) override {
    return fail("GetKeyUsage") ? err() : s_.GetKeyUsage(id, a, b);
  }
  Result<std::vector<db::KeyPeriodSpend>> GetBudgetSpend(const common::Time& now) override {
    return fail("GetBudgetSpend") ? err() : s_.GetBudgetSpend(now);
  }
  Result<int64_t> StartTraining(std::string_view t) override {
    return fail("StartTraining") ? err() : s_.StartTraining(t);
  }
  Result<void> StopTraining(int64_t id) override {
    return fail("StopTraining") ? err() : s_.StopTraining(id);
  }
  Result<db::TrainingStats> GetTrainingStats(std::string_view t, int64_t d) override {
    return fail("GetTrainingStats") ? err() : s_.GetTrainingStats(t, d);
  }
  Result<int64_t> GetActiveTraining(std::string_view t) override {
    return fail("GetActiveTraining") ? err() : s_.GetActiveTraining(t);
  }

 private:
  bool fail(const char* op) const { return failing.contains(op); }
  // std::unexpected carries no value type, so this one helper can be returned as a Result of
  // whatever type an override declares.
  static std::unexpected<Error> err() { return std::unexpected(Error("injected failure")); }
  db::Store& s_;
};

// One installation: its own directory, store, router, handler and routes.
class Bench {
 public:
  // `faulty`: the handler and router talk to a FaultyStore around the SQLite store. `auth`
  // checks the GenToken password (none: every password is refused).
  explicit Bench(bool faulty = false, const auth::AuthManager* auth = nullptr)
      : logger_([this](std::string_view l) { lines.emplace_back(l); }, false) {
    // Each bench gets its own directory, so tests do not see each other's rows.
    dir_ = fixtures::MakeTempDir("admin");
    auto s = db::New(dir_ + "/corvane.db");
    EXPECT_TRUE(s) << s.error().message;
    sqlite = std::move(*s);
    // The wrapper is built even when `faulty` is false, so the pointer is usable either way, but
    // filling its sets then changes nothing for the handler and router.
    faulty_store = std::make_unique<FaultyStore>(*sqlite);
    // The cast gives both arms of the conditional the common base type; the two store classes are
    // otherwise unrelated operands.
    db::Store& store = faulty ? static_cast<db::Store&>(*faulty_store) : *sqlite;
    // The router comes before the handler because the handler is given a reference to it, and both
    // must use the same store for injected failures to reach them alike.
    router = proxy::NewRouter(store);
    handler = NewAdminHandler(logger_, *router, store, auth);
    auto group = engine.Group("/admin/api");
    RegisterAdminRoutes(group, *handler);
  }

  // Users go before what they use: handler, router, wrapper, then the SQLite store. The explicit
  // resets matter because members are otherwise destroyed after this body, when the directory
  // would already have been removed beneath an open database. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  ~Bench() {
    handler.reset();
    router.reset();
    faulty_store.reset();
    sqlite.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Serves one request on an event loop run by this thread. `target` may carry a query.
  http::RecordingResponseWriter Serve(std::string method, std::string target,
                                      std::string body = {}) {
    http::Request req;
    req.method = std::move(method);
    req.target = target;
    // "/admin/api/logs?limit=2" splits into the path "/admin/api/logs" and the raw query
    // "limit=2". Without a question mark, find gives npos and substr(0, npos) takes the whole
    // target. Nothing is decoded here, so tests must write percent escapes themselves.
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.body = std::move(body);
    req.peer_ip = "127.0.0.1";
    http::RequestContext ctx;
    http::RecordingResponseWriter w;
    // Run returns only when the coroutine has ended, so the request, context and writer on this
    // stack stay alive for as long as it uses them.
    fixtures::Run(engine.Serve(req, ctx, w));
    return w;
  }

  // Serves and checks the status; gives the body.
  std::string Call(std::string method, std::string target, std::string body, int want) {
    // The method and target are copied, not moved, because the failure message below still needs
    // them.
    auto w = Serve(method, target, std::move(body));
    // A wrong status is recorded without stopping, and the body is returned anyway, so the
    // caller's own checks also report.
    EXPECT_EQ(w.status(), want) << method << " " << target << ": " << w.body();
    return w.body();
  }

  // Runs an awaitable to its end on an event loop of this thread.
  template <class T>
  T Await(boost::asio::awaitable<T> a) {
    return fixtures::Run(std::move(a));
  }

  common::Logger& logger() { return logger_; }

  // All log lines joined.
  std::string Log() const {
    // Lines are joined without a separator; this is meant for searching and for failure messages.
    std::string all;
    for (const auto& l : lines) all += l;
    return all;
  }

  // Filled by the logger's callback, which captures this bench's address, so a bench must stay
  // where it was built. Being declared before the logger, the vector is built first and destroyed
  // last.
  std::vector<std::string> lines;
  std::unique_ptr<db::SQLiteStore> sqlite;
  std::unique_ptr<FaultyStore> faulty_store;
  std::unique_ptr<proxy::Router> router;
  std::unique_ptr<AdminHandler> handler;
  http::Engine engine;

 private:
  std::string dir_;
  common::Logger logger_;
};

// A parsed answer body; fails the test when it is not JSON.
class Body {
 public:
  explicit Body(const std::string& text) : doc_(json::Document::Parse(text)) {
    EXPECT_TRUE(doc_) << text;
  }
  json::Value Root() const { return doc_->Root(); }
  // value() throws when the root is of another kind, which the test framework reports as a
  // failure.
  json::Object Obj() const { return Root().AsObject().value(); }
  json::Array Arr() const { return Root().AsArray().value(); }

 private:
  Result<json::Document> doc_;
};

inline std::string Str(const json::Object& o, std::string_view name) {
  // Two layers are tested, the result of the lookup and the optional value inside it. A miss in
  // either gives the marker, so a comparison fails with readable text instead of dereferencing
  // nothing.
  auto v = o.GetString(name);
  return v && *v ? std::string(**v) : std::string("<absent>");
}
inline int64_t Int(const json::Object& o, std::string_view name) {
  // -1 marks a missing or unreadable number, so a field that really holds -1 cannot be told apart
  // from it.
  auto v = o.GetInt(name);
  return v && *v ? **v : -1;
}

}  // namespace corvane::api::testing
