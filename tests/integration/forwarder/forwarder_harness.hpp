#pragma once
// An in-process gateway for forwarding tests: the real HTTP server on 127.0.0.1 (port 0) with
// an engine whose handlers call Forward / ForwardVirtual for providers built by the test, and a
// client that talks to it over loopback with the real upstream client. What the forwarder left
// on each request's context and every log line are kept for the test to read.
//
// Routes:
//   POST /fwd/:provider/<path>       Forward to the named provider with path "/<path>"
//   POST /keyed/:provider/<path>     the same behind the client API-key check ("gateway-key")
//   POST /virtual/:provider/:model   ForwardVirtual for that provider's virtual entry, path
//                                    "/chat/completions"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.hpp"
#include "db/store.hpp"
#include "fixtures/fake_upstream.hpp"
#include "fixtures/unused_store.hpp"
#include "http/client.hpp"
#include "http/engine.hpp"
#include "http/server.hpp"
#include "models/records.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/router.hpp"
#include "fixtures/run_coroutine.hpp"

namespace corvane::itest {

// A store that serves a fixed provider list to the router; nothing else is used.
class ProviderListStore final : public fixtures::UnusedStore {
 public:
  std::vector<models::Provider> providers;

  db::Task<std::vector<models::Provider>> ListProviders() override { co_return providers; }
  // "gateway-key" is the one client key there is.
  db::Task<models::ApiKey> VerifyApiKey(std::string key) override {
    if (key != "gateway-key") co_return std::unexpected(Error::NotFound("api key not found"));
    models::ApiKey k;
    k.id = 1;
    k.name = "client";
    k.key_value = key;
    k.is_active = true;
    co_return k;
  }
};

// What the forwarder left on one request's context when the handler returned.
struct Seen {
  std::string path;
  std::optional<int64_t> provider_id;
  std::optional<int> provider_key_index;
  std::optional<int64_t> prompt_tokens;
  std::optional<int64_t> completion_tokens;
  std::optional<int64_t> input_cache_tokens;
  std::optional<std::string> request_summary;
  std::optional<std::string> response_summary;
  std::string log_model;
};

// One answer as the client saw it.
struct Answer {
  std::optional<Error> send_error;  // the exchange failed before the status
  int status = 0;
  http::HeaderList headers;
  std::string body;
  std::optional<Error> read_error;  // the body broke off

  std::string_view Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (http::EqualsIgnoreCase(n, name)) return v;
    }
    return {};
  }
  size_t HeaderCount(std::string_view name) const {
    size_t n = 0;
    for (const auto& h : headers) n += http::EqualsIgnoreCase(h.first, name);
    return n;
  }
};

class Gateway {
 public:
  // With `tls`, the server serves HTTPS (HTTP/2 or HTTP/1.1 by ALPN) with a test certificate.
  explicit Gateway(proxy::ForwarderOptions options = {}, unsigned workers = 1, bool tls = false);
  ~Gateway();

  // Installs the provider table (the router reads it and handlers pick providers from it).
  void SetProviders(std::vector<models::Provider> providers);

  std::string url() const;
  uint16_t port() const { return server_->port(); }
  proxy::Forwarder& forwarder() { return forwarder_; }

  // Per-request records, in the order the handlers returned.
  std::vector<Seen> seen() const;
  // Waits until `n` handlers have returned.
  bool WaitSeen(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Every log line written so far.
  std::vector<std::string> logs() const;
  // Log lines containing `part`.
  std::vector<std::string> LogsWith(std::string_view part) const;

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::string> logs_;
  common::Logger logger_;
  proxy::Forwarder forwarder_;
  ProviderListStore store_;
  proxy::Router router_;
  http::Engine engine_;
  std::optional<http::Server> server_;
  bool tls_ = false;
};

using fixtures::RunOn;

// Sends a request and reads the whole answer. `on_chunk`, when set, sees each chunk of the
// body as it arrives and may stop reading by returning false (the exchange is then abandoned).
boost::asio::awaitable<Answer> Exchange(const http::Client& client, std::string method,
                                        std::string url, std::string body,
                                        http::HeaderList headers = {},
                                        http::Cancellation* cancel = nullptr,
                                        std::function<bool(std::string_view)> on_chunk = nullptr);

// A blocking POST from the test thread.
Answer Post(const std::string& url, std::string body, http::HeaderList headers = {});

// N concurrent streamed chat requests through `gw` to `up`, from one client reactor. Every
// stream's answer has `events` server-sent events; all streams must have received their first
// event before any stream gets the rest, so all N are open at once. Each answer is checked
// byte for byte against what the upstream sent.
struct StreamLoadResult {
  int ok = 0;
  int failed = 0;
  std::string first_failure;
  size_t bytes_per_stream = 0;
  std::chrono::duration<double> all_open{};  // until every stream had its first event
  std::chrono::duration<double> elapsed{};
};
StreamLoadResult RunStreamLoad(Gateway& gw, fixtures::FakeUpstream& up, int streams, int events);

// Providers and entries for tests.
models::ModelConfig Model(std::string name, std::string display = {});
models::Provider Provider(int64_t id, std::string name, std::string base_url,
                          std::vector<std::string> keys, std::vector<models::ModelConfig> models,
                          std::string type = "openai");

}  // namespace corvane::itest
