/*
 * Checks AuthManager's passwords and sessions against real files in a scratch directory, with
 * console output caught in a string stream. The password tests build a manager on a file, then
 * compare what it accepts, what it printed and what the file holds afterwards. The expiry tests
 * move a fake clock, so a 30-day lifetime passes without waiting, and read SessionCount to see
 * whether a refused token was also dropped. The stream and the clock are handed over by address,
 * so they must be declared before the manager and outlive it.
 */
#include "auth/auth_manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth_test_util.hpp"
#include "common/crypto.hpp"

namespace corvane::auth {
namespace {

using testing::ReadAll;
using testing::ScratchDir;

// A clock the test moves by hand.
struct FakeClock {
  // Atomic because the background cleanup or another test thread may read the time while a test
  // advances it.
  std::atomic<AuthManager::Clock::rep> ticks{1'000'000'000};
  AuthManager::TimePoint Now() const {
    return AuthManager::TimePoint(AuthManager::Clock::duration(ticks.load()));
  }
  // The caller's hours or seconds are converted to the clock's own duration first, so count() is
  // in the same unit as ticks.
  void Advance(AuthManager::Clock::duration d) { ticks += d.count(); }
};

// Options for a manager that prints into the given stream and has a cleanup interval of zero, so
// tests which count sessions see removals made by their own calls. Without a clock the default
// time source stays in place. The lambda keeps the bare pointer, so the clock has to live as long
// as the manager.
AuthManager::Options quiet(std::ostream& console, FakeClock* clock = nullptr) {
  AuthManager::Options o;
  o.console = &console;
  o.cleanup_interval = std::chrono::milliseconds(0);
  if (clock != nullptr) o.now = [clock] { return clock->Now(); };
  return o;
}

// The mask keeps the nine permission bits and drops the file type. If stat fails, the test is
// marked as failed and the zeroed struct gives mode 0.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Steps on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(AuthManagerPassword, ExistingFileIsTrimmedAndLeftAlone) {
  struct Case {
    std::string content;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"s3cret\n", {"s3cret"}, {"s3cret\n", "s3cre", "s3crets", "S3cret", ""}},
      {"\t pass word \r\n", {"pass word"}, {" pass word", "pass word \r\n", "password"}},
      // Only white space: the password is empty and nothing logs in.
      {" \n\t\n", {}, {"", " ", "\n", " \n\t\n"}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    // 0640 differs from the 0600 that a freshly written password file gets, so a manager that
    // rewrote this file would be caught by the mode check below.
    const std::string path = dir.Write("password.txt", c.content);
    ::chmod(path.c_str(), 0640);
    std::ostringstream console;
    AuthManager am(path, quiet(console));
    for (const auto& p : c.accepted) EXPECT_TRUE(am.VerifyPassword(p)) << "[" << p << "]";
    // The refused list holds the untrimmed content as well: white space is cut from the file, not
    // from what the user types.
    for (const auto& p : c.refused) EXPECT_FALSE(am.VerifyPassword(p)) << "[" << p << "]";
    EXPECT_FALSE(am.PasswordGenerated());
    EXPECT_EQ(console.str(), "");
    EXPECT_EQ(ReadAll(path), c.content);
    EXPECT_EQ(fileMode(path), 0640u);
  }
}

TEST(AuthManagerPassword, MissingOrEmptyFileGetsARandomPasswordShownOnce) {
  // A missing file and an empty one must lead to the same result; a file with only white space,
  // tested above, does not get a new password.
  for (const bool exists : {false, true}) {
    ScratchDir dir;
    const std::string path = dir.File("password.txt");
    if (exists) {
      dir.Write("password.txt", "");
      ::chmod(path.c_str(), 0644);  // a wide mode is narrowed when the password is written
    }
    std::ostringstream console;
    std::string password;
    {
      // The inner scope ends this manager before the second one opens the same file, as in a real
      // restart.
      AuthManager am(path, quiet(console));
      EXPECT_TRUE(am.PasswordGenerated());
      password = ReadAll(path);
      // One of 62 letters and digits carries about 5.95 bits, so 22 characters give about 131 bits
      // while 21 would give only 125.
      ASSERT_GE(password.size(), 22u) << "too short for 128 bits";
      for (const char ch : password) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
      EXPECT_EQ(fileMode(path), 0600u);
      EXPECT_TRUE(am.VerifyPassword(password));
      EXPECT_EQ(count(console.str(), "  Admin password: " + password + "\n"), 1u);
      // The line above finds the whole console line once; this one shows that the password is not
      // repeated elsewhere in the output.
      EXPECT_EQ(count(console.str(), password), 1u);
    }

    // The next start reads it back, prints nothing and keeps the file as it is.
    std::ostringstream again;
    AuthManager am(path, quiet(again));
    EXPECT_FALSE(am.PasswordGenerated());
    EXPECT_TRUE(am.VerifyPassword(password));
    EXPECT_EQ(again.str(), "");
    EXPECT_EQ(ReadAll(path), password);
  }

  // Two fresh installations do not share a password.
  ScratchDir a, b;
  std::ostringstream ca, cb;
  AuthManager ma(a.File("p"), quiet(ca));
  AuthManager mb(b.File("p"), quiet(cb));
  EXPECT_NE(ReadAll(a.File("p")), ReadAll(b.File("p")));
}

TEST(AuthManagerPassword, UnwritableFileStillGivesAPasswordForThisRun) {
  ScratchDir dir;
  // The parent directory does not exist, so the password cannot be saved and the console is the
  // one place to learn it.
  const std::string path = dir.File("missing-dir/password.txt");
  std::ostringstream console;
  AuthManager am(path, quiet(console));
  EXPECT_TRUE(am.PasswordGenerated());
  EXPECT_FALSE(std::filesystem::exists(path));
  const std::string out = console.str();
  const std::string marker = "  Admin password: ";
  const size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  // The password runs from the end of the marker to the line end. With the marker (18 characters)
  // at 10 and the line end at 50, it starts at 28 and is 22 long.
  const std::string password =
      out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
  EXPECT_TRUE(am.VerifyPassword(password));
  EXPECT_NE(out.find("Could not be saved"), std::string::npos) << out;
}

TEST(AuthManagerSessions, TokensAreDistinctHex) {
  ScratchDir dir;
  std::ostringstream console;
  AuthManager am(dir.Write("p", "pw"), quiet(console));
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // Alternates short and remembered sessions, so both kinds must draw from the same token format
    // without a clash.
    auto token = am.CreateSession(i % 2 == 0);
    ASSERT_TRUE(token) << token.error().message;
    ASSERT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    EXPECT_TRUE(seen.insert(*token).second);
  }
  EXPECT_EQ(am.SessionCount(), 50u);
}

TEST(AuthManagerSessions, LifetimesAndExpiry) {
  for (const bool remember : {false, true}) {
    const auto lifetime =
        remember ? std::chrono::seconds(30 * 24 * 3600) : std::chrono::seconds(24 * 3600);
    ScratchDir dir;
    std::ostringstream console;
    FakeClock clock;
    AuthManager am(dir.Write("p", "pw"), quiet(console, &clock));
    auto token = am.CreateSession(remember);
    ASSERT_TRUE(token);

    // Expiry is a strict comparison: at creation time plus the lifetime the token still counts,
    // and one nanosecond later it does not.
    clock.Advance(lifetime);
    EXPECT_TRUE(am.ValidateSession(*token)) << "still valid at the exact expiry instant";
    EXPECT_EQ(am.SessionCount(), 1u);

    clock.Advance(std::chrono::nanoseconds(1));
    EXPECT_FALSE(am.ValidateSession(*token));
    EXPECT_EQ(am.SessionCount(), 0u) << "an expired token is removed when seen";
    // The entry is gone by now, so this call takes the path of an unknown token and must give the
    // same answer.
    EXPECT_FALSE(am.ValidateSession(*token));
  }
}

TEST(AuthManagerSessions, UnknownEmptyAndRevokedTokensAreRefused) {
  ScratchDir dir;
  std::ostringstream console;
  AuthManager am(dir.Write("p", "pw"), quiet(console));
  auto keep = am.CreateSession(false);
  auto drop = am.CreateSession(true);
  ASSERT_TRUE(keep && drop);

  EXPECT_FALSE(am.ValidateSession(""));
  EXPECT_FALSE(am.ValidateSession(std::string(64, '0')));
  // A real token short of its last digit: a prefix must not match.
  EXPECT_FALSE(am.ValidateSession(keep->substr(0, 63)));

  am.RevokeSession(*drop);
  am.RevokeSession(*drop);  // twice is harmless
  am.RevokeSession("not-a-token");
  EXPECT_FALSE(am.ValidateSession(*drop));
  EXPECT_TRUE(am.ValidateSession(*keep));
  EXPECT_EQ(am.SessionCount(), 1u);

  // A restart (a new manager) knows none of the earlier sessions.
  AuthManager restarted(dir.File("p"), quiet(console));
  // The restarted manager reads the same password file, but sessions are not kept there.
  EXPECT_FALSE(restarted.ValidateSession(*keep));
}

// Two instances sharing sessions through what one publishes and the other applies: a session
// made at one is valid at the other, a logout ends it at both, and no token travels.
TEST(AuthManagerSessions, SharedSessionsTravelByHashOnly) {
  ScratchDir dir;
  std::ostringstream console;
  AuthManager a(dir.Write("p", "pw"), quiet(console));
  AuthManager b(dir.File("p"), quiet(console));
  std::vector<models::AdminSession> sent;
  a.ShareSessions([&](const models::AdminSession& s) { sent.push_back(s); });

  auto token = a.CreateSession(true);
  ASSERT_TRUE(token);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token_hash, *common::Sha256Hex(*token));
  EXPECT_FALSE(sent[0].revoked);
  // Nothing links the two managers directly: b learns of the session when the published record is
  // applied.
  EXPECT_FALSE(b.ValidateSession(*token));
  b.ApplySharedSessions(sent);
  EXPECT_TRUE(b.ValidateSession(*token));

