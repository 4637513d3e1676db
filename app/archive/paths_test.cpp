/*
 * Checks the library's path rules, first on plain strings and then on a real directory tree. The
 * string tests run tables or short lists of inputs through the functions and mostly compare whole
 * error messages, so a changed wording fails them as surely as a changed rule. The disk tests
 * build links and files in a temporary directory, because containment beneath the root and
 * permission bits cannot be judged from text.
 */
#include "app/archive/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/fixtures/tempdir.h"

namespace app::archive {
namespace {

// An empty err means that the input must be accepted. want cannot serve as that sign, since "" is
// also a valid result, the workspace folder. In the NUL case the length 28 is the 25 characters of
// the prefix and the three of "a\0b"; without it the literal would end at the NUL.
TEST(NormalizeRel, CleansOrRefusesCallerPaths) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"  a\\b\\c\\ ", "a/b/c", ""},
      {".", "", ""},
      {"/", "", ""},
      {"", "", ""},
      {"/etc/x", "etc/x", ""},
      {"a//b", "", "archive path is invalid: a//b"},
      {"a/./b", "", "archive path is invalid: a/./b"},
      {"a/../b", "", "archive path is invalid: a/../b"},
      {"..", "", "archive path is invalid: .."},
      {"C:\\Users\\x", "", "archive path must be relative: C:/Users/x"},
      {std::string("a\0b", 3), "", std::string("archive path is invalid: a\0b", 28)},
  };
  for (const Case& c : cases) {
    auto r = normalizeRel(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// The accepted names are near misses: another letter case, an extension after "dist", a longer
// word that begins with it, and non-ASCII text.
TEST(AssertAllowedRel, RefusesExcludedSegmentsCaseSensitively) {
  for (const char* bad : {"", "a/node_modules/b", ".git", "x/.env", "bin", "a/tmp", "dist/x"}) {
    auto s = assertAllowedRel(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), std::string("archive path is not allowed: ") + bad);
  }
  for (const char* ok : {"Bin", "a/Node_Modules", "dist.txt", "distro/x", "资料/报告.docx"}) {
    EXPECT_TRUE(assertAllowedRel(ok)) << ok;
  }
}

// The wording shows which check refused a name: "invalid" for forbidden characters and a final
// dot, "not allowed" for excluded names. An inner tab is accepted.
TEST(ValidateEntryName, ChecksInOrder) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Report.docx  ", "Report.docx"},
      {"Bin", "Bin"},
      {"Node_Modules", "Node_Modules"},
      {"a\tb", "a\tb"},
      {"   ", "archive entry name is required"},
      {"a:b", "archive entry name is invalid: a:b"},
      {"a?", "archive entry name is invalid: a?"},
      {"x/y", "archive entry name is invalid: x/y"},
      {std::string("a\0b", 3), std::string("archive entry name is invalid: a\0b", 34)},
      {"name.", "archive entry name is invalid: name."},
      {".hidden", "archive path is not allowed: .hidden"},
      {"bin", "archive path is not allowed: bin"},
      {"node_modules", "archive path is not allowed: node_modules"},
  };
  for (const Case& c : cases) {
    auto r = validateEntryName(c.in);
    // One column serves both outcomes, holding either the cleaned name or the message.
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.in;
  }
}

TEST(PathInsideRoot, IsLexicalAndHandlesTheFileSystemRoot) {
  EXPECT_TRUE(pathInsideRoot("/w", "/w"));
  EXPECT_TRUE(pathInsideRoot("/w", "/w/a/b"));
  // "/wx" begins with the text "/w" but is a sibling, so a bare prefix comparison would fail here.
  EXPECT_FALSE(pathInsideRoot("/w", "/wx"));
  EXPECT_FALSE(pathInsideRoot("/w", "/w/../etc"));
  EXPECT_TRUE(pathInsideRoot("/", "/etc/x"));
  auto abs = absInsideRoot("/", "a/b");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, "/a/b");
  EXPECT_TRUE(samePathFold("/Docs/Report.docx/", "/docs/REPORT.DOCX"));
  EXPECT_FALSE(samePathFold("/a", "/b"));
}

