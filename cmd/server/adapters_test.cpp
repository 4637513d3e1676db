#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "harness/history/service.h"
#include "harness/loop/loop.h"
#include "harness/runtime/runtime.h"
#include "harness/settings/service.h"
#include "harness/tool/builtin/sysinfo.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "harness/tool/service.h"

namespace cmd::server {
namespace {

template <typename Port, typename Service>
constexpr bool kServes = std::is_convertible_v<std::shared_ptr<Service>, std::shared_ptr<Port>>;

// The composition hands the other packages' services to the loop and the
// instance manager as they are: each implements the port it meets.
static_assert(kServes<harness::loop::ModelResolver, harness::settings::Service>);
static_assert(kServes<harness::loop::SystemInfoPrompt, harness::tool::builtin::GetSystemInfoTool>);
static_assert(kServes<harness::loop::SkillPrompt, harness::loop::EmptyPrompt>);
static_assert(kServes<harness::loop::Runner, harness::tool::Runner>);
static_assert(kServes<harness::runtime::Loop, harness::loop::Loop>);
static_assert(kServes<harness::runtime::ModelSource, harness::settings::Service>);
static_assert(kServes<harness::runtime::Historian, harness::history::Service>);
static_assert(kServes<harness::runtime::AutoGranter, harness::tool::Service>);

TEST(AdaptTest, ServicesOfOtherPackagesFit) {
  // A service that was never made stays none behind its port.
  EXPECT_EQ(std::shared_ptr<harness::loop::ModelResolver>(std::shared_ptr<harness::settings::Service>()), nullptr);
  EXPECT_EQ(std::shared_ptr<harness::loop::SystemInfoPrompt>(
                std::shared_ptr<harness::tool::builtin::GetSystemInfoTool>()),
            nullptr);
  EXPECT_EQ(std::shared_ptr<harness::loop::SkillPrompt>(std::shared_ptr<harness::loop::EmptyPrompt>()), nullptr);
  std::shared_ptr<harness::loop::Runner> runner =
      std::make_shared<harness::tool::Runner>(harness::tool::NewRunner(harness::tool::NewRegistry()));
  ASSERT_NE(runner, nullptr);
  EXPECT_TRUE(runner->Specs().empty());
}

}  // namespace
}  // namespace cmd::server
