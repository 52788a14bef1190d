#pragma once
// The self-signed TLS certificate made on first start when TLS is on.

#include <string>

#include "common/logger.hpp"

namespace corvane::main {

// Makes a fresh P-256 key and self-signed certificate for 127.0.0.1, ::1 and localhost when either
// file is missing; leaves an existing pair alone. Every failure is a fatal log entry (the logger
// ends the process; with a non-exiting test logger the function returns after logging).
void ensureCert(const std::string& certPath, const std::string& keyPath, common::Logger& logger);

}  // namespace corvane::main
