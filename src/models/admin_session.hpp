#pragma once
// An administration session as instances sharing one store exchange it: the SHA-256 of the
// token (the token itself is a credential and is never stored), when it expires, and whether it
// was ended by a logout.

#include <cstdint>
#include <string>

namespace corvane::models {

struct AdminSession {
  std::string token_hash;    // 64 lower-case hex digits
  int64_t expires_unix = 0;  // seconds since 1970-01-01T00:00:00Z
  bool revoked = false;
};

}  // namespace corvane::models
