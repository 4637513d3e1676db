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

// Which tools the texts belong to is checked where every tool is
// registered (the composition's test): each tool that leaves its own
// description empty has a text here, and each text names such a tool.
TEST(DescriptionsTest, HoldEachKeyOnceAsTheFileSaysIt) {
  // Every key once in the file itself (a parsed object would hide a repeat).
  std::map<std::string, int> seen;
  kit::JSON::parser_callback_t count = [&](int depth, kit::JSON::parse_event_t event, kit::JSON& parsed) {
    if (event == kit::JSON::parse_event_t::key && depth == 1) seen[parsed.get<std::string>()]++;
    return true;
  };
  kit::JSON doc = kit::JSON::parse(InitialDescriptionsJSON(), count);
  EXPECT_TRUE(doc.is_object());
  EXPECT_FALSE(seen.empty());
  for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << name;
  std::set<std::string> keys;
  for (const auto& [name, n] : seen) keys.insert(name);
  std::set<std::string> got;
  for (const auto& [name, text] : InitialDescriptions()) got.insert(name);
  EXPECT_EQ(got, keys);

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
