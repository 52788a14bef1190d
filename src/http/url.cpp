#include "http/url.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "http/client.hpp"
#include "http/request.hpp"

namespace corvane::http {

namespace urls = boost::urls;

namespace {

// Quotes count as an end because the error texts here put URLs in double quotes; what follows the
// closing quote must survive redaction.
bool isUrlEnd(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string str(urls::string_view s) { return std::string(s.data(), s.size()); }

// `ref` (an absolute URL or a reference) with the bytes percent-encoded that may not stand in
// a path, query or fragment but that servers and users write there anyway. The authority is
// left alone (a host with such bytes stays malformed), and so are spaces and control bytes.
std::string encodeLoosely(std::string_view ref) {
  size_t from = 0;
  if (const size_t sep = ref.find("://");
      sep != std::string_view::npos && ref.find_first_of("/?#") > sep) {
    from = sep + 3;
  } else if (ref.starts_with("//")) {
    from = 2;
  }
  if (from > 0) from = std::min(ref.size(), ref.find_first_of("/?#", from));
  std::string out(ref.substr(0, from));
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : ref.substr(from)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

uint16_t defaultPort(bool tls) { return tls ? 443 : 80; }

// Scheme, host and port of a parsed http(s) URL, the host in lower case.
std::string originOf(const urls::url_view_base& u) {
  const bool tls = u.scheme_id() == urls::scheme::https;
  const uint16_t port = u.has_port() ? u.port_number() : defaultPort(tls);
  return lower(str(u.scheme())) + "://" + lower(str(u.encoded_host())) + ":" + std::to_string(port);
}

bool isHttpScheme(const urls::url_view_base& u) {
  return u.scheme_id() == urls::scheme::http || u.scheme_id() == urls::scheme::https;
}

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 33; c < 127; ++c) t[c] = true;
  for (const char c : std::string_view("\"(),/:;<=>?@[\\]{}"))
    t[static_cast<unsigned char>(c)] = false;
  return t;
}();

bool isValueByte(char c) { return c != '\r' && c != '\n' && c != '\0'; }

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  // Names are short and nearly always tokens: every byte is looked up, without a branch per
  // byte, and the verdict taken once.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  bool ok = true;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ok &= kTokenChars[p[i]] & kTokenChars[p[i + 1]] & kTokenChars[p[i + 2]] & kTokenChars[p[i + 3]];
  }
  for (; i < n; ++i) ok &= kTokenChars[p[i]];
  return ok;
}

bool IsSafeHeaderValue(std::string_view v) {
  // Eight bytes at a time: a word with no byte below 14 holds none of CR, LF and NUL.
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    if (((w - 0x0E0E0E0E0E0E0E0EULL) & ~w & 0x8080808080808080ULL) == 0) continue;
    for (size_t j = i; j < i + 8; ++j) {
      if (!isValueByte(v[j])) return false;
    }
  }
  for (; i < v.size(); ++i) {
    if (!isValueByte(v[i])) return false;
  }
  return true;
}

bool IsCredentialHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Authorization") || EqualsIgnoreCase(name, "x-api-key") ||
         EqualsIgnoreCase(name, "x-goog-api-key") || EqualsIgnoreCase(name, "Cookie") ||
         EqualsIgnoreCase(name, "Proxy-Authorization");
}

