/*
 * Checks the workspace code against real folder trees: opening a root, resolving and comparing
 * paths, walking files, hiding, renaming and following links. The suites that need files share one
 * fixture under several alias names; its helpers take names relative to the temporary folder dir_,
 * and logs_ holds what the code logged. Suites that only compare path text build a Workspace from
 * an invented root instead. Failures are pinned by their exact message, and often by whether that
 * message was also logged, so rewording an error or moving a log call breaks tests here.
 */
#include "harness/workspace/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness/workspace/fsutil.h"
#include "harness/workspace/testutil_test.h"
#include "testing/fixtures/unprivileged.h"

namespace harness::workspace {
namespace {

using OpenTest = TempDirTest;

TEST_F(OpenTest, CreatesSystemFoldersOnceAndLeavesThemOnReopen) {
  kit::Result<Workspace> ws = Open(Path("proj/inner"));
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->Root, Path("proj/inner"));
  EXPECT_TRUE(IsDir("proj/inner/.agent/trash"));
  EXPECT_TRUE(IsDir("proj/inner/.agent-skills"));
  EXPECT_EQ(ws->AgentDir(), Path("proj/inner/.agent"));
  EXPECT_EQ(ws->SkillDir(), Path("proj/inner/.agent-skills"));
  EXPECT_EQ(ws->TrashDir(), Path("proj/inner/.agent/trash"));

