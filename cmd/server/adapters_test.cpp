#include <gtest/gtest.h>

#include "cmd/server/loop_adapters.h"
#include "harness/loop/loop.h"
#include "harness/settings/service.h"
#include "harness/tool/builtin/sysinfo.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"

namespace cmd::server {
namespace {

// The composition wires the other packages' services through the adapters.
TEST(AdaptTest, ServicesOfOtherPackagesFit) {
  EXPECT_EQ(ResolverFrom(std::shared_ptr<harness::settings::Service>()), nullptr);
  EXPECT_EQ(PromptFrom(std::shared_ptr<harness::tool::builtin::GetSystemInfoTool>()), nullptr);
  EXPECT_EQ(SkillsFrom(std::shared_ptr<harness::loop::EmptyPrompt>()), nullptr);
  EXPECT_NE(RunnerFrom(harness::tool::NewRunner(harness::tool::NewRegistry())), nullptr);
}

}  // namespace
}  // namespace cmd::server
