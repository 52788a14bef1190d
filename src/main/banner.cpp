/*
 * Builds the start-up text in memory and writes it to standard error. formatStartupBanner
 * assembles everything from the listen address and the TLS flag, using small helpers for colour,
 * rules and aligned rows; printStartupBanner only outputs the result, so the text can be checked
 * without capturing a stream.
 */
#include "main/banner.hpp"

#include <cstdio>

#include "common/text.hpp"

namespace corvane::main {
namespace {

constexpr std::string_view kCyan = "\33[36m";
constexpr std::string_view kBold = "\33[1m";
constexpr std::string_view kGreen = "\33[32m";
constexpr std::string_view kYellow = "\33[33m";
constexpr std::string_view kReset = "\33[0m";

std::string rule() {
  std::string r;
  for (int i = 0; i < 47; ++i) r += "\u2550";
  return r;
}

// "    %-36s %s\n": the first column padded to 36 characters, colour codes included.
void row(std::string& out, std::string_view first, std::string_view description) {
  out += "    ";
  out += first;
  size_t chars = 0;
  for (unsigned char c : first) chars += (c & 0xC0) != 0x80;  // code points, not bytes
  if (chars < 36) out.append(36 - chars, ' ');
  out += ' ';
  out += description;
  out += '\n';
}

// The reset ends all active styles, not just this colour, so nested use also ends the outer one.
std::string colored(std::string_view color, std::string_view text) {
  std::string s(color);
  s += text;
  s += kReset;
  return s;
}

}  // namespace

std::string formatStartupBanner(std::string_view addr, bool tlsEnabled) {
  std::string shown(addr);
  if (auto pos = shown.find("0.0.0.0"); pos != std::string::npos) {
    shown.replace(pos, 7, "localhost");
  }
  const std::string base = std::string(tlsEnabled ? "https" : "http") + "://" + shown;
  const std::string line = rule();

  std::string out;
  // Leaves the line open: callers add either a value or the newline.
  auto heading = [&](std::string_view text) {
    out += "  ";
    out += colored(kBold, text);
  };
  out += '\n';
  out += colored(kCyan, line) + '\n';
  out += std::string(kCyan) + "  " + colored(kBold, "Corvane") + "  --  LLM API Gateway" +
         std::string(kReset) + '\n';
  out += colored(kCyan, line) + '\n';
  out += '\n';
  heading("All services on one port:");
  out += "  " + colored(kGreen, base) + '\n';
  out += '\n';
  heading("Web UI:");
  out += '\n';
  row(out, colored(kGreen, base + "/"), "Dashboard, providers, API keys, stats");
  out += '\n';
  heading("API:");
  out += '\n';
  static constexpr std::pair<std::string_view, std::string_view> kRoutes[] = {
      {"/v1/chat/completions", "OpenAI-compatible chat completion"},
      {"/v1/responses", "OpenAI Responses API"},
      {"/v1/embeddings", "OpenAI-compatible embeddings"},
      {"/v1/models", "List available models"},
      {"/v1/messages", "Claude-compatible messages"},
      {"/v1/chat/completions (Gemini)", "Gemini via OpenAI format"},
  };
  for (const auto& [path, description] : kRoutes) row(out, colored(kCyan, path), description);
  out += '\n';
  heading("Usage examples:");
  out += '\n';
  out += "    curl -X POST " + base + "/v1/chat/completions \\\n";
  out +=
      "      -d "
      "'{\"model\":\"<model>\",\"messages\":[{\"role\":\"user\",\"content\":\"hello\"}]}'\n";
  out += '\n';
  out += "    from openai import OpenAI\n";
  out += "    client = OpenAI(base_url=" + common::QuoteText(base + "/v1") + ")\n";
  out += '\n';
  heading("Admin key saved to:");
  // Both file paths are literals here, so moving either file means changing this text too.
  out += "  " + colored(kYellow, "data/admin_key.txt") + '\n';
  heading("Admin password saved to:");
  out += "  " + colored(kYellow, "data/password.txt") + '\n';
  out += colored(kCyan, line) + '\n';
  out += '\n';
  return out;
}

void printStartupBanner(std::string_view addr, bool tlsEnabled) {
  const std::string text = formatStartupBanner(addr, tlsEnabled);
  // The length is passed explicitly, and the flush puts the banner out before start-up continues.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace corvane::main
