#include "main/banner.hpp"

#include <gtest/gtest.h>

namespace corvane::main {
namespace {

TEST(StartupBanner, ExactBytesForTheDefaultAddress) {
  const std::string rule =
      "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
      "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
      "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550"
      "\u2550\u2550";
  const std::string want =
      "\n"
      "\x1b[36m" +
      rule +
      "\x1b[0m\n"
      "\x1b[36m  \x1b[1mCorvane\x1b[0m  --  LLM API Gateway\x1b[0m\n"
      "\x1b[36m" +
      rule +
      "\x1b[0m\n"
      "\n"
      "  \x1b[1mAll services on one port:\x1b[0m  \x1b[32mhttps://localhost:8080\x1b[0m\n"
      "\n"
      "  \x1b[1mWeb UI:\x1b[0m\n"
      "    \x1b[32mhttps://localhost:8080/\x1b[0m     Dashboard, providers, API keys, stats\n"
      "\n"
      "  \x1b[1mAPI:\x1b[0m\n"
      "    \x1b[36m/v1/chat/completions\x1b[0m        OpenAI-compatible chat completion\n"
      "    \x1b[36m/v1/responses\x1b[0m               OpenAI Responses API\n"
      "    \x1b[36m/v1/embeddings\x1b[0m              OpenAI-compatible embeddings\n"
      "    \x1b[36m/v1/models\x1b[0m                  List available models\n"
      "    \x1b[36m/v1/messages\x1b[0m                Claude-compatible messages\n"
      "    \x1b[36m/v1/chat/completions (Gemini)\x1b[0m Gemini via OpenAI format\n"
      "\n"
      "  \x1b[1mUsage examples:\x1b[0m\n"
      "    curl -X POST https://localhost:8080/v1/chat/completions \\\n"
      "      -d "
      "'{\"model\":\"<model>\",\"messages\":[{\"role\":\"user\",\"content\":\"hello\"}]}'\n"
      "\n"
      "    from openai import OpenAI\n"
      "    client = OpenAI(base_url=\"https://localhost:8080/v1\")\n"
      "\n"
      "  \x1b[1mAdmin key saved to:\x1b[0m  \x1b[33mdata/admin_key.txt\x1b[0m\n"
      "  \x1b[1mAdmin password saved to:\x1b[0m  \x1b[33mdata/password.txt\x1b[0m\n"
      "\x1b[36m" +
      rule +
      "\x1b[0m\n"
      "\n";
  EXPECT_EQ(rule.size(), 47u * 3);
  EXPECT_EQ(formatStartupBanner("0.0.0.0:8080", true), want);
}

TEST(StartupBanner, SchemeAndAddressFollowTheListener) {
  const std::string plain = formatStartupBanner("127.0.0.1:9000", false);
  EXPECT_NE(plain.find("\x1b[32mhttp://127.0.0.1:9000\x1b[0m\n"), std::string::npos);
  EXPECT_NE(plain.find("curl -X POST http://127.0.0.1:9000/v1/chat/completions"),
            std::string::npos);
  EXPECT_EQ(plain.find("https://"), std::string::npos);

  // Only the first 0.0.0.0 becomes localhost; the base URL is quoted with escapes.
  const std::string odd = formatStartupBanner("0.0.0.0\"0.0.0.0:1", true);
  EXPECT_NE(odd.find("base_url=\"https://localhost\\\"0.0.0.0:1/v1\")"), std::string::npos);
}

}  // namespace
}  // namespace corvane::main