// A name without a dot gets an empty extension, and only the last part of "a.tar.gz" counts as
// one.
TEST(SplitExt, TakesTheLastDot) {
  EXPECT_EQ(splitExt("报告.docx"), (std::pair<std::string, std::string>{"报告", ".docx"}));
  EXPECT_EQ(splitExt("photos.old"), (std::pair<std::string, std::string>{"photos", ".old"}));
  EXPECT_EQ(splitExt("a.tar.gz"), (std::pair<std::string, std::string>{"a.tar", ".gz"}));
  EXPECT_EQ(splitExt("README"), (std::pair<std::string, std::string>{"README", ""}));
}

// passwd_link is used in both modes: kParent accepts it, because the link itself lies in the root,
// and kFull refuses it, because its target does not.
TEST(CheckBeneath, RefusesLinksThatLeadOutside) {
  testing::fixtures::TempDir dir("beneath");
  dir.Mkdir("in/sub");
  dir.Link("/etc", "etc_link");
  dir.Link("in/sub", "inner_link");
  dir.Link("/etc/passwd", "passwd_link");
  dir.Link("../../../../../../../../tmp", "rel_escape");
  const std::string root = dir.path();
  EXPECT_TRUE(checkBeneath(root, "in/sub/x.md", Beneath::kParent));
  // Two folders are missing here, so the check has to climb to "in" before it can pass.
  EXPECT_TRUE(checkBeneath(root, "in/missing/deeper/x.md", Beneath::kParent));
  // A link whose target stays inside the root is followed and accepted.
  EXPECT_TRUE(checkBeneath(root, "inner_link/x.md", Beneath::kParent));
  EXPECT_TRUE(checkBeneath(root, "passwd_link", Beneath::kParent));
  for (auto [rel, mode] : {std::pair{"etc_link/x.md", Beneath::kParent}, {"etc_link", Beneath::kFull},
                           {"passwd_link", Beneath::kFull}, {"rel_escape/a/b", Beneath::kParent}}) {
    auto s = checkBeneath(root, rel, mode);
    ASSERT_FALSE(s) << rel;
    EXPECT_EQ(s.error().message(), std::string("archive path escapes workspace: ") + rel);
  }
}

TEST(CopyRegularFile, NeverOverwritesAndKeepsPermissionBits) {
  testing::fixtures::TempDir dir("copyfile");
  dir.Write("src.txt", "hello");
  dir.Write("taken.txt", "mine");
  ::chmod(dir.Path("src.txt").c_str(), 0444);
  auto s = copyRegularFile(dir.Path("src.txt"), dir.Path("taken.txt"));
  ASSERT_FALSE(s);
  // Only the beginning is compared, as the rest of the message comes from the system error.
  EXPECT_EQ(s.error().message().rfind("create import dest " + dir.Path("taken.txt") + ": ", 0), 0u);
  // The failed copy must neither overwrite nor remove a file that it did not create.
  EXPECT_EQ(dir.Read("taken.txt"), "mine");
  ASSERT_TRUE(copyRegularFile(dir.Path("src.txt"), dir.Path("copy.txt")));
  EXPECT_EQ(dir.Read("copy.txt"), "hello");
  struct stat st;
  ASSERT_EQ(::stat(dir.Path("copy.txt").c_str(), &st), 0);
  // The source was made read-only above, so this also shows that the contents could be written
  // although the copy ends up read-only.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  dir.Link(dir.Path("src.txt"), "link.txt");
  // The source is opened through the link, so the copy holds the contents of the file it points
  // to.
  ASSERT_TRUE(copyRegularFile(dir.Path("link.txt"), dir.Path("fromlink.txt")));
  EXPECT_EQ(dir.Read("fromlink.txt"), "hello");
  dir.Mkdir("folder");
  // A folder can be opened for reading, so the refusal comes from the type check. That runs before
  // the destination is created, and so f2 must not exist.
  auto d = copyRegularFile(dir.Path("folder"), dir.Path("f2"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "import source is not a file: " + dir.Path("folder"));
  EXPECT_FALSE(dir.Exists("f2"));
}

}  // namespace
}  // namespace app::archive
