/*
 * Tests the glob matcher, the capped output buffer and the Glob and Grep tools on small workspaces
 * built on disk. The fixture registers both tools and runs them with JSON arguments, so decoding
 * and error texts are tested along with the search. The larger Grep tests build the expected
 * answer with a plain reference that splits files into lines, checks each line alone and then goes
 * through CutOutput. The comparison is exact, so line numbers, file order and the place of the cut
 * all count.
 */
#include "harness/tool/builtin/search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/tool/builtin/output.h"
#include "harness/tool/builtin/tooltest_test.h"
#include "harness/tool/runner.h"
#include "kit/json.h"
#include "kit/text.h"
#include "testing/fixtures/unprivileged.h"

namespace harness::tool::builtin {
namespace {

using tooltest::ExecErr;

TEST(MatchGlob, Cases) {
  struct Case {
    std::string pattern;
    std::string path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"*.go", "main.go", true},
      {"*.go", "a/b/c.go", true},  // a star crosses folders
      {"**/*.go", "main.go", true},
      {"**/*.go", "pkg/main.go", true},
      {"main.go", "x/y/main.go", true},  // the file name alone
      {"main.go", "x/y/amain.go", false},
      {"*.GO", "a.go", false},  // letter case counts
      {"docs/*.md", "docs/a/b.md", true},
      {"x/*/y.txt", "x/y.txt", false},
      {"a?c", "a/c", true},  // ? matches a slash too
      {"a?c", "ac", false},
      {"?", "中", true},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[xa-cz]", "z", true},
      {"[一-龥].txt", "文.txt", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"*a*a*a*", "aaXaYa", true},
      {"**", "x/y", true},
      {"*", "", true},
      {"src\\*.go", "src/a.go", true},  // backslashes read as slashes
      {"src/*.go", "src\\a.go", true},
      {"[abc", "a", false},  // malformed patterns match nothing
      {"[]a]", "]", false},
      {"[a-]", "a", false},
      {"[]", "x", false},
      {"*[", "x[", false},
      {"]", "]", true},
      {"a-b", "a-b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchGlob(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
}

TEST(CappedOutput, KeepsOneCodePointPastTheLimit) {
  // The limit counts code points of the joined text: ab makes 2, the newline between entries 3, 中
  // 4, the invalid byte 5 and 文 6. That sixth is kept as the one past the limit, and both 字 are
  // dropped.
  CappedOutput out(5);
  out.NewEntry();
  out.Append("ab");
  // Taken before NewEntry, so the rollback also removes the newline that joins the second entry to
  // ab.
  CappedOutput::Mark mark = out.Here();
  out.NewEntry();
  out.Append("中\xff文字字");
  EXPECT_TRUE(out.Full());
  CappedOutput copy = out;
  EXPECT_EQ(copy.Take(), "ab\n中\xff文");
  out.Rollback(mark);
  EXPECT_FALSE(out.Full());
  EXPECT_EQ(out.Entries(), 1u);
  out.NewEntry();
  out.Append("x");
  EXPECT_EQ(out.Take(), "ab\nx");
}

class SearchToolsTest : public tooltest::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    Add(NewGlob());
    Add(NewGrep());
  }
  std::string Grep(const std::string& pattern, const std::string& glob = "") {
    kit::JSON args{{"pattern", pattern}};
    if (!glob.empty()) args["glob"] = glob;
    core::ToolResult r = Run("Grep", kit::Dump(args));
    return (r.IsError ? "error: " : "") + r.Output;
  }
  std::string Glob(const std::string& pattern) {
    core::ToolResult r = Run("Glob", kit::Dump(kit::JSON{{"pattern", pattern}}));
    return (r.IsError ? "error: " : "") + r.Output;
  }
  void Tree() {
    Write("main.go", "package main\nfunc main() {}\n");
    Write("pkg/util.go", "package pkg\n// foo helper\nfunc Foo() {}\n");
    Write("pkg/README.md", "foo docs\n");
    Write("pkg/Upper.GO", "foo\n");
    Write("win.txt", "abc\r\nfoo\r\n");
    Write("bin.dat", std::string("foo\0bar\n", 8));
    // src/bin is a regular file, not a folder. Its absence from the expected results shows that a
    // skipped name is enough to leave out a file too.
    for (const char* skipped : {"node_modules/m.go", ".git/g.go", "dist/d.go", "bin/b.go", "tmp/t.go",
                                ".agent/a.go", "src/bin"}) {
      Write(skipped, "foo\n");
    }
  }
};

TEST_F(SearchToolsTest, GlobListsMatchingFilesInWalkOrder) {
  Tree();
  EXPECT_EQ(Glob("*.go"), "main.go\npkg/util.go");
  EXPECT_EQ(Glob("**/*.go"), "main.go\npkg/util.go");
  EXPECT_EQ(Glob("util.go"), "pkg/util.go");
  EXPECT_EQ(Glob("*.GO"), "pkg/Upper.GO");
  // Names within a folder are ordered by byte value, so README.md and Upper.GO come before
  // util.go. bin.dat is listed although Grep skips it, because Glob goes by the path alone.
  EXPECT_EQ(Glob("*"), "bin.dat\nmain.go\npkg/README.md\npkg/Upper.GO\npkg/util.go\nwin.txt");
  EXPECT_EQ(Glob("*.rs"), "no files matched");
  EXPECT_EQ(Glob("[oops"), "no files matched");
  EXPECT_EQ(Glob(""), "error: " + ExecErr("Glob", "pattern is required"));
}

TEST_F(SearchToolsTest, GrepListsMatchingLines) {
  Tree();
  EXPECT_EQ(Grep("foo"), "pkg/README.md:1:foo docs\npkg/Upper.GO:1:foo\npkg/util.go:2:// foo helper\nwin.txt:2:foo\r");
  EXPECT_EQ(Grep("(?i)FOO", "*.go"), "pkg/util.go:2:// foo helper\npkg/util.go:3:func Foo() {}");
  EXPECT_EQ(Grep("c$"), "no matches");  // the carriage return stays part of the line
  EXPECT_EQ(Grep(R"(\bmain\(\))"), "main.go:2:func main() {}");
  EXPECT_EQ(Grep("nothing-like-this"), "no matches");
}

TEST_F(SearchToolsTest, GrepWithEmptyPatternListsEveryLine) {
  Write("a.txt", "x\ny\n");
  Write("b.txt", "");
  Write("z.bin", std::string("\0", 1));
  EXPECT_EQ(Grep(""), "a.txt:1:x\na.txt:2:y\na.txt:3:\nb.txt:1:");
}

TEST_F(SearchToolsTest, GrepRefusesABadExpressionBeforeTheWorkspace) {
  // Background carries no exec env, yet the reply is about the expression, so the pattern is
  // checked first. The valid pattern below fails on the missing env.
  core::ToolResult r = Run("Grep", R"({"pattern":"("})", kit::Context::Background());
  EXPECT_EQ(r.Output, ExecErr("Grep", "invalid regexp: missing ): ("));
  EXPECT_FALSE(Exists(""));
  r = Run("Grep", R"({"pattern":"a"})", kit::Context::Background());
  EXPECT_EQ(r.Output, ExecErr("Grep", "tool exec env is missing from context"));
}

TEST_F(SearchToolsTest, GrepSkipsWhatIsNotARegularFile) {
  Write("a.txt", "foo\n");
  Mkdir("sub");
  // Opening a FIFO for reading normally blocks until a writer turns up. There is none here, so a
  // search that opened it would hang.
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("sub", Path("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("missing", Path("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", Path("filelink").c_str()), 0);
  EXPECT_EQ(Grep("foo"), "a.txt:1:foo\nfilelink:1:foo");
}

TEST_F(SearchToolsTest, GrepFailsOnAnUnreadableFile) {
  Write("a.txt", "foo\n");
  Write("locked.txt", "foo\n");
  // Mode 0 does not stop root, so the search runs on an unprivileged thread; root could read the
  // file and get a hit instead.
  ASSERT_EQ(::chmod(Path("locked.txt").c_str(), 0), 0);
  std::string got;
  ::testing::fixtures::OnUnprivilegedThread([&] { got = Grep("foo"); });
  EXPECT_EQ(got, "error: " + ExecErr("Grep", "grep read locked.txt: open " + Path("locked.txt") +
                                                         ": permission denied"));
  EXPECT_EQ(Grep("foo", "a.*"), "a.txt:1:foo");
}

TEST_F(SearchToolsTest, GrepStopsWhenTheCallIsCancelled) {
  Write("a.txt", "foo\n");
  auto [ctx, cancel] = kit::WithCancel(Ctx());
  cancel();
  core::ToolResult r = Run("Grep", R"({"pattern":"foo"})", ctx);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, ExecErr("Grep", kit::ErrCanceled.message()));
}

// Every line of every file, matched one by one: what Grep must give.
std::string LiteralGrep(const std::vector<std::pair<std::string, std::string>>& files, const std::string& pattern) {
  RE2 re(pattern);
  std::vector<std::string> hits;
  for (const auto& [name, content] : files) {
    size_t pos = 0;
    int no = 0;
    for (;;) {
      size_t nl = content.find('\n', pos);
      std::string line = content.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      ++no;
      if (RE2::PartialMatch(line, re)) hits.push_back(name + ":" + std::to_string(no) + ":" + line);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  if (hits.empty()) return "no matches";
  std::string out;
  for (const auto& h : hits) out += (out.empty() ? "" : "\n") + h;
  return out;
}

TEST_F(SearchToolsTest, GrepMatchesEachLineOnItsOwn) {
  std::string big;
  // Larger than one read, so that lines also straddle reads.
  for (int i = 0; i < 12000; ++i) big += i % 5000 == 4999 ? "x end\n" : "line " + std::to_string(i) + "\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "foo bar\nbar foo\n\nab\r\nb\nfoo\n  foo  \nend"},
      {"b.txt", big},
      {"c.txt", "a\nb\na b\n"},
      {"d.txt", "no final feed here foo"},
      {"e.txt", "foo\n"},
  };
  for (const auto& [name, content] : files) Write(name, content);
  // Patterns that need a newline, such as a\nb, cannot match inside one line and must find
  // nothing. \A and \z must hold at every line, not only at the file's ends.
  const std::vector<std::string> patterns = {
      "foo",       "^foo",       "foo$",       "^$",          "$",        "^",         R"(\bfoo\b)",
      R"(a\sb)",   "(?s)a.b",    "a\nb",       R"(\Afoo)",    R"(foo\z)", "(?-m)^b",   "(?i-m:^B)$",
      "[^a]",      R"(^\s*foo)", "end$",       "b\r$",        "(?m)^b$",  "x end$",    R"(^line 1999\d$)",
      "",          "(?U)f.*o",   R"(\d{4}$)",  "^(foo|bar)",  "\\n",      R"([\n]b)",  "(?s).",
  };
  for (const auto& p : patterns) {
    std::string got = Grep(p);
    std::string want = CutOutput(LiteralGrep(files, p));
    // This form of mismatch stops at the shorter text, so diff never passes the end of either. The
    // excerpts below start 40 bytes earlier only where that many exist, since the unsigned
    // subtraction would wrap.
    size_t diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    EXPECT_TRUE(got == want) << p << ": first difference at byte " << diff << ": got "
                             << kit::Quote(got.substr(diff > 40 ? diff - 40 : 0, 120)) << ", want "
                             << kit::Quote(want.substr(diff > 40 ? diff - 40 : 0, 120));
  }
}

// The output the model sees equals that of reading every file whole and
// joining every hit, then cutting, also when a binary file turns up after
// the output is full and when one line alone passes the cut.
TEST_F(SearchToolsTest, GrepOutputIsCutLikeTheWholeResult) {
  std::vector<std::pair<std::string, std::string>> files;
  auto lines = [](const std::string& word, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += word + " 第" + std::to_string(i) + "行 hit\n";
    return s;
  };
  files.emplace_back("a.txt", lines("alpha", 1200));
  // The NUL is the very last byte, behind 2000 hits. A search that reads in order already holds
  // matches when it learns that the file is binary, and must give them all up.
  files.emplace_back("b.txt", lines("beta", 2000) + std::string("\0", 1));  // binary: skipped
  files.emplace_back("c.txt", lines("gamma", 3000));
  files.emplace_back("d.txt", std::string(40000, 'h') + "it\n");
  std::string literal;
  for (const auto& [name, content] : files) {
    Write(name, content);
    if (content.find('\0') != std::string::npos) continue;
    size_t pos = 0;
    int no = 0;
    while (pos <= content.size()) {
      size_t nl = content.find('\n', pos);
      std::string line = content.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      ++no;
      if (line.find("hit") != std::string::npos) {
        if (!literal.empty()) literal += "\n";
        literal += name + ":" + std::to_string(no) + ":" + line;
      }
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  ASSERT_GT(kit::RuneCount(literal), 100000u);
  std::string got = Grep("hit");
  EXPECT_EQ(got, CutOutput(literal));
  EXPECT_NE(got.find("a.txt:1200:"), std::string::npos);
  EXPECT_EQ(got.find("beta"), std::string::npos);

  // Only the huge line, with the binary file right before it.
  std::string single = Grep("hit", "[bd].txt");
  EXPECT_EQ(single, CutOutput("d.txt:1:" + std::string(40000, 'h') + "it"));
}

// Enough files for the search to run on several threads: the output and
// its cut stay those of searching the files one after the other in walk
// order, binary files among them add nothing, and the glob filter holds.
TEST_F(SearchToolsTest, GrepOverManyFilesKeepsWalkOrderAndTheCut) {
  std::vector<std::pair<std::string, std::string>> files;  // in walk order
  std::vector<std::pair<std::string, std::string>> text_files;
  for (int d = 0; d < 4; ++d) {
    for (int f = 0; f < 150; ++f) {
      // The leading zeros make name order equal to loop order, so files really is in walk order.
      // Every third file is a .go file.
      std::string name = fmt::format("d{}/f{:03}.{}", d, f, f % 3 ? "txt" : "go");
      std::string content;
      for (int l = 0; l < 40; ++l) {
        content += (l + f) % 7 == 0 ? fmt::format("needle {} 第{}行\n", d * 1000 + f, l) : "plain line\n";
      }
      if (f % 25 == 24) content += std::string("\0", 1);
      files.emplace_back(name, content);
      if (content.find('\0') == std::string::npos) text_files.emplace_back(name, content);
    }
  }
  for (const auto& [name, content] : files) Write(name, content);
  std::string all = LiteralGrep(text_files, "needle");
  ASSERT_GT(kit::RuneCount(all), kMaxOutputRunes);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(Grep("needle"), CutOutput(all)) << "run " << run;

  std::vector<std::pair<std::string, std::string>> go_files;
  for (const auto& f : text_files) {
    if (f.first.ends_with(".go")) go_files.push_back(f);
  }
  // Numbers 3000 to 3099 belong to the first 100 files of d3. Of their .go files, f = 24 and f =
  // 99 hold a NUL and must not appear.
  EXPECT_EQ(Grep("needle 30[0-9][0-9] ", "*.go"), CutOutput(LiteralGrep(go_files, "needle 30[0-9][0-9] ")));
  // 2149 stands in d2/f149.txt, which holds a NUL, so both sides must come to "no matches".
  EXPECT_EQ(Grep("needle 2149 "), CutOutput(LiteralGrep(text_files, "needle 2149 ")));
  EXPECT_EQ(Grep("no such needle"), "no matches");
}

}  // namespace
}  // namespace harness::tool::builtin