// Copies the parameters to keep in their order: "a=1&key=s&b=2" gives "a=1&b=2". Parameters with
// an empty name, as in "a=1&&b=2", disappear too, and the result is empty when nothing is left.
std::string WithoutKeyParam(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    // Without '=' the whole parameter is the name, so a bare "key" is dropped as well.
    const std::string_view name = param.substr(0, param.find('='));
    if (!name.empty() && name != "key") {
      if (!out.empty()) out.push_back('&');
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string RedactUrls(std::string_view text, std::string_view url) {
  std::string out(text);
  // The request's own query, even where it appears without its URL around it.
  if (auto q = url.find('?'); q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    // An empty query would match at position 0 forever, so the loop below needs this check.
    if (!query.empty()) {
      for (size_t at; (at = out.find(query)) != std::string::npos;) {
        size_t from = (at > 0 && out[at - 1] == '?') ? at - 1 : at;
        out.erase(from, at + query.size() - from);
      }
    }
  }
  // Every "scheme://..." in the text: drop user info and everything from '?' on.
  size_t pos = 0;
  while ((pos = out.find("://", pos)) != std::string::npos) {
    size_t start = pos;
    while (start > 0 && isSchemeChar(out[start - 1])) --start;
    size_t end = pos + 3;
    while (end < out.size() && !isUrlEnd(out[end])) ++end;
    std::string token = out.substr(start, end - start);
    size_t auth_begin = pos - start + 3;
    size_t path_begin = token.find_first_of("/?#", auth_begin);
    // Searching backwards from the path finds the last '@' of the authority, so a password
    // containing '@' goes completely, and an '@' in the path is left alone.
    size_t at = token.rfind('@', path_begin == std::string::npos ? token.size() : path_begin);
    if (at != std::string::npos && at >= auth_begin) token.erase(auth_begin, at + 1 - auth_begin);
    if (auto q = token.find_first_of("?#"); q != std::string::npos) token.erase(q);
    out.replace(start, end - start, token);
    pos = start + token.size();
  }
  return out;
}

std::string UrlTarget::Origin() const {
  std::string h = lower(host);
  if (host.find(':') != std::string::npos) h = "[" + h + "]";
  return std::string(tls ? "https" : "http") + "://" + h + ":" + std::to_string(port);
}

Result<UrlTarget> SplitUrl(std::string_view url) {
  const auto invalid = [&](std::string_view what) {
    return Fail(
        Error::Invalid(RedactUrls(std::string(what) + " \"" + std::string(url) + "\"", url)));
  };
  const std::string text = encodeLoosely(url);
  auto parsed = urls::parse_uri(text);
  if (!parsed) return invalid("invalid upstream URL");
  const urls::url_view& u = *parsed;
  if (!isHttpScheme(u)) return invalid("unsupported scheme in upstream URL");
  UrlTarget t;
  t.tls = u.scheme_id() == urls::scheme::https;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case urls::host_type::name:
      t.host = u.host();
      break;
    default:
      return invalid("invalid host in upstream URL");
  }
  if (t.host.empty()) return invalid("invalid host in upstream URL");
  t.port = defaultPort(t.tls);
  if (u.has_port()) {
    const urls::string_view p = u.port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value == 0 ||
        value > 65535) {
      return invalid("invalid port in upstream URL");
    }
    t.port = static_cast<uint16_t>(value);
  }
  t.host_header = str(u.encoded_host_and_port());
  t.target = str(u.encoded_path());
  // Text after the port's digits ("h:80,x/p") is read as the start of a path without its "/",
  // which no request line may carry.
  if (!t.target.empty() && t.target[0] != '/') return invalid("invalid port in upstream URL");
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target.append("?").append(str(u.encoded_query()));
  if (u.has_userinfo()) t.user_info = u.userinfo();
  return t;
}

Result<UpstreamRequest> FollowRedirect(UpstreamRequest req, int status, std::string_view location) {
  const auto fail = [&](std::string_view what) {
    return Fail(Error::Unavailable(
        RedactUrls(req.method + " \"" + req.url + "\": " + std::string(what), req.url)));
  };
  const std::string base_text = encodeLoosely(req.url);
  auto base = urls::parse_uri(base_text);
  if (!base || !isHttpScheme(*base)) return fail("redirect from an invalid URL");
  const std::string ref_text = encodeLoosely(location);
  auto ref = urls::parse_uri_reference(ref_text);
  if (!ref) return fail("invalid redirect location");
  // Relative to the current URL, as a browser reads it.
  urls::url next;
  if (!urls::resolve(*base, *ref, next)) return fail("invalid redirect location");
  if (!isHttpScheme(next)) return fail("redirect to an unsupported scheme");
  if (base->scheme_id() == urls::scheme::https && next.scheme_id() == urls::scheme::http) {
    return fail("redirect from https to http refused");
  }
  if (originOf(next) != originOf(*base)) {
    // Nothing that authenticates us to the first origin goes to another one.
    std::erase_if(req.headers, [](const auto& h) { return IsCredentialHeader(h.first); });
    next.remove_userinfo();
    if (next.has_query()) {
      const std::string query = WithoutKeyParam(str(next.encoded_query()));
      if (query.empty()) {
        next.remove_query();
      } else {
        next.set_encoded_query(query);
      }
    }
  }
  req.url = str(next.buffer());
  // 303 always, and 301/302 after a POST, continue as a GET without a body, as HTTP clients
  // do; 307 and 308 keep the method and the body.
  if ((status == 303 && req.method != "HEAD") ||
      ((status == 301 || status == 302) && req.method == "POST")) {
    req.method = "GET";
    req.body.clear();
    std::erase_if(req.headers,
                  [](const auto& h) { return EqualsIgnoreCase(h.first, "Content-Type"); });
  }
  return req;
}

}  // namespace corvane::http