  Write("proj/inner/.agent-skills/s/SKILL.md", "keep");
  // A folder's modification time changes when an entry is added or removed in it, and a recreated
  // folder normally gets another inode. Equal values on both sides of the second Open therefore
  // show that .agent was neither replaced nor touched. The Write above goes to .agent-skills, so
  // it doesn't disturb the measurement.
  struct stat before, after;
  ASSERT_EQ(::stat(Path("proj/inner/.agent").c_str(), &before), 0);
  // The trailing slash must vanish from Root, since other paths are built from it and compared
  // with it.
  kit::Result<Workspace> again = Open(Path("proj/inner/"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Root, Path("proj/inner"));
  ASSERT_EQ(::stat(Path("proj/inner/.agent").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(Read("proj/inner/.agent-skills/s/SKILL.md"), "keep");
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(OpenTest, RelativeRootLiesBelowWorkingFolder) {
  // The working folder belongs to the whole process, so it is put back before the first check on
  // the result. A failing assertion would otherwise return early and leave later tests running
  // inside the temporary folder.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  kit::Result<Workspace> ws = Open("rel/./ws");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->Root, Path("rel/ws"));
  EXPECT_TRUE(IsDir("rel/ws/.agent/trash"));
}

TEST_F(OpenTest, RefusesAFileWhereASystemFolderBelongs) {
  struct Case {
    std::string file;
    std::string want;
  };
  std::vector<Case> cases = {
      {".agent-skills", "workspace skill dir {root}/.agent-skills exists and is not a directory"},
      {".agent/trash", "workspace trash {root}/.agent/trash exists and is not a directory"},
  };
  for (const Case& c : cases) {
    // The address difference is the index of the case, 0 or 1, so each case gets its own root,
    // ws-0 or ws-1. It works only because the loop takes the cases by reference.
    std::string root = Path("ws-" + std::to_string(&c - cases.data()));
    // Write wants a name relative to dir_, so the folder and the slash after it are cut off: with
    // dir_ "/tmp/t" the cut is at 7 and "/tmp/t/ws-0" becomes "ws-0".
    Write(root.substr(dir_.size() + 1) + "/" + c.file, "mine");
    kit::Result<Workspace> ws = Open(root);
    ASSERT_FALSE(ws) << c.file;
    std::string want = c.want;
    want.replace(want.find("{root}"), 6, root);
    EXPECT_EQ(ws.error().message(), want);
    // The refusal must leave the user's file in place with its content.
    EXPECT_EQ(Read(root.substr(dir_.size() + 1) + "/" + c.file), "mine");
  }
}

TEST_F(OpenTest, ReportsBadRoots) {
  kit::Result<Workspace> empty = Open("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "workspace root is required");
  // A missing argument is returned without a log line, while the failed mkdir below is both
  // returned and logged.
  EXPECT_TRUE(logs_.Lines().empty());

  Write("file", "x");
  kit::Result<Workspace> file = Open(Path("file"));
  ASSERT_FALSE(file);
  // The path appears twice because the outer text names the workspace root and the inner one the
  // system call that failed.
  std::string want = "workspace mkdir " + Path("file") + ": mkdir " + Path("file") + ": not a directory";
  EXPECT_EQ(file.error().message(), want);
  EXPECT_TRUE(Logged(want));
}

using ResolveTest = TempDirTest;

TEST_F(ResolveTest, CleansAndConfinesRelativePaths) {
  // Built without Open, so no system folders exist; Resolve must manage with Root alone.
  Workspace ws{.Root = dir_};
  struct Case {
    std::string arg;
    std::string want;  // "" when refused
    std::string error;
  };
  // Dot elements are worked out before the escape check: in "a/../../x" the first ".." cancels a
  // and the second climbs above the root, while "a/../b" stays inside. An absolute argument is
  // cleaned and returned as it is, even when it lies outside the root.
  std::vector<Case> cases = {
      {"", "", "path is required"},
      {"../x", "", "path escapes workspace: ../x"},
      {"a/../../x", "", "path escapes workspace: a/../../x"},
      {"..", "", "path escapes workspace: .."},
      {"a/../b", dir_ + "/b", ""},
      {".", dir_, ""},
      {"a//b/./c/", dir_ + "/a/b/c", ""},
      // A backslash is part of a name here, never a way up.
      {"..\\x", dir_ + "/..\\x", ""},
      {"/etc/../usr/bin", "/usr/bin", ""},
      {"/", "/", ""},
  };
  for (const Case& c : cases) {
    kit::Result<std::string> got = ws.Resolve(c.arg);
    // An empty want selects the refusal branch, so a case that should succeed must name its full
    // path.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.arg;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << c.arg << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.arg;
    }
  }
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(ResolveTest, RefusesLinksThatLeadOutside) {
  Mkdir("outside");
  Write("outside/secret", "s");
  Mkdir("ws/sub");
  // A relative link target counts from the folder that holds the link. From ws, "../outside" is
  // the sibling folder; from ws/sub it takes "../../outside" to reach the same place.
  Link(Path("outside"), "ws/abs-out");
  Link("../outside", "ws/rel-out");
  // The target doesn't exist yet, but creating a file through this link would put it outside the
  // workspace, so a missing target is no excuse to let the path pass.
  Link("../outside/new-file", "ws/dangling");
  Link("sub", "ws/in");
  Link("in", "ws/chain");
  Link("../../outside", "ws/sub/up");
  Workspace ws{.Root = Path("ws")};
  // "chain/up/secret" takes several hops: chain leads to in, in leads to sub, and sub/up leaves
  // the workspace. Checking only the first link would miss it.
  for (std::string arg : {"abs-out/secret", "rel-out", "rel-out/new", "dangling", "sub/up", "sub/up/secret",
                          "chain/up/secret", "in/../rel-out/secret"}) {
    kit::Result<std::string> got = ws.Resolve(arg);
    ASSERT_FALSE(got) << arg;
    // The message quotes the argument as it was given, not its cleaned form.
    EXPECT_EQ(got.error().message(), "path escapes workspace: " + arg);
  }
  // Links that stay inside resolve lexically, below the root.
  for (std::string arg : {"in/x.txt", "chain/new/deeper", "sub"}) {
    kit::Result<std::string> got = ws.Resolve(arg);
    ASSERT_TRUE(got) << arg << ": " << got.error().message();
    // The answer keeps the link's name: "in/x.txt" gives ws/in/x.txt, not ws/sub/x.txt. Parts that
    // don't exist yet, such as new/deeper, are accepted.
    EXPECT_EQ(*got, Path("ws/" + arg));
  }
}

// Comparing the link-free target, real/a, with the unresolved root, alias, would wrongly look like
// an escape. The result still has to be spelled through the alias the caller chose.
TEST_F(ResolveTest, RootReachedThroughALinkStillWorks) {
  Mkdir("real/a");
  Link(Path("real"), "alias");
  Workspace ws{.Root = Path("alias")};
  kit::Result<std::string> got = ws.Resolve("a/b.txt");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Path("alias/a/b.txt"));
}

TEST(WorkspaceAtRootTest, AcceptsRelativePathsAndComparesByElement) {
  // This root already ends in a slash. Blindly appending another would give "//etc/hosts" when
  // joining, and a "//" prefix that matches nothing when comparing.
  Workspace ws{.Root = "/"};
  kit::Result<std::string> got = ws.Resolve("etc/hosts");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "/etc/hosts");
  EXPECT_TRUE(ws.Contains("/etc"));
  EXPECT_TRUE(ws.Contains("/"));
  EXPECT_EQ(ws.Rel("/etc/hosts").value(), "etc/hosts");
  EXPECT_EQ(ws.Rel("/").value(), ".");
  EXPECT_EQ(ws.TrashDir(), "/.agent/trash");
  EXPECT_TRUE(ws.InTrash("/.agent/trash/x"));
  EXPECT_FALSE(ws.InTrash("/.agent/trashy"));
}

// A plain text prefix test would accept "/home/u/ws2/a". The last case is cleaned first: a and ws
// are both cancelled, leaving /home/u/x, which is outside. A relative path is never contained.
TEST(ContainsTest, ComparesWholeElements) {
  Workspace ws{.Root = "/home/u/ws"};
  struct Case {
    std::string path;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"/home/u/ws", true},
                                         {"/home/u/ws/a/b", true},
                                         {"/home/u/ws2/a", false},
                                         {"/home/u/w", false},
                                         {"/home/u", false},
                                         {"home/u/ws/a", false},
                                         {"/home/u/ws/a/../../x", false}}) {
    EXPECT_EQ(ws.Contains(c.path), c.want) << c.path;
  }
}

TEST(RelTest, GivesSlashPathsRelativeToTheRoot) {
  Workspace ws{.Root = "/home/u/ws"};
  EXPECT_EQ(ws.Rel("/home/u/ws").value(), ".");
  EXPECT_EQ(ws.Rel("/home/u/ws/src/a.go").value(), "src/a.go");
  // Rel doesn't confine: a path outside the root comes back with leading ".." elements, three of
  // them for "/" because the root is three elements deep.
  EXPECT_EQ(ws.Rel("/home/u/other/x").value(), "../other/x");
  EXPECT_EQ(ws.Rel("/").value(), "../../..");
  ::testing::fixtures::LogCapture logs;
  kit::Result<std::string> rel = ws.Rel("src/a.go");
  logs.Stop();
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "workspace rel src/a.go: can't make src/a.go relative to /home/u/ws");
  // Comparing the whole list shows that the error is logged exactly once.
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{rel.error().message()});
}

