/*
 * Drives the file tools by name through the shared fixture and compares whole outputs and error
 * texts, so any change of wording shows up here. Files are prepared and checked directly on disk,
 * beside the tool calls. Most refusals are tables of JSON arguments and expected messages, and
 * several tests also check that a refused call left the file as it was. The last test needs no
 * workspace: it compares the declared specs of these tools and of the delete, trash and search
 * tools.
 */
#include "harness/tool/builtin/files.h"

#include "harness/tool/builtin/search.h"
#include "harness/tool/builtin/trash.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/tool/builtin/tooltest_test.h"
#include "harness/tool/runner.h"
#include "kit/json.h"

namespace harness::tool::builtin {
namespace {

using tooltest::ExecErr;

// A text in GB18030, two lines, each ending in a line feed.
constexpr char kGBText[] =
    "\xb5\xda\xd2\xbb\xd0\xd0\xa3\xba\xd5\xe2\xca\xc7\xd2\xbb\xb8\xf6\xd3\xc3\xbe\xc9\xca\xbd\xd6\xd0\xce\xc4\xb1\xe0"
    "\xc2\xeb\xb1\xa3\xb4\xe6\xb5\xc4\xce\xc4\xb1\xbe\xce\xc4\xbc\xfe\xa1\xa3\x0a\xb5\xda\xb6\xfe\xd0\xd0\xa3\xba\xd3"
    "\xc3\xc0\xb4\xbc\xec\xb2\xe9\xb6\xc1\xc8\xa1\xb9\xa4\xbe\xdf\xc4\xdc\xb7\xf1\xd5\xfd\xc8\xb7\xca\xb6\xb1\xf0\xd7"
    "\xd6\xb7\xfb\xbc\xaf\xb2\xa2\xd7\xaa\xbb\xbb\xb3\xc9\xcd\xb3\xd2\xbb\xb1\xe0\xc2\xeb\xa1\xa3\x0a";

// Adds the three tools on top of the common fixture; the tests then pick them by their declared
// names.
class FileToolsTest : public tooltest::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    Add(NewRead());
    Add(NewWrite());
    Add(NewStrReplace());
  }
};

TEST_F(FileToolsTest, ReadNumbersLines) {
  struct Case {
    std::string name;
    std::string content;
    // Spliced in behind the path, so a non-empty value must begin with a comma and leave out the
    // closing brace.
    std::string args;  // members after "path"
    std::string want;
  };
  // The cases cover both ends of the range. "a\nb" has 2 lines, so offset 3 means start 2, which
  // equals the line count and gives empty output; the first refusal in the next test is one
  // further.
  const std::vector<Case> cases = {
      {"final line feed gives an empty last line", "a\nb\n", "", "1|a\n2|b\n3|\n"},
      {"empty file is one empty line", "", "", "1|\n"},
      {"offset at the end gives nothing", "a\nb", R"(,"offset":3)", ""},
      {"offset zero starts at line 1", "a\nb", R"(,"offset":0)", "1|a\n2|b\n"},
      {"negative offset starts at line 1", "a\nb", R"(,"offset":-7)", "1|a\n2|b\n"},
      {"offset and limit", "a\nb\nc\nd", R"(,"offset":2,"limit":2)", "2|b\n3|c\n"},
      {"limit zero reads to the end", "a\nb\nc", R"(,"offset":2,"limit":0)", "2|b\n3|c\n"},
      {"negative limit reads to the end", "a\nb\nc", R"(,"limit":-1)", "1|a\n2|b\n3|c\n"},
      {"huge limit", "a\nb", R"(,"offset":2,"limit":9223372036854775807)", "2|b\n"},
      {"carriage returns stay", "a\r\nb\r\n", "", "1|a\r\n2|b\r\n3|\n"},
      {"legacy Chinese encoding is decoded", kGBText, R"(,"limit":1)",
       "1|第一行：这是一个用旧式中文编码保存的文本文件。\n"},
  };
  for (const auto& c : cases) {
    // Every case rewrites the same file, so none depends on the case before it.
    Write("f.txt", c.content);
    EXPECT_EQ(Ok("Read", R"({"path":"f.txt")" + c.args + "}"), c.want) << c.name;
  }
}

