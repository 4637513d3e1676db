// Every tool declaration the model can be shown, as the composed server
// registers it, against the copy kept in testdata/tool_specs.json: a change
// to how tools are declared must leave what the model sees byte for byte
// the same. Beside it, what the tools' own texts must hold.
// HALVORA_WRITE_TOOL_SPECS=1 rewrites the copy after an intended change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/server/compose.h"
#include "cmd/server/composeconfig_test.h"
#include "harness/tool/registry.h"
#include "kit/json.h"
#include "kit/text.h"
#include "testing/fixtures/tempdir.h"

namespace cmd::server {
namespace {

// Writes the registry's tools as one JSON array in the order of ListAll, so a change of that order
// counts as a difference too. It uses the effective spec, while OwnText reads what the tool object
// itself declares.
std::string dumpSpecs(harness::tool::Registry& tools) {
  kit::JSON out = kit::JSON::array();
  for (const auto& listed : tools.ListAll()) {
    auto spec = tools.EffectiveSpec(listed.Name);
    EXPECT_TRUE(spec) << listed.Name;
    // The expectation has already failed the test; skipping the entry keeps the missing spec from
    // being dereferenced.
    if (!spec) continue;
    out.push_back({{"name", spec->Name},
                   {"description", spec->Description},
                   {"parameters", spec->Parameters.Get()},
                   {"permission", spec->Permission},
                   {"parallel", spec->Parallel},
                   {"timeout_ns", spec->Timeout.count()},
                   {"type", spec->Type},
                   {"source", spec->Source},
                   {"group", spec->Group},
                   {"scope", spec->Scope}});
  }
  // Indents by one space and ends with a newline, so the kept copy has one field per line and an
  // edit shows up as a small diff.
  return out.dump(1) + "\n";
}

// One composed server for the suite: the tests only read its registry.
class ToolSpecsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::fixtures::TempDir("tool-specs");
    closers_ = new Closers;
    services_ = new Services(Compose(ComposeTestConfig(*dir_), *closers_));
  }
  static void TearDownTestSuite() {
    // The closers run while the services still exist, and the folder that the configuration was
    // built on goes last.
    closers_->RunAll();
    delete services_;
    delete closers_;
    delete dir_;
  }
  static harness::tool::Registry& Tools() { return *services_->tools; }

  // The text a tool declares of itself.
  static std::string OwnText(std::string_view name) {
    auto tool = Tools().Get(name);
    EXPECT_TRUE(tool) << name;
    // An unknown tool gives an empty text after a recorded failure, so a caller's loop can go on
    // to the next one.
    return tool ? (*tool)->Spec().Description : "";
  }

  static testing::fixtures::TempDir* dir_;
  static Closers* closers_;
  static Services* services_;
};

testing::fixtures::TempDir* ToolSpecsTest::dir_ = nullptr;
Closers* ToolSpecsTest::closers_ = nullptr;
Services* ToolSpecsTest::services_ = nullptr;

TEST_F(ToolSpecsTest, WhatTheModelSeesIsTheKeptCopy) {
  std::string got = dumpSpecs(Tools());
  const std::string path = std::string(HALVORA_CMD_SERVER_DIR) + "/testdata/tool_specs.json";
  // The copy is rewritten before it is read, so in this mode the test compares the text with what
  // it has just written. The temporary stream closes at the end of its statement, which puts the
  // whole text in the file before it is opened for reading.
  if (const char* write = std::getenv("HALVORA_WRITE_TOOL_SPECS"); write && std::string(write) == "1") {
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  // Compared as a plain condition so that a mismatch prints the path and not both complete texts.
  EXPECT_TRUE(got == want.str()) << "the tool specs differ from " << path;
}

TEST_F(ToolSpecsTest, OwnTextsAreTrimmedAndWithinLength) {
  for (const auto& listed : Tools().ListAll()) {
    std::string text = OwnText(listed.Name);
    // Counts characters, not bytes: a Chinese character counts as one although it takes three
    // bytes in UTF-8. Both bounds below are inclusive.
    size_t runes = kit::RuneCount(text);
    EXPECT_TRUE(kit::ValidUTF8(text)) << listed.Name;
    EXPECT_EQ(kit::TrimSpace(text), text) << listed.Name;
    EXPECT_GE(runes, 15u) << listed.Name;
    EXPECT_LE(runes, 435u) << listed.Name;
  }
}

// Ties numbers and names in the descriptions to the tools' behaviour by hand: whoever changes a
// limit or renames a parameter listed here has to update the text and this table together.
TEST_F(ToolSpecsTest, TextsNameTheLimitsTheirToolsEnforce) {
  struct Case {
    std::string tool;
    std::vector<std::string> must_mention;
  };
  const std::vector<Case> cases = {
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
    std::string text = OwnText(c.tool);
    for (const auto& word : c.must_mention) {
      // A plain, case-sensitive substring search, so each word must stand in the text exactly as
      // it is written in the table.
      EXPECT_NE(text.find(word), std::string::npos) << c.tool << " lacks " << word;
    }
  }
}

}  // namespace
}  // namespace cmd::server
