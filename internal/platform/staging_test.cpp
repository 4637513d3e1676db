/*
 * Runs stages and both sweeps against real temporary folders and checks what is left on disk. The
 * tests write into a stage through its Rel(), commit it or let it go out of scope, then compare
 * the sorted names in the target folder and in the journal folder. A killed process is imitated by
 * making stage entries and notes by hand, with no Stage object whose destructor would clean up.
 */
#include "internal/platform/staging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/fixtures/tempdir.h"

namespace {

using internal::platform::IsStageName;
using internal::platform::Stage;
using internal::platform::StageJournal;
using internal::platform::StageName;
using ::testing::fixtures::TempDir;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  // With an error code a folder that cannot be opened gives no names instead of throwing.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Checks that IsStageName accepts what StageName makes and refuses near misses. Each differs in
// one point: no digits at all, a "g" as the last digit, no leading dot, upper-case digits, or
// "import-" where the 7 characters of the mark should be.
TEST(Staging, StageNamesAreHiddenSiblingsThatNoOrdinaryNameLooksLike) {
  std::string name = StageName("报告");
  EXPECT_EQ(name.front(), '.');
  EXPECT_TRUE(IsStageName(name));
  for (const char* plain : {"报告", ".报告", ".x.stage-", ".x.stage-0123456789abcdeg", "x.stage-0123456789abcdef",
                            ".x.stage-0123456789ABCDEF", ".x.import-0123456789abcdef"}) {
    EXPECT_FALSE(IsStageName(plain)) << plain;
  }
}

// A stage is seen only once it is whole: before the commit its final name
// is free; after it the stage name and its journal note are gone.
TEST(Staging, ACommitMakesTheWholeStageVisibleAtOnceAndForgetsItsNote) {
  TempDir root("stage-root"), notes("stage-notes");
  auto journal = StageJournal::Open(notes.Path("j"));
  ASSERT_TRUE(journal) << journal.error().message();
  root.Mkdir("dst");
  auto stage = Stage::Begin(*journal, root.path(), "dst/src");
  ASSERT_TRUE(stage) << stage.error().message();
  // The note is there before the first file of the stage is written.
  EXPECT_EQ(Names(notes.Path("j")).size(), 1u);
  root.Write(stage->Rel() + "/a.txt", "a");
  root.Write(stage->Rel() + "/sub/b.txt", "b");
  EXPECT_FALSE(root.Exists("dst/src"));
  ASSERT_TRUE(stage->Commit());
  EXPECT_EQ(root.Read("dst/src/sub/b.txt"), "b");
  EXPECT_EQ(Names(root.Path("dst")), std::vector<std::string>{"src"});
  EXPECT_TRUE(Names(notes.Path("j")).empty());

  // A second copy under the same final name is refused, its stage removed.
  {
    auto again = Stage::Begin(*journal, root.path(), "dst/src");
    ASSERT_TRUE(again);
    root.Write(again->Rel() + "/c.txt", "c");
    auto st = again->Commit();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("file exists"), std::string::npos) << st.error().message();
  }
  // The inner scope has ended, so the destructor of the refused stage has removed its folder and
  // its note.
  EXPECT_EQ(Names(root.Path("dst")), std::vector<std::string>{"src"});
  EXPECT_TRUE(Names(notes.Path("j")).empty());
}

// Covers both ways through Exchange: "skill" exists and is swapped, "fresh" does not and takes the
// plain rename. The null journal shows that stages work without notes.
TEST(Staging, ACommitReplacingSwapsInOneStepAndRemovesWhatStoodThere) {
  TempDir root("stage-root");
  root.Write("skill/old.txt", "old");
  {
    auto stage = Stage::Begin(nullptr, root.path(), "skill");
    ASSERT_TRUE(stage);
    root.Write(stage->Rel() + "/new.txt", "new");
    ASSERT_TRUE(stage->CommitReplacing());
  }
  // The old folder was under the stage name after the swap; a lone "skill" proves that it was
  // removed too.
  EXPECT_EQ(Names(root.path()), std::vector<std::string>{"skill"});
  EXPECT_EQ(Names(root.Path("skill")), std::vector<std::string>{"new.txt"});
  {
    auto stage = Stage::Begin(nullptr, root.path(), "fresh");
    ASSERT_TRUE(stage);
    root.Write(stage->Rel() + "/f.txt", "f");
    ASSERT_TRUE(stage->CommitReplacing());
  }
  EXPECT_EQ(root.Read("fresh/f.txt"), "f");
}

// What a kill leaves, the journal's sweep removes; a note that names no
// stage (a lie, or an ordinary folder) removes nothing, and a link at the
// stage's name goes as the link it is.
TEST(Staging, TheSweepRemovesTheStagesAKillLeftAndNothingElse) {
  TempDir root("stage-root"), outside("stage-outside"), notes("stage-notes");
  auto journal = StageJournal::Open(notes.Path("j"));
  ASSERT_TRUE(journal);
  root.Write("dst/keep/file.txt", "keep");
  outside.Write("victim.txt", "victim");
  std::string left = "dst/" + StageName("src"), linked = "dst/" + StageName("ln");
  root.Write(left + "/half.txt", "half");
  root.Link(outside.path(), linked);
  ASSERT_TRUE((*journal)->Note(root.path(), left));
  ASSERT_TRUE((*journal)->Note(root.path(), linked));
  ASSERT_TRUE((*journal)->Note(root.path(), "dst/keep"));
  // The name has the full stage form, so it is the missing root alone that makes the sweep drop
  // this note.
  ASSERT_TRUE((*journal)->Note(outside.path() + "/gone-root", "." "x.stage-0123456789abcdef"));
  {
    // An abandoned stage (a failed copy) goes at once.
    auto stage = Stage::Begin(*journal, root.path(), "dst/other");
    ASSERT_TRUE(stage);
    root.Write(stage->Rel() + "/x", "x");
  }
  auto removed = (*journal)->Sweep();
  ASSERT_TRUE(removed) << removed.error().message();
  // Counts the half-made folder and the link. The "dst/keep" note and the one with the missing
  // root remove nothing, and the abandoned stage was gone, with its note, before the sweep.
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(Names(root.Path("dst")), std::vector<std::string>{"keep"});
  EXPECT_EQ(outside.Read("victim.txt"), "victim");
  EXPECT_TRUE(Names(notes.Path("j")).empty());
}

// One stage here is a folder and one a plain file, and both must go; ".hidden" stays, since a
// leading dot alone does not make a stage name.
TEST(Staging, SweepStagesClearsOneFlatFolderOfStagesOnly) {
  TempDir dir("stage-flat");
  dir.Write("skill-a/SKILL.md", "a");
  dir.Write(StageName("skill-b") + "/SKILL.md", "b");
  dir.Write(StageName("skill-c"), "c");
  dir.Write(".hidden", "h");
  auto removed = internal::platform::SweepStages(dir.path());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{".hidden", "skill-a"}));
  auto none = internal::platform::SweepStages(dir.Path("missing"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

}  // namespace
