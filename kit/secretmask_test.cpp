#include "kit/secretmask.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

TEST(MaskSecretsIn, HidesBearerCredentialsAndTheGivenSecrets) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"bad key Bearer sk-abc.DEF_123", "bad key Bearer ********"},
      {R"({"error":"authorization: bearer  tok/en+=="})", R"({"error":"authorization: bearer  ********"})"},
      {"BEARER\tx1, Bearer y2", "BEARER\t********, Bearer ********"},
      // Prose is masked too: a word too many is better than a key too few.
      {"the bearer of bad news", "the bearer ******** bad news"},
      {"Bearer", "Bearer"},
      {"bearer: none", "bearer: none"},
      {"key sk-live-123 echoed twice: sk-live-123", "key ******** echoed twice: ********"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretsIn(c.text, {"sk-live-123", ""}), c.want) << c.text;
}

}  // namespace
}  // namespace kit