  a.RevokeSession(*token);
  a.RevokeSession("never-issued");  // unknown tokens are not announced
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].revoked);
  // Passes the revocation record alone, so b must end the session without being given the creation
  // again.
  b.ApplySharedSessions(std::span(sent).subspan(1));
  EXPECT_FALSE(b.ValidateSession(*token));

  // An expired shared session is not taken in.
  models::AdminSession old{*common::Sha256Hex("old"), 1, false};
  b.ApplySharedSessions(std::span(&old, 1));
  EXPECT_FALSE(b.ValidateSession("old"));
}

TEST(AuthManagerSessions, CleanupPassRemovesOnlyExpiredSessions) {
  ScratchDir dir;
  std::ostringstream console;
  FakeClock clock;
  AuthManager am(dir.Write("p", "pw"), quiet(console, &clock));
  auto shortLived = am.CreateSession(false);
  auto longLived = am.CreateSession(true);
  ASSERT_TRUE(shortLived && longLived);

  // After 24 hours the short session stands exactly at its limit and stays, as in ValidateSession.
  // One second more removes it, while the long one has almost 29 days left.
  clock.Advance(std::chrono::hours(24));
  EXPECT_EQ(am.RemoveExpired(), 0u) << "expiring now is not expired yet";
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(am.RemoveExpired(), 1u);
  EXPECT_EQ(am.SessionCount(), 1u);
  EXPECT_TRUE(am.ValidateSession(*longLived));
}

