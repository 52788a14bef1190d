#pragma once
// The admin password and the browser sessions of the administration side.
//
// The password lives in a file (normally "data/password.txt") and is fixed for the life of the
// process. There is no built-in password: when the file is missing or empty at start-up, a
// random one is made, written to the file (mode 0600) and shown once on the console.
// Sessions are random tokens kept only in memory; a restart ends all of them.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "auth/login_throttle.hpp"
#include "common/error.hpp"
#include "models/admin_session.hpp"

namespace corvane::auth {

// Where the admin password is kept, relative to the working directory.
inline constexpr std::string_view kPasswordFile = "data/password.txt";

// Server-side session lifetimes: a plain login, and one with "remember".
inline constexpr std::chrono::seconds kSessionLifetime = std::chrono::hours(24);
inline constexpr std::chrono::seconds kRememberLifetime = std::chrono::hours(24 * 30);
// How often expired sessions are swept out; the first sweep is one interval after start.
inline constexpr std::chrono::seconds kCleanupInterval = std::chrono::minutes(10);

class AuthManager {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct Options {
    // The clock session expiry is measured on; the monotonic clock unless a test injects one.
    std::function<TimePoint()> now;
    // Where a generated password is shown; standard error when null.
    std::ostream* console = nullptr;
    // Time between two cleanup passes; zero or less runs no cleanup task (tests).
    std::chrono::milliseconds cleanup_interval = kCleanupInterval;
  };

  // Loads the password from `password_path`, or makes one when the file is missing, unreadable
  // or empty (see above). Starts the cleanup task. Never fails: a password that cannot be
  // written is still used for this run.
  explicit AuthManager(std::string password_path);
  AuthManager(std::string password_path, Options options);
  // Stops the cleanup task and waits for it.
  ~AuthManager();
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // Whether `password` is exactly the admin password, compared without revealing by its timing
  // where (or whether by length) the two differ. An empty admin password matches nothing.
  bool VerifyPassword(std::string_view password) const;

  // A new session token (32 random bytes as 64 lower-case hex digits) living 24 hours, or 30
  // days with `remember`. Fails only when the random source does.
  Result<std::string> CreateSession(bool remember);

  // Whether the token names a live session. A session is still valid at the exact instant of
  // its expiry; an expired one is removed on the way.
  bool ValidateSession(std::string_view token);

  // Ends the session, if there is one.
  void RevokeSession(std::string_view token);

  // One cleanup pass: removes every session whose expiry lies before now. Returns how many.
  size_t RemoveExpired();

  // Live and not yet removed sessions.
  size_t SessionCount() const;

  // Several instances behind one address: `publish` hears of every session made or ended here
  // (by the SHA-256 of its token, never the token), and ApplySharedSessions takes in those made
  // or ended by the other instances, so a session is valid wherever the next request lands.
  // Set once, before serving.
  void ShareSessions(std::function<void(const models::AdminSession&)> publish);
  void ApplySharedSessions(std::span<const models::AdminSession> sessions);

  // Whether the password was made at this start (the file was missing or empty).
  bool PasswordGenerated() const { return generated_; }

  // Failed password checks per client address, shared by every route that checks the password.
  LoginThrottle& Throttle() const { return throttle_; }

 private:
  void loadPassword(const std::string& path, std::ostream& console);
  void cleanupLoop();
  TimePoint now() const { return now_ ? now_() : Clock::now(); }

  std::function<TimePoint()> now_;
  std::string password_;         // fixed after construction
  std::string password_digest_;  // its SHA-256, what VerifyPassword compares against
  bool generated_ = false;

  mutable LoginThrottle throttle_;  // guards itself

  std::function<void(const models::AdminSession&)> publish_;  // set before serving
  mutable std::shared_mutex mu_;                              // guards sessions_
  // By SHA-256 of the token, the form other instances know a session by.
  std::unordered_map<std::string, TimePoint> sessions_;

  // The cleanup task: a thread that sleeps on the condition variable until the next pass or
  // until the destructor asks it to stop.
  std::chrono::milliseconds cleanup_interval_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread cleanup_;
};

// The process's AuthManager, from the password file at `password_path`.
std::unique_ptr<AuthManager> NewAuthManager(std::string password_path);

}  // namespace corvane::auth