TEST_F(FileToolsTest, ReadRefusals) {
  Write("f.txt", "a\nb");
  Mkdir("dir");
  // The length is given because the bytes contain zeros; without it the string would end at the
  // first one. The signature is 8 bytes, the chunk length 4 and the chunk name 4, which makes 16.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The extension says nothing about the format, so the refusal has to come from the content.
  Write("pic.dat", png);
  struct Case {
    std::string args;
    std::string want;
  };
  // Covers arguments, paths and files in turn. "read" appears twice for the folder because
  // ReadFileBytes names the failed system call and PlainFileText wraps that error with its own
  // prefix.
  const std::vector<Case> cases = {
      {R"({"path":"f.txt","offset":4})", "offset 4 is past end of file f.txt"},
      {R"({"path":"f.txt","offset":9223372036854775807})", "offset 9223372036854775807 is past end of file f.txt"},
      {R"({"path":""})", "path is required"},
      {R"({})", "path is required"},
      {R"({"path":"../outside.txt"})", "path escapes workspace: ../outside.txt"},
      {R"({"path":"a/../../x"})", "path escapes workspace: a/../../x"},
      {R"({"path":"pic.dat"})", "unsupported file format " + Path("pic.dat") + " (image/png)"},
      {R"({"path":"dir"})", "read " + Path("dir") + ": read " + Path("dir") + ": is a directory"},
      {R"({"path":"gone.txt"})",
       "read " + Path("gone.txt") + ": open " + Path("gone.txt") + ": no such file or directory"},
      {R"({"path":"f.txt)", "decode tool args: unexpected end of JSON input; arguments JSON truncated; tool was not executed"},
      {"", "tool arguments are required"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err("Read", c.args), ExecErr("Read", c.want)) << c.args;
}

// Only relative paths are held inside the workspace; an absolute path is read where it points.
TEST_F(FileToolsTest, ReadsAbsolutePathsOutsideTheWorkspace) {
  std::string outside = root_ + "/outside.txt";
  std::ofstream(outside) << "elsewhere";
  // The path is known only at run time, so the arguments are built as JSON and dumped, which takes
  // care of quoting.
  EXPECT_EQ(Ok("Read", kit::Dump(kit::JSON{{"path", outside}})), "1|elsewhere\n");
}

TEST_F(FileToolsTest, ReadRefusesAPipeInsteadOfWaiting) {
  Mkdir("");
  // Nothing ever opens the writing end. A plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  EXPECT_EQ(Err("Read", R"({"path":"fifo"})"), ExecErr("Read", "read " + Path("fifo") + ": read " + Path("fifo") + ": not a regular file"));
}

// Read stops collecting lines once its output is full. The result must still equal the complete
// numbered text put through CutOutput, so stopping early can't be noticed.
TEST_F(FileToolsTest, ReadOutputIsCutLikeTheWholeText) {
  std::string content, literal;
  // The numbered text comes to about 205,000 bytes, and the "[truncated]" check below confirms
  // that this is over the cap.
  for (int i = 1; i <= 9000; ++i) {
    std::string line = "行" + std::to_string(i) + " some text";
    content += line + "\n";
    literal += std::to_string(i) + "|" + line + "\n";
  }
  literal += "9001|\n";
  Write("long.txt", content);
  std::string got = Ok("Read", R"({"path":"long.txt"})");
  EXPECT_EQ(got, CutOutput(literal));
  EXPECT_TRUE(got.ends_with("\n[truncated]"));
}

// With its own text function, Read numbers whatever that returns: the lines are "# Title", an
// empty one and "body", so offset 3 gives "3|body". The function gets the resolved absolute path.
TEST_F(FileToolsTest, ReadUsesTheGivenFileText) {
  std::string seen;
  auto read = NewRead([&seen](const std::string& abs) -> kit::Result<std::string> {
    seen = abs;
    if (abs.ends_with(".bad")) return kit::Fail("extract " + abs + ": broken");
    return std::string("# Title\n\nbody");
  });
  // Execute is called directly, not through the fixture's runner, so the error below arrives
  // without the ExecErr wording.
  ToolPtr tool = read;
  kit::Result<core::ToolResult> r = tool->Execute(Ctx(), R"({"path":"doc.pdf","offset":3})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "3|body\n");
  EXPECT_EQ(seen, Path("doc.pdf"));
  kit::Result<core::ToolResult> bad = tool->Execute(Ctx(), R"({"path":"x.bad"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "extract " + Path("x.bad") + ": broken");
}

TEST_F(FileToolsTest, WriteCreatesFoldersAndReplacesContent) {
  EXPECT_EQ(Ok("Write", R"({"path":"a/b/c.txt","content":"héllo\n"})"), "wrote a/b/c.txt");
  EXPECT_EQ(Read("a/b/c.txt"), "héllo\n");
  struct stat st;
  // Both missing parents, a and a/b, must have been made by the one call.
  ASSERT_EQ(::stat(Path("a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The system's folders exist after the first call.
  EXPECT_TRUE(Exists(".agent/trash"));
  EXPECT_TRUE(Exists(".agent-skills"));

  EXPECT_EQ(Ok("Write", R"({"path":"a/b/c.txt","content":"x"})"), "wrote a/b/c.txt");
  EXPECT_EQ(Read("a/b/c.txt"), "x");
  // Absent content counts as empty, so the call succeeds and empties the file.
  EXPECT_EQ(Ok("Write", R"({"path":"a/b/c.txt"})"), "wrote a/b/c.txt");
  EXPECT_EQ(Read("a/b/c.txt"), "");
}

TEST_F(FileToolsTest, WriteRefusals) {
  Write("file.txt", "x");
  Mkdir("dir");
  struct Case {
    std::string args;
    std::string want;
  };
  // The third case has a regular file where a folder is needed and fails while making folders; the
  // fourth names an existing folder and fails only in the write itself.
  const std::vector<Case> cases = {
      {R"({"content":"x"})", "path is required"},
      {R"({"path":"../x","content":"x"})", "path escapes workspace: ../x"},
      {R"({"path":"file.txt/in.txt","content":"x"})",
       "mkdir for file.txt/in.txt: mkdir " + Path("file.txt") + ": not a directory"},
      {R"({"path":"dir","content":"x"})", "write dir: open " + Path("dir") + ": is a directory"},
      {R"({"path":"x","content":7})", "decode tool args: json: cannot unmarshal number into field content of type string"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err("Write", c.args), ExecErr("Write", c.want)) << c.args;
  // The caller gets the error and the log gets the same text, both from WriteFailed.
  EXPECT_TRUE(Logged("write dir: open " + Path("dir") + ": is a directory"));
  EXPECT_EQ(Read("file.txt"), "x");
}

// A pipe or a link at the name is replaced by the written file: the call
// never waits on a pipe without reader, and never writes through a link.
TEST_F(FileToolsTest, WriteReplacesAPipeOrALinkInsteadOfWritingThroughIt) {
  Mkdir("");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  EXPECT_EQ(Ok("Write", R"({"path":"fifo","content":"x"})"), "wrote fifo");
  struct stat st {};
  ASSERT_EQ(::lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Read("fifo"), "x");

  // An absolute path is taken wherever it points; a link at its name is
  // replaced.
  testing::fixtures::TempDir other("builtin-other");
  // The target lives in a second temporary folder, away from the workspace, and is reached only
  // through the link.
  other.Write("victim", "untouched");
  other.Link(other.Path("victim"), "link");
  const std::string link = other.Path("link");
  EXPECT_EQ(Ok("Write", kit::Dump(kit::JSON{{"path", link}, {"content", "y"}})), "wrote " + link);
  // lstat looks at the name itself. stat would follow a surviving link to the regular file behind
  // it, and the check would pass wrongly.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(other.Read("link"), "y");
  EXPECT_EQ(other.Read("victim"), "untouched");
}

// Matches are counted without overlap: "aaaa" holds "aa" at 0 and 2, so 2 and not 3. The refused
// call must leave the file alone, and replace_all then turns both into "bb".
TEST_F(FileToolsTest, StrReplaceCountsNonOverlappingMatches) {
  Write("f.txt", "aaaa");
  EXPECT_EQ(Err("StrReplace", R"({"path":"f.txt","old_string":"aa","new_string":"b"})"),
            ExecErr("StrReplace",
                    "old_string matches 2 times in f.txt; set replace_all=true or provide a unique string"));
  EXPECT_EQ(Read("f.txt"), "aaaa");
  EXPECT_EQ(Ok("StrReplace", R"({"path":"f.txt","old_string":"aa","new_string":"b","replace_all":true})"),
            "replaced 2 occurrence(s) in f.txt");
  EXPECT_EQ(Read("f.txt"), "bb");
}

TEST_F(FileToolsTest, StrReplaceReplacesOneOrRemoves) {
  Write("f.txt", "one two three\r\n");
  EXPECT_EQ(Ok("StrReplace", R"({"path":"f.txt","old_string":"two","new_string":"2"})"),
            "replaced 1 occurrence(s) in f.txt");
  EXPECT_EQ(Read("f.txt"), "one 2 three\r\n");
  // Without new_string the match is removed. The carriage return and line feed after it stay, as
  // the file is handled as bytes.
  EXPECT_EQ(Ok("StrReplace", R"({"path":"f.txt","old_string":" three"})"), "replaced 1 occurrence(s) in f.txt");
  EXPECT_EQ(Read("f.txt"), "one 2\r\n");
}

TEST_F(FileToolsTest, StrReplaceRefusals) {
  Write("gb.txt", kGBText);
  struct Case {
    std::string args;
    std::string want;
  };
  // The first two cases show the order of the checks: the path is asked for before old_string.
  const std::vector<Case> cases = {
      {"{}", "path is required"},
      {R"({"path":"gb.txt","old_string":""})", "old_string is required"},
      // Stored bytes are compared: UTF-8 text misses the legacy encoding.
      {R"({"path":"gb.txt","old_string":"第一行","new_string":"x"})", "old_string not found in gb.txt"},
      {R"({"path":"nope.txt","old_string":"a"})",
       "read nope.txt: open " + Path("nope.txt") + ": no such file or directory"},
      {R"({"path":"gb.txt","old_string":"abc)",
       "decode tool args: unexpected end of JSON input; arguments JSON truncated; tool was not executed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err("StrReplace", c.args), ExecErr("StrReplace", c.want)) << c.args;
  // None of the refusals may have rewritten the file, so the legacy bytes must be identical.
  EXPECT_EQ(Read("gb.txt"), kGBText);
}

// The background context carries no tool environment, so resolving a path fails. StrReplace
// reports its missing old_string first because it checks that before resolving; Read has no such
// check and reaches the environment error.
TEST_F(FileToolsTest, OldStringIsCheckedBeforeTheWorkspace) {
  core::ToolResult r = Run("StrReplace", R"({"path":"f.txt"})", kit::Context::Background());
  EXPECT_EQ(r.Output, ExecErr("StrReplace", "old_string is required"));
  r = Run("Read", R"({"path":"f.txt"})", kit::Context::Background());
  EXPECT_EQ(r.Output, ExecErr("Read", "tool exec env is missing from context"));
}

}  // namespace
}  // namespace harness::tool::builtin

namespace harness::tool::builtin {
namespace {

// Pins what each tool declares: name, permission, parallel flag and exact schema text. Changing a
// description in a schema means changing it here too.
TEST(BuiltinSpecs, NamesPermissionsAndSchemas) {
  struct Case {
    ToolPtr tool;
    std::string name;
    std::string permission;
    bool parallel;
    std::string schema;
  };
  // The same path entry appears in four of the schemas, so it is written once.
  const std::string path = R"("path":{"description":"相对工作区的路径，或本机绝对路径","type":"string"})";
  // The null collaborators are enough here, since only Spec is called and no tool runs.
  const std::vector<Case> cases = {
      {NewRead(), "Read", "auto", true,
       R"({"properties":{"limit":{"description":"最多读取的行数","type":"integer"},)"
       R"("offset":{"description":"起始行号，从 1 开始","type":"integer"},)" +
           path + R"(},"required":["path"],"type":"object"})"},
      {NewWrite(), "Write", "auto", false,
       R"({"properties":{"content":{"description":"要写入的完整内容","type":"string"},)" + path +
           R"(},"required":["path","content"],"type":"object"})"},
      {NewStrReplace(), "StrReplace", "auto", false,
       R"({"properties":{"new_string":{"description":"替换后的文本","type":"string"},)"
       R"("old_string":{"description":"要被替换的原文，必须精确匹配","type":"string"},)" +
           path +
           R"(,"replace_all":{"description":"为 true 时替换全部匹配","type":"boolean"}},)"
           R"("required":["path","old_string","new_string"],"type":"object"})"},
      {NewDelete(nullptr), "Delete", "confirm", false,
       "{\"properties\":{" + path + R"(},"required":["path"],"type":"object"})"},
      {NewRestoreTrash(nullptr), "RestoreTrash", "auto", false,
       R"({"properties":{"path":{"description":"回收站记录中的原路径，或回收站内路径。例如 notes/a.md","type":"string"}},)"
       R"("required":["path"],"type":"object"})"},
      {NewGlob(), "Glob", "auto", true,
       R"({"properties":{"pattern":{"description":"glob 模式，如 **/*.go","type":"string"}},)"
       R"("required":["pattern"],"type":"object"})"},
      {NewGrep(), "Grep", "auto", true,
       R"({"properties":{"glob":{"description":"可选，按文件 glob 过滤","type":"string"},)"
       R"("pattern":{"description":"正则表达式","type":"string"}},"required":["pattern"],"type":"object"})"},
  };
  for (const auto& c : cases) {
    core::ToolSpec s = c.tool->Spec();
    EXPECT_EQ(s.Name, c.name);
    EXPECT_FALSE(s.Description.empty()) << c.name;
    EXPECT_EQ(s.Permission, c.permission) << c.name;
    EXPECT_EQ(s.Parallel, c.parallel) << c.name;
    EXPECT_EQ(s.Timeout.count(), 0) << c.name;
    EXPECT_EQ(s.Type, "") << c.name;
    // Properties come out sorted by name, so limit precedes offset and path although Read declares
    // path first. The required list keeps its declared order.
    EXPECT_EQ(kit::Dump(s.Parameters.Get(), {.escape_html = false}), c.schema) << c.name;
  }
}

}  // namespace
}  // namespace harness::tool::builtin
