#include "main/bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <sstream>

#include "common/files.hpp"
#include "common/text.hpp"
#include "db/wait.hpp"

namespace corvane::main {
namespace {

constexpr std::string_view kRule = "=============================================";

// The key block shown on standard error, the only place the value is ever printed.
std::string keyBlock(std::string_view value) {
  std::string out;
  out.append("\n");
  out.append(kRule).append("\n");
  out.append("  FIRST RUN: Default admin API key created:\n");
  out.append("\n");
  out.append("  ").append(value).append("\n");
  out.append("\n");
  out.append("  Save this key - it will not be shown again\n");
  out.append(kRule).append("\n");
  out.append("\n");
  return out;
}

}  // namespace

void bootstrapAdminKey(common::Logger& logger, db::Store& store) {
  bootstrapAdminKey(logger, store, std::string(kAdminKeyFile), std::cerr);
}

void bootstrapAdminKey(common::Logger& logger, db::Store& store, const std::string& keyFile,
                       std::ostream& console) {
  auto keys = db::Wait(store.ListApiKeys());
  if (keys) {
    // An admin key made before values were stored: take its value back from the file.
    for (const auto& key : *keys) {
      if (key.name != "admin" || !key.key_value.empty()) continue;
      auto content = common::ReadFile(keyFile);
      if (!content) continue;
      const std::string_view value = common::TrimSpace(*content);
      if (value.empty()) continue;
      (void)db::Wait(store.UpdateApiKeyValue(key.id, std::string(value)));
      logger.Info("backfilled admin key_value from admin_key.txt");
    }
  }
  if (!keys || !keys->empty()) return;

  // Several instances may start at once on one empty database: only one of them makes it.
  auto first = db::Wait(store.CreateFirstApiKey("admin"));
  if (!first) {
    logger.Warn("failed to create admin key", {{"error", first.error()}});
    return;
  }
  if (!*first) return;
  const auto& created = *first;
  logger.Warn(kRule);
  logger.Warn("FIRST RUN: Default admin API key created");
  logger.Warn("Save this key - it will not be shown again");
  logger.Warn(kRule);

  console << keyBlock(created->key_value) << std::flush;
  // Best effort: the key has been shown on the console already.
  (void)common::MakeDirs(common::DirOf(keyFile));
  (void)common::WritePrivateFile(keyFile, created->key_value);
}

}  // namespace corvane::main
