// POST /api/genToken: the admin password instead of a session, checked in a fixed order.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "admin_test_util.hpp"
#include "auth/auth_manager.hpp"
#include "db/wait.hpp"
#include "fixtures/temp_dir.hpp"

namespace corvane::api {
namespace {

using testing::Bench;
using testing::Body;
using testing::Int;
using testing::Str;

// The request bodies below splice this text into JSON unescaped, so it must stay free of quotes
// and backslashes.
constexpr std::string_view kAdminPassword = "correct horse battery staple";

class GenTokenTest : public ::testing::Test {
 protected:
  // The password file is written before the manager is built from its path. The file ends in a
  // newline that the requests do not send, so the 201 below also shows that the line ending is not
  // part of the password.
  void SetUp() override {
    dir_ = fixtures::MakeTempDir("gen");
    std::ofstream(dir_ + "/password.txt") << kAdminPassword << "\n";
    auth::AuthManager::Options opts;
    opts.console = &console_;
    opts.cleanup_interval = std::chrono::milliseconds(0);
    auth_ = std::make_unique<auth::AuthManager>(dir_ + "/password.txt", opts);
  }
  void TearDown() override {
    // The manager goes first, so it no longer exists when its directory is removed. The error_code
    // overload keeps a failed removal from throwing out of TearDown.
    auth_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  // Declared before auth_, which holds a pointer to it through the options, so it is destroyed
  // after the manager.
  std::ostringstream console_;
  std::unique_ptr<auth::AuthManager> auth_;
};

TEST_F(GenTokenTest, ChecksInOrderThenCreatesAKey) {
  Bench b(false, auth_.get());
  RegisterGenTokenRoute(b.engine, *b.handler);
  ASSERT_TRUE(db::Wait(b.sqlite->CreateApiKey("taken", 0)));
  const std::string pw(kAdminPassword);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"", 400, "invalid request"},
      {"[1]", 400, "invalid request"},
      {R"({"name":1,"password":"x"})", 400, "invalid request"},
      {"{}", 400, "name is required"},
      {R"({"password":"wrong"})", 400, "name is required"},
      {R"({"name":"n"})", 400, "password is required"},
      // A wrong password is refused before the name is looked at.
      {R"({"name":"taken","password":"wrong"})", 401, "invalid password"},
      {R"({"name":"taken","password":")" + pw + " \"}", 401, "invalid password"},
      {R"({"name":"taken","password":")" + pw + "\"}", 409, "token name already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Body answer(b.Call("POST", "/api/genToken", c.body, c.status));
    EXPECT_EQ(Str(answer.Obj(), "error"), c.error);
  }

  Body created(
      b.Call("POST", "/api/genToken", R"({"name":"laptop","password":")" + pw + "\"}", 201));
  EXPECT_EQ(Str(created.Obj(), "name"), "laptop");
  EXPECT_EQ(Int(created.Obj(), "rate_limit_rpm"), 0);
  EXPECT_TRUE(db::Wait(b.sqlite->VerifyApiKey(Str(created.Obj(), "key_value"))));
  EXPECT_EQ(b.Log().find(pw), std::string::npos);
}

TEST_F(GenTokenTest, CreateFailureIsLogged) {
  Bench b(/*faulty=*/true, auth_.get());
  RegisterGenTokenRoute(b.engine, *b.handler);
  // The name lookup fails too, yet the expected log entry and answer belong to the creation.
  b.faulty_store->failing = {"GetApiKeyByName", "CreateApiKey"};
  const std::string body = R"({"name":"n","password":")" + std::string(kAdminPassword) + "\"}";
  EXPECT_EQ(b.Call("POST", "/api/genToken", body, 500), R"({"error":"injected failure"})");
  EXPECT_NE(b.Log().find(R"("msg":"create api key","error":"injected failure")"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::api
