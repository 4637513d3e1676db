/*
 * Checks, mostly at compile time, that services from one package can be handed to another through
 * the port that package declares. One variable template asks whether a shared pointer to the
 * service converts to a shared pointer to the port, and a row of static assertions applies it to
 * each pairing, so a changed signature or a lost base class stops the build instead of surfacing
 * in the wiring. The single run-time test covers what the types cannot show: a null service stays
 * null after conversion, and a tool runner works through the loop's interface.
 */
#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#include "app/archive/service.h"
#include "app/archive/tools.h"
#include "app/briefing/service.h"
#include "app/discover/service.h"
#include "app/graph/service.h"
#include "app/kanban/service.h"
#include "app/note/service.h"
#include "app/plan/service.h"
#include "app/profile/service.h"
#include "harness/agentprofile/service.h"
#include "harness/experience/service.h"
#include "harness/general/service.h"
#include "harness/history/service.h"
#include "harness/loop/loop.h"
#include "harness/persist/previews.h"
#include "harness/persist/workspace_trash.h"
#include "harness/rule/service.h"
#include "harness/runtime/runtime.h"
#include "harness/schedule/runner.h"
#include "harness/settings/service.h"
#include "harness/skill/service.h"
#include "harness/subagent/scheduler.h"
#include "harness/tool/builtin/chathistory.h"
#include "harness/tool/builtin/custommodel.h"
#include "harness/tool/builtin/experience.h"
#include "harness/tool/builtin/runagent.h"
#include "harness/tool/builtin/showpreview.h"
#include "harness/tool/builtin/skill.h"
#include "harness/tool/builtin/sysinfo.h"
#include "harness/tool/builtin/trash.h"
#include "harness/tool/registry.h"
#include "harness/tool/runner.h"
#include "harness/tool/service.h"

namespace cmd::server {
namespace {

// True when a Service pointer converts implicitly to a Port pointer, which for two different
// classes means Port is a public, unambiguous base. Both types must be complete here: with Service
// only forward declared the compiler cannot see the base and the result is false, which is why the
// full service headers are included.
template <typename Port, typename Service>
constexpr bool kServes = std::is_convertible_v<std::shared_ptr<Service>, std::shared_ptr<Port>>;

// The composition hands the other packages' services to the loop and the
// instance manager as they are: each implements the port it meets.
static_assert(kServes<harness::loop::ModelResolver, harness::settings::Service>);
static_assert(kServes<harness::loop::SystemInfoPrompt, harness::tool::builtin::GetSystemInfoTool>);
// EmptyPrompt is checked against this port and against ExperiencePrompt below; each of the two
// ports also has a real service asserted, so either kind can fill the slot.
static_assert(kServes<harness::loop::SkillPrompt, harness::loop::EmptyPrompt>);
static_assert(kServes<harness::loop::Runner, harness::tool::Runner>);
static_assert(kServes<harness::runtime::Loop, harness::loop::Loop>);
// The settings service meets three separate ports: ModelResolver for the loop, ModelSource for the
// runtime and CustomModels for the built-in tools. A change to its methods has to satisfy all
// three.
static_assert(kServes<harness::runtime::ModelSource, harness::settings::Service>);
static_assert(kServes<harness::runtime::Historian, harness::history::Service>);
static_assert(kServes<harness::runtime::AutoGranter, harness::tool::Service>);
static_assert(kServes<harness::loop::ExperiencePrompt, harness::loop::EmptyPrompt>);
static_assert(kServes<harness::loop::ExperiencePrompt, harness::experience::PromptSection>);
static_assert(kServes<harness::loop::RulePrompt, harness::rule::Service>);
static_assert(kServes<harness::loop::AgentPrompt, harness::agentprofile::Service>);
static_assert(kServes<harness::loop::SkillPrompt, harness::skill::Service>);
static_assert(kServes<harness::experience::PromptConfig, harness::general::Service>);
static_assert(kServes<harness::agentprofile::ToolCatalog, harness::tool::Service>);
static_assert(kServes<harness::subagent::Host, harness::runtime::SubagentHost>);
static_assert(kServes<harness::schedule::Starter, harness::runtime::Runtime>);

// The built-in tools over the services and the agent store's tables.
namespace builtin = harness::tool::builtin;
static_assert(kServes<builtin::ChatHistoryLister, harness::history::Service>);
static_assert(kServes<builtin::CustomModels, harness::settings::Service>);
static_assert(kServes<builtin::ExperienceStore, harness::experience::Service>);
static_assert(kServes<builtin::ExperienceConfig, harness::general::Service>);
static_assert(kServes<builtin::RuleStore, harness::rule::Service>);
static_assert(kServes<builtin::SkillStore, harness::skill::Service>);
static_assert(kServes<builtin::AgentRunner, harness::subagent::Scheduler>);
static_assert(kServes<builtin::PreviewCatalog, harness::persist::PreviewRepository>);
static_assert(kServes<builtin::TrashRecorder, harness::persist::WorkspaceTrashRepository>);
// The same repository stands behind both trash ports, so one object can record entries and serve
// them back.
static_assert(kServes<builtin::TrashStore, harness::persist::WorkspaceTrashRepository>);

// The relation graph over the workspace services.
static_assert(kServes<app::graph::Notes, app::note::Service>);
// The graph takes the archive service itself, while the agent tools' Archive port below is met by
// a different class, app::archive::Tools.
static_assert(kServes<app::graph::Archive, app::archive::Service>);
static_assert(kServes<app::graph::Plans, app::plan::Service>);

// The agent tools and the global search over the workspace services.
static_assert(kServes<app::port::Archive, app::archive::Tools>);
static_assert(kServes<app::port::Profile, app::profile::Service>);
static_assert(kServes<app::port::Briefings, app::briefing::Service>);
static_assert(kServes<app::port::Discover, app::discover::Service>);
// Notes and plans each meet two ports, one declared by the graph and one by app::port, so both
// have to stay in step with the service.
static_assert(kServes<app::port::Notes, app::note::Service>);
static_assert(kServes<app::port::Plans, app::plan::Service>);
static_assert(kServes<app::port::Kanbans, app::kanban::Service>);

TEST(AdaptTest, ServicesOfOtherPackagesFit) {
  // A service that was never made stays none behind its port.
  EXPECT_EQ(std::shared_ptr<harness::loop::ModelResolver>(std::shared_ptr<harness::settings::Service>()), nullptr);
  // The conversion adjusts the pointer to the base subobject, and a null pointer has to come out
  // null rather than as an offset address.
  EXPECT_EQ(std::shared_ptr<harness::loop::SystemInfoPrompt>(
                std::shared_ptr<harness::tool::builtin::GetSystemInfoTool>()),
            nullptr);
  EXPECT_EQ(std::shared_ptr<harness::loop::SkillPrompt>(std::shared_ptr<harness::loop::EmptyPrompt>()), nullptr);
  // The runner is built over a fresh registry with no tools, which is why its list of specs must
  // be empty below.
  std::shared_ptr<harness::loop::Runner> runner =
      std::make_shared<harness::tool::Runner>(harness::tool::NewRunner(harness::tool::NewRegistry()));
  // Stops the test here on null, since the next line dereferences the pointer.
  ASSERT_NE(runner, nullptr);
  EXPECT_TRUE(runner->Specs().empty());
}

}  // namespace
}  // namespace cmd::server
