#pragma once
// Files and directories, with errors worded like the rest of the system's messages
// ("open data/cert.pem: no such file or directory").

#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.hpp"

namespace corvane::common {

// The C library's text for `err` with a lower-case first letter: "no such file or directory".
std::string ErrnoText(int err);

// The whole content of the file at `path`. Errors: "open <path>: ...", "read <path>: ...".
Result<std::string> ReadFile(const std::string& path);

// Creates `dir` and every missing parent with `mode` (owner-only by default: the directories
// the gateway makes hold its database and secrets). An existing directory keeps its mode.
// Errors: "mkdir <dir>: ...".
Result<void> MakeDirs(const std::string& dir, mode_t mode = 0700);

// The directory part of `path` ("data" for "data/corvane.db"; "" when there is none).
std::string DirOf(const std::string& path);

// Replaces the content of the file at `path` with `content`, readable by its owner only (mode
// 0600), also when the file existed with wider permissions. The directory must exist. Errors: "open <path>: ...", "write <path>: ...", "chmod <path>: ...".
Result<void> WritePrivateFile(const std::string& path, std::string_view content);

}  // namespace corvane::common
