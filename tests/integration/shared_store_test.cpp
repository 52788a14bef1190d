// Two gateway processes on one PostgreSQL database (a private server): one configuration, one
// admin key made once, sessions valid at either, one request log counted by both; with Redis,
// one key rotation.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "db/postgres.hpp"
#include "fixtures/fake_upstream.hpp"
#include "fixtures/postgres_server.hpp"
#include "fixtures/redis_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "gateway_process.hpp"
#include "loopback_util.hpp"

namespace {

using namespace corvane;
using namespace corvane::itest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Answer {
  long status = 0;
  std::string body;
  std::string request_id;  // X-Request-ID
  std::string cookie;      // the value of a "session" cookie set
};

size_t header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto* a = static_cast<Answer*>(out);
  const auto value = [&](std::string_view name) -> std::optional<std::string> {
    if (line.size() <= name.size() || strncasecmp(line.c_str(), name.data(), name.size()) != 0) {
      return std::nullopt;
    }
    std::string v = line.substr(name.size());
    v.erase(v.find_last_not_of("\r\n ") + 1);
    return v;
  };
  if (auto v = value("x-request-id: ")) a->request_id = *v;
  if (auto v = value("set-cookie: session=")) a->cookie = v->substr(0, v->find(';'));
  return size * n;
}

Answer call(int port, const std::string& method, const std::string& path,
            const std::string& body = "", const std::vector<std::string>& headers = {}) {
  Answer a;
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendTo);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return a;
}

