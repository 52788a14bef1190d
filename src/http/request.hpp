#pragma once
// What a handler sees of one client request, and what it carries through the handler chain.
// Light: no Beast or Asio here.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/time.hpp"
#include "http/cancellation.hpp"

namespace corvane::http {

class BodySource;

// Spare bytes the server reserves after every request body, so that a JSON parser that reads
// past the end in wide blocks (simdjson needs 64) can use the body in place without a copy.
inline constexpr size_t kBodyPadding = 64;

// ASCII case-insensitive equality: how header names compare.
using common::EqualsIgnoreCase;

struct HeaderField {
  std::string name;  // as received or as set
  std::string value;
};

// Header fields in order, repeated names allowed; names are compared without regard to case.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // The first value of `name`, or nullopt when absent (tells "" from missing).
  std::optional<std::string_view> Find(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> GetAll(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }

  // Appends one more value.
  void Add(std::string name, std::string value);
  // The same from views, copied straight into the new field.
  void Append(std::string_view name, std::string_view value);
  // Replaces every value of `name` with this one.
  void Set(std::string_view name, std::string value);
  // Removes every value of `name`.
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  const std::vector<HeaderField>& fields() const { return fields_; }
  void Reserve(size_t n) { fields_.reserve(n); }

 private:
  std::vector<HeaderField> fields_;
};

// Percent-decodes `in` ("%2F" -> "/"); with `plus_as_space` a '+' becomes ' ' (query form).
// nullopt when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view in, bool plus_as_space = false);

class Request {
 public:
  std::string method;     // "GET", "POST", ... as sent
  std::string target;     // the request target as sent: "/v1/models?x=1"
  std::string path;       // the decoded URL path, no query: routes match on this
  std::string raw_query;  // the query as sent, without '?'; "" when none
  Headers headers;
  // The whole body. The server leaves capacity() >= size() + kBodyPadding. Empty until the
  // checks that run on the request head have passed (see HeadCheck in engine.hpp).
  std::string body;
  // Set by the server while the body has not been read yet; the engine reads it through this
  // once the route's head checks have passed. Null for a request whose body is already here.
  BodySource* body_source = nullptr;
  std::string peer_ip;  // the connection peer's address, no port; IPv6 without brackets
  uint16_t peer_port = 0;
  bool tls = false;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1, 20 for HTTP/2

  // The first value of header `name`, "" when absent.
  std::string_view Header(std::string_view name) const { return headers.Get(name); }

  // The first decoded value of query parameter `name`; nullopt when absent or malformed.
  std::optional<std::string> QueryParam(std::string_view name) const;
  // Every decoded value of query parameter `name`, in order.
  std::vector<std::string> QueryParams(std::string_view name) const;
  // QueryParam(name) or "" when absent.
  std::string Query(std::string_view name) const { return QueryParam(name).value_or(""); }

  // The value of cookie `name` from the "Cookie" headers, nullopt when absent.
  std::optional<std::string_view> Cookie(std::string_view name) const;

  // The route parameter `name` (":id" is "id"), "" when the route has none by that name.
  std::string_view Param(std::string_view name) const;

  // Set by the router. The values are kept as offsets into `path`, so a Request can be moved.
  static constexpr size_t kMaxParams = 8;
  void ClearParams() {
    param_names_ = nullptr;
    param_count_ = 0;
  }
  void SetParams(const std::vector<std::string>* names,
                 const std::array<std::pair<uint32_t, uint32_t>, kMaxParams>& spans, size_t count) {
    param_names_ = names;
    param_spans_ = spans;
    param_count_ = count;
  }

 private:
  const std::vector<std::string>* param_names_ = nullptr;
  std::array<std::pair<uint32_t, uint32_t>, kMaxParams> param_spans_{};  // offset, length
  size_t param_count_ = 0;
};

// One logged request's shared record: created by the request logger before the handlers run;
// handlers fill in the model.
struct LogEntry {
  std::string request_id;                              // random UUID v4, lower case, hyphenated
  common::Time start_time;                             // wall clock, for the stored row
  std::chrono::steady_clock::time_point start_steady;  // monotonic, for the latency
  std::string model;                                   // empty until a handler sets it
  std::string request_type;  // "chat", "embedding", "message" or "responses"
};

// What one request carries through the handler chain: the transport's facts (its id, the log
// entry, cancellation) and one record of the layers above (the gateway's facts about the
// request: caller, provider, tokens, summaries), whose type only they know.
struct RequestContext {
  std::optional<LogEntry> log_entry;  // present only on logged requests
  std::optional<std::string> request_id;

  // The record of type T kept with the request, made on first use. One type per program.
  template <class T>
  T& Facts() {
    if (facts_type_ != &kFactsType<T>) {
      facts_ = std::make_shared<T>();
      facts_type_ = &kFactsType<T>;
    }
    return *static_cast<T*>(facts_.get());
  }
  // The record of type T, or nullptr when none was made.
  template <class T>
  T* FindFacts() {
    return facts_type_ == &kFactsType<T> ? static_cast<T*>(facts_.get()) : nullptr;
  }
  template <class T>
  const T* FindFacts() const {
    return facts_type_ == &kFactsType<T> ? static_cast<const T*>(facts_.get()) : nullptr;
  }

  // Fired by the server when the client goes away while the request is being handled; work
  // started for the request (upstream exchanges, waits) registers to be abandoned then.
  Cancellation cancellation;

 private:
  template <class T>
  static constexpr char kFactsType = 0;  // its address names T

  std::shared_ptr<void> facts_;
  const void* facts_type_ = nullptr;
};

}  // namespace corvane::http
