/*
 * Exercises moving items into the workspace trash and back out of it, on real folders on disk. The
 * fixture opens a workspace on its temporary folder before each test body, so the trash folder
 * already exists when the first move runs. The relative path a move returns is what later steps
 * read from, or hand to the restore as its source. A fixed clock pins the stamp where a trash path
 * is compared exactly; elsewhere the real clock runs. Refusals are matched by their message text,
 * and files are then read again to show that nothing moved.
 */
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/workspace/testutil_test.h"
#include "harness/workspace/workspace.h"
#include "internal/platform/syserror.h"
#include "testing/fixtures/folderswap.h"
#include "testing/fixtures/tempdir.h"

namespace harness::workspace {
namespace {

// Takes the parsed value unchecked, so callers pass only literals that are known to parse.
kit::Time At(std::string_view rfc3339) { return kit::ParseRFC3339(rfc3339).value(); }

TEST(TrashStampTest, WritesUtcWithNineFractionDigits) {
  EXPECT_EQ(TrashStamp(At("2025-12-31T23:59:59.000000001Z")), "20251231T235959.000000001Z");
  // A short fraction is padded on the right: .12 s is 120000000 ns.
  EXPECT_EQ(TrashStamp(At("2026-01-05T09:30:07.12Z")), "20260105T093007.120000000Z");
  // 07:59:59.5 at +08:00 is eight hours earlier in UTC, which crosses into the previous day, month
  // and year.
  EXPECT_EQ(TrashStamp(At("2026-01-01T07:59:59.5+08:00")), "20251231T235959.500000000Z");
  // A whole second still writes nine zeros, so stamps keep one width and their byte order is their
  // time order.
  EXPECT_EQ(TrashStamp(At("2026-03-01T00:00:00Z")), "20260301T000000.000000000Z");
}

class TrashTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    kit::Result<Workspace> ws = Open(dir_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on an unopened ws_.
    ASSERT_TRUE(ws) << ws.error().message();
    ws_ = *ws;
  }
  // A clock that always reads the same instant.
  static TrashClock Fixed(std::string_view rfc3339) {
    kit::Time t = At(rfc3339);
    // The time is parsed once and captured by value, so the clock doesn't depend on the caller's
    // string staying alive.
    return [t] { return t; };
  }
  Workspace ws_;
};

TEST_F(TrashTest, MoveKeepsTheRelativePathBelowAStampFolder) {
  Write("notes/a.md", "hello");
  kit::Result<std::string> got = ws_.MoveToTrash(Path("notes/a.md"));
  ASSERT_TRUE(got) << got.error().message();
  // The real clock runs here, so only the shape of the stamp can be checked: 8 digits, T, 6
  // digits, a dot, 9 digits, Z.
  EXPECT_TRUE(std::regex_match(*got, std::regex(R"(\.agent/trash/\d{8}T\d{6}\.\d{9}Z/notes/a\.md)"))) << *got;
  EXPECT_FALSE(Exists("notes/a.md"));
  // Only the named item moves; its parent stays, even when that leaves it empty.
  EXPECT_TRUE(IsDir("notes"));
  EXPECT_EQ(Read(*got), "hello");
}

TEST_F(TrashTest, FolderRoundTripLeavesTheEmptyStampFolder) {
  Write("docs/x/1.txt", "one");
  Write("docs/2.txt", "two");
  kit::Result<std::string> got =
      ws_.MoveToTrash(Path("docs"), Fixed("2026-01-05T09:30:07.12Z"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, ".agent/trash/20260105T093007.120000000Z/docs");
  EXPECT_FALSE(Exists("docs"));
  EXPECT_EQ(Read(*got + "/x/1.txt"), "one");

  kit::Status restored = ws_.RestoreFromTrash(*got, "docs");
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(Read("docs/x/1.txt"), "one");
  EXPECT_EQ(Read("docs/2.txt"), "two");
  // A restore takes the item out but doesn't tidy up the stamp folder it lay in.
  EXPECT_TRUE(IsDir(".agent/trash/20260105T093007.120000000Z"));
  EXPECT_FALSE(Exists(*got));
}

TEST_F(TrashTest, SamePathTwiceGetsTwoStampFoldersEvenAtTheSameInstant) {
  TrashClock same = Fixed("2026-02-02T10:00:00.5Z");
  Write("a.txt", "first");
  kit::Result<std::string> first = ws_.MoveToTrash(Path("a.txt"), same);
  ASSERT_TRUE(first) << first.error().message();
  Write("a.txt", "second");
  kit::Result<std::string> second = ws_.MoveToTrash(Path("a.txt"), same);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*first, ".agent/trash/20260202T100000.500000000Z/a.txt");
  // The stamp .500000000 is taken by the first move, so the second lands one nanosecond later, at
  // .500000001, instead of sharing or replacing that folder.
  EXPECT_EQ(*second, ".agent/trash/20260202T100000.500000001Z/a.txt");
  EXPECT_EQ(Read(*first), "first");
  EXPECT_EQ(Read(*second), "second");

  Write("a.txt", "third");
  kit::Result<std::string> later = ws_.MoveToTrash(Path("a.txt"));
  ASSERT_TRUE(later);
  EXPECT_NE(*later, *first);
  EXPECT_EQ(Read(*later), "third");
}

TEST_F(TrashTest, MoveRefusalsChangeNothing) {
  Write("keep.txt", "k");
  // Puts a real item in the trash by hand, so the case naming it is refused for where it lies and
  // not because it is missing.
  Write(".agent/trash/20250101T000000.000000000Z/old.txt", "old");
  struct Case {
    std::string path;
    std::string error;
  };
  // Messages quote the path as the caller gave it, not cleaned: keep.txt/../../x climbs to a
  // sibling of the root but is reported in full. The last case names an existing file, yet a
  // relative path is refused because a move takes absolute ones.
  std::vector<Case> cases = {
      {"", "path is required"},
      {dir_, "cannot trash workspace root"},
      {dir_ + "/", "cannot trash workspace root"},
      {Path(".agent"), "cannot trash .agent"},
      {Path(".agent/trash"), "cannot trash recycle bin path: " + Path(".agent/trash")},
      {Path(".agent/trash/20250101T000000.000000000Z/old.txt"),
       "cannot trash recycle bin path: " + Path(".agent/trash/20250101T000000.000000000Z/old.txt")},
      {Path("keep.txt/../../x"), "path is outside workspace: " + Path("keep.txt/../../x")},
      {"/etc/hosts", "path is outside workspace: /etc/hosts"},
      {"keep.txt", "path is outside workspace: keep.txt"},
  };
  for (const Case& c : cases) {
    kit::Result<std::string> got = ws_.MoveToTrash(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A refused argument is reported to the caller only; a failed system call is logged as well, as
  // the missing item test shows.
  EXPECT_TRUE(logs_.Lines().empty());
  EXPECT_EQ(Read("keep.txt"), "k");
  EXPECT_EQ(Read(".agent/trash/20250101T000000.000000000Z/old.txt"), "old");
}

TEST_F(TrashTest, MissingItemFailsWithStat) {
  kit::Result<std::string> got = ws_.MoveToTrash(Path("gone.txt"));
  ASSERT_FALSE(got);
  // The path appears twice because the outer "stat" context wraps a system error that already
  // names its call and path.
  std::string want = "stat " + Path("gone.txt") + ": lstat " + Path("gone.txt") + ": no such file or directory";
  EXPECT_EQ(got.error().message(), want);
  // The wrapping must keep the cause, so callers can test for a missing item without comparing
  // text.
  EXPECT_TRUE(kit::Is(got.error(), internal::platform::ErrNotExist));
  EXPECT_TRUE(Logged(want));
}

// The refusal for .agent covers that folder itself and the trash, not everything below it.
TEST_F(TrashTest, UploadsBelowTheAgentFolderCanBeTrashed) {
  Write(".agent/uploads/0123/a.png", "png");
  kit::Result<std::string> got = ws_.MoveToTrash(Path(".agent/uploads/0123"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Read(*got + "/a.png"), "png");
}

TEST_F(TrashTest, LinksDecideWhereAnItemReallyLies) {
  // This sibling shares the root's whole text as a prefix, so a plain string comparison would take
  // it for inside; paths have to be compared element by element.
  std::string outside = dir_ + "-outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/secret") << "s";
  Link(outside, "out");
  Link(Path(".agent/trash"), "trash-alias");
  Write(".agent/trash/x", "in the trash");

  // By its text the path lies inside the workspace; only resolving the link in its parent shows
  // that the file is elsewhere.
  kit::Result<std::string> through = ws_.MoveToTrash(Path("out/secret"));
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), "path is outside workspace: " + Path("out/secret"));
  kit::Result<std::string> alias = ws_.MoveToTrash(Path("trash-alias/x"));
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().message(), "cannot trash recycle bin path: " + Path("trash-alias/x"));

