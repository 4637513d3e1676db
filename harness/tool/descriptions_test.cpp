#include "harness/tool/descriptions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kit/json.h"
#include "kit/text.h"

namespace harness::tool {
namespace {

const std::vector<std::string> kBuiltin = {
    "Read",          "Write",          "StrReplace",    "Delete",           "RestoreTrash",       "Glob",
    "Grep",          "WebFetch",       "Shell",         "AwaitShell",       "TodoWrite",          "AskQuestion",
    "RequestConfirmation", "SuggestNextQuestions", "ShowPreview", "ScheduledTask", "GetSystemInfo", "ListMCP",
    "ConnectMCP",    "ActivateMCP",    "SearchChatHistory", "InsertExperience", "SearchExperiences", "GetSkill",
    "CreateSkill",   "CreateRule",     "RunAgent",
};
const std::vector<std::string> kCustomModel = {"ListCustomModels", "GetCustomModel", "CreateCustomModel",
                                               "UpdateCustomModel", "DeleteCustomModel"};
const std::vector<std::string> kWorkspace = {
    "AddPlanItemRef", "ArrangeKanbanBoard", "CreateArchiveEntry", "CreateArchiveTag", "CreateDiscoverFollow",
    "CreateKanbanBoard", "CreateKanbanColumn", "CreateKanbanItem", "CreateNotebook", "CreateNotebookPage",
    "CreatePlanItem", "DeleteArchiveEntry", "DeleteArchiveTag", "DeleteBriefing", "DeleteDiscoverFollow",
    "DeleteKanbanBoard", "DeleteKanbanColumn", "DeleteKanbanItem", "DeleteNotebook", "DeleteNotebookPage",
    "DeletePlanItem", "DeletePlanItemRef", "GetBriefing", "GetDiscoverFollow", "GetDiscoverFollowPost",
    "GetDiscoverHot", "GetDiscoverNews", "GetKanbanBoard", "GetNotebook", "GetNotebookPage", "GetPlanItem",
    "GetUserProfile", "ListArchive", "ListArchiveTags", "ListBriefingDays", "ListDiscoverDays",
    "ListDiscoverFollowPosts", "ListDiscoverFollows", "ListDiscoverHots", "ListDiscoverNews", "ListKanbanBoards",
    "ListNotebookPages", "ListNotebooks", "ListPlanItems", "MoveKanbanItem", "ReplaceDiscoverFollowPosts",
    "ReplaceDiscoverHots", "ReplaceDiscoverNews", "SaveBriefing", "SaveUserProfile", "ScanArchive", "SearchArchive",
    "SearchArchiveContent", "SearchContent", "SearchGlobal", "SearchNotebookContent", "SearchPlanContent",
    "UpdateArchiveEntry", "UpdateArchiveTag", "UpdateDiscoverFollow", "UpdateKanbanBoard", "UpdateKanbanColumn",
    "UpdateKanbanItem", "UpdateNotebook", "UpdateNotebookPage", "UpdatePlanItem",
};

TEST(DescriptionsTest, CoverExactlyTheToolsThatLeaveTheirDescriptionEmpty) {
  std::set<std::string> want;
  for (const auto* list : {&kBuiltin, &kCustomModel, &kWorkspace}) want.insert(list->begin(), list->end());
  ASSERT_EQ(want.size(), 98u);
  std::set<std::string> got;
  for (const auto& [name, text] : InitialDescriptions()) got.insert(name);
  EXPECT_EQ(got, want);

  // Every key once in the file itself (a parsed object would hide a repeat).
  std::map<std::string, int> seen;
  kit::JSON::parser_callback_t count = [&](int depth, kit::JSON::parse_event_t event, kit::JSON& parsed) {
    if (event == kit::JSON::parse_event_t::key && depth == 1) seen[parsed.get<std::string>()]++;
    return true;
  };
  kit::JSON doc = kit::JSON::parse(InitialDescriptionsJSON(), count);
  EXPECT_TRUE(doc.is_object());
  EXPECT_EQ(seen.size(), 98u);
  for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << name;

  // The records that a start reads hold the file's texts, trimmed.
  std::map<std::string, std::string, std::less<>> from_file;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    from_file.emplace(it.key(), std::string(kit::TrimSpace(it.value().get<std::string>())));
  }
  EXPECT_TRUE(from_file == InitialDescriptions());
}

TEST(DescriptionsTest, TextsAreTrimmedAndWithinLength) {
  size_t total = 0;
  for (const auto& [name, text] : InitialDescriptions()) {
    size_t runes = kit::RuneCount(text);
    total += runes;
    EXPECT_TRUE(kit::ValidUTF8(text)) << name;
    EXPECT_EQ(kit::TrimSpace(text), text) << name;
    EXPECT_GE(runes, 15u) << name;
    EXPECT_LE(runes, 435u) << name;
  }
  EXPECT_GT(total, 4000u);
}

TEST(DescriptionsTest, LookupIsExactAndCaseSensitive) {
  EXPECT_FALSE(InitialDescription("Read").empty());
  EXPECT_TRUE(InitialDescription("read").empty());
  EXPECT_TRUE(InitialDescription("DouyinSearch").empty());
  EXPECT_TRUE(InitialDescription("").empty());
}

TEST(DescriptionsTest, TextsNameTheLimitsTheirToolsEnforce) {
  struct Case {
    std::string tool;
    std::vector<std::string> must_mention;
  };
  std::vector<Case> cases = {
      {"ShowPreview", {"<!--PREVIEW_STYLE-->", "<!--PREVIEW_BODY-->", "StrReplace", "index.html"}},
      {"ScheduledTask", {"cron", "once_at", "Asia/Shanghai", "RFC 3339"}},
      {"InsertExperience", {"100", "SearchExperiences"}},
      {"Shell", {"30", "shell_id", "AwaitShell"}},
      {"SearchChatHistory", {"limit", "offset", "10"}},
      {"CreateKanbanColumn", {"column_id", "white", "sage", "300"}},
      {"Delete", {"RestoreTrash"}},
      {"Read", {"offset", "limit"}},
      {"SearchGlobal", {"limit", "offset", "50"}},
  };
  for (const auto& c : cases) {
    std::string_view text = InitialDescription(c.tool);
    for (const auto& word : c.must_mention) {
      EXPECT_NE(text.find(word), std::string_view::npos) << c.tool << " lacks " << word;
    }
  }
}

}  // namespace
}  // namespace harness::tool
