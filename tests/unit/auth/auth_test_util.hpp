#pragma once
// Helpers of the auth tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fixtures/temp_dir.hpp"

namespace corvane::auth::testing {

// A scratch directory for password files, removed with the fixture.
struct ScratchDir : fixtures::TempDir {
  ScratchDir() : fixtures::TempDir("auth") {}
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace corvane::auth::testing