TEST(AuthManagerSessions, CleanupTaskRunsInTheBackgroundAndStopsWithTheManager) {
  ScratchDir dir;
  std::ostringstream console;
  FakeClock clock;
  auto options = quiet(console, &clock);
  options.cleanup_interval = std::chrono::milliseconds(5);
  AuthManager am(dir.Write("p", "pw"), options);
  ASSERT_TRUE(am.CreateSession(false));
  clock.Advance(std::chrono::hours(25));
  // No token is looked up: only the cleanup task can remove the session.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (am.SessionCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(am.SessionCount(), 0u);
}

TEST(AuthManagerSessions, ConcurrentUseIsSafe) {
  ScratchDir dir;
  std::ostringstream console;
  FakeClock clock;
  auto options = quiet(console, &clock);
  options.cleanup_interval = std::chrono::milliseconds(1);
  AuthManager am(dir.Write("p", "pw"), options);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&am, &clock, t] {
      for (int i = 0; i < 200; ++i) {
        auto token = am.CreateSession(i % 2 == 0);
        if (!token) continue;
        // The result is not checked: the first thread may move the clock past a short session's
        // end between creation and this call.
        am.ValidateSession(*token);
        // One thread moves the time by 200 hours in total, so 24-hour sessions expire during the
        // run while 30-day ones stay until revoked.
        if (t == 0) clock.Advance(std::chrono::hours(1));
        if (i % 3 == 0) am.RevokeSession(*token);
        am.VerifyPassword("pw");
      }
    });
  }
  // Join before the last jump in time; a thread still running could create a session after it and
  // spoil the final count.
  for (auto& th : threads) th.join();
  clock.Advance(std::chrono::hours(24 * 31));
  am.RemoveExpired();
  EXPECT_EQ(am.SessionCount(), 0u);
}

}  // namespace
}  // namespace corvane::auth
