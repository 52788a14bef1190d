#include "auth/auth_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace corvane::auth {
namespace {

constexpr std::string_view kRule = "=============================================";

// Letters and digits only, so the password survives a double-click copy from a terminal.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 24 characters of 62: about 143 bits.
constexpr size_t kGeneratedLength = 24;
constexpr size_t kTokenBytes = 32;

// A uniformly random password over kAlphabet: bytes that would bias the modulo are redrawn.
Result<std::string> generatePassword() {
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  out.reserve(kGeneratedLength);
  while (out.size() < kGeneratedLength) {
    auto bytes = common::RandomBytes(kGeneratedLength);
    if (!bytes) return Fail(bytes.error());
    for (const char ch : *bytes) {
      const auto b = static_cast<unsigned char>(ch);
      if (b >= kLimit) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
      if (out.size() == kGeneratedLength) break;
    }
  }
  return out;
}

// Shown once, on the console only: the structured log never carries the password.
std::string passwordBlock(std::string_view password, std::string_view path, bool saved) {
  std::string out;
  out.append("\n");
  out.append(kRule).append("\n");
  out.append("  FIRST RUN: Admin password generated:\n");
  out.append("\n");
  out.append("  Admin password: ").append(password).append("\n");
  out.append("\n");
  if (saved) {
    out.append("  Saved to ").append(path).append(" - edit it there and restart to change it\n");
  } else {
    out.append("  Could not be saved to ").append(path).append(" - it holds for this run only\n");
  }
  out.append(kRule).append("\n");
  out.append("\n");
  return out;
}

}  // namespace

AuthManager::AuthManager(std::string password_path)
    : AuthManager(std::move(password_path), Options{}) {}

AuthManager::AuthManager(std::string password_path, Options options)
    : now_(std::move(options.now)), throttle_(now_), cleanup_interval_(options.cleanup_interval) {
  loadPassword(password_path, options.console != nullptr ? *options.console : std::cerr);
  if (cleanup_interval_.count() > 0) cleanup_ = std::thread([this] { cleanupLoop(); });
}

AuthManager::~AuthManager() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (cleanup_.joinable()) cleanup_.join();
}

void AuthManager::loadPassword(const std::string& path, std::ostream& console) {
  // A file that holds only white space is not empty: its password is "", which no login
  // matches. Only a missing, unreadable or zero-length file gets a generated password.
  if (auto content = common::ReadFile(path); content && !content->empty()) {
    password_ = std::string(common::TrimSpace(*content));
  } else {
    auto generated = generatePassword();
    if (!generated) {
      console << "\n  Admin password could not be generated (" << generated.error().message
              << "); admin login is disabled for this run\n\n"
              << std::flush;
      return;
    }
    password_ = std::move(*generated);
    generated_ = true;
    const bool saved = common::WritePrivateFile(path, password_).has_value();
    console << passwordBlock(password_, path, saved) << std::flush;
  }
  if (auto digest = common::Sha256Hex(password_)) password_digest_ = std::move(*digest);
}

bool AuthManager::VerifyPassword(std::string_view password) const {
  if (password_.empty() || password_digest_.empty()) return false;
  // Comparing digests of equal length keeps the time independent of where the texts differ
  // and of the length of the admin password; the length check is evaluated without a branch.
  auto digest = common::Sha256Hex(password);
  if (!digest) return false;
  const bool same_digest = common::ConstantTimeEquals(*digest, password_digest_);
  const bool same_length = password.size() == password_.size();
  return same_digest & same_length;
}

namespace {

std::string tokenHash(std::string_view token) { return common::Sha256Hex(token).value_or(""); }

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::string> AuthManager::CreateSession(bool remember) {
  auto token = common::RandomHex(kTokenBytes);
  if (!token) return Fail(token.error().Wrap("create session"));
  const auto lifetime = remember ? kRememberLifetime : kSessionLifetime;
  const TimePoint expires = now() + lifetime;
  const std::string hash = tokenHash(*token);
  {
    std::unique_lock lock(mu_);
    sessions_.insert_or_assign(hash, expires);
  }
  if (publish_) publish_({hash, unixNow() + lifetime.count(), false});
  return token;
}

bool AuthManager::ValidateSession(std::string_view token) {
  if (token.empty()) return false;
  const std::string key = tokenHash(token);
  {
    std::shared_lock lock(mu_);
    const auto it = sessions_.find(key);
    if (it == sessions_.end()) return false;
    if (!(now() > it->second)) return true;
  }
  // Expired: drop it. Another task may have removed it in between, which is harmless; re-check
  // the expiry so that a token just re-issued under the same name is not lost.
  std::unique_lock lock(mu_);
  const auto it = sessions_.find(key);
  if (it != sessions_.end() && now() > it->second) sessions_.erase(it);
  return false;
}

void AuthManager::RevokeSession(std::string_view token) {
  const std::string hash = tokenHash(token);
  bool known = false;
  {
    std::unique_lock lock(mu_);
    known = sessions_.erase(hash) > 0;
  }
  // Only sessions that exist are announced: a logout with a made-up cookie writes nothing.
  if (known && publish_) publish_({hash, unixNow() + kRememberLifetime.count(), true});
}

void AuthManager::ShareSessions(std::function<void(const models::AdminSession&)> publish) {
  publish_ = std::move(publish);
}

void AuthManager::ApplySharedSessions(std::span<const models::AdminSession> sessions) {
  const TimePoint t = now();
  const int64_t unix_now = unixNow();
  std::unique_lock lock(mu_);
  for (const auto& s : sessions) {
    if (s.revoked || s.expires_unix < unix_now) {
      sessions_.erase(s.token_hash);
    } else {
      // Expiry travels as wall-clock time; it is kept on this instance's own clock.
      sessions_.insert_or_assign(s.token_hash, t + std::chrono::seconds(s.expires_unix - unix_now));
    }
  }
}

size_t AuthManager::RemoveExpired() {
  std::unique_lock lock(mu_);
  const TimePoint t = now();
  return std::erase_if(sessions_, [t](const auto& entry) { return entry.second < t; });
}

size_t AuthManager::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

void AuthManager::cleanupLoop() {
  std::unique_lock lock(stop_mu_);
  while (!stopping_) {
    if (stop_cv_.wait_for(lock, cleanup_interval_, [this] { return stopping_; })) break;
    lock.unlock();
    RemoveExpired();
    lock.lock();
  }
}

std::unique_ptr<AuthManager> NewAuthManager(std::string password_path) {
  return std::make_unique<AuthManager>(std::move(password_path));
}

}  // namespace corvane::auth
