#include "admin/login_handler.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_reader.hpp"

namespace corvane::api {
namespace {

constexpr std::string_view kCookieName = "session";
// The cookie of a "remember" login lives as long as its session: 30 days.
constexpr long kRememberMaxAge = 2592000;
static_assert(kRememberMaxAge == auth::kRememberLifetime.count());

constexpr std::string_view kSuccess = R"({"success":true})";
constexpr std::string_view kInvalidRequest = R"({"error":"invalid request"})";
constexpr std::string_view kPasswordRequired = R"({"error":"password required"})";
constexpr std::string_view kInvalidPassword = R"({"error":"invalid password"})";

struct LoginRequest {
  std::string password;
  bool remember = false;
};

// The fields from a JSON object body; nullopt when the body is missing, not an object, or a
// field has another type. Member names match without regard to case; null means absent.
std::optional<LoginRequest> fromJSON(std::string_view body) {
  auto doc = json::Document::Parse(body);
  if (!doc) return std::nullopt;
  auto obj = doc->Root().AsObject();
  if (!obj) return std::nullopt;
  LoginRequest out;
  auto password = obj->GetString("password");
  auto remember = obj->GetBool("remember");
  if (!password || !remember) return std::nullopt;
  if (*password) out.password = std::string(**password);
  if (*remember) out.remember = **remember;
  return out;
}

// The boolean forms a query parameter may take; empty means false.
std::optional<bool> parseBool(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// The fields from the URL query; nullopt when "remember" is not a boolean.
std::optional<LoginRequest> fromQuery(const http::Request& req) {
  LoginRequest out;
  out.password = req.Query("password");
  auto remember = parseBool(req.Query("remember"));
  if (!remember) return std::nullopt;
  out.remember = *remember;
  return out;
}

// "session=<value>; Path=/[; Max-Age=n]; HttpOnly[; Secure]; SameSite=Lax". Lax keeps another
// site from riding an administrator's session on a cross-site POST while links still work.
std::string sessionCookie(std::string_view value, std::optional<long> max_age, bool secure) {
  std::string c;
  c.append(kCookieName).append("=").append(value).append("; Path=/");
  if (max_age) c.append("; Max-Age=").append(std::to_string(*max_age));
  c.append("; HttpOnly");
  if (secure) c.append("; Secure");
  c.append("; SameSite=Lax");
  return c;
}

}  // namespace

bool throttled(auth::LoginThrottle& throttle, std::string_view address, http::ResponseWriter& w) {
  const auto wait = throttle.Wait(address);
  if (wait.count() <= 0) return false;
  w.SetHeader("Retry-After", std::to_string(wait.count()));
  w.Json(429, R"({"error":"too many failed attempts"})");
  return true;
}

http::Awaitable<void> LoginHandler::Login(http::Request& req, http::RequestContext&,
                                          http::ResponseWriter& w) {
  std::optional<LoginRequest> in = fromJSON(req.body);
  if (!in) in = fromQuery(req);
  if (!in) {
    w.Json(400, std::string(kInvalidRequest));
    co_return;
  }
  if (in->password.empty()) {
    w.Json(400, std::string(kPasswordRequired));
    co_return;
  }
  if (throttled(auth_.Throttle(), req.peer_ip, w)) co_return;
  if (!auth_.VerifyPassword(in->password)) {
    auth_.Throttle().Failure(req.peer_ip);
    w.Json(401, std::string(kInvalidPassword));
    co_return;
  }
  auth_.Throttle().Success(req.peer_ip);
  auto token = auth_.CreateSession(in->remember);
  if (!token) {
    logger_.Error("create session", {{"error", token.error()}});
    w.Json(500, json::Writer()
                    .BeginObject()
                    .Key("error")
                    .String(token.error().message)
                    .EndObject()
                    .Finish()
                    .value_or(""));
    co_return;
  }
  w.AddHeader(
      "Set-Cookie",
      sessionCookie(*token, in->remember ? std::optional<long>(kRememberMaxAge) : std::nullopt,
                    req.tls));
  w.Json(200, std::string(kSuccess));
}

http::Awaitable<void> LoginHandler::Logout(http::Request& req, http::RequestContext&,
                                           http::ResponseWriter& w) {
  if (auto cookie = req.Cookie(kCookieName); cookie && !cookie->empty()) {
    auth_.RevokeSession(*cookie);
  }
  w.AddHeader("Set-Cookie", sessionCookie("", 0, req.tls));
  w.Json(200, std::string(kSuccess));
  co_return;
}

http::Awaitable<void> LoginHandler::CheckSession(http::Request& req, http::RequestContext&,
                                                 http::ResponseWriter& w) {
  const auto cookie = req.Cookie(kCookieName);
  if (cookie && !cookie->empty() && auth_.ValidateSession(*cookie)) {
    w.Json(200, R"({"authenticated":true})");
  } else {
    w.Json(401, R"({"authenticated":false})");
  }
  co_return;
}

}  // namespace corvane::api