// One matching element anywhere in the path is enough, and the comparison is case-sensitive. A
// backslash separates elements here, unlike in Resolve, where it is part of a name.
TEST(SkipTest, MatchesWholeElementsExactly) {
  struct Case {
    std::string rel;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"src/bin/tool.exe", true},
                                         {"web\\node_modules", true},
                                         {".git", true},
                                         {"a/.agent/uploads/x", true},
                                         {"tmp", true},
                                         {"dist/", true},
                                         {"bins/x", false},
                                         {"Bin/x", false},
                                         {"dist2", false},
                                         {".agent-skills/s", false},
                                         {"", false}}) {
    EXPECT_EQ(Skip(c.rel), c.want) << c.rel;
  }
}

using WalkTest = TempDirTest;

TEST_F(WalkTest, VisitsFilesInNameOrderLeavingOutSkippedNames) {
  Write("b.txt", "");
  Write("A.txt", "");
  Write("a/z.txt", "");
  Write("a/b/c.txt", "");
  Write("Bin/x", "");
  Write(".git/config", "");
  Write("node_modules/p/i.js", "");
  Write(".agent/trash/20250101T000000.000000000Z/old.txt", "");
  Write("sub/keep.txt", "");
  Write("sub/tmp", "");
  Write("sub/dist/out.js", "");
  Write(".agent-skills/s/SKILL.md", "");
  // Links are reported as entries and not followed. Following this one would visit the files of a
  // twice, and the dangling one would have nothing to open.
  Link("a", "link");
  Link("missing", "dangling");
  Workspace ws{.Root = dir_};
  std::vector<std::string> rels;
  std::vector<DirEntry> entries;
  kit::Status s = ws.WalkFiles([&](const std::string& rel, const std::string& abs, const DirEntry& e) {
    rels.push_back(rel);
    entries.push_back(e);
    EXPECT_EQ(abs, Path(rel));
    return kit::Status{};
  });
  ASSERT_TRUE(s) << s.error().message();
  // Names sort as bytes, so "." comes before capitals and capitals before small letters. A
  // folder's files appear at the folder's own place: a/b/c.txt, then a/z.txt, then b.txt. The
  // plain file sub/tmp is missing because skipped names apply to files as well as folders.
  std::vector<std::string> want = {".agent-skills/s/SKILL.md", "A.txt", "Bin/x", "a/b/c.txt", "a/z.txt",
                                   "b.txt", "dangling", "link", "sub/keep.txt"};
  EXPECT_EQ(rels, want);
  for (size_t i = 0; i < rels.size(); ++i) {
    EXPECT_FALSE(entries[i].is_dir) << rels[i];
    bool is_link = rels[i] == "link" || rels[i] == "dangling";
    // The type field holds the bare file-type bits without permissions, so it can be compared
    // directly with the S_IF constants.
    EXPECT_EQ(entries[i].type, is_link ? S_IFLNK : S_IFREG) << rels[i];
  }
  EXPECT_EQ(entries[1].name, "A.txt");
}

