#include "main/bootstrap.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/sqlite_store.hpp"
#include "db/wait.hpp"
#include "fixtures/temp_dir.hpp"

namespace corvane::main {
namespace {

namespace fs = std::filesystem;

class BootstrapAdminKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixtures::MakeTempDir("boot");
    keyFile_ = dir_ + "/data/admin_key.txt";
    auto s = db::New(dir_ + "/data/corvane.db");
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  void TearDown() override {
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the bootstrap; gives what it printed on the console.
  std::string run() {
    lines_.clear();
    common::Logger logger([this](std::string_view line) { lines_.emplace_back(line); }, false);
    std::ostringstream console;
    bootstrapAdminKey(logger, *store_, keyFile_, console);
    return console.str();
  }

  std::vector<models::ApiKey> keys() {
    auto k = db::Wait(store_->ListApiKeys());
    EXPECT_TRUE(k) << k.error().message;
    return k ? *k : std::vector<models::ApiKey>{};
  }

  std::string readKeyFile() {
    std::ifstream in(keyFile_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void writeKeyFile(const std::string& content,
                    fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(fs::path(keyFile_).parent_path());
    std::ofstream(keyFile_, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(keyFile_, perms);
  }

  void exec(const std::string& sql) {
    auto r = store_->Run([&](db::Connection& c) { return c.ExecScript(sql); });
    ASSERT_TRUE(r) << r.error().message;
  }

  std::string dir_;
  std::string keyFile_;
  std::unique_ptr<db::SQLiteStore> store_;
  std::vector<std::string> lines_;
};

TEST_F(BootstrapAdminKeyTest, FreshDatabaseGetsOneAdminKeyShownOnceAndSaved) {
  // A leftover file with wider permissions is replaced and narrowed.
  writeKeyFile("an older and much longer leftover value\n", fs::perms::all);

  const std::string console = run();

  const auto all = keys();
  ASSERT_EQ(all.size(), 1u);
  const auto& admin = all[0];
  EXPECT_EQ(admin.name, "admin");
  EXPECT_EQ(admin.rate_limit_rpm, 0);
  EXPECT_TRUE(admin.is_active);
  ASSERT_EQ(admin.key_value.size(), 43u);

  EXPECT_EQ(console,
            "\n=============================================\n"
            "  FIRST RUN: Default admin API key created:\n"
            "\n"
            "  " +
                admin.key_value +
                "\n"
                "\n"
                "  Save this key - it will not be shown again\n"
                "=============================================\n"
                "\n");

  EXPECT_EQ(readKeyFile(), admin.key_value);
  struct stat st {};
  ASSERT_EQ(::stat(keyFile_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<std::string> msgs = {
      "=============================================",
      "FIRST RUN: Default admin API key created",
      "Save this key - it will not be shown again",
      "=============================================",
  };
  ASSERT_EQ(lines_.size(), msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_NE(lines_[i].find(R"("level":"warn")"), std::string::npos) << lines_[i];
    EXPECT_NE(lines_[i].find(R"("msg":")" + msgs[i] + R"(")"), std::string::npos) << lines_[i];
    EXPECT_EQ(lines_[i].find(admin.key_value.substr(3)), std::string::npos) << lines_[i];
  }
  EXPECT_TRUE(db::Wait(store_->VerifyApiKey(admin.key_value)));
}

TEST_F(BootstrapAdminKeyTest, LaterStartsMakeNothingEvenWithoutTheFile) {
  run();
  const auto first = keys();
  ASSERT_EQ(first.size(), 1u);
  fs::remove(keyFile_);

  EXPECT_EQ(run(), "");
  EXPECT_TRUE(lines_.empty());
  const auto after = keys();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].key_value, first[0].key_value);
  EXPECT_FALSE(fs::exists(keyFile_));
}

TEST_F(BootstrapAdminKeyTest, AdminKeyWithoutStoredValueIsBackfilledFromTheFile) {
  const std::string value = "sk-00112233445566778899aabbccddeeff00112233";
  exec(
      "INSERT INTO api_keys (name, key_prefix, key_hash, key_value) "
      "VALUES ('admin', 'sk-001122334', 'old-hash', '')");
  writeKeyFile("  " + value + "\n\n");

  EXPECT_EQ(run(), "");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(R"("level":"info")"), std::string::npos);
  EXPECT_NE(lines_[0].find(R"("msg":"backfilled admin key_value from admin_key.txt")"),
            std::string::npos);

  const auto all = keys();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].key_value, value);
  EXPECT_EQ(all[0].key_prefix, value.substr(0, 12));
  auto verified = db::Wait(store_->VerifyApiKey(value));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->name, "admin");
  EXPECT_EQ(readKeyFile(), "  " + value + "\n\n");  // the file itself is left alone
}

TEST_F(BootstrapAdminKeyTest, BackfillNeedsAnAdminKeyWithEmptyValueAndAUsableFile) {
  struct Case {
    std::string name;
    std::string stored_value;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {"admin", "", "  \n\t "},              // blank file
      {"admin", "", std::nullopt},           // no file
      {"admin", "sk-kept", "sk-from-file"},  // value already stored
      {"other", "", "sk-from-file"},         // not the admin key
  };
  for (const auto& c : cases) {
    exec("DELETE FROM api_keys");
    fs::remove(keyFile_);
    exec("INSERT INTO api_keys (name, key_prefix, key_hash, key_value) VALUES ('" + c.name +
         "', 'p', 'h', '" + c.stored_value + "')");
    if (c.file) writeKeyFile(*c.file);

    EXPECT_EQ(run(), "") << c.name;
    EXPECT_TRUE(lines_.empty()) << c.name;
    const auto all = keys();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].key_value, c.stored_value) << c.name;
  }
}

TEST_F(BootstrapAdminKeyTest, FailuresNeverStopTheStart) {
  // The key cannot be made: one warning, nothing shown, no file.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON api_keys BEGIN SELECT RAISE(ABORT, 'read only'); "
      "END");
  EXPECT_EQ(run(), "");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(R"("msg":"failed to create admin key","error":"read only")"),
            std::string::npos)
      << lines_[0];
  EXPECT_FALSE(fs::exists(keyFile_));
  exec("DROP TRIGGER refuse");

  // The key file cannot be written (its directory is a file): the key is still made and shown.
  fs::create_directories(dir_ + "/blocked");
  std::ofstream(dir_ + "/blocked/data") << "x";
  keyFile_ = dir_ + "/blocked/data/admin_key.txt";
  EXPECT_NE(run(), "");
  EXPECT_EQ(keys().size(), 1u);

  // The keys cannot be listed: nothing happens at all.
  store_->Close();
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace corvane::main
