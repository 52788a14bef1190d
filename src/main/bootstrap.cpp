#include "main/bootstrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <sstream>

#include "common/text.hpp"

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

// Creates the file's missing parent directories (0755); failures show up when the file is
// opened.
void makeParents(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string dir = path.substr(0, slash);
  for (size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    const std::string part = dir.substr(0, pos);
    if (!part.empty() && part.back() != '/') ::mkdir(part.c_str(), 0700);
    if (pos == std::string::npos) break;
  }
}

// Replaces the file's content with `value`, readable by the owner only, also when the file
// existed with wider permissions. Best effort: the key has been shown on the console already.
void writeSecretFile(const std::string& path, std::string_view value) {
  makeParents(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  for (size_t off = 0; off < value.size();) {
    const ssize_t n = ::write(fd, value.data() + off, value.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void bootstrapAdminKey(common::Logger& logger, db::Store& store) {
  bootstrapAdminKey(logger, store, std::string(kAdminKeyFile), std::cerr);
}

void bootstrapAdminKey(common::Logger& logger, db::Store& store, const std::string& keyFile,
                       std::ostream& console) {
  auto keys = store.ListApiKeys();
  if (keys) {
    // An admin key made before values were stored: take its value back from the file.
    for (const auto& key : *keys) {
      if (key.name != "admin" || !key.key_value.empty()) continue;
      auto content = common::ReadFile(keyFile);
      if (!content) continue;
      const std::string_view value = common::TrimSpace(*content);
      if (value.empty()) continue;
      (void)store.UpdateApiKeyValue(key.id, value);
      logger.Info("backfilled admin key_value from admin_key.txt");
    }
  }
  if (!keys || !keys->empty()) return;

  auto created = store.CreateApiKey("admin", 0);
  if (!created) {
    logger.Warn("failed to create admin key", {{"error", created.error()}});
    return;
  }
  logger.Warn(kRule);
  logger.Warn("FIRST RUN: Default admin API key created");
  logger.Warn("Save this key - it will not be shown again");
  logger.Warn(kRule);

  console << keyBlock(created->key_value) << std::flush;
  writeSecretFile(keyFile, created->key_value);
}

}  // namespace corvane::main
