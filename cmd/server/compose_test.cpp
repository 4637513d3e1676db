// The composition in the test process: every service it keeps is there,
// only the seams that wait for the account service stay open, and the one
// shell hub serves both shell tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/server/compose.h"
#include "cmd/server/composeconfig_test.h"
#include "harness/core/tool.h"
#include "app/tool/archive.h"
#include "app/tool/briefing.h"
#include "app/tool/discover.h"
#include "app/tool/douyin.h"
#include "app/tool/kanban.h"
#include "app/tool/note.h"
#include "app/tool/plan.h"
#include "app/tool/platform.h"
#include "app/tool/transcript.h"
#include "harness/tool/builtin/custommodel.h"
#include "harness/tool/registry.h"
#include "testing/fixtures/tempdir.h"

namespace cmd::server {
namespace {

// What marks a stand-in in the composition's sources: an empty service of
// the agent API, an empty prompt section of the loop, the plain-text file
// reader of Read, a dependency left null, or the specialists made in the
// place of the preset seeding.
const char* const kStandInMarkers[] = {"Empty<", "EmptyPrompt", "PlainFileText", "nullptr", "EnsureAppSpecialists"};

// The stand-ins the composition may still hold: none, now that the account
// service counts the sub-agent calls and the preset seeding makes the
// specialists. The account handler and the preset source of the model
// settings are built (the checks below).
struct AllowedStandIn {
  const char* file;
  const char* line_part;
};
const std::vector<AllowedStandIn> kAllowedStandIns = {};

std::string composeTestRead(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ComposeStandInsTest, OnlyTheSeamsOfTheAccountServiceStayOpen) {
  const std::filesystem::path src = HALVORA_CMD_SERVER_DIR;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(src)) {
    std::string name = entry.path().filename().string();
    if (name.find("_test.") != std::string::npos) continue;
    bool composition = name.rfind("compose", 0) == 0 || name.rfind("adapters.", 0) == 0 ||
                       name == "workspace_adapters.h" || name == "main.cpp";
    if (composition) files.push_back(entry.path());
  }
  ASSERT_GE(files.size(), 8u) << src;

  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& file : files) {
    if (file.filename() == "main.cpp") continue;
    std::istringstream text(composeTestRead(file));
    std::string line;
    while (std::getline(text, line)) {
      std::string code = line.substr(0, line.find("//"));
      for (const char* marker : kStandInMarkers) {
        if (code.find(marker) == std::string::npos) continue;
        bool allowed = false;
        for (const auto& a : kAllowedStandIns) {
          if (file.filename() == a.file && code.find(a.line_part) != std::string::npos) {
            allowed = true;
            seen.insert({a.file, a.line_part});
          }
        }
        EXPECT_TRUE(allowed) << "a stand-in in " << file.filename() << ": " << line;
      }
    }
  }
  // Each allowed stand-in is still where it was; when its service comes,
  // this list loses it.
  EXPECT_EQ(seen.size(), kAllowedStandIns.size());

  // The router is made from the route tables of the composed handlers, the
  // account handler's among them, and the hosted models are the preset
  // source of the model settings.
  std::string main_cpp = composeTestRead(src / "main.cpp");
  EXPECT_TRUE(std::regex_search(main_cpp, std::regex(R"(router::New\(cmd::server::RouteTables\(services\), )")));
  EXPECT_EQ(main_cpp.find("SetPresetSource"), std::string::npos);
  EXPECT_NE(composeTestRead(src / "routes.cpp").find(".shop = internal::shopauth::handler::APIRoutes(s.shop_handler)"),
            std::string::npos);
  EXPECT_NE(composeTestRead(src / "compose_account.cpp").find("SetPresetSource(std::make_shared<ShopPresetSource>(a.shop))"),
            std::string::npos);
  // The seeding, the preset sync and the call counter are composed.
  std::string presets = composeTestRead(src / "compose_presets.cpp");
  for (const char* step : {"internal::bootstrap::ApplyCatalog(", "s.tool_prefs->Restore(", "s.shop_handler->SetPresetSync(",
                           "s.subagents->SetCallCounter("}) {
    EXPECT_NE(presets.find(step), std::string::npos) << step;
  }
}

