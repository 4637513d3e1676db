/*
 * Runs the skill service against a fresh store and a temporary data folder: names turned into
 * folder names, skills created, updated, listed and deleted, and the catalog text built for a
 * prompt. The fixture tests go through svc_, and write to engine_ or to the disk directly where
 * they need a state set up past the service. Errors are mostly compared by their exact message, so
 * a new wording in the service has to be matched here. The fixture holds GIN_MODE at release,
 * which decides the source that a new skill gets.
 */
#include "harness/skill/service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "harness/persist/errors.h"
#include "harness/skill/testutil_test.h"

namespace harness::skill {
namespace {

using testing::SkillTest;

// Refused characters are replaced one for one and not merged, so the two blanks in "a  b" give two
// dashes. Dots and dashes at the ends are cut: "../notes" gives "notes", and "..." has nothing
// left and is an error.
TEST(DirName, KeepsLettersDigitsAndThreeMarks) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"My Skill!", "My-Skill", ""},
      {"../notes", "notes", ""},
      {"a  b", "a--b", ""},
      {"  周报助手 ", "周报助手", ""},
      {"pdf_tools.v2", "pdf_tools.v2", ""},
      {"a/b\\c:d", "a-b-c-d", ""},
      {"Ünïcødé٣", "Ünïcødé٣", ""},
      {"...", "", "skill name \"...\" has no usable path characters"},
      {" !! ", "", "skill name \" !! \" has no usable path characters"},
  };
  for (const auto& c : cases) {
    auto got = dirName(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
    // A cleaned name has to survive a second pass unchanged; otherwise a stored folder name would
    // drift each time it is cleaned again.
    EXPECT_EQ(*dirName(*got), *got) << "idempotent for " << c.in;
  }
}

TEST(CatalogLine, JoinsTheDescriptionOnOneLine) {
  // The three escaped bytes are the full-width colon in UTF-8. The literal is split after them
  // because a hex escape takes in all hex digits that follow, and the "D" of "Drafts" is one.
  EXPECT_EQ(skillCatalogLine("weekly-report", "Drafts the weekly\n  report."),
            "- weekly-report\xef\xbc\x9a" "Drafts the weekly report.");
  // With nothing but blanks in the description the colon goes too.
  EXPECT_EQ(skillCatalogLine("x", " \t\n "), "- x");
}

TEST_F(SkillTest, CreateTrimsChecksAndKeepsNamesUnique) {
  auto a = svc_->Create(ctx_, "  report ", " Writes reports ", " body ", "", true);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->skill.name, "report");
  // The empty scope passed above stands for "global".
  EXPECT_EQ(a->skill.scope, "global");
  EXPECT_EQ(a->skill.source, "app");
  EXPECT_TRUE(a->files.empty());
  EXPECT_EQ(a->skill.id.size(), 32u);

  struct Case {
    std::string name, desc, content, scope, err;
  } bad[] = {
      {"x", "d", "c", "Global", "skill scope must be \"global\" or \"subagent\""},
      {" ", "d", "c", "", "skill name is required"},
      {"x", " ", "c", "", "skill description is required"},
      {"x", "d", "\n", "", "skill content is required"},
      {"report", "d", "c", "", "skill name \"report\" already exists (id " + a->skill.id + ")"},
  };
  for (const auto& c : bad) {
    auto r = svc_->Create(ctx_, c.name, c.desc, c.content, c.scope, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.err);
  }
  // Uniqueness is by exact case, so "Report" may stand beside "report". The lookup follows the
  // same rule, which is why "REPORT" misses below, though blanks around a name are trimmed.
  EXPECT_TRUE(svc_->Create(ctx_, "Report", "d", "c", "subagent", true));

  ASSERT_TRUE(svc_->GetByName(ctx_, "  report "));
  auto miss = svc_->GetByName(ctx_, "REPORT");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(kit::Is(miss.error(), persist::ErrSkillNotFound));
  EXPECT_EQ(miss.error().message(), "skill name \"REPORT\": skill not found");

  // An id is not trimmed here: the empty one is refused as missing, while a single blank is looked
  // up as it stands and not found.
  EXPECT_EQ(svc_->Get(ctx_, "").error().message(), "skill id is required");
  EXPECT_TRUE(kit::Is(svc_->Get(ctx_, " ").error(), persist::ErrSkillNotFound));
}

// SetUp has already built the service under release, so "system" can only come out if the mode is
// read after that. ReleaseMode puts the earlier value back when the fixture goes.
TEST_F(SkillTest, SourceIsSystemOutsideRelease) {
  ::unsetenv("GIN_MODE");
  auto a = svc_->Create(ctx_, "s", "d", "c", "", true);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->skill.source, "system");
}

TEST_F(SkillTest, UpdateReportsUnknownIDFirstAndKeepsOwnName) {
  // The other fields are blank on purpose: the not-found error shows that the id is looked up
  // before they are checked.
  auto miss = svc_->Update(ctx_, "0123456789abcdef0123456789abcdef", "", "", "", "", false);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(kit::Is(miss.error(), persist::ErrSkillNotFound));

  auto a = svc_->Create(ctx_, "a", "d", "c", "", true);
  auto b = svc_->Create(ctx_, "b", "d", "c", "", true);
  ASSERT_TRUE(a && b);
  // Saving under its own name is no clash; the uniqueness check must leave out the skill being
  // updated.
  auto same = svc_->Update(ctx_, a->skill.id, "a", "d2", "c2", "subagent", false);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->skill.description, "d2");
  EXPECT_EQ(same->skill.created_at, a->skill.created_at);
  auto clash = svc_->Update(ctx_, a->skill.id, "b", "d", "c", "", true);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "skill name \"b\" already exists (id " + b->skill.id + ")");
}

