// Model-list discovery and the provider probe: each builds its own upstream request from the
// administrator's base URL, key and provider type, without the forwarder.
//
// Keys travel in headers, or in the "key" query of a Gemini URL; neither reaches an answer or
// a log line: the upstream client's error texts carry no URL query, and echoed upstream bodies
// and error texts have the key masked.

#include "admin/admin_upstream.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "admin/admin_common.hpp"
#include "admin/admin_handler.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "proxy/providers/provider_adapter.hpp"

namespace corvane::api {

namespace admin {
namespace {

// A model list larger than this is cut there (and then fails to parse): no upstream needs it.
constexpr size_t kMaxListBytes = size_t{16} << 20;

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool isHTTPURL(std::string_view url) {
  std::string_view rest;
  if (startsWithIgnoreCase(url, "http://")) {
    rest = url.substr(7);
  } else if (startsWithIgnoreCase(url, "https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

// Replaces each occurrence of the key with its masked form. An empty key must return early, since
// find would match it at every position; a key that is already masked needs no replacing.
std::string scrubKey(std::string text, std::string_view key) {
  if (key.empty() || isMaskedKey(key)) return text;
  const std::string masked = maskAPIKey(key);
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), masked);
    // Continuing after the inserted mask keeps the loop from searching its own replacement, so it
    // ends even if the mask contains the key.
    at += masked.size();
  }
  return text;
}

std::string echoBody(std::string_view body, std::string_view key) {
  // Masking has to come before the cut. Otherwise a key lying across the limit would lose its
  // tail, no longer match, and have its first part echoed.
  std::string text = scrubKey(std::string(body), key);
  if (text.size() > kMaxEchoBytes) {
    // The cut moves back while it points at a UTF-8 continuation byte, so a character is dropped
    // whole rather than split. If the limit falls on the second byte of a three-byte character,
    // the text ends one byte earlier.
    size_t cut = kMaxEchoBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

// The steady clock keeps latencies unaffected by changes to the system time. Fractions are
// dropped, so 1.9 ms counts as 1.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A read error ends the loop just as the end of the body does, and whatever arrived before it is
// returned. Callers therefore judge the result by its content and the response status.
boost::asio::awaitable<std::string> readUpTo(http::BodyReader& body, size_t limit) {
  std::string all;
  while (all.size() < limit) {
    auto chunk = co_await body.Read();
    if (!chunk || chunk->empty()) break;
    // Takes only what still fits: with a limit of 10 and 8 bytes held, a chunk of 5 adds 2. The
    // loop condition keeps the subtraction above zero.
    all.append(*chunk, 0, std::min(chunk->size(), limit - all.size()));
  }
  co_return all;
}

}  // namespace admin

namespace {

// The body of both tools: the upstream to ask and how.
Result<AdminHandler::ProbeTarget> decodeTarget(std::string_view body) {
  auto obj = json::RawObject::Parse(body);
  if (!obj) return std::unexpected(obj.error());
  AdminHandler::ProbeTarget t;
  // Pairs each member name with the field it fills; the first member that cannot be read ends
  // decoding with its error.
  for (auto [name, field] :
       {std::pair{"base_url", &t.base_url}, std::pair{"api_key", &t.api_key},
        std::pair{"provider_type", &t.provider_type}, std::pair{"model", &t.model}}) {
    if (auto r = obj->ReadString(name, *field); !r) return std::unexpected(r.error());
  }
  return t;
}

constexpr std::chrono::seconds kListTimeout{15};
constexpr std::chrono::seconds kProbeTimeout{30};
// Only the start of an error body is echoed; more is not read.
constexpr size_t kMaxProbeBody = size_t{1} << 20;

}  // namespace

// Shared first step of both tools. On nullopt the error answer has already been written, so the
// caller must return without writing another.
http::Awaitable<std::optional<AdminHandler::ProbeTarget>> AdminHandler::readProbeTarget(
    Request& req, Writer& w) {
  auto decoded = decodeTarget(req.body);
  if (!decoded) {
    admin::answerError(w, 400, decoded.error().message);
    co_return std::nullopt;
  }
  ProbeTarget t = std::move(*decoded);
  const std::string base(admin::trimSlashes(t.base_url));
  if (!admin::isHTTPURL(base)) {
    admin::answerError(w, 400, "invalid url");
    co_return std::nullopt;
  }
  // The key is resolved with the base URL as it was sent; the trimmed form is stored only
  // afterwards. Swapping these two steps would change what resolveAPIKey receives.
  t.api_key = co_await resolveAPIKey(t.base_url, t.provider_type, std::move(t.api_key));
  t.base_url = base;
  co_return t;
}

http::Awaitable<void> AdminHandler::FetchProviderModels(Request& req, Context&, Writer& w) {
  const auto target = co_await readProbeTarget(req, w);
  if (!target) co_return;
  const std::string& key = target->api_key;
  const std::string& base = target->base_url;

  const proxy::ProviderAdapter& adapter = proxy::AdapterFor(target->provider_type);
  http::UpstreamRequest up;
  up.method = "GET";
  // The key is given to both the URL and the header step, and the adapter for the provider type
  // decides where it goes.
  up.url = adapter.ModelsURL(base, key);
  adapter.AddCredentials(up.headers, key);
  const http::Client client(http::ClientOptions{.timeout = kListTimeout});
  auto resp = co_await client.Send(std::move(up));
  if (!resp) {
    // A request the client finds invalid is the caller's mistake and gives 400; other send
    // failures give 502, with the key masked in the text.
    if (resp.error().kind == ErrorKind::kInvalidInput) {
      admin::answerError(w, 400, "invalid url");
    } else {
      admin::answerError(w, 502, admin::scrubKey("request failed: " + resp.error().message, key));
    }
    co_return;
  }
  const std::string body = co_await admin::readUpTo(resp->body, admin::kMaxListBytes);
  // Dropping the reader lets go of anything left unread beyond the size limit before the answer is
  // built.
  resp->body = http::BodyReader();

  // The body is tried before the status is looked at, so a list that parses is returned with 200
  // whatever status the upstream sent.
  if (auto list = proxy::ParseModelList(body)) {
    json::Writer out;
    out.BeginObject().Key("models");
    models::WriteJSON(out, *list);
    out.EndObject();
    auto text = out.Finish();
    if (!text) {
      admin::answerError(w, 500, text.error().message);
      co_return;
    }
    w.Json(200, std::move(*text));
    co_return;
  }
  // A plain 200 that holds no readable list still gives an empty list with a note. Any other
  // status, even another success code such as 204, becomes a 502 with the masked and shortened
  // body.
  if (resp->status == 200) {
    w.Json(200, R"({"models":[],"note":"could not parse model list"})");
    co_return;
  }
  admin::answerError(
      w, 502,
      "upstream returned " + std::to_string(resp->status) + ": " + admin::echoBody(body, key));
}

http::Awaitable<void> AdminHandler::TestProvider(Request& req, Context&, Writer& w) {
  const auto target = co_await readProbeTarget(req, w);
  if (!target) co_return;
  const std::string& key = target->api_key;
  const std::string& base = target->base_url;
  const std::string model = target->model.empty() ? "gpt-3.5-turbo" : target->model;

  http::UpstreamRequest up =
      proxy::AdapterFor(target->provider_type).ProbeRequest(base, model, key);

  const http::Client client(http::ClientOptions{.timeout = kProbeTimeout});
  const auto start = std::chrono::steady_clock::now();
  auto resp = co_await client.Send(std::move(up));
  // Taken as soon as Send returns and before the body is read, so the time spent reading the body
  // is not counted.
  const int64_t latency = admin::millisSince(start);
  if (!resp && resp.error().kind == ErrorKind::kInvalidInput) {
    admin::answerError(w, 400, "invalid url");
    co_return;
  }
  json::Writer out;
  out.BeginObject();
  // With no response at all the answer itself is a 502, while the branch further down reports an
  // upstream error status inside a 200.
  if (!resp) {
    out.Key("error").String(admin::scrubKey("request failed: " + resp.error().message, key));
    out.Key("latency_ms").Int(latency).Key("success").Bool(false).EndObject();
    w.Json(502, std::move(out.Finish()).value_or(std::string()));
    co_return;
  }
  const std::string answer = co_await admin::readUpTo(resp->body, kMaxProbeBody);
  resp->body = http::BodyReader();
  // Any status below 400 counts as success. An upstream 401 therefore gives a 200 answer with
  // success false and the error text, because the probe itself ran.
  const bool ok = resp->status < 400;
  if (!ok) {
    out.Key("error").String("upstream returned " + std::to_string(resp->status) + ": " +
                            admin::echoBody(answer, key));
  }
  out.Key("latency_ms").Int(latency).Key("success").Bool(ok).EndObject();
  w.Json(200, std::move(out.Finish()).value_or(std::string()));
}

}  // namespace corvane::api
