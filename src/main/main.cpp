// corvane: the gateway executable. It takes no arguments and reads ./config.yaml.

#include <cstdio>

#include "config/config.hpp"
#include "main/app.hpp"

int main() {
  auto cfg = corvane::config::Load("config.yaml");
  if (!cfg) {
    std::fprintf(stderr, "failed to load config: %s\n", cfg.error().message.c_str());
    return 1;
  }
  corvane::main::App app(std::move(*cfg));
  return app.Run();
}