// Polls `cond` every 50 ms for at most `limit`.
template <class F>
bool within(std::chrono::milliseconds limit, F cond) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The text of `"member":"..."` in a flat JSON answer.
std::string member(const std::string& json, const std::string& name) {
  const std::string lead = "\"" + name + "\":";
  auto at = json.find(lead);
  if (at == std::string::npos) return "";
  at += lead.size();
  if (json[at] == '"') {
    const auto end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  const auto end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

struct Instance {
  fs::path dir;
  int port = 0;
  std::unique_ptr<Gateway> gw;
};

TEST(SharedStore, TwoInstancesOnOnePostgres) {
  std::string why;
  auto* pg = fixtures::PostgresServer::Shared(&why);
  if (pg == nullptr) GTEST_SKIP() << why;
  const std::string url = pg->NewDatabase();
  ASSERT_FALSE(url.empty());

  fixtures::FakeUpstream up;
  up.Always(
      {.method = "POST", .path = "/v1/chat/completions"},
      fixtures::Reply::Json(
          200,
          R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"));

  fixtures::TempDir root("shared");
  Instance inst[2];
  for (int i = 0; i < 2; ++i) {
    inst[i].dir = root.path() / (i == 0 ? "a" : "b");
    fs::create_directories(inst[i].dir / "data");
    inst[i].port = FreeLoopbackPort();
    std::ofstream(inst[i].dir / "data" / "password.txt") << "shared-secret\n";
    std::ofstream(inst[i].dir / "config.yaml")
        << "server:\n  host: 127.0.0.1\n  port: " << inst[i].port
        << "\n  tls_enabled: false\ndatabase:\n  driver: postgres\n  url: \"" << url << "\"\n";
  }
  // Both start at once on the empty database.
  for (auto& in : inst) in.gw = std::make_unique<Gateway>(in.dir);
  for (auto& in : inst) ASSERT_TRUE(in.gw->WaitListening(in.port)) << in.gw->Stderr();
  int first_runs = 0;
  std::string admin_key;
  for (auto& in : inst) {
    if (in.gw->Stderr().find("FIRST RUN") != std::string::npos) {
      ++first_runs;
      admin_key = FileText(in.dir / "data" / "admin_key.txt");
    }
  }
  EXPECT_EQ(first_runs, 1) << "the first admin key is made once";

  const int a = inst[0].port, b = inst[1].port;
  // A provider added through A is served by B within 2 s.
  auto made = call(a, "POST", "/admin/api/providers",
                   R"({"name":"up","provider_type":"openai","base_url":")" + up.url() +
                       R"(/v1","api_key":"k0","models":[{"name":"m1"}]})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::set<std::string> answered;  // X-Request-IDs of chat requests answered by either
  const std::string chat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
  const auto chatAt = [&](int port, const std::string& key) {
    auto r = call(port, "POST", "/v1/chat/completions", chat, {"Authorization: Bearer " + key});
    if (r.status != 0 && !r.request_id.empty()) answered.insert(r.request_id);
    return r.status;
  };
  EXPECT_TRUE(within(2000ms, [&] { return chatAt(b, admin_key) == 200; }));

  // A client key made through A works at B; revoked through A, B refuses it within 2 s.
  auto key = call(a, "POST", "/admin/api/keys", R"({"name":"client"})");
  ASSERT_EQ(key.status, 201) << key.body;
  const std::string client = member(key.body, "key_value");
  const std::string id = member(key.body, "id");
  EXPECT_TRUE(within(2000ms, [&] { return chatAt(b, client) == 200; }));
  ASSERT_EQ(
      call(a, "PUT", "/admin/api/keys/" + id, R"({"name":"client","is_active":false})").status,
      200);
  EXPECT_TRUE(within(2000ms, [&] { return chatAt(b, client) == 401; }));
  EXPECT_EQ(chatAt(a, client), 401);

  // A session made at A is valid at B; ended at A, B drops it.
  auto login = call(a, "POST", "/admin/api/login", R"({"password":"shared-secret"})");
  ASSERT_EQ(login.status, 200) << login.body;
  ASSERT_FALSE(login.cookie.empty());
  const std::string cookie = "Cookie: session=" + login.cookie;
  EXPECT_TRUE(within(
      2000ms, [&] { return call(b, "GET", "/admin/api/session", "", {cookie}).status == 200; }));
  call(a, "POST", "/admin/api/logout", "", {cookie});
  EXPECT_TRUE(within(
      2000ms, [&] { return call(b, "GET", "/admin/api/session", "", {cookie}).status == 401; }));

  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(chatAt(a, admin_key), 200);
    EXPECT_EQ(chatAt(b, admin_key), 200);
  }

  // The database goes away for a while: known keys and routes keep serving, administrative
  // changes answer 503, and the rows of the answered requests wait and are written afterwards.
  ASSERT_TRUE(pg->Stop());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chatAt(a, admin_key), 200);
  EXPECT_EQ(call(a, "POST", "/admin/api/keys", R"({"name":"during"})").status, 503);
  ASSERT_TRUE(pg->Start());

  // Both stop; every answered request left exactly one row, and the statistics count both.
  for (auto& in : inst) in.gw->Signal(SIGTERM);
  for (auto& in : inst) EXPECT_EQ(in.gw->WaitExit(20s), 0) << in.gw->Stderr();

  auto conn = db::pg::Connection::Open(url, 10s);
  ASSERT_TRUE(conn);
  auto rows = (*conn)->Query("SELECT request_id, COUNT(*) FROM request_logs GROUP BY 1");
  ASSERT_TRUE(rows) << rows.error().message;
  std::map<std::string, int64_t> logged;
  for (int i = 0; i < rows->Count(); ++i) logged[rows->Text(i, 0)] = rows->Int(i, 1);
  for (const auto& rid : answered) EXPECT_EQ(logged[rid], 1) << rid;
  EXPECT_EQ(logged.size(), answered.size());

  auto m1 = (*conn)->Query("SELECT COUNT(*) FROM request_logs WHERE model = 'm1'");
  ASSERT_TRUE(m1);
  Gateway again(inst[1].dir);
  ASSERT_TRUE(again.WaitListening(b)) << again.Stderr();
  auto stats = call(b, "GET", "/admin/api/stats?hours=2");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(member(stats.body, "total_requests"), std::to_string(m1->Int(0, 0)));
  EXPECT_GE(m1->Int(0, 0), 12);  // ten plus the first answers at B, from both instances
}

