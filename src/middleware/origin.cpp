/*
 * Answers from the request's headers and connection whether a request comes from the gateway's own
 * origin, and guards the administration routes with those answers. The origin check compares whole
 * strings: the Origin header against scheme plus Host. The guard asks AdminAccess first and looks
 * at the content type only afterwards, so a refused request never reaches the 415.
 */
#include "middleware/origin.hpp"

#include <algorithm>
#include <cctype>

#include "middleware/admin_access.hpp"

namespace corvane::middleware {
namespace {

constexpr std::string_view kNotJSON = R"({"error":"content type must be application/json"})";

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 127.0.0.0/8 in dotted decimal.
bool isLoopbackIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    const size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // Digits and length are checked before the conversion, so std::stoi sees one to three digits
    // and cannot throw.
    if (!isDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

bool isChangingMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE";
}

bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    // After the bracket comes nothing or a colon with at least one digit: "[::1]:" is refused
    // because isDigits rejects an empty text.
    if (!rest.empty() && !(rest.front() == ':' && isDigits(rest.substr(1)))) return false;
    return name.substr(1, close - 1) == "::1";
  }
  if (const size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (!isDigits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  return http::EqualsIgnoreCase(name, "localhost") || isLoopbackIPv4(name);
}

std::string ownOrigin(const http::Request& req) {
  std::string origin = req.tls ? "https://" : "http://";
  origin.append(req.Header("Host"));
  return origin;
}

bool hasForeignOrigin(const http::Request& req) {
  const auto origin = req.headers.Find("Origin");
  // Without an Origin header the request counts as not foreign. "Origin: null" is foreign, since
  // it never equals scheme plus host.
  return origin && !http::EqualsIgnoreCase(*origin, ownOrigin(req));
}

bool isJSONContentType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  if (http::EqualsIgnoreCase(type, "application/json")) return true;
  const size_t slash = type.find('/');
  // Something must stand before the slash, so "/x+json" is refused while
  // "application/problem+json" passes.
  return slash != std::string_view::npos && slash > 0 && type.size() > 5 &&
         http::EqualsIgnoreCase(type.substr(type.size() - 5), "+json");
}

http::Middleware AdminRequestGuard() {
  return [](http::Request& req, http::RequestContext&, http::ResponseWriter& w,
            http::Next next) -> http::Awaitable<void> {
    if (const AdminDecision d = AdminAccess(nullptr).Decide(req, AdminArea::kGuard);
        d != AdminDecision::kAllow) {
      AdminAccess::Refuse(d, w);
      co_return;
    }
    // A change without a body, such as a bare DELETE, needs no content type.
    if (isChangingMethod(req.method) && !req.body.empty() &&
        !isJSONContentType(req.Header("Content-Type"))) {
      w.Json(415, std::string(kNotJSON));
      co_return;
    }
    co_await next();
  };
}

}  // namespace corvane::middleware