// Every service that the composition keeps is there, and the registry
// holds every tool of the steps: each family in the group its step names,
// as the family's builder makes it, the built-in tools beside them, and a
// text of the tool layer for exactly the tools that leave their own
// description empty.
TEST(ComposeStandInsTest, KeepsEveryServiceAndRegistersEveryTool) {
  testing::fixtures::TempDir dir("compose-all");
  Closers closers;
  Services s = Compose(ComposeTestConfig(dir), closers);
  const std::map<std::string, bool> kept = {
      {"env", s.env != nullptr},
      {"system_info", s.system_info != nullptr},
      {"agent_store", s.agent_store != nullptr},
      {"app_store", s.app_store != nullptr},
      {"content_index", s.content_index != nullptr},
      {"model_settings", s.model_settings != nullptr},
      {"shop", s.shop != nullptr},
      {"shop_handler", s.shop_handler != nullptr},
      {"skills", s.skills != nullptr},
      {"experiences", s.experiences != nullptr},
      {"rules", s.rules != nullptr},
      {"scheduled", s.scheduled != nullptr},
      {"general", s.general != nullptr},
      {"model_router", s.model_router != nullptr},
      {"tools", s.tools != nullptr},
      {"shells", s.shells != nullptr},
      {"todos", s.todos != nullptr},
      {"previews", s.previews != nullptr},
      {"mcp", s.mcp != nullptr},
      {"bus", s.bus != nullptr},
      {"history", s.history != nullptr},
      {"recorder", s.recorder != nullptr},
      {"experience_prompt", s.experience_prompt != nullptr},
      {"tool_prefs", s.tool_prefs != nullptr},
      {"agent_profiles", s.agent_profiles != nullptr},
      {"loop", s.loop != nullptr},
      {"runtime", s.runtime != nullptr},
      {"datasources", s.datasources != nullptr},
      {"archive", s.archive != nullptr},
      {"knowledge", s.knowledge != nullptr},
      {"knowledge_index", s.knowledge_index != nullptr},
      {"profile", s.profile != nullptr},
      {"notes", s.notes != nullptr},
      {"plans", s.plans != nullptr},
      {"kanban", s.kanban != nullptr},
      {"discover", s.discover != nullptr},
      {"briefings", s.briefings != nullptr},
      {"graph", s.graph != nullptr},
      {"text_ai", s.text_ai != nullptr},
      {"local_paths", s.local_paths != nullptr},
      {"app_handler", s.app_handler != nullptr},
      {"subagents", s.subagents != nullptr},
      {"agent_handler", s.agent_handler != nullptr},
      {"schedule_runner", s.schedule_runner != nullptr},
  };
  for (const auto& [name, there] : kept) EXPECT_TRUE(there) << name;

  std::map<std::string, std::set<std::string>> by_source;
  for (const auto& t : s.tools->ListAll()) by_source[t.Source + ":" + t.Group].insert(t.Name);
  std::map<std::string, std::set<std::string>> want;
  auto family = [&](const std::string& group, const std::vector<std::shared_ptr<harness::core::Tool>>& tools) {
    for (const auto& t : tools) want["app:" + group].insert(t->Spec().Name);
  };
  family(app::tool::kArchiveGroup, app::tool::ArchiveTools(nullptr));
  family(harness::tool::builtin::kCustomModelGroup, harness::tool::builtin::CustomModelTools(nullptr));
  family(app::tool::kNoteGroup, app::tool::NoteTools(nullptr));
  family(app::tool::kPlanGroup, app::tool::PlanTools(nullptr));
  family(app::tool::kKanbanGroup, app::tool::KanbanTools(nullptr));
  family(app::tool::kDiscoverGroup, app::tool::DiscoverTools(nullptr));
  family(app::tool::kBriefingGroup, app::tool::BriefingTools(nullptr));
  family(app::tool::kDouyinGroup, app::tool::DouyinAccountTools(nullptr));
  for (const auto& t : app::tool::PlatformGatewayTools(nullptr)) family(t->Spec().Group, {t});
  family(app::tool::kTranscriptGroup, {app::tool::NewExtractTranscript(nullptr)});
  for (const auto& [group, names] : want) EXPECT_EQ(by_source[group], names) << group;
  for (const auto& [group, names] : by_source) {
    if (group.starts_with("app:")) {
      EXPECT_TRUE(want.contains(group)) << group;
    }
  }
  // Every tool carries the text the model reads about it in its own ToolSpec.
  for (const auto& t : s.tools->ListAll()) {
    auto tool = s.tools->Get(t.Name);
    ASSERT_TRUE(tool) << t.Name;
    EXPECT_FALSE((*tool)->Spec().Description.empty()) << t.Name;
  }
  for (const char* name : {"Read", "ScheduledTask", "ListMCP", "ActivateMCP", "SearchChatHistory", "CreateRule",
                           "SearchContent", "GetUserProfile", "SaveUserProfile", "SearchGlobal", "RunAgent"}) {
    EXPECT_TRUE(s.tools->Get(name)) << name;
  }
  closers.RunAll();
}

// A command that Shell sends to the background is collected by AwaitShell:
// both tools hold the one hub.
TEST(ComposeOneOfEachTest, AwaitShellCollectsWhatShellStarted) {
  testing::fixtures::TempDir dir("compose-shell");
  dir.Mkdir("ws");
  Closers closers;
  Services s = Compose(ComposeTestConfig(dir), closers);
  kit::Context ctx = harness::core::WithEnv(kit::Context::Background(),
                                            harness::core::ExecEnv{"inst-1", dir.Path("ws"), 0, harness::core::kRoleMain});
  auto shell = s.tools->Get("Shell");
  auto await = s.tools->Get("AwaitShell");
  ASSERT_TRUE(shell && await);
  auto started = (*shell)->Execute(ctx, R"({"command":"sleep 0.2; echo one-hub","background":true})");
  ASSERT_TRUE(started) << started.error().message();
  std::smatch id;
  ASSERT_TRUE(std::regex_search(started->Output, id, std::regex(R"(shell_id: (\S+))"))) << started->Output;
  auto collected = (*await)->Execute(ctx, R"({"shell_id":")" + id[1].str() + R"(","timeout_ms":60000})");
  ASSERT_TRUE(collected) << collected.error().message();
  EXPECT_NE(collected->Output.find("exit_code: 0"), std::string::npos) << collected->Output;
  EXPECT_NE(collected->Output.find("one-hub"), std::string::npos) << collected->Output;
  closers.RunAll();
}

}  // namespace
}  // namespace cmd::server
