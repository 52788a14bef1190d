#pragma once
// Errors as values across module boundaries.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

enum class ErrorKind {
  kInternal,      // anything unexpected; answered 500
  kNotFound,      // a looked-up row or object does not exist
  kInvalidInput,  // the caller's input is malformed or breaks a rule
  kUnavailable,   // a peer or resource cannot be reached right now
};

struct Error {
  ErrorKind kind = ErrorKind::kInternal;
  std::string message;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::kInternal)
      : kind(k), message(std::move(msg)) {}

  static Error NotFound(std::string msg) { return Error(std::move(msg), ErrorKind::kNotFound); }
  static Error Invalid(std::string msg) { return Error(std::move(msg), ErrorKind::kInvalidInput); }
  static Error Unavailable(std::string msg) {
    return Error(std::move(msg), ErrorKind::kUnavailable);
  }

  // "prefix: message", keeping the kind: the %w wrapping of the system's messages.
  Error Wrap(std::string_view prefix) const {
    std::string m;
    m.reserve(prefix.size() + 2 + message.size());
    m.append(prefix).append(": ").append(message);
    return Error(std::move(m), kind);
  }
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> helpers: `return Ok();` and `return Fail(err);`.
inline Result<void> Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace corvane