  // A link to "." makes self/.agent another name for .agent, so comparing the text alone wouldn't
  // protect that folder.
  Link(".", "self");
  kit::Result<std::string> agent = ws_.MoveToTrash(Path("self/.agent"));
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().message(), "cannot trash .agent");
  EXPECT_TRUE(IsDir(".agent/trash"));

  // The link itself lies inside: it moves, its target stays.
  kit::Result<std::string> link = ws_.MoveToTrash(Path("out"));
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_FALSE(Exists("out"));
  std::ifstream in(outside + "/secret");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "s");

  // A destination whose parent leads outside is refused.
  Link(outside, "out2");
  Write("b.txt", "b");
  kit::Result<std::string> b = ws_.MoveToTrash(Path("b.txt"));
  ASSERT_TRUE(b);
  kit::Status restore = ws_.RestoreFromTrash(*b, "out2/b.txt");
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().message(), "restore destination is invalid: out2/b.txt");
  EXPECT_FALSE(std::filesystem::exists(outside + "/b.txt"));
  // The refused restore must leave the item where it was, still available for another try.
  EXPECT_EQ(Read(*b), "b");
  std::filesystem::remove_all(outside);
}

TEST_F(TrashTest, NothingOutsideMovesWhileAFolderIsSwappedForALink) {
  constexpr int kAttempts = 2000;
  testing::fixtures::TempDir outside("outside");
  outside.Write("secret", "s");
  // Comparing the whole list of names catches both a file taken out of the outside folder and one
  // dropped into it.
  auto expect_outside_untouched = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(outside.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
    EXPECT_EQ(outside.Read("secret"), "s");
  };
  // Into the trash out of a folder whose name flips to a link that holds a
  // file of the same name: only the workspace's own file may go.
  Write("src/secret", "mine");
  int trashed = 0;
  {
    testing::fixtures::FolderSwapper swapper(Path("src"), outside.path());
    for (int i = 0; i < kAttempts; ++i) trashed += ws_.MoveToTrash(Path("src/secret")).has_value();
    swapper.Stop();
  }
  expect_outside_untouched();
  // There is one file and nothing writes it again, so at most one attempt can succeed. Zero is
  // allowed, as every attempt may meet the link or lose the race.
  EXPECT_LE(trashed, 1);
  // Ties the report to the disk: a success that moved nothing, or a failure that did move the
  // file, breaks this equality.
  EXPECT_EQ(Exists("src/secret"), trashed == 0);

  // Back out of the trash into a folder whose name flips the same way.
  std::vector<std::string> in_trash;
  // Fills the trash with 2000 / 4 = 500 items before any swapping starts, so each of these moves
  // has to succeed.
  for (int i = 0; i < kAttempts / 4; ++i) {
    Write("dst/f" + std::to_string(i), "f");
    kit::Result<std::string> t = ws_.MoveToTrash(Path("dst/f" + std::to_string(i)));
    ASSERT_TRUE(t) << t.error().message();
    in_trash.push_back(*t);
  }
  int restored = 0;
  {
    testing::fixtures::FolderSwapper swapper(Path("dst"), outside.path());
    for (size_t i = 0; i < in_trash.size(); ++i) {
      restored += ws_.RestoreFromTrash(in_trash[i], "dst/f" + std::to_string(i)).has_value();
    }
    swapper.Stop();
  }
  expect_outside_untouched();
  size_t back = 0;
  for (const auto& e : std::filesystem::directory_iterator(Path("dst"))) back += e.is_regular_file();
  // Each item has its own destination name and is tried once, so the files found in dst must equal
  // the reported successes. A restore that landed elsewhere would leave the count short.
  EXPECT_EQ(back, size_t(restored));
}

