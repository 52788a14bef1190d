#include "common/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace corvane::common {

namespace {

// The newest OpenSSL error of this thread as text, clearing the queue.
std::string opensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so a larger request is filled in pieces of at most INT_MAX
    // bytes.
    const int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return Fail(Error("random bytes: " + opensslError()));
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

Result<std::string> RandomHex(size_t nbytes) {
  auto bytes = RandomBytes(nbytes);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

Result<std::string> Sha256Hex(std::string_view data) {
  // Every request hashes its key: fetch the algorithm once and keep a context per thread
  // instead of looking both up on each call.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // The destructor frees the context when its thread ends; EVP_DigestInit_ex2 resets it for each
  // new digest.
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context local;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (sha256 == nullptr || local.ctx == nullptr ||
      EVP_DigestInit_ex2(local.ctx, sha256, nullptr) != 1 ||
      EVP_DigestUpdate(local.ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(local.ctx, md, &len) != 1) {
    return Fail(Error("sha256: " + opensslError()));
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<std::string> NewUUIDv4() {
  auto random = RandomBytes(16);
  if (!random) return Fail(random.error().Wrap("uuid"));
  std::string& b = *random;
  // Only the high four bits are replaced: 0xFF becomes 0x4F, so the third group starts with 4.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);  // version 4
  // The top two bits become 10: 0xFF turns into 0xBF, so the fourth group starts with 8, 9, a or
  // b.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = HexEncode(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Sized once and filled in place: push_back checks the capacity for every character.
  std::string out(bytes.size() * 2, '\0');
  char* o = out.data();
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    *o++ = kHex[c >> 4];
    *o++ = kHex[c & 0x0F];
  }
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Eight bytes at a time (the check in front of every request compares a key value): every
  // byte is read, the differences are only gathered, and the empty asm hides the gathered value
  // from the compiler, so that it cannot stop at the first difference.
  const size_t n = a.size();
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
    __asm__("" : "+r"(diff));
  }
  for (; i < n; ++i) {
    diff |=
        static_cast<uint64_t>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    __asm__("" : "+r"(diff));
  }
  return diff == 0;
}

}  // namespace corvane::common