TEST_F(SkillTest, UpdateCleansAStoredPath) {
  // Stored through the engine, past the service, so that the path still holds a blank. Update
  // takes no path argument and has to clean the one it finds.
  persist::Skill s{kit::NewID(), "pdf", "d", "c", "PDF Tools", "global", true, "system", kit::Now().UTC(),
                   kit::Now().UTC()};
  ASSERT_TRUE(engine_->Skills()->Create(ctx_, s));
  auto u = svc_->Update(ctx_, s.id, "pdf", "d", "c", "", true);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->skill.path, "PDF-Tools");
}

TEST_F(SkillTest, PromptListsEnabledGlobalSkillsOnly) {
  auto empty = svc_->Prompt(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto one = svc_->Create(ctx_, "one", "first\nskill", "c", "", true);
  auto sub = svc_->Create(ctx_, "sub", "d", "c", "subagent", true);
  auto off = svc_->Create(ctx_, "off", "d", "c", "", false);
  auto two = svc_->Create(ctx_, "two", "second", "c", "", true);
  ASSERT_TRUE(one && sub && off && two);
  auto p = svc_->Prompt(ctx_);
  ASSERT_TRUE(p) << p.error().message();
  // The latest skill comes first. "sub" is left out for its scope and "off" for its flag.
  EXPECT_EQ(*p, "- two\xef\xbc\x9asecond\n- one\xef\xbc\x9a" "first skill");

  // A choice by id keeps the order of the ids, trims them and accepts the subagent scope, but a
  // disabled skill fails the call instead of being left out.
  auto by_ids = svc_->PromptByIDs(ctx_, {sub->skill.id, " " + one->skill.id});
  ASSERT_TRUE(by_ids) << by_ids.error().message();
  EXPECT_EQ(*by_ids, "- sub\xef\xbc\x9a" "d\n- one\xef\xbc\x9a" "first skill");
  EXPECT_EQ(svc_->PromptByIDs(ctx_, {off->skill.id}).error().message(), "skill \"off\" is disabled");
  EXPECT_EQ(svc_->PromptByIDs(ctx_, {" "}).error().message(), "skill id is required");
  EXPECT_EQ(*svc_->PromptByIDs(ctx_, {}), "");
}

TEST_F(SkillTest, FilesComeFromTheSkillFolderOnly) {
  auto a = svc_->Create(ctx_, "pdf", "d", "c", "", true);
  ASSERT_TRUE(a);
  std::string dir = svc_->root() + "/" + a->skill.id;
  std::filesystem::create_directories(dir + "/templates");
  tmp_.Write("data/skills/" + a->skill.id + "/templates/report.txt", "r");
  tmp_.Write("data/skills/" + a->skill.id + "/B.md", "b");
  tmp_.Write("data/skills/" + a->skill.id + "/a.md", "a");
  auto got = svc_->Get(ctx_, a->skill.id);
  ASSERT_TRUE(got);
  // Names sort by byte, capitals before small letters, with files in subfolders given relative to
  // the skill folder.
  EXPECT_EQ(got->files, (std::vector<std::string>{"B.md", "a.md", "templates/report.txt"}));
  // Files but no path: the workspace paths cannot be named.
  EXPECT_EQ(got->WorkspaceFiles().error().message(), "skill \"pdf\" path is required");
  // Changes the returned copy, not the stored row.
  got->skill.path = "pdf-tools";
  EXPECT_EQ(got->WorkspaceFiles()->back(), ".agent-skills/pdf-tools/templates/report.txt");

  // A plain file where the folder should be: the listing keeps the skill,
  // without files and with its refusal, and the skill itself fails to read.
  std::filesystem::remove_all(dir);
  tmp_.Write("data/skills/" + a->skill.id, "x");
  auto list = svc_->List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().files.empty());
  ASSERT_TRUE(list->front().refused);
  EXPECT_EQ(list->front().refused->path, dir);
  EXPECT_EQ(list->front().refused->error.message(), "skill path is not a directory: " + dir);
  auto one = svc_->Get(ctx_, a->skill.id);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "skill path is not a directory: " + dir);
}

TEST_F(SkillTest, DeleteRemovesRowThenFolderAndOnlyUnderHexIDs) {
  auto a = svc_->Create(ctx_, "a", "d", "c", "", true);
  ASSERT_TRUE(a);
  tmp_.Write("data/skills/" + a->skill.id + "/x.txt", "x");
  ASSERT_TRUE(svc_->Delete(ctx_, a->skill.id));
  EXPECT_FALSE(tmp_.Exists("data/skills/" + a->skill.id));
  EXPECT_TRUE(kit::Is(svc_->Delete(ctx_, a->skill.id).error(), persist::ErrSkillNotFound));

  // A stored id that is no folder name never reaches the disk.
  tmp_.Write("data/keep/file.txt", "keep");
  // Seen from data/skills this id leads to data/keep, so the file written there shows whether
  // Delete followed it.
  persist::Skill odd{"../keep", "odd", "d", "c", "", "global", true, "system", kit::Now().UTC(), kit::Now().UTC()};
  ASSERT_TRUE(engine_->Skills()->Create(ctx_, odd));
  auto got = svc_->Get(ctx_, "../keep");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->files.empty());
  ASSERT_TRUE(svc_->Delete(ctx_, "../keep"));
  EXPECT_TRUE(tmp_.Exists("data/keep/file.txt"));
}

}  // namespace
}  // namespace harness::skill