TEST_F(TrashTest, TrashFolderLinkedOutsideIsRefused) {
  std::string outside = dir_ + "-trash";
  std::filesystem::create_directories(outside);
  // remove deletes a folder only when it is empty, which holds here because Open has just made the
  // trash.
  std::filesystem::remove(Path(".agent/trash"));
  Link(outside, ".agent/trash");
  Write("a.txt", "a");
  kit::Result<std::string> got = ws_.MoveToTrash(Path("a.txt"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "workspace trash " + Path(".agent/trash") + " lies outside the workspace");
  EXPECT_EQ(Read("a.txt"), "a");
  // Not even an empty stamp folder may be created through the link.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  std::filesystem::remove_all(outside);
}

TEST_F(TrashTest, AgentFolderLinkedOutsideGetsNoTrashMade) {
  std::string outside = dir_ + "-agent";
  std::filesystem::create_directories(outside);
  // Unlike the trash folder alone, .agent has content, so it needs remove_all before a link can
  // take its name.
  std::filesystem::remove_all(Path(".agent"));
  Link(outside, ".agent");
  Write("a.txt", "a");
  kit::Result<std::string> got = ws_.MoveToTrash(Path("a.txt"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "workspace trash " + Path(".agent/trash") + " lies outside the workspace");
  EXPECT_EQ(Read("a.txt"), "a");
  // Creating the missing trash first and checking afterwards would leave a trash folder here, so
  // the check has to come before the creation.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  std::filesystem::remove_all(outside);
}

TEST_F(TrashTest, RestoreRefusalsLeaveTheItemInTheTrash) {
  Write("notes/a.md", "trashed");
  kit::Result<std::string> tp = ws_.MoveToTrash(Path("notes/a.md"), Fixed("2026-01-01T00:00:00Z"));
  ASSERT_TRUE(tp);
  ASSERT_EQ(*tp, ".agent/trash/20260101T000000.000000000Z/notes/a.md");
  // Occupies the original place again, so restoring there meets an existing destination.
  Write("notes/a.md", "new one");
  Write("plain", "f");
  struct Case {
    std::string trash;
    std::string dest;
    std::string error;
    // True for the cases where looking up a path on disk fails; the other refusals leave the log
    // empty.
    bool logged;
  };
  // The source .agent/trash/../../x starts with the trash path but cleans to x, so it has to be
  // judged after cleaning.
  std::vector<Case> cases = {
      {"", "x", "trash path is required", false},
      {*tp, "", "restore path is required", false},
      {"notes/a.md", "b.md", "restore source is not in recycle bin: notes/a.md", false},
      {".agent/trash/../../x", "b.md", "restore source is not in recycle bin: .agent/trash/../../x", false},
      {*tp, ".agent/trash/x", "restore destination is invalid: .agent/trash/x", false},
      {*tp, ".", "restore destination is invalid: .", false},
      {*tp, "../x", "restore destination is invalid: ../x", false},
      {*tp, "notes/a.md", "restore destination already exists: notes/a.md", false},
      {".agent/trash/none", "b.md",
       "stat trash .agent/trash/none: lstat " + Path(".agent/trash/none") + ": no such file or directory", true},
      {*tp, "gone/a.md",
       "stat restore parent " + Path("gone") + ": stat " + Path("gone") + ": no such file or directory", true},
      {*tp, "plain/a.md", "restore parent is not a directory: " + Path("plain"), false},
  };
  for (const Case& c : cases) {
    // Drops the lines of the previous case, so that each one is judged by its own logging.
    logs_.Clear();
    kit::Status s = ws_.RestoreFromTrash(c.trash, c.dest);
    ASSERT_FALSE(s) << c.trash << " -> " << c.dest;
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(!logs_.Lines().empty(), c.logged) << c.error;
  }
  EXPECT_EQ(Read("notes/a.md"), "new one");
  EXPECT_EQ(Read(*tp), "trashed");
  // A missing parent is an error and isn't created on the way.
  EXPECT_FALSE(Exists("gone"));
}

TEST_F(TrashTest, RestoreIntoTheAgentFolderAndWithBackslashNames) {
  // A backslash is an ordinary character in names on this platform, so it must survive both moves
  // and not be read as a separator.
  Write("we\\ird.txt", "w");
  kit::Result<std::string> tp = ws_.MoveToTrash(Path("we\\ird.txt"));
  ASSERT_TRUE(tp) << tp.error().message();
  EXPECT_TRUE(tp->ends_with("/we\\ird.txt"));
  // The restore needs an existing parent folder, so it is made first.
  Mkdir(".agent/uploads");
  kit::Status s = ws_.RestoreFromTrash(*tp, ".agent/uploads/we\\ird.txt");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(Read(".agent/uploads/we\\ird.txt"), "w");
}

TEST(TrashAtRootTest, RefusesTheRootAndItsAgentFolder) {
  // Fills Root directly, since Open would create the system folders at the real root. The root "/"
  // is an edge case: a containment test that appends a slash would look for "//" and miss every
  // child.
  Workspace ws{.Root = "/"};
  EXPECT_EQ(ws.MoveToTrash("/").error().message(), "cannot trash workspace root");
  EXPECT_EQ(ws.MoveToTrash("/.agent").error().message(), "cannot trash .agent");
  EXPECT_EQ(ws.MoveToTrash("/.agent/trash/x").error().message(), "cannot trash recycle bin path: /.agent/trash/x");
  EXPECT_EQ(ws.RestoreFromTrash("notes/a", "x").error().message(),
            "restore source is not in recycle bin: notes/a");
  // The message is about the destination and not a failed lookup of the source, so the destination
  // is judged before the source is looked up.
  EXPECT_EQ(ws.RestoreFromTrash(".agent/trash/s/a", "/").error().message(), "restore destination is invalid: /");
}

}  // namespace
}  // namespace harness::workspace