TEST_F(WalkTest, VisitorErrorEndsTheWalkUnchanged) {
  for (const char* f : {"1", "2", "3", "4", "5"}) Write(f, "");
  Workspace ws{.Root = dir_};
  const kit::Error stop("stop here");
  int calls = 0;
  kit::Status s = ws.WalkFiles([&](const std::string&, const std::string&, const DirEntry&) -> kit::Status {
    // The counter rises before the test, so the third call fails and the files "4" and "5" must
    // never be visited.
    if (++calls == 3) return kit::Fail(stop);
    return {};
  });
  ASSERT_FALSE(s);
  // The caller gets its own error back without a prefix; only the log line carries "workspace walk
  // files".
  EXPECT_EQ(s.error(), stop);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(Logged("workspace walk files: stop here"));
}

// Folders are listed ahead of the walk on other threads; the files still
// come in the order of listing one folder after the other, and a visitor
// error still ends the walk at the same file.
TEST_F(WalkTest, FoldersListedAheadKeepTheOrderAndTheStop) {
  std::vector<std::string> want;
  for (int d = 0; d < 40; ++d) {
    // The zero padding makes byte order equal numeric order; without it "d10" would sort before
    // "d2". The loose z.txt is added last because "z" sorts after the "s" folders.
    std::string top = fmt::format("d{:02}", d);
    for (int sub = 0; sub < 5; ++sub) {
      for (int f = 0; f < 3; ++f) {
        std::string rel = fmt::format("{}/s{}/f{}.txt", top, sub, f);
        Write(rel, "");
        want.push_back(rel);
      }
    }
    std::string loose = top + "/z.txt";
    Write(loose, "");
    want.push_back(loose);
  }
  Workspace ws{.Root = dir_};
  std::vector<std::string> rels;
  kit::Status s = ws.WalkFiles([&](const std::string& rel, const std::string&, const DirEntry&) {
    rels.push_back(rel);
    return kit::Status{};
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(rels, want);

  const kit::Error stop("stop here");
  rels.clear();
  s = ws.WalkFiles([&](const std::string& rel, const std::string&, const DirEntry&) -> kit::Status {
    rels.push_back(rel);
    // Each top folder holds 5 * 3 + 1 = 16 files, so d00 to d14 account for 240 and the 250th is
    // d15/s3/f0.txt. The stop thus falls in the middle of a tree with many folders still to come.
    if (rels.size() == 250) return kit::Fail(stop);
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), stop);
  ASSERT_EQ(rels.size(), 250u);
  EXPECT_EQ(rels.back(), want[249]);
}

TEST_F(WalkTest, MissingRootFailsAndFileRootVisitsNothing) {
  Workspace missing{.Root = Path("nope")};
  kit::Status s = missing.WalkFiles([](const std::string&, const std::string&, const DirEntry&) {
    // The non-fatal form is needed because a fatal assertion can't be used in a function that
    // returns a value.
    ADD_FAILURE();
    return kit::Status{};
  });
  ASSERT_FALSE(s);
  std::string want = "workspace walk " + Path("nope") + ": stat " + Path("nope") + ": no such file or directory";
  EXPECT_EQ(s.error().message(), want);
  EXPECT_TRUE(Logged("workspace walk files: " + want));

  Write("f", "");
  // A root that is a plain file counts as an empty walk, not as an error.
  Workspace file{.Root = Path("f")};
  EXPECT_TRUE(file.WalkFiles([](const std::string&, const std::string&, const DirEntry&) {
    ADD_FAILURE();
    return kit::Status{};
  }));
}

TEST_F(WalkTest, UnreadableFolderEndsTheWalk) {
  Write("locked/x", "");
  // The superuser can read a folder whatever its mode bits say, so the walk below runs through the
  // unprivileged helper; otherwise the expected failure wouldn't occur.
  ASSERT_EQ(::chmod(Path("locked").c_str(), 0), 0);
  Workspace ws{.Root = dir_};
  kit::Status s;
  ::testing::fixtures::OnUnprivilegedThread([&] {
    s = ws.WalkFiles([](const std::string&, const std::string&, const DirEntry&) { return kit::Status{}; });
  });
  ::chmod(Path("locked").c_str(), 0755);
  // The mode has been restored before this first fatal check, so a failure here doesn't leave a
  // folder that cleanup can't enter.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "workspace walk " + Path("locked") + ": open " + Path("locked") + ": permission denied");
}

using HideTest = TempDirTest;

// Success needs only an existing path; an empty or missing one is an error, and the missing one is
// also logged.
TEST_F(HideTest, ChecksThePathOnly) {
  Mkdir(".agent");
  EXPECT_TRUE(Hide(Path(".agent")));
  kit::Status empty = Hide("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "path is required");
  kit::Status missing = Hide(Path("gone"));
  ASSERT_FALSE(missing);
  std::string want = "get attributes " + Path("gone") + ": lstat " + Path("gone") + ": no such file or directory";
  EXPECT_EQ(missing.error().message(), want);
  EXPECT_TRUE(Logged(want));
}

using FsUtilTest = TempDirTest;

TEST_F(FsUtilTest, RenameNeverReplaces) {
  Write("from", "new");
  Write("to", "old");
  // The helper returns the errno value itself, with 0 for success. A plain rename would silently
  // replace the target file, so both contents are checked afterwards.
  EXPECT_EQ(RenameNoReplace(Path("from"), Path("to")), EEXIST);
  EXPECT_EQ(Read("from"), "new");
  EXPECT_EQ(Read("to"), "old");
  // A plain rename would replace an empty folder.
  Mkdir("dir-from/x");
  Mkdir("dir-to");
  EXPECT_EQ(RenameNoReplace(Path("dir-from"), Path("dir-to")), EEXIST);
  EXPECT_TRUE(IsDir("dir-from/x"));
  EXPECT_EQ(RenameNoReplace(Path("from"), Path("fresh")), 0);
  EXPECT_EQ(Read("fresh"), "new");
  EXPECT_FALSE(Exists("from"));
}

TEST_F(FsUtilTest, ResolveLinksFollowsExistingPartsAndKeepsTheMissingTail) {
  Mkdir("real/d");
  Link("real", "l1");
  Link(Path("l1/d"), "l2");
  Link("l3", "l3");  // a loop
  // Following l2 gives l1/d, whose first element is itself a link, so targets have to be resolved
  // in turn. The tail missing/x doesn't exist and is appended unchanged.
  EXPECT_EQ(ResolveLinks(Path("l2/missing/x")).value(), Path("real/d/missing/x"));
  EXPECT_EQ(ResolveLinks(Path("l1/../real/d")).value(), Path("real/d"));
  // The two ".." elements lead back to the temporary folder, and l1 as the last element is still
  // followed, giving real.
  EXPECT_EQ(ResolveLinks(Path("real/d/../../l1")).value(), Path("real"));
  kit::Result<std::string> loop = ResolveLinks(Path("l3/x"));
  ASSERT_FALSE(loop);
  // The error names the link where the loop was found, l3, not the whole path asked for.
  EXPECT_EQ(loop.error().message(), "lstat " + Path("l3") + ": too many levels of symbolic links");
}

}  // namespace
}  // namespace harness::workspace