// The same two instances with one Redis: a 429 on a key at A moves B on as well, a model's rpm
// counts the requests of both; with Redis gone halfway, both keep answering on their own state
// and say so in /metrics.
TEST(SharedStore, TwoInstancesShareKeyRotationThroughRedis) {
  std::string why;
  auto* pg = fixtures::PostgresServer::Shared(&why);
  if (pg == nullptr) GTEST_SKIP() << why;
  fixtures::RedisServer redis;
  if (!redis.Ready()) GTEST_SKIP() << redis.Why();
  const std::string url = pg->NewDatabase();
  ASSERT_FALSE(url.empty());

  fixtures::FakeUpstream up;
  for (const char* k : {"k0", "k1", "k2"}) {
    up.Always({.method = "POST", .path = "/v1/chat/completions", .key = k},
              fixtures::Reply::Json(
                  200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}]})"));
  }
  const auto keysFrom = [&](size_t from) {
    std::vector<std::string> keys;
    const auto reqs = up.requests();
    for (size_t i = from; i < reqs.size(); ++i) keys.push_back(reqs[i].key);
    return keys;
  };

  fixtures::TempDir root("shared-redis");
  Instance inst[2];
  for (int i = 0; i < 2; ++i) {
    inst[i].dir = root.path() / (i == 0 ? "a" : "b");
    fs::create_directories(inst[i].dir / "data");
    inst[i].port = FreeLoopbackPort();
    std::ofstream(inst[i].dir / "config.yaml")
        << "server:\n  host: 127.0.0.1\n  port: " << inst[i].port
        << "\n  tls_enabled: false\ndatabase:\n  driver: postgres\n  url: \"" << url
        << "\"\nredis:\n  url: \"" << redis.URL() << "\"\n  timeout_ms: 500\n";
  }
  inst[0].gw = std::make_unique<Gateway>(inst[0].dir);
  ASSERT_TRUE(inst[0].gw->WaitListening(inst[0].port)) << inst[0].gw->Stderr();
  inst[1].gw = std::make_unique<Gateway>(inst[1].dir);
  ASSERT_TRUE(inst[1].gw->WaitListening(inst[1].port)) << inst[1].gw->Stderr();
  const std::string admin_key = FileText(inst[0].dir / "data" / "admin_key.txt");
  ASSERT_FALSE(admin_key.empty()) << inst[0].gw->Stderr();
  EXPECT_EQ(inst[0].gw->Stderr().find(redis.URL()), std::string::npos) << "no URL in the log";

  const int a = inst[0].port, b = inst[1].port;
  auto made = call(a, "POST", "/admin/api/providers",
                   R"({"name":"up","provider_type":"openai","base_url":")" + up.url() +
                       R"(/v1","api_key":"k0","models":[{"name":"m1"},{"name":"m2","rpm":10}]})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string provider = member(made.body, "id");
  for (const char* k : {"k1", "k2"}) {
    auto key = call(a, "POST", "/admin/api/providers/" + provider + "/keys",
                    std::string(R"({"key_value":")") + k + "\"}");
    ASSERT_EQ(key.status, 201) << key.body;
  }
  const std::string chat = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
  const auto chatAt = [&](int port, const std::string& body) {
    return call(port, "POST", "/v1/chat/completions", body, {"Authorization: Bearer " + admin_key})
        .status;
  };
  // B serves the provider; the instances follow configuration changes every 0.5 s, so after
  // a little more both have all three keys.
  EXPECT_TRUE(within(2000ms, [&] { return chatAt(b, chat) == 200; }));
  std::this_thread::sleep_for(1500ms);

  // k0 answers 429 at A, which goes on with k1; B then starts at k1 too.
  up.Enqueue({.method = "POST", .path = "/v1/chat/completions", .key = "k0"},
             fixtures::Reply::Json(429, R"({"error":{"message":"slow down"}})"));
  size_t before = up.requests().size();
  EXPECT_EQ(chatAt(a, chat), 200);
  EXPECT_EQ(keysFrom(before), (std::vector<std::string>{"k0", "k1"}));
  before = up.requests().size();
  EXPECT_EQ(chatAt(b, chat), 200);
  EXPECT_EQ(keysFrom(before), (std::vector<std::string>{"k1"}));

  // m2 allows 10 requests a minute: the 11th is refused whichever instance gets it.
  const std::string m2 = R"({"model":"m2","messages":[{"role":"user","content":"hi"}]})";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(chatAt(i % 2 == 0 ? a : b, m2), 200) << i;
  EXPECT_EQ(chatAt(b, m2), 429);
  EXPECT_EQ(chatAt(a, m2), 429);

  // Redis goes away: nothing fails, each instance counts what it did on its own.
  redis.Stop();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(chatAt(a, chat), 200);
    EXPECT_EQ(chatAt(b, chat), 200);
  }
  for (int port : {a, b}) {
    const auto metrics = call(port, "GET", "/metrics");
    EXPECT_NE(metrics.body.find("corvane_redis_fallbacks_total{use=\"keys\"}"), std::string::npos)
        << metrics.body;
  }
  // Each instance limits m2 on its own count now, which saw none of the shared requests.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(chatAt(a, m2), 200) << i;
  EXPECT_EQ(chatAt(a, m2), 429);
  {
    const auto metrics = call(a, "GET", "/metrics");
    EXPECT_NE(metrics.body.find("corvane_redis_fallbacks_total{use=\"limits\"}"),
              std::string::npos);
  }
  for (auto& in : inst) in.gw->Signal(SIGTERM);
  for (auto& in : inst) EXPECT_EQ(in.gw->WaitExit(20s), 0) << in.gw->Stderr();
  EXPECT_NE(inst[0].gw->Stderr().find("redis unavailable"), std::string::npos);
}

}  // namespace
