#include "main/model_label.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::main {
namespace {

models::ModelConfig entry(std::string name, std::string display = {},
                          std::vector<std::string> targets = {}) {
  models::ModelConfig m;
  m.name = std::move(name);
  m.display_name = std::move(display);
  m.virtual_targets = std::move(targets);
  return m;
}

models::Provider provider(int64_t id, std::string name, std::vector<models::ModelConfig> ms) {
  models::Provider p;
  p.id = id;
  p.name = std::move(name);
  p.models = std::move(ms);
  return p;
}

TEST(ConfiguredModelName, NamesWhatTheRequestMatchedNeverTheClientsText) {
  const std::vector<models::Provider> table = {
      provider(
          1, "oa",
          {entry("gpt-4o", "fast"), entry("gpt-4"), entry("mix", "", {"oa.gpt-4o", "claude"})}),
      provider(2, "an", {entry("claude"), entry("*")}),
      provider(3, "empty", {}),
  };
  struct Case {
    std::optional<int64_t> provider;
    std::string model, label;
  };
  const Case cases[] = {
      {1, "gpt-4o", "gpt-4o"},
      {1, "fast", "fast"},                     // a display name is configured too
      {1, "oa.gpt-4o", "gpt-4o"},              // qualified
      {1, "gpt-4-turbo-2024-04-09", "gpt-4"},  // prefix match: the entry's name
      {1, "mix", "mix"},                       // a virtual model before its first attempt
      {2, "mix.claude", "mix.claude"},         // one of its attempts
      {2, "mix.invented", "*"},                // not a target: the wildcard it went to
      {1, "mix.invented", "mix"},              // begins with an entry name
      {2, "anything-at-all", "*"},             // the wildcard, not the invented name
      {std::nullopt, "gpt-4o", ""},            // routing found nothing
      {99, "gpt-4o", ""},                      // a provider gone since
      {3, "gpt-4o", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfiguredModelName(table, c.provider, c.model), c.label) << c.model;
  }
}

}  // namespace
}  // namespace corvane::main
