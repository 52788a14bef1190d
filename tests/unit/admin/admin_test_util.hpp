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

  db::Task<std::vector<models::Provider>> ListProviders() override {
    if (fail("ListProviders")) co_return err();
    co_return co_await s_.ListProviders();
  }
  db::Task<models::Provider> GetProvider(int64_t id) override {
    if (fail("GetProvider")) co_return err();
    co_return co_await s_.GetProvider(id);
  }
  db::Task<models::Provider> FindProviderByName(std::string name) override {
    if (fail("FindProviderByName")) co_return err();
    co_return co_await s_.FindProviderByName(std::move(name));
  }
  db::Task<int64_t> CreateProvider(models::Provider p) override {
    if (fail("CreateProvider") || reject_names.contains(p.name)) co_return err();
    co_return co_await s_.CreateProvider(std::move(p));
  }
  db::Task<void> UpdateProvider(models::Provider p) override {
    if (fail("UpdateProvider")) co_return err();
    co_return co_await s_.UpdateProvider(std::move(p));
  }
  db::Task<void> DeleteProvider(int64_t id) override {
    if (fail("DeleteProvider")) co_return err();
    co_return co_await s_.DeleteProvider(id);
  }
  db::Task<std::vector<models::ProviderKey>> ListProviderKeys(int64_t provider_id) override {
    if (fail("ListProviderKeys")) co_return err();
    co_return co_await s_.ListProviderKeys(provider_id);
  }
  db::Task<models::ProviderKey> CreateProviderKey(int64_t provider_id,
                                                  std::string key_value) override {
    if (fail("CreateProviderKey")) co_return err();
    co_return co_await s_.CreateProviderKey(provider_id, std::move(key_value));
  }
  db::Task<void> UpdateProviderKey(int64_t key_id, std::string key_value, bool is_active) override {
    if (fail("UpdateProviderKey")) co_return err();
    co_return co_await s_.UpdateProviderKey(key_id, std::move(key_value), is_active);
  }
  db::Task<void> DeleteProviderKey(int64_t key_id) override {
    if (fail("DeleteProviderKey")) co_return err();
    co_return co_await s_.DeleteProviderKey(key_id);
  }
  db::Task<std::vector<models::ApiKey>> ListApiKeys() override {
    if (fail("ListApiKeys")) co_return err();
    co_return co_await s_.ListApiKeys();
  }
  db::Task<models::ApiKey> GetApiKeyByName(std::string name) override {
    if (fail("GetApiKeyByName")) co_return err();
    co_return co_await s_.GetApiKeyByName(std::move(name));
  }
  db::Task<models::ApiKey> CreateApiKey(std::string name, int64_t rate_limit_rpm,
                                        models::ApiKeyLimits limits = {}) override {
    if (fail("CreateApiKey")) co_return err();
    co_return co_await s_.CreateApiKey(std::move(name), rate_limit_rpm, std::move(limits));
  }
  db::Task<void> UpdateApiKey(int64_t id, std::string name, bool is_active, int64_t rate_limit_rpm,
                              models::ApiKeyLimitsChange change = {}) override {
    if (fail("UpdateApiKey")) co_return err();
    co_return co_await s_.UpdateApiKey(id, std::move(name), is_active, rate_limit_rpm,
                                       std::move(change));
  }
  db::Task<void> UpdateApiKeyValue(int64_t id, std::string key_value) override {
    co_return co_await s_.UpdateApiKeyValue(id, std::move(key_value));
  }
  db::Task<void> DeleteApiKey(int64_t id) override {
    if (fail("DeleteApiKey")) co_return err();
    co_return co_await s_.DeleteApiKey(id);
  }
  db::Task<models::ApiKey> VerifyApiKey(std::string key_value) override {
    co_return co_await s_.VerifyApiKey(std::move(key_value));
  }
  db::Task<void> InsertRequestLog(models::RequestLog log) override {
    co_return co_await s_.InsertRequestLog(std::move(log));
  }
  db::Task<models::StatsResponse> GetStats(common::Time start, common::Time end,
                                           std::string model) override {
    if (fail("GetStats")) co_return err();
    co_return co_await s_.GetStats(std::move(start), std::move(end), std::move(model));
  }
  db::Task<std::vector<models::RequestLog>> GetModelLogs(std::string model, common::Time start,
                                                         common::Time end, int64_t limit) override {
    if (fail("GetModelLogs")) co_return err();
    co_return co_await s_.GetModelLogs(std::move(model), std::move(start), std::move(end), limit);
  }
  db::Task<models::KeyUsage> GetKeyUsage(int64_t api_key_id, common::Time start,
                                         common::Time end) override {
    if (fail("GetKeyUsage")) co_return err();
    co_return co_await s_.GetKeyUsage(api_key_id, std::move(start), std::move(end));
  }
  db::Task<std::vector<db::KeyPeriodSpend>> GetBudgetSpend(common::Time now) override {
    if (fail("GetBudgetSpend")) co_return err();
    co_return co_await s_.GetBudgetSpend(std::move(now));
  }
  db::Task<int64_t> StartTraining(std::string tool) override {
    if (fail("StartTraining")) co_return err();
    co_return co_await s_.StartTraining(std::move(tool));
  }
  db::Task<void> StopTraining(int64_t id) override {
    if (fail("StopTraining")) co_return err();
    co_return co_await s_.StopTraining(id);
  }
  db::Task<db::TrainingStats> GetTrainingStats(std::string tool, int64_t days) override {
    if (fail("GetTrainingStats")) co_return err();
    co_return co_await s_.GetTrainingStats(std::move(tool), days);
  }
  db::Task<int64_t> GetActiveTraining(std::string tool) override {
    if (fail("GetActiveTraining")) co_return err();
    co_return co_await s_.GetActiveTraining(std::move(tool));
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
