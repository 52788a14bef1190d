#include "forwarder_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <thread>

#include "api/dialects.hpp"
#include "db/wait.hpp"
#include "fixtures/test_cert.hpp"
#include "middleware/auth.hpp"
#include "models/request_facts.hpp"
#include "proxy/forward_state.hpp"

namespace corvane::itest {

namespace {

// The result points into the table's own elements, so it is valid only while the caller holds the
// table. The first match wins if names repeat, and null means no match.
const models::Provider* byName(const proxy::ProviderTable& table, std::string_view name) {
  for (const auto& p : *table) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

Gateway::Gateway(proxy::ForwarderOptions options, unsigned workers, bool tls)
    : logger_(
          [this](std::string_view line) {
            // The line arrives as a view, so a copy is stored under the lock that logs() also
            // takes.
            std::lock_guard lock(mu_);
            logs_.emplace_back(line);
          },
          false),
      forwarder_(logger_, std::move(options)),
      router_(store_) {
  // Must run after the forward call has finished, since it copies the token counts and summaries
  // as they stand at that moment. Requests answered with 404 by the handlers below return earlier
  // and leave no entry.
  auto record = [this](const http::Request& req, http::RequestContext& ctx) {
    Seen s;
    s.path = req.path;
    s.provider_id = models::FactsOf(ctx).provider_id;
    s.provider_key_index = models::FactsOf(ctx).provider_key_index;
    s.prompt_tokens = models::FactsOf(ctx).prompt_tokens;
    s.completion_tokens = models::FactsOf(ctx).completion_tokens;
    s.input_cache_tokens = models::FactsOf(ctx).input_cache_tokens;
    s.request_summary = models::FactsOf(ctx).request_summary;
    s.response_summary = models::FactsOf(ctx).response_summary;
    if (ctx.log_entry) s.log_model = ctx.log_entry->model;
    // The lock covers only the append; the snapshot is built from this request's own data.
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  };

  for (std::string_view path : {"/chat/completions", "/embeddings", "/messages"}) {
    // The handler outlives this loop, so it holds its own copy of record. The path view can be
    // captured as is because it refers to a string literal.
    const http::Handler forward = [this, record, path](
                                      http::Request& req, http::RequestContext& ctx,
                                      http::ResponseWriter& w) -> http::Awaitable<void> {
      // One table is taken per request and kept in the coroutine frame, so p stays usable across
      // the co_await even if SetProviders runs meanwhile.
      const proxy::ProviderTable table = router_.Table();
      const models::Provider* p = byName(table, req.Param("provider"));
      if (!p) {
        w.Json(404, R"({"error":"no such provider"})");
        co_return;
      }
      // Routed to the named provider, by the entry the body's model names.
      const proxy::RequestFields fields = proxy::ReadRequestFields(req.body);
      proxy::Route route;
      route.provider = proxy::ProviderRef(table, p);
      // Unlike the virtual route, a null entry is not turned into a 404 here; the request goes on
      // to Forward.
      route.entry = proxy::FindModelConfig(*p, fields.model);
      co_await forwarder_.Forward(req, ctx, w, route, path, fields, proxy::ModelName::kAsSent,
                                  api::kOpenAIDialect);
      record(req, ctx);
    };
    engine_.POST("/fwd/:provider" + std::string(path), forward);
    engine_.POST("/keyed/:provider" + std::string(path), forward,
                 {middleware::AuthMiddleware(store_)});
  }
  engine_.POST("/virtual/:provider/:model",
               [this, record](http::Request& req, http::RequestContext& ctx,
                              http::ResponseWriter& w) -> http::Awaitable<void> {
                 const proxy::ProviderTable table = router_.Table();
                 const models::Provider* p = byName(table, req.Param("provider"));
                 // An unknown provider and an unknown model both end as a null entry, so one check
                 // covers the two cases.
                 const models::ModelConfig* entry =
                     p ? proxy::FindModelConfig(*p, req.Param("model")) : nullptr;
                 if (!entry) {
                   w.Json(404, R"({"error":"no such virtual model"})");
                   co_return;
                 }
                 // The log entry has to exist before its model can be set, and record copies
                 // log_model only when an entry is present.
                 ctx.log_entry.emplace();
                 ctx.log_entry->model = std::string(req.Param("model"));
                 const std::string model(req.Param("model"));
                 proxy::Route route;
                 route.provider = proxy::ProviderRef(table, p);
                 route.entry = entry;
                 route.short_name = model;
                 const proxy::RequestFields fields = proxy::ReadRequestFields(req.body);
                 co_await forwarder_.ForwardVirtual(
                     req, ctx, w, router_, route, "/chat/completions", fields, api::kOpenAIDialect);
                 record(req, ctx);
               });

  http::ServerOptions so;
  so.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so gateways can run side by side; url() asks the
  // server for the real number.
  so.port = 0;
  so.workers = workers;
  if (tls) {
    tls_ = true;
    so.tls = true;
    so.cert_file = fixtures::testCert().cert;
    so.key_file = fixtures::testCert().key;
  }
  server_.emplace(engine_, so);
  if (auto started = server_->Start(); !started) {
    throw std::runtime_error("gateway start: " + started.error().message);
  }
}

Gateway::~Gateway() { server_->Shutdown(std::chrono::seconds(5)); }

void Gateway::SetProviders(std::vector<models::Provider> providers) {
  store_.providers = std::move(providers);
  if (auto r = db::Wait(router_.Refresh()); !r) throw std::runtime_error(r.error().message);
}

std::string Gateway::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server_->port());
}

std::vector<Seen> Gateway::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// Polls every 2 ms, because a client can hold its full answer before the handler has reached
// record. The clock is checked first, so a zero timeout returns false without looking at the list.
bool Gateway::WaitSeen(size_t n, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu_);
      if (seen_.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

std::vector<std::string> Gateway::logs() const {
  std::lock_guard lock(mu_);
  return logs_;
}

std::vector<std::string> Gateway::LogsWith(std::string_view part) const {
  std::vector<std::string> out;
  for (auto& line : logs()) {
    // Moving is fine here: logs() returned a copy, so the stored lines stay intact.
    if (line.find(part) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

// A failed send sets send_error and returns at once. A failure midway sets read_error but keeps
// the status, headers and body received so far. If on_chunk returns false, reading stops early
// with no error set. The client is held by reference and must outlive the coroutine.
boost::asio::awaitable<Answer> Exchange(const http::Client& client, std::string method,
                                        std::string url, std::string body, http::HeaderList headers,
                                        http::Cancellation* cancel,
                                        std::function<bool(std::string_view)> on_chunk) {
  Answer out;
  auto resp = co_await client.Send(
      http::UpstreamRequest(std::move(method), std::move(url), std::move(headers), std::move(body)),
      cancel);
  if (!resp) {
    out.send_error = resp.error();
    co_return out;
  }
  out.status = resp->status;
  out.headers = resp->headers;
  while (true) {
    auto chunk = co_await resp->body.Read();
    if (!chunk) {
      out.read_error = chunk.error();
      break;
    }
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    out.body += *chunk;
    if (on_chunk && !on_chunk(*chunk)) break;
  }
  co_return out;
}

Answer Post(const std::string& url, std::string body, http::HeaderList headers) {
  boost::asio::io_context ioc;
  http::Client client;
  return RunOn(ioc, Exchange(client, "POST", url, std::move(body), std::move(headers)));
}

StreamLoadResult RunStreamLoad(Gateway& gw, fixtures::FakeUpstream& up, int streams, int events) {
  std::vector<fixtures::Chunk> chunks;
  std::string expected;
  for (int i = 0; i < events; ++i) {
    char text[96];
    std::snprintf(text, sizeof text, "event %04d of a streamed answer, relayed in order", i);
    std::string data =
        R"(data: {"choices":[{"delta":{"content":")" + std::string(text) + "\"}}]}\n\n";
    expected += data;
    // The second event waits until every stream has its first one.
    chunks.push_back({std::move(data), std::chrono::milliseconds(0), i == 1 ? "go" : ""});
  }
  chunks.push_back({"data: [DONE]\n\n"});
  expected += "data: [DONE]\n\n";
  up.Always({.method = "POST"}, fixtures::Reply::Sse(std::move(chunks)));
  gw.SetProviders({Provider(1, "load", up.url(), {"k"}, {Model("gpt-4o")})});

  StreamLoadResult result;
  result.bytes_per_stream = expected.size();
  const std::string url = gw.url() + "/fwd/load/chat/completions";
  const std::string body =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"go"}]})";
  boost::asio::io_context ioc;
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(120);
  const http::Client client(options);
  int settled = 0;  // streams that got their first event, or failed before it
  const auto start = std::chrono::steady_clock::now();
  // Opens the gate when the last stream reports in. With 3 streams, the first two calls only raise
  // settled to 1 and 2; the third records all_open and lets the second events flow. The counters
  // need no lock because a single thread runs ioc.
  auto release = [&] {
    if (++settled == streams) {
      result.all_open = std::chrono::steady_clock::now() - start;
      up.Open("go");
    }
  };
  // The coroutines use this lambda's captures by reference, so it must stay alive until ioc.run()
  // returns.
  auto one = [&]() -> boost::asio::awaitable<void> {
    bool counted = false;
    Answer a = co_await Exchange(client, "POST", url, body, {}, nullptr, [&](std::string_view) {
      if (!counted) {
        counted = true;
        release();
      }
      return true;
    });
    if (a.status == 200 && !a.read_error && a.body == expected) {
      ++result.ok;
      co_return;
    }
    ++result.failed;
    // A stream that failed before its first chunk still has to be counted, or the others would
    // wait at the gate. The flag stops a stream that was already counted from counting twice.
    if (!counted) release();
    if (result.first_failure.empty()) {
      result.first_failure = "status " + std::to_string(a.status) + ", " +
                             std::to_string(a.body.size()) + " bytes" +
                             (a.send_error ? ", " + a.send_error->message : "") +
                             (a.read_error ? ", " + a.read_error->message : "");
    }
  };
  for (int i = 0; i < streams; ++i) boost::asio::co_spawn(ioc, one(), boost::asio::detached);
  ioc.run();
  result.elapsed = std::chrono::steady_clock::now() - start;
  return result;
}

models::ModelConfig Model(std::string name, std::string display) {
  models::ModelConfig m;
  m.name = std::move(name);
  m.display_name = std::move(display);
  return m;
}

models::Provider Provider(int64_t id, std::string name, std::string base_url,
                          std::vector<std::string> keys, std::vector<models::ModelConfig> models,
                          std::string type) {
  models::Provider p;
  p.id = id;
  p.name = std::move(name);
  p.provider_type = std::move(type);
  p.base_url = std::move(base_url);
  // With no keys, both the key list and api_key stay untouched. Keys "a" and "b" get ids 1 and 2,
  // and api_key becomes "a". Ids restart at 1 for each provider, so a key id is only distinct
  // together with provider_id.
  if (!keys.empty()) {
    p.keys.emplace();
    for (size_t i = 0; i < keys.size(); ++i) {
      models::ProviderKey k;
      k.id = static_cast<int64_t>(i + 1);
      k.provider_id = id;
      // Copied, not moved, because keys.front() is read again after the loop.
      k.key_value = keys[i];
      p.keys->push_back(std::move(k));
    }
    p.api_key = keys.front();
  }
  p.models = std::move(models);
  return p;
}

}  // namespace corvane::itest
